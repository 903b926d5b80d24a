// The contract every collector implements: the channel supervisor starts and stops it, the write
// router sends it writes, the web server and the OPC UA server read its devices.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/point_map.h"
#include "iot/iot.h"
#include "models/data_channel.h"
#include "util/error.h"
#include "util/json.h"

namespace corvane::driver {

class Collector {
 public:
  virtual ~Collector() = default;

  // Writes several values (device ID -> point ID -> value text).
  virtual Result<> BatchSetValue(const iot::BatchSetValueRequest& req) = 0;
  // Number of devices of the channel.
  virtual int DeviceCount() const = 0;
  // The channel row this collector serves (the very row it was made with).
  virtual std::shared_ptr<models::DataChannel> GetDataChannel() const = 0;
  // The running devices with their points; empty before the points are loaded.
  virtual std::shared_ptr<const DeviceMap> GetDeviceMap() const = 0;
  virtual bool IsRunning() const = 0;
  // The channel's protocol key.
  virtual std::string Protocol() const = 0;
  // Writes one value of one point.
  virtual Result<> SetValue(const iot::SetValueRequest& req) = 0;
  // Runs the collector; returns when it stops or cannot start.
  virtual Result<> Start() = 0;
  virtual Result<> Stop() = 0;
  // The address-space tree of the server the channel reads, as JSON (collectors of OPC servers);
  // every other collector answers "not supported".
  virtual Result<OrderedJson> Browse();
  // The OPC DA servers the channel's proxy lists (OPC DA collectors); every other collector
  // answers an empty list.
  virtual Result<std::vector<std::string>> GetOPCServers();
};

// An on-demand read. JSON: "channelName", "devicePoints" (device ID -> point IDs), "frameName".
struct CallDataRequest {
  std::string ChannelName;
  std::map<std::string, std::vector<std::string>> DevicePoints;
  std::string FrameName;
};
OrderedJson ToJson(const CallDataRequest& r);
// Absent members and nulls keep the zero value; a member of the wrong type is an error naming it.
Result<CallDataRequest> CallDataRequestFromJson(const OrderedJson& j);

}  // namespace corvane::driver
