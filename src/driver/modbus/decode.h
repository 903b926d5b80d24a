// Decoding of one frame's reply: one pool task per point, each writing only its own point
// through the point pipeline.
#pragma once
#include <cstdint>
#include <span>

#include "driver/modbus/frames.h"
#include "driver/modbus/pool.h"
#include "protocol/modbus/address.h"
#include "protocol/modbus/codec.h"

namespace corvane::driver::modbus {

// The library's view of a running point's address record.
protocol::modbus::ModbusPoint toProtocol(const driver::ModbusPoint& mp);
driver::ModbusPoint fromProtocol(const protocol::modbus::ModbusPoint& mp);
protocol::modbus::PointInfo pointInfo(const MeasurePoint& p);

// Decodes the reply's data bytes into the frame's points (coils and inputs as a bit set,
// registers as big-endian pairs) on the pool, and returns when every point is done.
void decodeFrame(ModbusFrame& frame, std::span<const uint8_t> data, WorkerPool& pool);

}  // namespace corvane::driver::modbus
