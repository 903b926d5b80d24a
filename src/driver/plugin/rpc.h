// The plug-in framework and the host half of the driver protocol.
//
// A driver program runs as a child process. The framework starts it with the handshake settings
// in its environment, reads one handshake line from its standard output and connects to the gRPC
// server the line names; the child's standard error (and any later standard output) goes to the
// framework's logger line by line. Every started child is managed: KillManagedClients ends the
// ones still running (the gateway's stop sequence).
//
// What a driver program sees (the framework's wire, shared with every driver):
//   environment  ZUVIVEZ_PLUGIN=<cookie>            refuse to run when it is missing or different
//                ZUVIVEZ_PLUGIN_VERSION=1           the protocol version the gateway speaks
//                ZUVIVEZ_PLUGIN_SOCKET_DIR=<folder> a private folder (0700) for the driver's socket
//   stdout       "1|1|unix|<socket path>|grpc\n"    framework version | protocol version |
//                                                   network (unix, or tcp on a loopback address) |
//                                                   address | transport, within 10 s of starting
//   broker       number n is the Unix socket "<folder>/broker-<n>.sock", served by the gateway
//                while the call that handed out n lasts
// The gateway offers the framework's own RPC transport as well, but the "driver" plug-in exists
// only over gRPC: a driver announcing "netrpc" fails its launch.
//
// The generated gRPC code stays inside rpc.cpp; this header carries none of it. rpc.cpp is the
// module corvane_plugin_rpc.so beside the program (rpc_module.h), opened at the first
// PluginClient::New or ServeNorth: without it a client's Start and ServeNorth fail with "plug-in
// driver module not available (<reason>)".
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "iot/iot.h"
#include "log/log.h"
#include "util/error.h"

namespace corvane::driver::plugin {

inline constexpr int kFrameworkVersion = 1;
inline constexpr int kProtocolVersion = 1;
inline constexpr std::string_view kCookieKey = "ZUVIVEZ_PLUGIN";
// The built-in cookie; a setting ("PluginCookie") replaces it on both sides.
inline constexpr std::string_view kDefaultCookie = "zuvivz";
inline constexpr std::string_view kVersionKey = "ZUVIVEZ_PLUGIN_VERSION";
inline constexpr std::string_view kSocketDirKey = "ZUVIVEZ_PLUGIN_SOCKET_DIR";
inline constexpr std::string_view kDriverPlugin = "driver";

// The child's handshake line "framework|protocol|network|address|transport", checked: both
// versions 1, transport "grpc" or "netrpc", network "unix" with an absolute path or "tcp" on a
// loopback address.
struct HandshakeLine {
  int framework = 0;
  int protocol = 0;
  std::string network;
  std::string address;
  std::string transport;
};
Result<HandshakeLine> ParseHandshakeLine(std::string_view line);

// The broker socket of number n in the socket folder.
std::string BrokerSocketPath(std::string_view socket_dir, uint32_t n);

// One point as handed to the driver.
struct PointSpec {
  std::string device_id;
  std::string point_id;
  std::string dev_addr;
  std::string point_addr;
  std::string mode;
  int32_t scanning_period = 0;  // milliseconds
  std::string value_type;
  bool is_array = false;
};

// What a driver may report while its Start call lasts. Calls may come on several tasks at once.
class NorthService {
 public:
  virtual ~NorthService() = default;
  virtual void Connected() = 0;
  virtual void Disconnected() = 0;
  // Each record: device and point ID, the value as text, the low 16 bits of the quality, the
  // driver's time in UTC (1970-01-01 when it sent none), NotSave off.
  virtual void DataUpdate(std::vector<iot::PointData> records) = 0;
};

// A driver as the gateway calls it. Transport and remote errors come back as
// "rpc error: code = <code> desc = <message>".
class Driver {
 public:
  virtual ~Driver() = default;
  // Blocks while the driver serves the channel; `north` is served on a broker connection for
  // exactly as long. A stop request cancels the call, which then returns the cancellation.
  virtual Result<> Start(std::stop_token cancel, std::string_view channel_id, std::string_view config,
                         const std::vector<PointSpec>& points, std::shared_ptr<NorthService> north) = 0;
  virtual Result<> Stop(std::chrono::milliseconds timeout, std::string_view channel_id) = 0;
  virtual Result<> SetValue(std::chrono::milliseconds timeout, std::string_view channel_id, std::string_view dev_addr,
                            std::string_view point_addr, std::string_view value) = 0;
};

struct ClientConfig {
  std::string program;  // path of the driver program, started without arguments
  std::string cookie{kDefaultCookie};
  log::Log logger;      // the child's output lines, at info level
  std::chrono::milliseconds start_timeout{10000};  // for the handshake line and the connection
};

// One driver process. Start it once; Kill ends it (and is safe to call at any time, also when it
// never started). Managed from creation until Kill.
class PluginClient {
 public:
  static std::shared_ptr<PluginClient> New(ClientConfig config);
  virtual ~PluginClient() = default;
  // Starts the child, reads its handshake line and connects. A failure leaves a started child
  // running until Kill.
  virtual Result<> Start() = 0;
  // The named plug-in over the connection; only "driver" over gRPC exists.
  virtual Result<std::shared_ptr<Driver>> Dispense(std::string_view name) = 0;
  // SIGTERM, up to 2 s, then SIGKILL; the child is reaped and the socket folder removed.
  virtual void Kill() = 0;
  // The child's process ID, or -1 before it started.
  virtual pid_t Pid() const = 0;
  // The child has ended (reaped by the framework).
  virtual bool Exited() const = 0;
};

// Kills every managed child still running (the stop sequence).
void KillManagedClients();

// The gRPC server of a NorthService on a Unix socket, for tests of drivers and of the adapter:
// serves until the returned handle is dropped (then stops at once, calls in progress cut off).
class NorthServer {
 public:
  virtual ~NorthServer() = default;
};
Result<std::unique_ptr<NorthServer>> ServeNorth(const std::string& socket_path, std::shared_ptr<NorthService> north);

}  // namespace corvane::driver::plugin
