/*
 * Turns each operation on an OPC channel into a call to the proxy over one shared connection. The
 * operations go through call, which gets the connection from connection(), dialling if there is
 * none, and sorts failures into broken connections, lost channel state and plain errors. Decode
 * and ErrOf then turn the reply into a result. last_network_err_ is kept along the way and is what
 * Healthy reports to the collector's choice of address. mu_ guards the connection and that error,
 * but is not held during a call, so several tasks can have calls under way together.
 */
#include "driver/opcda/proxy_client.h"

#include <fmt/format.h>

namespace corvane::driver::opcda {

namespace op = protocol::opcproxy;

namespace {
const log::Log& ProcessLog() {
  static const log::Log l;
  return l;
}

// An error of the call passes through unchanged; only a reply that does not fit T gets the
// "reading body" text.
template <class T>
Result<T> Decode(const Result<Json>& j) {
  if (!j) return std::unexpected(j.error());
  auto r = op::FromJson<T>(*j);
  if (!r) return Wrap("rpc call error: reading body", r.error());
  return r;
}
}  // namespace

ProxyClient::ProxyClient(std::string server_addr, std::string channel_id, std::string server,
                         std::vector<std::string> nodes, std::string key, log::Log logger)
    : server_addr_(std::move(server_addr)),
      channel_id_(std::move(channel_id)),
      server_(std::move(server)),
      nodes_(std::move(nodes)),
      key_(std::move(key)),
      logger_(std::move(logger)) {}

ProxyClient::~ProxyClient() {
  std::shared_ptr<op::RpcClient> c;
  {
    std::lock_guard lk(mu_);
    c = std::move(client_);
  }
  if (c) c->Close();
}

// True until a network error or timeout is recorded, hence also before the first call.
bool ProxyClient::Healthy() const {
  std::lock_guard lk(mu_);
  return !last_network_err_.has_value();
}

void ProxyClient::setNetworkErr(std::optional<Error> e) {
  std::lock_guard lk(mu_);
  last_network_err_ = std::move(e);
}

// The lock is held while dialling, so tasks arriving together share one new connection instead of
// opening several; Healthy waits as well, for up to kDialTimeout.
Result<std::shared_ptr<op::RpcClient>> ProxyClient::connection() {
  std::lock_guard lk(mu_);
  if (client_ && !client_->IsShutdown()) return client_;
  if (client_) {
    client_->Close();
    client_.reset();
  }
  std::string addr = server_addr_.empty() ? std::string(kDefaultProxyAddr) : server_addr_;
  auto c = op::RpcClient::Dial(addr, key_, kDialTimeout);
  if (!c) {
    if (op::IsNetworkError(c.error())) {
      ProcessLog().Error("network error: {}", c.error().What());
      last_network_err_ = c.error();
    } else {
      // A dial that fails for another reason than the network counts as healthy.
      last_network_err_.reset();
    }
    return std::unexpected(c.error());
  }
  last_network_err_.reset();
  client_ = *c;
  return client_;
}

void ProxyClient::drop(const std::shared_ptr<op::RpcClient>& c) {
  {
    std::lock_guard lk(mu_);
    // Another task may have dialled anew since the failed call; its connection must stay in place,
    // so only the failed one is cleared.
    if (client_ == c) client_.reset();
  }
  c->Close();
}

// The failed call is not repeated: its error is returned even when recovery works, and the
// caller's next call profits from it. If the proxy no longer knows the channel, Init must succeed
// before Connect; if it is only unconnected, Connect is enough. The nested calls pass recover as
// false, so recovery cannot start itself again. Connect is sent without tags, so the items have to
// be added again, as scan does for items without a value.
Result<Json> ProxyClient::call(std::string_view name, const Json& params, bool recover) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto r = (*conn)->Call(fmt::format("{}.{}", op::kService, name), params, call_timeout_);
  if (r) {
    setNetworkErr(std::nullopt);
    return r;
  }
  const Error& e = r.error();
  logger_.Info("{}", e.What());
  if (e.Is(op::kCodeShutdown) || e.Is(op::kCodeTimeout) || op::IsNetworkError(e)) {
    // A call past its limit leaves the connection in doubt: it is dropped like a broken one.
    setNetworkErr(e);
    drop(*conn);
  } else if (recover && e.Message() == op::kChannelNotInited) {
    setNetworkErr(std::nullopt);
    if (auto i = call("Init", op::ToJson(op::InitRequest{channel_id_, server_, nodes_}), false)) {
      (void)call("Connect", op::ToJson(op::ConnectRequest{channel_id_, {}}), false);
    }
  } else if (recover && e.Message() == op::kNotConnected) {
    setNetworkErr(std::nullopt);
    (void)call("Connect", op::ToJson(op::ConnectRequest{channel_id_, {}}), false);
  }
  return Wrap("rpc call error", e);
}

namespace {
// Failures come on two levels: the call itself, or an error text inside a reply that arrived. The
// second kind does not reach the recovery in call.
Result<> ErrOf(const Result<op::RpcResponse>& r) {
  if (!r) return std::unexpected(r.error());
  if (!r->Err.empty()) return Fail(r->Err);
  return {};
}
}  // namespace

Result<> ProxyClient::Init() {
  return ErrOf(Decode<op::RpcResponse>(call("Init", op::ToJson(op::InitRequest{channel_id_, server_, nodes_}))));
}

Result<> ProxyClient::Connect(const std::vector<std::string>& tags) {
  return ErrOf(Decode<op::RpcResponse>(call("Connect", op::ToJson(op::ConnectRequest{channel_id_, tags}))));
}

// The connection is closed even if the proxy answers with an error, and that error is returned.
// Without a connection, one is dialled first to send the request.
Result<> ProxyClient::Close() {
  auto r = ErrOf(Decode<op::RpcResponse>(call("Close", op::ToJson(op::CloseRequest{channel_id_}))));
  std::shared_ptr<op::RpcClient> c;
  {
    std::lock_guard lk(mu_);
    // Moving leaves client_ null, so a later call dials anew; closing happens outside the lock.
    c = std::move(client_);
  }
  if (c) c->Close();
  return r;
}

Result<> ProxyClient::AddTags(const std::vector<std::string>& tags) {
  return ErrOf(Decode<op::RpcResponse>(call("AddTags", op::ToJson(op::AddTagRequest{channel_id_, tags}))));
}

// The request names only the node, not the channel.
Result<std::vector<std::string>> ProxyClient::GetOPCServers(const std::string& node) {
  auto r = Decode<op::GetOPCServersResponse>(call("GetOPCServers", op::ToJson(op::GetOPCServersRequest{node})));
  if (!r) return std::unexpected(r.error());
  if (!r->Err.empty()) return Fail(r->Err);
  return r->Servers;
}

Result<op::NodeTree> ProxyClient::Browser() {
  auto r = Decode<op::BrowseResponse>(call("Browser", op::ToJson(op::BrowseRequest{channel_id_})));
  if (!r) return std::unexpected(r.error());
  if (!r->Err.empty()) return Fail(r->Err);
  return r->Root;
}

// A reply with an empty value is a success here; scan and BrowseVars check for it themselves.
Result<op::ReadResponse> ProxyClient::ReadItem(const std::string& tag) {
  auto r = Decode<op::ReadResponse>(call("ReadItem", op::ToJson(op::ReadRequest{channel_id_, tag})));
  if (!r) return std::unexpected(r.error());
  if (!r->Err.empty()) return Fail(r->Err);
  return r;
}

Result<> ProxyClient::WriteItem(const std::string& tag, const std::string& value) {
  return ErrOf(Decode<op::RpcResponse>(call("WriteItem", op::ToJson(op::WriteRequest{channel_id_, tag, value}))));
}

}  // namespace corvane::driver::opcda
