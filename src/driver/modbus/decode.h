// Decoding into points: the protocol's pure decoders give each point's values, which go through
// the point pipeline here.
#pragma once
#include <cstdint>
#include <span>

#include "driver/modbus/point.h"
#include "log/log.h"
#include "protocol/modbus/codec.h"

namespace corvane::driver::modbus {

// The decoders' view of a running point (views of its row).
protocol::modbus::PointInfo pointInfo(const MeasurePoint& p);

// Decodes one point of a frame from the reply's data bytes (coils and inputs as a bit set,
// registers as big-endian pairs) and hands the values to the point; messages go to the log.
void decodePoint(const Frame& frame, Entry& entry, std::span<const uint8_t> data, const log::Log& logger);

}  // namespace corvane::driver::modbus
