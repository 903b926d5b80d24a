// The write router: carries set-value requests from every entry point (REST, northbound MQTT,
// OPC UA server, Huawei commands) to the running collector of the point's channel. It holds no
// state and takes no lock; any number of writes may run at once.
//
// Errors, in the order they are checked:
//   the point row query's own error
//   "point not found:<device ID>"           no such point
//   "data channel not found: <device ID>"   the point has no channel (or the batch device no points)
//   "point is read only: <point ID>"        the point's access mode is "r"
//   "data channel not start"                no collector is registered for the channel
//   the collector's own error
// A fault inside the router or the collector's write is caught by the fault guard
// ("[Recovery] panic recovered:") and returned as an error, so the write never reads as done.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "driver/collector.h"
#include "iot/iot.h"
#include "models/device_point.h"
#include "util/error.h"

namespace corvane::datachannel {

class InnerHandler {
 public:
  // The point row by device ID and point ID (none when absent).
  using PointLookup = std::function<Result<std::optional<models::DevicePoint>>(std::string_view, std::string_view)>;
  // The running collector of a channel ID, or none.
  using CollectorLookup = std::function<std::shared_ptr<driver::Collector>(std::string_view)>;

  // The point service and the process-wide supervisor's registry (also for an empty function).
  InnerHandler();
  InnerHandler(PointLookup points, CollectorLookup collectors);

  // One write: a request with a new 36-character UUID, the given IDs and value, no gateway ID
  // and no time, to the collector's SetValue. Blocks until the collector's write returned.
  Result<> SetValue(std::string_view device_id, std::string_view point_id, std::string_view value) const;
  // Per device, in no fixed order: the device's channel is that of its first point ID; all its
  // values go there in a request of that device alone. The first failure ends the batch (writes
  // already made stay made). An empty request writes nothing.
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) const;
  // Always "not supported".
  Result<> PTZControl(const iot::PTZRequest& req) const;

 private:
  Result<std::shared_ptr<driver::Collector>> Route(std::string_view device_id, std::string_view point_id) const;
  Result<> CheckWritable(std::string_view device_id, std::string_view point_id) const;

  PointLookup points_;
  CollectorLookup collectors_;
};

// The process-wide router.
const InnerHandler& Handler();

}  // namespace corvane::datachannel
