// Frame grouping of the Modbus collector: the polled points of all devices packed into as few
// read requests as the protocol allows, and a slave record for each slave met.
#pragma once
#include <cstdint>
#include <vector>

#include "driver/modbus/point.h"
#include "driver/plc/plc.h"

namespace corvane::driver::modbus {

// Registers per frame (120, kept below the protocol's 125 as the collector always grouped them) and
// coils or inputs per frame (the protocol's 2000).
inline constexpr uint32_t kRegisterFrameLimit = 120;
inline constexpr uint32_t kBitFrameLimit = 2000;
// Update interval given to points that have none.
inline constexpr int64_t kDefaultInterval = 1000;

// Groups the points: skips virtual, write-only ("w"), non-reading (FC not 1..4, which includes
// addresses that did not parse) and slave-less points; makes the Slaver of each slave address met;
// gives interval 0 the default 1000 ms (written into the point's row) and leaves negative
// intervals unpolled; groups by (slave, FC, interval) and packs each group, sorted by address,
// into frames of at most 120 registers or 2000 bits.
std::vector<Frame> genFrames(Table& table, const plc::SlaverDefaults& defaults, plc::SlaverMap& slavers);

}  // namespace corvane::driver::modbus
