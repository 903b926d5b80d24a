// The client of one tarnbridge (OpcProxy service) for one channel: dials on the first call,
// keeps the connection, and re-initialises the channel when the proxy lost it. Calls from
// several tasks overlap on the connection; each has a time limit.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "protocol/opcproxy/client.h"
#include "protocol/opcproxy/records.h"
#include "util/error.h"

namespace corvane::driver::opcda {

inline constexpr std::string_view kDefaultProxyAddr = "localhost:5000";

class ProxyClient {
 public:
  static constexpr std::chrono::seconds kCallTimeout{30};
  static constexpr std::chrono::seconds kDialTimeout{5};

  ProxyClient(std::string server_addr, std::string channel_id, std::string server, std::vector<std::string> nodes,
              std::string key, log::Log logger);
  ~ProxyClient();

  Result<> Init();
  Result<> Connect(const std::vector<std::string>& tags);
  // Closes the channel's OPC DA connection, then drops the RPC connection.
  Result<> Close();
  Result<> AddTags(const std::vector<std::string>& tags);
  Result<std::vector<std::string>> GetOPCServers(const std::string& node);
  Result<protocol::opcproxy::NodeTree> Browser();
  Result<protocol::opcproxy::ReadResponse> ReadItem(const std::string& tag);
  Result<> WriteItem(const std::string& tag, const std::string& value);

  // No network failure recorded since the last call that got through.
  bool Healthy() const;
  const std::vector<std::string>& Nodes() const { return nodes_; }
  const std::string& Address() const { return server_addr_; }

  // Shortens the call limit (tests).
  void SetCallTimeout(std::chrono::milliseconds t) { call_timeout_ = t; }

 private:
  Result<Json> call(std::string_view op, const Json& params, bool recover = true);
  Result<std::shared_ptr<protocol::opcproxy::RpcClient>> connection();
  void drop(const std::shared_ptr<protocol::opcproxy::RpcClient>& c);
  void setNetworkErr(std::optional<Error> e);

  const std::string server_addr_;
  const std::string channel_id_;
  const std::string server_;
  const std::vector<std::string> nodes_;
  const std::string key_;
  log::Log logger_;
  std::chrono::milliseconds call_timeout_ = kCallTimeout;

  mutable std::mutex mu_;  // dialling and dropping; client_ and last_network_err_
  std::shared_ptr<protocol::opcproxy::RpcClient> client_;
  std::optional<Error> last_network_err_;
};

}  // namespace corvane::driver::opcda
