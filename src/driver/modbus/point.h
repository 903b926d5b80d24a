// The Modbus collector's record of a point: the protocol's ModbusPoint, made from the point's
// device address and point address. The collector keeps it in its point table.
#pragma once
#include "driver/measure_point.h"
#include "driver/plc/plc.h"
#include "log/log.h"
#include "protocol/modbus/address.h"
#include "util/error.h"

namespace corvane::driver::modbus {

using Record = protocol::modbus::ModbusPoint;
using Entry = plc::Entry<Record>;
using Table = plc::PointTable<Record>;
using Frame = plc::Frame<Record, int>;  // the area is the read function code

// The point-adding work of the collector: the device address ("slave" or "node:slave"; a node is
// required on LoRa links) makes the record (its failure is returned and the point gets none); for
// a point that is not virtual the point address fills the rest. An address that does not parse
// is logged "parse address error: %s" and leaves the record without an address (FC 0), so the
// point is neither polled nor written; the record is still returned.
Result<Record> parsePoint(MeasurePoint& point, bool lora, const log::Log& logger);

}  // namespace corvane::driver::modbus
