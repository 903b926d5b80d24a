// The Modbus address record of a running point, made from its device address and its point
// address.
#pragma once
#include "driver/measure_point.h"
#include "log/log.h"
#include "util/error.h"

namespace corvane::driver::modbus {

// The point-adding work of the collector: the device address ("slave" or "node:slave"; a node is
// required on LoRa links) becomes a new record (its failure is returned and the point keeps no
// record); for a point that is not virtual the point address fills the rest. An address that does
// not parse is logged "parse address error: %s" and leaves the record without an address (FC 0),
// so the point is neither polled nor written; the result is still success.
Result<> parsePoint(MeasurePoint& point, bool lora, const log::Log& logger);

}  // namespace corvane::driver::modbus
