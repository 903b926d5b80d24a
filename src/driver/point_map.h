// Devices of a running channel, the map of a device's points, and the hand-off of values to the
// three receivers: the realtime processor (cache and "iot.edge.deviceData"), the northbound side
// ("iot.cloud.deviceData", points not marked edge-only) and history (subject to each point's save
// interval, when the history store is enabled and not read-only).
//
// One call of each receiver per device and pass; all values of a pass carry the pass's time.
// HandleData and HandleDeadtime run in the collector's task after the cycle's updates; the
// offline publication only reads the points (under their locks) and may run in any task.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/measure_point.h"
#include "iot/iot.h"
#include "log/log.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::driver {

inline constexpr uint16_t kOfflineQuality = iot::kQualityOffline;  // 0x8031

struct Device;

// Point ID -> point, one per device. Visited in no fixed order.
//
// One array sorted by point ID (no heap node per point): a look-up is a binary search, a pass
// walks the array. Built once while the points are loaded.
class PointMap {
 public:
  using Entry = std::pair<SharedText, std::shared_ptr<MeasurePoint>>;  // the ID shares the row's text
  using Map = std::vector<Entry>;

  // Enters the point under its point ID, replacing one of the same ID. Rows that come in ID
  // order are appended; others move the entries after them.
  void Insert(std::shared_ptr<MeasurePoint> point);
  // Gives back the spare room of the array once the device's points are loaded.
  void ShrinkToFit() { points_.shrink_to_fit(); }
  std::shared_ptr<MeasurePoint> Find(std::string_view point_id) const;
  size_t size() const { return points_.size(); }
  // Some point is virtual with an expression (the device's expression environment is kept).
  bool HasVirtual() const { return has_virtual_; }
  bool empty() const { return points_.empty(); }
  Map::const_iterator begin() const { return points_.begin(); }
  Map::const_iterator end() const { return points_.end(); }

  // The poll hand-off: every changed real point is handed on (stamped with its SourceTime when it
  // has one, else with `now`); then, when every non-virtual point (and every virtual point
  // without expression) has quality 0, the due virtual points are evaluated and handed on.
  // Evaluation errors are logged on `logger` ("handler virtual point error: %s").
  void HandleData(Device& device, const Time& now, const log::Log& logger);
  // The dead-time pass: every point with a value that changed or whose dead time expired is sent
  // again with timestamp `now`. A fault ends this device's pass ("handle deadtime error: %v").
  void HandleDeadtime(std::string_view device_id, const Time& now);
  // Publishes every non-virtual point with a value whose quality is not already 0x8031 with its
  // last value and quality 0x8031; the points keep their own state; nothing goes to history.
  void DeviceOffline(std::string_view device_id, const Time& t) const;

 private:
  Map points_;
  bool has_virtual_ = false;
};

// A device of a running channel: the points sharing one device ID.
struct Device {
  explicit Device(std::string id) : ID(std::move(id)) {}
  std::string ID;
  driver::PointMap PointMap;
  // The environment of the device's virtual-point expressions: the last value of each point,
  // kept only while the device has a virtual point with an expression.
  // Touched only from the collector's task; never stored.
  driver::ExpressionParams ExpressionParams;
};

// Device ID -> device. Built once before polling; not changed while the collector runs.
using DeviceMap = std::map<std::string, std::shared_ptr<Device>, std::less<>>;
// Device ID -> point map.
using DevicePointMap = std::map<std::string, PointMap, std::less<>>;

// DeviceOffline of every device with the same time.
void AllDeviceOffline(const DevicePointMap& devices, const Time& t);
void AllDeviceOffline(const DeviceMap& devices, const Time& t);

// The point's record: device ID, point ID, value, quality, time `t`, not-save false.
iot::PointData CreatePointData(const MeasurePoint& point, const Time& t);

// Publishes a series of values of the point on "iot.cloud.serialData" (with the configured
// project and gateway IDs); an empty list does nothing. The point itself is not touched.
void UpdateSerialData(const MeasurePoint& point, std::vector<iot::SerialDataItem> items);

// The immediate publication of a virtual point whose update changed it (installed on every
// virtual point by InitPoints): Changed cleared, LastUpdate = now, one record to the processor and,
// unless edge-only, to "iot.cloud.deviceData". A value the save interval lets through is saved
// to history too when the interval is positive (with interval 0 the hand-off saves it); inside
// a hand-off it joins that pass's history list.
void PublishVirtualPoint(MeasurePoint& point);

// ---- receivers ---------------------------------------------------------------------------------

// Writes a list of values to history. The default is the time-series store of the process.
using HistorySaver = std::function<Result<>(const std::vector<iot::PointData>&)>;
// Replaces the history writer (an empty function restores the default); returns the previous one.
HistorySaver SetHistorySaver(HistorySaver saver);
// Whether values go to history: the history table is enabled and not read-only.
bool HistoryEnabled();

}  // namespace corvane::driver
