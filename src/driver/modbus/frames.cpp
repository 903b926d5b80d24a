/*
 * Turns the point table into read frames. genFrames leaves out points that are not polled, groups
 * the rest by slave, function code and interval, sorts each group by address and lets
 * plc::PackRuns decide where a frame opens or grows. On the way it fills in station records and
 * default intervals.
 */
#include "driver/modbus/frames.h"

#include <algorithm>
#include <map>
#include <span>
#include <tuple>

namespace corvane::driver::modbus {

std::vector<Frame> genFrames(Table& table, const plc::SlaverDefaults& defaults, plc::SlaverMap& slavers) {
  using Key = std::tuple<int64_t, int, int64_t>;  // slave, FC, interval
  // Groups and frames hold pointers to the table's entries, so the table must not move or drop
  // entries while a frame is in use.
  std::map<Key, std::vector<Entry*>> groups;
  for (Entry& e : table) {
    MeasurePoint* p = e.point;
    if (!p || p->DevicePoint.Virtual || p->DevicePoint.AccessMode == "w") continue;
    const Record& mp = e.addr;
    if (mp.FC < 1 || mp.FC > 4 || mp.SlaverAddr <= 0) continue;
    // Comes before the interval checks, so a station is recorded even when a negative interval
    // keeps its point out of the frames.
    plc::StationFor(slavers, mp.SlaverAddr, p->DevicePoint.DevAddr, defaults);
    if (p->DevicePoint.UpdateInterval == 0) p->DevicePoint.UpdateInterval = kDefaultInterval;
    if (p->DevicePoint.UpdateInterval < 0) continue;
    groups[{mp.SlaverAddr, mp.FC, p->DevicePoint.UpdateInterval}].push_back(&e);
  }

  std::vector<Frame> frames;
  for (auto& [key, list] : groups) {
    const auto [slave, fc, interval] = key;
    // Stable, so points at the same address keep their table order.
    std::stable_sort(list.begin(), list.end(), [](const Entry* a, const Entry* b) { return a->addr.Addr < b->addr.Addr; });
    plc::PackRuns(
        std::span(list), fc <= 2 ? kBitFrameLimit : kRegisterFrameLimit, [](Entry* e) -> uint32_t { return e->addr.Addr; },
        // The extent as the protocol counts it: 16 bits.
        [](Entry* e) -> uint32_t { return static_cast<uint16_t>(e->addr.RegLen); },
        [&](Entry* e, uint32_t start, uint32_t end) {
          Frame f;
          f.Station = slave;
          f.area = fc;
          f.Interval = interval;
          f.Start = start;
          // End belongs to the frame: Read asks for End - Start + 1 items.
          f.End = end;
          f.points.push_back(e);
          frames.push_back(std::move(f));
        },
        [&](Entry* e, uint32_t end) {
          // Extends the frame pushed last, which relies on a run being opened before it is
          // extended.
          frames.back().End = end;
          frames.back().points.push_back(e);
        });
  }
  return frames;
}

}  // namespace corvane::driver::modbus
