// The v3 forwarding: the broker connection (Connector) with its publications and command handlers,
// and the process-wide part (Forwarder): the current connector, the point batch writer (100 values
// or 1 s), the 10 s activity ticker and the bus feeds.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "batch/batch_writer.h"
#include "config/config.h"
#include "iot/iot.h"
#include "transpond/common/mqtt_client.h"
#include "transpond/common/services.h"
#include "transpond/transpond_v3/messages.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::transpond::transpond_v3 {

class Forwarder;

// One connection to the broker in the v3 family. Made by Forwarder::Run; its activity (client
// handlers, tasks) ends before the Forwarder that made it goes.
class Connector : public std::enable_shared_from_this<Connector> {
 public:
  Connector(Forwarder& owner, config::MQTTConfig settings, std::string gateway_id);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  const std::string& GatewayID() const { return gateway_id_; }
  Forwarder& Owner() const { return owner_; }
  const config::MQTTConfig& Settings() const { return settings_; }
  bool Connected() const { return connected_.load(); }
  Time StateChangeTime() const;

  // Hands a message to the client without waiting for the broker; "mqtt server not connected"
  // (logged at warning level) when there is no client.
  Result<> Publish(const std::string& topic, std::string_view payload, int qos, bool retained);
  // Subscribes handler to the topic; false when there is no client or the client refused at once.
  bool Subscribe(const std::string& topic, int qos, common::MessageHandler handler);

  void PublishPointData(const std::vector<iot::PointData>& points);    // real topics, compressed
  void PublishHistoryData(const std::vector<iot::PointData>& points);  // his topics, compressed
  void PublishSerialData(const std::vector<iot::SerialData>& series);
  void PublishChannelState(const iot::ChannelState& state);
  void PublishAllChannelState();
  void PublishDeviceState(const iot::DeviceState& state);
  void PublishGatewayState(const GatewayState& state);
  void PublishRPCResponse(const iot::RPCResponse& resp);

  // Makes the client and starts the first connection in the client's task.
  void Start();
  // Offline state, clean disconnect (1000 ms for work in flight), client released.
  void Stop();

  // Command handlers (topic, payload).
  void SetValueHandler(const std::string& topic, const std::string& payload);
  void BatchSetValueHandler(const std::string& topic, const std::string& payload);
  void RestartDataChannelHandler(const std::string& topic, const std::string& payload);
  void CallHisHandler(const std::string& topic, const std::string& payload);
  // The latest value of every forwarded point, in real messages of at most 100 values.
  void CallRealHandler();
  // The stored history to re-send on connecting: when the link was inactive for 60 s or more, or
  // was lost while running. Read before the link counts as up, when the active time starts to move.
  struct Resend {
    Time start, end;
    std::chrono::milliseconds delay{0};
  };
  std::optional<Resend> HistoryToResend();
  // Publishes the values stored with start < time <= end on the his topics (in a task).
  void FetchHistoryData(Time start, Time end, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

 private:
  void OnConnected();
  void OnConnectionLost(const std::string& cause);
  // Ignores (and logs) a command that names another gateway.
  bool ForThisGateway(const std::string& gateway_id, std::string_view command) const;
  std::shared_ptr<common::MqttClient> Client() const;
  void SetConnected(bool on);

  Forwarder& owner_;
  const config::MQTTConfig settings_;
  const std::string gateway_id_;

  std::mutex state_mu_;  // one channel or device state publication at a time
  mutable std::mutex mu_;  // client_ and state_change_time_
  std::shared_ptr<common::MqttClient> client_;
  Time state_change_time_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> lost_{false};  // the link broke while running: the next connection re-sends
};

struct ForwarderOptions {
  std::function<std::shared_ptr<const config::Config>()> config = config::Get;
  common::Services services;
  std::function<Time()> now = [] { return Time::Now(); };
  // The TLS files are "mqtt/ca.crt", "mqtt/client.crt" and "mqtt/client.key" under this folder.
  std::filesystem::path work_dir = ".";
  std::chrono::milliseconds active_interval{10000};   // activity ticker
  std::chrono::milliseconds first_retry{30000};       // pause between failed first connections
  std::chrono::milliseconds point_interval{1000};     // point batch writer (1 s at least)
  std::chrono::milliseconds history_interval{10000};  // history batch writers
  // Values of a history re-send handed on per second at most (0: as fast as they are read), so the
  // catch-up after a long outage of the broker leaves room for live values.
  size_t history_rate = 20000;
  // Runs in every on-connect handler after the command subscriptions, before the channel states
  // (the deploy, monitor and time services subscribe here).
  std::function<void(Connector&)> on_connected;
};

class Forwarder {
 public:
  explicit Forwarder(ForwarderOptions opts = {});
  // Stops the current connector, closes the point writer, ends the ticker and joins the tasks.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // "MQTT Run": makes a new current connector and starts it; "config SN is empty" without a
  // serial number. A connector that was current is stopped first.
  Result<> Run();
  // "MQTT Stop": stops and drops the current connector.
  void StopAll();
  std::shared_ptr<Connector> Current() const;
  // The current connector's link state (false without one).
  bool Connected() const;

  // Bus feeds: nothing unless MQTT is enabled and the current connector is connected.
  void PublishPointData(const std::vector<iot::PointData>& points);  // into the point batch writer
  void PublishSerialData(const std::vector<iot::SerialData>& series);
  void PublishChannelState(const iot::ChannelState& state);
  void PublishDeviceState(const iot::DeviceState& state);

  // Start-up fills these; they may change while the forwarding runs.
  void SetServices(common::Services s);
  void SetOnConnected(std::function<void(Connector&)> hook);

  // For the connectors.
  std::shared_ptr<const config::Config> Config() const { return opts_.config(); }
  std::shared_ptr<const common::Services> Services() const;
  std::function<void(Connector&)> OnConnectedHook() const;
  const ForwarderOptions& Options() const { return opts_; }
  Time Now() const { return opts_.now(); }
  // Runs fn in a task of its own (joined when the forwarder goes); false once it is going.
  bool Go(std::function<void()> fn);

 private:
  bool LinkUp(std::shared_ptr<Connector>* out = nullptr) const;
  void Tick(std::stop_token st);
  void Reap();

  ForwarderOptions opts_;
  mutable std::mutex mu_;
  std::shared_ptr<Connector> current_;
  std::shared_ptr<const common::Services> services_;
  std::function<void(Connector&)> on_connected_;

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
  bool closing_ = false;

  std::unique_ptr<batch::BatchWriter<iot::PointData>> writer_;
  std::jthread ticker_;
};

// ---- the process-wide forwarding --------------------------------------------------------------

// Made on first use, with the process configuration and empty services.
Forwarder& Default();
// Forwarder::Run of Default(); an empty serial number logs "config SN is empty" at fatal level
// and ends the process.
Result<> Run();
void StopAll();
// The bus feeds of Default().
void PublishPointData(const std::vector<iot::PointData>& points);
void PublishSerialData(const std::vector<iot::SerialData>& series);
void PublishChannelState(const iot::ChannelState& state);
void PublishDeviceState(const iot::DeviceState& state);
// The link state for the web server.
bool Connected();

}  // namespace corvane::transpond::transpond_v3
