// The gateway services of the v3 link, started by every on-connect handler of a connector:
//
//   DeployHandler   "api/v3/service/deploy/GW" downloads base + payload and applies the package;
//                   "api/v3/service/upload/request/GW" (a token) and "api/v4/service/upload/request/GW"
//                   (a path) upload the gateway's package; the register message on connection.
//   MonitorHandler  "api/v3/service/monitor/request/GW" answers with the gateway information and
//                   the host-metric series on ".../monitor/response/GW".
//   NTPHandler      a time request on every connection and then every 12 hours while the link
//                   stays up; responses to the last request are checked.
//
// Addresses made from a command's text must stay on the scheme, host and port of
// `IoTServerBaseUrl` (common::CheckCommandUrl); the upload token and gateway ID are
// percent-encoded. Downloads and uploads run on the forwarder's tasks with a time limit and a
// size cap, and every deploy and upload that got past the settings checks is answered on the ack
// topic.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "iot/iot.h"
#include "transpond/transpond_v3/connector.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::transpond::transpond_v3 {

// The platform's reply to an upload: "code", "msg".
struct WebResponse {
  std::string Code;
  std::string Msg;
  static Result<WebResponse> Decode(std::string_view body);
};

using PackageSink = std::function<Result<>(std::string_view)>;

// What the services use of the gateway; empty members are the process-wide operations.
struct GatewayOps {
  std::function<Result<>(const std::string& url)> DownloadDeployFile;
  std::function<Result<>(const PackageSink& sink)> ExportPackage;
  std::function<ValueMap()> GetInfo;
  // "cpuPerf", "memPerf", "netPerf", "diskIoBytesPerf", "diskIoCountPerf".
  std::function<ValueMap()> HostMetrics;
  // Where the "time local:" line goes (standard output).
  std::function<void(const std::string& line)> Print;
  std::function<Time()> Now;
  std::chrono::milliseconds upload_timeout{std::chrono::minutes(3)};
  size_t max_upload_reply = 1 << 20;
  std::chrono::milliseconds ntp_interval{std::chrono::hours(12)};
};

// The host-metric series of the process-wide sampler, as the monitor reply carries them.
ValueMap HostMetricSeries();

class DeployHandler {
 public:
  explicit DeployHandler(std::shared_ptr<const GatewayOps> ops) : ops_(std::move(ops)) {}
  void onConnected(Connector& conn);

  void deployHandler(Connector& conn, const std::string& topic, const std::string& payload);
  void handleFetchRequest(Connector& conn, const std::string& topic, const std::string& payload);
  void handleFetchRequestV4(Connector& conn, const std::string& topic, const std::string& payload);

 private:
  // Steps 2 to 9 of both upload forms, in a forwarder task.
  void Upload(Connector& conn, std::string id, std::string target, bool show_target);
  std::shared_ptr<const GatewayOps> ops_;
};

class MonitorHandler {
 public:
  explicit MonitorHandler(std::shared_ptr<const GatewayOps> ops) : ops_(std::move(ops)) {}
  void onConnected(Connector& conn);
  void handleMonitorRequest(Connector& conn, const std::string& topic, const std::string& payload);

 private:
  std::shared_ptr<const GatewayOps> ops_;
};

class NTPHandler {
 public:
  explicit NTPHandler(std::shared_ptr<const GatewayOps> ops);
  ~NTPHandler();  // ends the timer task
  NTPHandler(const NTPHandler&) = delete;
  NTPHandler& operator=(const NTPHandler&) = delete;

  void onConnected(Connector& conn);
  // Sends a request and arms the next one (one chain per call).
  void publishNTP(Connector& conn);
  void handleServerResponse(const std::string& topic, const std::string& payload);

  // The last request sent, and the time of the last accepted response (zero before one).
  std::optional<iot::NTPMessage> LastRequest() const;
  Time LastAccepted() const;
  // The server's time estimated from the last accepted response (Unix ms), 0 before one.
  int64_t ServerTimeEstimate() const;

 private:
  void Timers(std::stop_token st);

  std::shared_ptr<const GatewayOps> ops_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<iot::NTPMessage> request_;
  Time last_accepted_;
  int64_t estimate_ = 0;
  // Due chains: when each fires, the connector it belongs to.
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Connector>> due_;
  std::jthread timers_;
};

// The three handlers as one on-connect step (Forwarder::SetOnConnected).
class GatewayServices {
 public:
  explicit GatewayServices(GatewayOps ops = {});
  void OnConnected(Connector& conn);
  NTPHandler& Ntp() { return ntp_; }

 private:
  std::shared_ptr<const GatewayOps> ops_;
  DeployHandler deploy_;
  MonitorHandler monitor_;
  NTPHandler ntp_;
};

}  // namespace corvane::transpond::transpond_v3
