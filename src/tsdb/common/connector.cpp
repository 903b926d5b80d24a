/*
 * Indexes configured points by their joined series name so stored names can be traced back, and
 * runs a callback over names in bounded parallel batches.
 */
#include "tsdb/common/connector.h"

#include <algorithm>
#include <thread>

namespace corvane::tsdb::common {

SeriesResolver::SeriesResolver(const std::vector<PointKey>& points, std::string_view separator) {
  names_.reserve(points.size());
  for (const auto& p : points) {
    std::string name;
    name.reserve(p.DeviceID.size() + separator.size() + p.PointID.size());
    name.append(p.DeviceID).append(separator).append(p.PointID);
    auto& list = names_[name];
    bool seen = false;
    for (const auto& k : list) seen = seen || (k.DeviceID == p.DeviceID && k.PointID == p.PointID);
    // A point listed twice counts once, but different points sharing a name are all kept: with
    // separator ".", "a.b" + "c" and "a" + "b.c" both give "a.b.c", which resolves as Ambiguous.
    if (!seen) list.push_back(p);
  }
}

SeriesResolver::Outcome SeriesResolver::Resolve(std::string_view name, PointKey& out) const {
  auto it = names_.find(std::string(name));
  if (it == names_.end()) return Outcome::Unknown;
  if (it->second.size() != 1) return Outcome::Ambiguous;
  out = it->second.front();
  return Outcome::Resolved;
}

void ForEachInGroups(const std::vector<std::string>& names, size_t group,
                     const std::function<void(const std::string&)>& fn) {
  auto run = [&](size_t from, size_t to) {
    std::vector<std::jthread> tasks;
    tasks.reserve(to - from);
    for (size_t i = from; i < to; ++i) tasks.emplace_back([&fn, &names, i] { fn(names[i]); });
  };  // the tasks are joined here
  if (names.empty()) return;
  run(0, 1);
  // A step of zero would never advance the loop. Five names with group 2 run as 0, then 1-2, then
  // 3-4.
  if (group == 0) group = 1;
  for (size_t i = 1; i < names.size(); i += group) run(i, std::min(names.size(), i + group));
}

}  // namespace corvane::tsdb::common
