// Frame grouping of the S7 collector: the polled points of one area, data block and update interval
// packed into reads of at most 240 contiguous bytes (elements for timers and counters), reading the
// gaps between points rather than splitting frames.
#pragma once
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/measure_point.h"
#include "driver/s7/point.h"
#include "util/value.h"

namespace corvane::driver::s7 {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

inline constexpr int64_t kFrameLimit = 240;
// Update interval given to points that have none (milliseconds).
inline constexpr int64_t kDefaultInterval = 1000;

// A point with its address record.
struct FramePoint {
  MeasurePoint* point = nullptr;
  S7Point rec;
};

// One area read.
struct Frame {
  std::string Name;
  int64_t DBIndex = 0;  // 0 outside data blocks
  std::string RegType;  // "V", "M", "I", "Q", "C", "T"
  int64_t Start = 0;    // first and last byte (element) covered
  int64_t End = 0;
  int64_t Interval = 0;  // milliseconds
  SteadyTime Time{};     // when the last read began; zero before the first
  corvane::Value NextFrame;
  std::vector<FramePoint> points;

  // Due at now: never read, or Interval has passed since Time.
  bool due(SteadyTime now) const {
    return Time == SteadyTime{} || Time + std::chrono::milliseconds(Interval) <= now;
  }
};

struct FramePlan {
  std::vector<Frame> frames;        // in the order they were made
  std::vector<FramePoint> refused;  // points longer than one frame: never polled
};

// Skips virtual and write-only ("w") points; an update interval of 0 or less becomes 1000 ms
// (written into the point's row); groups by area, interval and data block, sorted by DB number
// then address, and walks them into frames. Points of ByteLen 0 or with a negative address are
// passed over; points longer than 240 are refused (the caller logs them).
FramePlan initFrames(std::span<const FramePoint> points);

}  // namespace corvane::driver::s7
