// The OpcProxy service: the channel table (channel ID -> server, nodes and connection) and its
// operations over the OPC DA access layer. Channel state belongs to the channel ID, not to the
// RPC connection that carries the calls.
#pragma once
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/opcproxy/records.h"
#include "tarnbridge/access.h"
#include "util/json.h"

namespace corvane::tarnbridge {

namespace op = protocol::opcproxy;

// Where the service writes: the per-call lines on standard output, the log at info level.
struct Console {
  std::function<void(const std::string&)> print;
  std::function<void(const std::string&)> info;
};

// A call error: the whole reply is replaced by this text.
using CallResult = std::expected<Json, std::string>;

// The default text form of an item value: "true"/"false", decimal integers, texts as they are,
// floats as the shortest decimal that reads back, in exponent form (d.ddde±XX) when the decimal
// exponent is below -4 or 6 and above.
std::string ValueText(const ItemData& v);

class OpcProxyService {
 public:
  OpcProxyService(std::shared_ptr<OpcAccess> access, Console console);

  op::RpcResponse Init(const op::InitRequest& r);
  std::expected<op::RpcResponse, std::string> Connect(const op::ConnectRequest& r);
  op::RpcResponse Close(const op::CloseRequest& r);
  op::GetOPCServersResponse GetOPCServers(const op::GetOPCServersRequest& r);
  std::expected<op::BrowseResponse, std::string> Browser(const op::BrowseRequest& r);
  std::expected<op::RpcResponse, std::string> AddTags(const op::AddTagRequest& r);
  std::expected<op::ReadResponse, std::string> ReadItem(const op::ReadRequest& r);
  std::expected<op::RpcResponse, std::string> WriteItem(const op::WriteRequest& r);
  op::RpcResponse Keepalive(const op::KeepaliveRequest& r);

  // One call by its method ("OpcProxy.ReadItem"): the reply record, or a call error (unknown
  // methods and requests that do not decode included).
  CallResult Handle(std::string_view method, const Json& params);

  // The entry's server and nodes, for tests: none when the channel has no entry.
  struct EntryView {
    std::string server;
    std::vector<std::string> nodes;
    bool connected = false;
  };
  std::optional<EntryView> Entry(const std::string& channel_id) const;

 private:
  struct Channel {
    std::mutex mu;  // Server, Nodes and client; held across a Connect or Close of this channel
    std::string server;
    std::vector<std::string> nodes;
    std::shared_ptr<OpcConnection> client;
  };
  std::shared_ptr<Channel> Find(const std::string& id) const;
  void Print(const std::string& s) const;
  void Info(const std::string& s) const;

  std::shared_ptr<OpcAccess> access_;
  Console console_;
  mutable std::mutex table_mu_;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> table_;
};

}  // namespace corvane::tarnbridge
