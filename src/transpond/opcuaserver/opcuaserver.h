// The OPC UA server of all points: one namespace "DevicePoints" whose variables "<device>.<point>"
// read the running points live, are created or replaced by the values that reach the northbound
// side ("iot.cloud.deviceData"), and carry clients' writes to the write router. It also keeps the
// server certificate files in "./opcua/server" and issues client certificates signed by them.
//
// Writes: a client's write of a variable is split at the last "." into device ID and point ID
// and handed to the write router by one write task; the client's Write answers only once the
// router returned (Good, or BadNotWritable for read-only points and BadCommunicationError for
// any other failure), so a write that did not reach the device never reads as done. Variables
// of points with access mode "r", of point IDs holding a ".", and of node texts that cannot be
// split are not writable (BadNotWritable).
//
// Run, Stop and Reset of a Manager are serialised by its lock; bus callbacks run in the
// publishing collector's task; live values are read on the OPC UA stack's I/O context under each
// point's lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "driver/collector.h"
#include "eventbus/eventbus.h"
#include "opcua/ua/services.h"
#include "service/deploy_package.h"
#include "util/error.h"
#include "util/value.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::transpond::opcuaserver {

namespace ua = corvane::opcua::ua;

inline constexpr std::string_view kNamespace = "DevicePoints";
inline constexpr std::string_view kServerDir = "./opcua/server";
inline constexpr uint16_t kDefaultPort = 4848;
inline constexpr std::string_view kServerUri = "urn:velmora:Corvane:UaServer";
// The application URI in the subject of the client certificates.
inline constexpr std::string_view kClientUri = "urn:velmora:Corvane:UaClient";
inline constexpr std::string_view kClientName = "Corvane OPC UA Client";

// ---- values -----------------------------------------------------------------------------------

// Good for quality 0, otherwise the quality in the upper 16 bits (0x8031 -> 0x80310000).
constexpr uint32_t StatusOfQuality(uint16_t q) { return static_cast<uint32_t>(q) << 16; }
// The node text of a point: device ID "." point ID.
std::string NodeText(std::string_view device_id, std::string_view point_id);
// Device ID and point ID of a node text split at its last "."; none when there is no "." or it
// comes first.
std::optional<std::pair<std::string_view, std::string_view>> SplitNodeText(std::string_view text);
// The variant of a point value: booleans, the integer and float kinds, texts, JSON-number texts
// (an integer or a double), bytes, times and lists (an array of one type, else of variants).
// Null values and maps have none.
Result<ua::Variant> ToVariant(const Value& v);
// The text a client's written value is routed with: "true"/"false", decimal integers, the
// shortest floating-point text that reads back the same, texts as they are, times in RFC 3339,
// arrays as "[a b]". Other types have none.
Result<std::string> WriteText(const ua::Variant& v);

// ---- certificates -----------------------------------------------------------------------------

// A self-signed server certificate ("Corvane OPC UA Server", application URI
// "urn:velmora:Corvane:UaServer") with a new RSA key of `bits` (0: 2048) valid from now for
// `validity`, written as "cert.der", "cert.pem" (0644) and "key.pem" (0600) into the folder.
// Errors: "failed to generate private key: %s", "failed to generate serial number: %s",
// "failed to create certificate: %s", or the file error.
Result<> GenerateServerCert(int bits, std::chrono::seconds validity, const std::string& dir = std::string(kServerDir));
// Issues a client certificate signed with the server certificate and key of the folder (RSA
// 2048, 20 years, subject "Corvane OPC UA Client") and writes the archive entries "cert.cer",
// "cert.key", "UaExpert/cert.der", "UaExpert/key.pem" and "server.cer" (the server's cert.pem as
// read). The caller closes the archive. Errors: "failed to read tls ca cert: %w",
// "failed to read tls ca key: %w", a parse or issue failure, or the first archive error.
Result<> CreateClientCert(service::ZipWriter& zip, const std::string& dir = std::string(kServerDir));

// ---- the server -------------------------------------------------------------------------------

using CollectorPtr = std::shared_ptr<driver::Collector>;

// What the server uses of the rest of the gateway; start-up fills it, tests replace it.
struct Sources {
  boost::asio::io_context* io = nullptr;  // the shared I/O context the stack runs on
  // Calls the function with every running collector.
  std::function<void(const std::function<void(const CollectorPtr&)>&)> RangeCollector;
  // The write router's set value (device ID, point ID, value text).
  std::function<Result<>(std::string_view, std::string_view, std::string_view)> SetValue;
  std::function<std::shared_ptr<const config::Config>()> Config = config::Get;
  eventbus::Bus* bus = nullptr;  // the system bus when none
  std::string dir = std::string(kServerDir);
  // Hosts announced after "0.0.0.0" and "localhost" (the host's IPv4 addresses).
  std::vector<std::string> hosts;
  std::string listen_host = "0.0.0.0";
  size_t write_queue = 1000;  // client writes waiting for the router; more are BadResourceUnavailable
};

// The IPv4 addresses of every interface, whatever its state, loopback included (also those in
// IPv4-mapped IPv6 form); empty with the error logged ("获取网卡接口错误: %v") when they cannot be listed.
std::vector<std::string> HostIPv4Addresses();

class UaServer;

// The package state: at most one current server, Run/Stop/Reset under one lock, and the deploy
// subscription (a deploy resets the server while it is enabled).
class Manager {
 public:
  explicit Manager(Sources sources);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // With the settings enabled: a new current server, subscribed to "iot.cloud.deviceData", built
  // from the running collectors and started; failures are logged. Otherwise nothing.
  void Run();
  // Stops the current server, if any, and forgets it.
  void Stop();
  void Reset();

  // The current server's state (false / 0 / empty without one).
  bool Running() const;
  uint16_t Port() const;
  std::vector<ua::EndpointDescription> Endpoints() const;
  size_t Variables() const;

 private:
  void RunLocked();
  void StopLocked();

  Sources src_;
  mutable std::mutex mu_;
  std::shared_ptr<UaServer> current_;
  eventbus::Subscriber deploy_;
};

// ---- the process-wide server ------------------------------------------------------------------

// Once at start: makes "./opcua/server" ("failed to create ./opcua/server directory" when it
// cannot), takes the host's IPv4 list when none is given and makes the process-wide manager.
void Configure(Sources sources);
// Run, Stop and Reset of the process-wide manager (nothing before Configure).
void Run();
void Stop();
void Reset();

}  // namespace corvane::transpond::opcuaserver
