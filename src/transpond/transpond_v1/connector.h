// The v1 forwarding: point values and device states on "api/v1/real/GW", the retained presence
// text on "api/v1/lwt/GW" ("online", or the will "offline"), and the set and batch set commands
// with their replies on "api/v1/ack/GW".
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "eventbus/eventbus.h"
#include "iot/iot.h"
#include "transpond/common/mqtt_client.h"
#include "transpond/common/services.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::transpond::transpond_v1 {

namespace topic {
std::string Real(std::string_view gw);      // api/v1/real/GW
std::string Ack(std::string_view gw);       // api/v1/ack/GW
std::string Lwt(std::string_view gw);       // api/v1/lwt/GW
std::string Set(std::string_view gw);       // api/v1/set/GW
std::string BatchSet(std::string_view gw);  // api/v1/batch_set/GW
}  // namespace topic

// "messageID", "gatewayID", "deviceID", "pointID", "value".
struct RemoteControlMessage {
  std::string MessageID;
  std::string GatewayID;
  std::string DeviceID;
  std::string PointID;
  std::string Value;
  static Result<RemoteControlMessage> Decode(std::string_view payload);
};

// "messageID", "gatewayID", "devices" (device ID -> point ID -> value text).
struct BatchRemoteControlMessage {
  std::string MessageID;
  std::string GatewayID;
  iot::DeviceValues Devices;
  static Result<BatchRemoteControlMessage> Decode(std::string_view payload);
};

// The v1 reply: "messageID" (always), "errCode" (left out when 0), "errMsg" (left out when empty),
// "payload" (always, empty).
struct RPCResponse {
  std::string MessageID;
  int64_t ErrCode = 0;
  std::string ErrMsg;
  std::string Payload;
  std::string Encode() const;
};

// A device state as a point value: point "Online", true unless the state is 0, quality 0.
iot::PointData DeviceStatePoint(const iot::DeviceState& state);

class Forwarder;

class Connector : public std::enable_shared_from_this<Connector> {
 public:
  Connector(Forwarder& owner, config::MQTTConfig settings, std::string gateway_id);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  const std::string& GatewayID() const { return gateway_id_; }
  bool Connected() const { return connected_.load(); }
  Time StateChangeTime() const;

  Result<> Publish(const std::string& topic, std::string_view payload, int qos, bool retained);
  void PublishPointData(const std::vector<iot::PointData>& points);
  void PublishDeviceState(const iot::DeviceState& state);
  void PublishLWT(bool online);
  void PublishRPCResponse(const RPCResponse& resp);

  void SetValueHandler(const std::string& topic, const std::string& payload);
  void BatchSetValueHandler(const std::string& topic, const std::string& payload);

  void Start();  // first connection in the client's task, retried every 10 s
  void Stop();   // "offline", clean disconnect (1000 ms), client released

 private:
  void OnConnected();
  void OnConnectionLost(const std::string& cause);
  bool ForThisGateway(const std::string& gateway_id) const;
  std::shared_ptr<common::MqttClient> Client() const;
  void SetConnected(bool on);

  Forwarder& owner_;
  const config::MQTTConfig settings_;
  const std::string gateway_id_;
  mutable std::mutex mu_;
  std::shared_ptr<common::MqttClient> client_;
  Time state_change_time_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> announced_{false};
};

struct ForwarderOptions {
  std::function<std::shared_ptr<const config::Config>()> config = config::Get;
  common::Services services;
  std::function<Time()> now = [] { return Time::Now(); };
  std::filesystem::path work_dir = ".";  // TLS files under work_dir/mqtt
  std::chrono::milliseconds first_retry{10000};
  eventbus::Bus* bus = nullptr;  // the system bus when null
};

class Forwarder {
 public:
  explicit Forwarder(ForwarderOptions opts = {});
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // "MQTT Run": with MQTT enabled and version "CorvaneV1", subscribes the two bus feeds and starts
  // a new current connector. "config gateway id is empty" without a gateway ID.
  Result<> Run();
  // Unsubscribes the feeds and stops the current connector (which stays current).
  void Stop();
  // "MQTT Reset": Stop, then Run when MQTT is enabled with version "CorvaneV1".
  Result<> Reset();

  // Bus feeds: published at once while MQTT is enabled and a current connector exists.
  void PublishPointData(const std::vector<iot::PointData>& points);
  void PublishDeviceState(const iot::DeviceState& state);

  std::shared_ptr<Connector> Current() const;
  bool Connected() const;
  void SetServices(common::Services s);

  std::shared_ptr<const config::Config> Config() const { return opts_.config(); }
  std::shared_ptr<const common::Services> Services() const;
  const ForwarderOptions& Options() const { return opts_; }
  Time Now() const { return opts_.now(); }

 private:
  eventbus::Bus& BusRef() const;
  ForwarderOptions opts_;
  mutable std::mutex mu_;
  std::shared_ptr<Connector> current_;
  std::shared_ptr<const common::Services> services_;
  std::vector<eventbus::Subscriber> subs_;
};

// The process-wide v1 forwarding (made on first use).
Forwarder& Default();
// Run of Default(); an empty gateway ID logs "config gateway id is empty" at fatal level and ends
// the process.
Result<> Run();
void Stop();
Result<> Reset();
bool Connected();

}  // namespace corvane::transpond::transpond_v1
