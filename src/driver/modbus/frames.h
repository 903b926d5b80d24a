// Frame grouping of the Modbus collector: the polled points of all devices packed into as few
// read requests as the protocol allows, and the per-slave online state.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/measure_point.h"
#include "log/log.h"
#include "util/value.h"

namespace corvane::driver::modbus {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// Registers per frame (below the protocol's 125) and coils or inputs per frame.
inline constexpr int kRegisterFrameLimit = 120;
inline constexpr int kBitFrameLimit = 2000;
// Update interval given to points that have none.
inline constexpr int64_t kDefaultInterval = 1000;

// One Modbus slave address with at least one polled point.
struct Slaver {
  std::string devAddr;        // device address text of the first point seen
  int64_t slaverAddr = 0;
  int64_t idleTimeout = 20;   // seconds between attempts while not online
  int64_t readTimeoutTimes = 20;
  bool State = false;         // online
  SteadyTime LastStateChangeTime{};  // zero: never changed
  SteadyTime LastRequestTime{};      // zero: never requested
  int64_t ReadTimeoutCount = 0;

  // Sets the state; true when it changed (the first call always reports a change).
  bool StateChanged(bool state, SteadyTime now = SteadyClock::now());
};

using SlaverMap = std::map<int64_t, std::shared_ptr<Slaver>>;

// One read request.
struct ModbusFrame {
  std::string NodeID;  // LoRa node of the first point's device address
  std::string Name;
  int64_t SlaverAddr = 0;
  int FC = 0;          // 1, 2, 3 or 4
  uint16_t Start = 0;  // first and last address covered (0-based)
  uint16_t End = 0;
  int64_t Interval = 0;  // milliseconds
  SteadyTime Time{};     // when the last read began; zero before the first
  corvane::Value NextFrame;
  log::Log logger;
  std::vector<MeasurePoint*> points;  // ascending address order

  // Due for a read at now: a negative interval becomes 0 and is due once, 0 is never due,
  // otherwise due when never read or Interval has passed since Time.
  bool isOK(SteadyTime now = SteadyClock::now());
};

// Slave settings taken from the channel options.
struct SlaverDefaults {
  int64_t idleTimeout = 20;       // DeviceIdleTimeout, 20 when below 1
  int64_t readTimeoutTimes = 20;  // ReadTimeoutTimes, 20 when below 1
};

// Groups the points: skips virtual, write-only ("w"), address-less, non-reading (FC not 1..4)
// and slave-less points; makes the Slaver of each slave address met; gives interval 0 the
// default 1000 ms (written into the point's row) and leaves negative intervals unpolled; groups
// by (slave, FC, interval) and packs each group, sorted by address, into frames of at most 120
// registers or 2000 bits.
std::vector<ModbusFrame> genFrames(std::span<MeasurePoint* const> points, const SlaverDefaults& defaults,
                                   SlaverMap& slavers, const log::Log& logger);

}  // namespace corvane::driver::modbus
