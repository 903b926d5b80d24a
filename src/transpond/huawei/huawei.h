// The Huawei Cloud IoT forwarding: the gateway reports to the platform as one device (its gateway
// ID) over our own device-access layer, MQTT 3.1.1 over verified TLS (paho):
//
//   client ID   "<device>_0_0_<YYYYMMDDHH>" (UTC hour of the connection)
//   user name   the device ID
//   password    HMAC-SHA256 of the device secret keyed with that hour text, lowercase hex
//   message up  "$oc/devices/<device>/sys/messages/up":
//               {"object_device_id","name","id","content"}
//   commands    "$oc/devices/<device>/sys/commands/request_id=<id>":
//               {"object_device_id","service_id","command_name","paras"}, answered on
//               "$oc/devices/<device>/sys/commands/response/request_id=<id>" with result code 0.
//
// Values, device states and channel states from the bus become messages "real", "dev_state" and
// "chan_state" whose content is their JSON text. Commands write points, deploy or upload the
// configuration package and restart channels. The platform's certificate is verified against
// "huawei/ca.crt" of the working folder when that file exists, else the system's trusted roots;
// the device secret is never logged.
#pragma once
#include <chrono>
#include <deque>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "eventbus/eventbus.h"
#include "iot/iot.h"
#include "transpond/common/mqtt_client.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::transpond::huawei {

inline constexpr std::string_view kMessageReal = "real";
inline constexpr std::string_view kMessageDevState = "dev_state";
inline constexpr std::string_view kMessageChanState = "chan_state";

// ---- the device-access layer ------------------------------------------------------------------

// "YYYYMMDDHH" of the time in UTC.
std::string HourStamp(const Time& t);
std::string ClientID(std::string_view device_id, const Time& t);
std::string Password(std::string_view secret, const Time& t);
std::string MessageUpTopic(std::string_view device_id);
std::string CommandFilter(std::string_view device_id);  // ".../sys/commands/#"
// The request ID of a command topic of this device; none for any other topic (responses included).
std::optional<std::string> CommandRequestID(std::string_view device_id, std::string_view topic);
std::string CommandResponseTopic(std::string_view device_id, std::string_view request_id);
// The paho address of a server address: "tls://", "ssl://", "mqtts://" or no scheme become
// "ssl://host:port" (port 8883 when none is written); other schemes are refused, as the link is
// always TLS.
Result<std::string> ServerURI(std::string_view addr);

struct DeviceMessage {
  std::string ObjectDeviceID;
  std::string Name;
  std::string ID;
  std::string Content;
  std::string Encode() const;
};

struct Command {
  std::string ObjectDeviceID;
  std::string ServiceID;
  std::string CommandName;
  OrderedJson Paras;
  static Result<Command> Decode(std::string_view payload);
};

// ---- the forwarding ---------------------------------------------------------------------------

// What the commands call of the gateway; empty members answer "not supported".
struct Ops {
  std::function<Result<>(const std::string& device_id, const std::string& point_id, const std::string& value)> SetValue;
  std::function<Result<>(const iot::BatchSetValueRequest& req)> BatchSetValue;
  // Restarts the channel and returns once it was restarted.
  std::function<Result<>(const std::string& channel_id)> RestartDataChannel;
  std::function<Result<>(const std::string& url)> DownloadDeployFile;
  std::function<Result<>(const std::function<Result<>(std::string_view)>& sink)> ExportPackage;
};

struct Options {
  std::function<std::shared_ptr<const config::Config>()> config = config::Get;
  eventbus::Bus* bus = nullptr;  // the system bus when none
  std::filesystem::path work_dir = ".";
  std::chrono::milliseconds retry{10000};
  std::chrono::milliseconds upload_timeout{std::chrono::minutes(3)};
  std::function<Time()> now = [] { return Time::Now(); };
  size_t max_queued_commands = 100;  // more waiting commands are dropped with a warning
};

class Link {
 public:
  explicit Link(Options o = {});
  ~Link();  // Stop, and joins the restart task
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // With the settings enabled and both gateway ID and secret set: makes the current device and
  // connects it, retrying every 10 s ("device connect huawei iot platform failed") until it is
  // connected or stopped; then installs the command handler and the three bus feeds. Returns
  // once the first connection is made or the device was dropped by Stop.
  void Run();
  // Unsubscribes the feeds, disconnects and forgets the device; ends a Run still connecting.
  void Stop();
  // Stop, then Run in a task of the link's own.
  void Restart();
  // Whether a device exists and is connected.
  bool Connected() const;

  void SetOps(Ops ops);

  // The feeds.
  void sendDeviceData(const std::vector<iot::PointData>& points);
  void sendDeviceState(const iot::DeviceState& state);
  void sendChannelState(const iot::ChannelState& state);
  // Handles one command; the platform is always told it succeeded.
  void commandHandler(const Command& cmd);

 private:
  struct Device;
  std::shared_ptr<Device> Current() const;
  void Send(std::string_view name, std::string content, std::string_view what);
  void Upload(const OrderedJson& paras);
  void OnCommand(const std::shared_ptr<Device>& dev, const std::string& topic, const std::string& payload);
  void RunCommand(const std::shared_ptr<Device>& dev, const std::string& request_id, const std::string& payload);

  // Commands run one at a time in the link's command task, in arrival order, outside the MQTT
  // client's tasks: a write that waits for its collector never holds up the link's own messages.
  void Commands(std::stop_token st);

  Options o_;
  std::mutex cmd_mu_;
  std::condition_variable_any cmd_cv_;
  std::deque<std::function<void()>> cmd_queue_;
  std::jthread cmd_task_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a device connected or was dropped
  std::shared_ptr<Device> device_;
  uint64_t generation_ = 0;  // counts Stops: a Run that began before the latest one gives up
  std::vector<eventbus::Subscriber> subs_;
  std::shared_ptr<const Ops> ops_;
  std::mutex restart_mu_;
  std::jthread restart_;
};

// ---- the process-wide link --------------------------------------------------------------------

Link& Default();
void Run();
void Stop();
void Restart();
bool Connected();
void SetOps(Ops ops);

}  // namespace corvane::transpond::huawei
