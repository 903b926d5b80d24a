/*
 * Plans which area reads cover the polled points. Points are first sorted into buckets by area and
 * interval, then each bucket is ordered by data block and address and walked once, each point
 * either extending the last frame or opening a new one.
 */
#include "driver/s7/frames.h"

#include <algorithm>
#include <map>

namespace corvane::driver::s7 {

FramePlan initFrames(std::span<const FramePoint> points) {
  FramePlan plan;
  // Area lists in a fixed order, each grouped by interval.
  static constexpr std::string_view kAreas[] = {"M", "V", "I", "Q", "C", "T"};
  // The keys are views of the kAreas literals, not of the points' own strings, so they stay valid.
  std::map<std::string_view, std::map<int64_t, std::vector<FramePoint>>> areas;
  for (const auto& fp : points) {
    MeasurePoint& p = *fp.point;
    if (p.DevicePoint.Virtual || p.DevicePoint.AccessMode == "w") continue;
    if (p.DevicePoint.UpdateInterval <= 0) p.DevicePoint.UpdateInterval = kDefaultInterval;
    auto area = std::find(std::begin(kAreas), std::end(kAreas), fp.rec.RegType);
    if (area == std::end(kAreas)) continue;
    if (fp.rec.ByteLen > kFrameLimit) {
      plan.refused.push_back(fp);
      continue;
    }
    areas[*area][p.DevicePoint.UpdateInterval].push_back(fp);
  }
  for (std::string_view area : kAreas) {
    auto it = areas.find(area);
    if (it == areas.end()) continue;
    for (auto& [interval, group] : it->second) {
      std::stable_sort(group.begin(), group.end(), [](const FramePoint& a, const FramePoint& b) {
        if (a.rec.DBIndex != b.rec.DBIndex) return a.rec.DBIndex < b.rec.DBIndex;
        return a.rec.Addr < b.rec.Addr;
      });
      Frame* current = nullptr;  // the last frame of plan.frames while this group is walked
      for (const auto& fp : group) {
        const S7Point& r = fp.rec;
        if (r.ByteLen <= 0 || r.Addr < 0) continue;
        // The span counts from the frame's start, gaps included: from 0, a 2-byte point at 238
        // makes 240 and fits, while one at 239 makes 241 and opens a new frame.
        if (!current || r.Addr < current->Start || r.Addr + r.ByteLen - current->Start > kFrameLimit ||
            r.DBIndex != current->DBIndex) {
          current = nullptr;
          Frame f;
          f.DBIndex = r.DBIndex;
          f.RegType = std::string(area);
          f.Start = r.Addr;
          f.End = r.Addr + r.ByteLen - 1;
          f.Interval = interval;
          plan.frames.push_back(std::move(f));
        } else {
          // An earlier, longer point may already reach further than this one, so the end never
          // moves back.
          current->End = std::max(current->End, r.Addr + r.ByteLen - 1);
        }
        // Taken afresh because push_back may move the frames in memory.
        current = &plan.frames.back();
        current->points.push_back(fp);
      }
    }
  }
  return plan;
}

}  // namespace corvane::driver::s7
