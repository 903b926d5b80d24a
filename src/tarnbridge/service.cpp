/*
 * Carries out the OpcProxy calls: Handle picks the operation by name, decodes the JSON parameters
 * into its request record and encodes the reply. Operations on an existing channel go through
 * Find, which holds table_mu_ only for the lookup; the channel's own mu then guards its server,
 * nodes and connection. A client calls Init to create the channel, then Connect, and only then
 * AddTags, ReadItem and WriteItem, which give a call error without a connection. Where both locks
 * are held, table_mu_ is taken first. Exceptions from the access layer are caught in the operation
 * and printed, so they do not end the process.
 */
#include "tarnbridge/service.h"

#include <charconv>
#include <exception>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvane::tarnbridge {

namespace {

// Shortest round-trip digits of a float, in the form the service sends.
template <class F>
std::string FloatText(F f) {
  if (f != f) return "NaN";
  if (f == std::numeric_limits<F>::infinity()) return "+Inf";
  if (f == -std::numeric_limits<F>::infinity()) return "-Inf";
  char buf[64];
  // Scientific form gives the digits and the exponent separately: 12.5 becomes 1.25e+01, so digits
  // is 125 and exp is 1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string_view s(buf, static_cast<size_t>(end - buf));
  bool neg = s.starts_with('-');
  if (neg) s.remove_prefix(1);
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is skipped; a minus sign is read as part
  // of the number.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (digits == "0") return out + "0";
  // 1234567 has exp 6 and gives 1.234567e+06; 0.00001 has exp -5 and gives 1e-05, the exponent
  // padded to two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // 0.0015 has digits 15 and exp -3, so two zeros go between the point and the digits.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  size_t int_len = static_cast<size_t>(exp) + 1;
  // 50 has the single digit 5 and exp 1, so one zero fills the integer part; 12.5 is split after
  // two digits instead.
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0');
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

Time ToTime(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Time::FromUnixNano(ns);
}

std::string Fault(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

template <class Req>
std::expected<Req, std::string> Decode(const Json& params) {
  auto r = op::FromJson<Req>(params);
  if (!r) return std::unexpected("cannot decode request: " + r.error().What());
  return *r;
}

}  // namespace

std::string ValueText(const ItemData& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // bool is tested before the numbers, as std::to_string would turn true into 1.
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_floating_point_v<T>) {
          return FloatText(x);
        } else {
          return std::to_string(x);
        }
      },
      v);
}

OpcProxyService::OpcProxyService(std::shared_ptr<OpcAccess> access, Console console)
    : access_(std::move(access)), console_(std::move(console)) {}

// Runs on many call threads at once, at times under table_mu_ or a channel's lock, so the console
// functions must allow concurrent calls and must not call back into the service.
void OpcProxyService::Print(const std::string& s) const {
  if (console_.print) console_.print(s);
}
void OpcProxyService::Info(const std::string& s) const {
  if (console_.info) console_.info(s);
}

// Returns a shared reference, so the channel can be used after table_mu_ is released. Entries are
// never erased, so a closed channel can be connected again without a new Init.
std::shared_ptr<OpcProxyService::Channel> OpcProxyService::Find(const std::string& id) const {
  std::lock_guard lk(table_mu_);
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second;
}

std::optional<OpcProxyService::EntryView> OpcProxyService::Entry(const std::string& channel_id) const {
  auto ch = Find(channel_id);
  if (!ch) return std::nullopt;
  std::lock_guard lk(ch->mu);
  return EntryView{ch->server, ch->nodes, ch->client != nullptr};
}

// Creates the channel or changes its server and nodes; an empty node list becomes localhost. An
// existing connection stays as it is until the next Connect or Close, though Browser uses the new
// settings at once.
op::RpcResponse OpcProxyService::Init(const op::InitRequest& r) {
  std::lock_guard lk(table_mu_);
  Print(fmt::format("init opc proxy:{}\n", r.Server));
  std::vector<std::string> nodes = r.Nodes.empty() ? std::vector<std::string>{"localhost"} : r.Nodes;
  auto& ch = table_[r.ChannelID];
  if (!ch) ch = std::make_shared<Channel>();
  std::lock_guard clk(ch->mu);
  ch->server = r.Server;
  ch->nodes = std::move(nodes);
  return {};
}

// An unknown channel is a call error, while a connect the access layer refuses is a normal reply
// with the text in Err. The old connection is given up first, so after a failure the channel has
// none.
std::expected<op::RpcResponse, std::string> OpcProxyService::Connect(const op::ConnectRequest& r) {
  auto ch = Find(r.ChannelID);
  if (!ch) return std::unexpected(std::string(op::kChannelNotInited));
  op::RpcResponse resp;
  try {
    // The channel's lock keeps a Connect apart from another Connect or Close of the channel;
    // item calls in flight hold their own reference to the old connection.
    std::lock_guard lk(ch->mu);
    if (ch->client) {
      // Moved out before closing, so the channel holds no connection even if Close throws.
      auto old = std::move(ch->client);
      old->Close();
    }
    if (ch->server.empty()) {
      resp.Err = "opc server progId is empty";
      return resp;
    }
    Info(fmt::format("connect to {}({})", ch->server, fmt::join(ch->nodes, ",")));
    auto c = access_->Connect(ch->server, ch->nodes, r.Tags);
    if (!c.connection) {
      Info(fmt::format("connect failure: {}", c.error));
      resp.Err = c.error;
    } else {
      Info("connect success");
      ch->client = c.connection;
    }
  } catch (...) {
    Print(Fault(std::current_exception()) + "\n");
  }
  return resp;
}

// Closes the connection but keeps the channel's entry. Closing twice, or closing an unknown
// channel, is no error.
op::RpcResponse OpcProxyService::Close(const op::CloseRequest& r) {
  try {
    Print("close channel: " + r.ChannelID + "\n");
    auto ch = Find(r.ChannelID);
    if (!ch) {
      Print("channel already closed\n");
      return {};
    }
    std::lock_guard lk(ch->mu);
    if (ch->client) {
      Info("close client");
      auto old = std::move(ch->client);
      old->Close();
    }
  } catch (...) {
    Print(Fault(std::current_exception()) + "\n");
  }
  return {};
}

op::GetOPCServersResponse OpcProxyService::GetOPCServers(const op::GetOPCServersRequest& r) {
  op::GetOPCServersResponse resp;
  try {
    resp.Servers = access_->ListServers(r.Node);
  } catch (...) {
    Print(Fault(std::current_exception()) + "\n");
  }
  return resp;
}

// Needs Init but no Connect. Server and nodes are copied under the lock, so a long browse does not
// block other calls on the channel.
std::expected<op::BrowseResponse, std::string> OpcProxyService::Browser(const op::BrowseRequest& r) {
  auto ch = Find(r.ChannelID);
  if (!ch) return std::unexpected(std::string(op::kChannelNotInited));
  op::BrowseResponse resp;
  resp.HasRoot = true;
  try {
    std::string server;
    std::vector<std::string> nodes;
    {
      std::lock_guard lk(ch->mu);
      server = ch->server;
      nodes = ch->nodes;
    }
    auto tree = access_->Browse(server, nodes);
    if (tree) {
      auto copy = [](auto& self, const AccessTree& from) -> op::NodeTree {
        op::NodeTree t;
        t.Name = from.name;
        for (const auto& l : from.leaves) t.Leaves.push_back({l.name, l.item_id});
        for (const auto& b : from.branches) t.Branches.push_back(self(self, b));
        return t;
      };
      resp.Root = copy(copy, *tree);
    }
  } catch (...) {
    Print(Fault(std::current_exception()) + "\n");
  }
  return resp;
}

namespace {
// The channel's connection: the table's call errors when there is none.
template <class Ch>
std::expected<std::shared_ptr<OpcConnection>, std::string> ConnectionOf(const std::shared_ptr<Ch>& ch) {
  // Ch is deduced because Channel is private to the service and cannot be named here.
  if (!ch) return std::unexpected(std::string(op::kChannelNotInited));
  std::lock_guard lk(ch->mu);
  if (!ch->client) return std::unexpected(std::string(op::kNotConnected));
  // The caller's own reference keeps the connection object alive if Connect or Close drops it
  // meanwhile; the call then runs on the closed one.
  return ch->client;
}
}  // namespace

std::expected<op::RpcResponse, std::string> OpcProxyService::AddTags(const op::AddTagRequest& r) {
  auto c = ConnectionOf(Find(r.ChannelID));
  if (!c) return std::unexpected(c.error());
  op::RpcResponse resp;
  try {
    Print(fmt::format("add tags: [{}]\n", fmt::join(r.Tags, " ")));
    resp.Err = (*c)->Add(r.Tags);
  } catch (...) {
    Print(Fault(std::current_exception()) + "\n");
  }
  return resp;
}

std::expected<op::ReadResponse, std::string> OpcProxyService::ReadItem(const op::ReadRequest& r) {
  auto c = ConnectionOf(Find(r.ChannelID));
  if (!c) return std::unexpected(c.error());
  op::ReadResponse resp;
  try {
    if (auto v = (*c)->Read(r.Tag)) {
      resp.Value = ValueText(v->value);
      resp.Time = ToTime(v->timestamp);
      resp.Quality = v->quality;
    }
    Print(fmt::format("read: {} {}\n", r.Tag, resp.Value));
  } catch (...) {
    Print(Fault(std::current_exception()) + "\n");
  }
  return resp;
}

std::expected<op::RpcResponse, std::string> OpcProxyService::WriteItem(const op::WriteRequest& r) {
  // Printed before the lookup, so a write refused for lack of a connection is logged too.
  Print(fmt::format("write: {} {}\n", r.Tag, r.Value));
  auto c = ConnectionOf(Find(r.ChannelID));
  if (!c) return std::unexpected(c.error());
  op::RpcResponse resp;
  try {
    resp.Err = (*c)->Write(r.Tag, r.Value);
    if (!resp.Err.empty()) Print(resp.Err + "\n");
  } catch (...) {
    Print(Fault(std::current_exception()) + "\n");
  }
  return resp;
}

op::RpcResponse OpcProxyService::Keepalive(const op::KeepaliveRequest&) { return {}; }

CallResult OpcProxyService::Handle(std::string_view method, const Json& params) {
  constexpr std::string_view kPrefix = "OpcProxy.";
  if (!method.starts_with(kPrefix)) return std::unexpected(fmt::format("rpc: can't find service {}", method));
  std::string_view name = method.substr(kPrefix.size());
  // Req cannot be deduced from the arguments, so the calls below name it through operator().
  auto run = [&]<class Req, class F>(F f) -> CallResult {
    auto req = Decode<Req>(params);
    if (!req) return std::unexpected(req.error());
    auto resp = f(*req);
    // Tells a std::expected from a plain record by its has_value member, so a reply record must
    // not have a member of that name.
    if constexpr (requires { resp.has_value(); }) {
      if (!resp) return std::unexpected(resp.error());
      return op::ToJson(*resp);
    } else {
      return op::ToJson(resp);
    }
  };
  if (name == "Init") return run.operator()<op::InitRequest>([&](const auto& q) { return Init(q); });
  if (name == "Connect") return run.operator()<op::ConnectRequest>([&](const auto& q) { return Connect(q); });
  if (name == "Close") return run.operator()<op::CloseRequest>([&](const auto& q) { return Close(q); });
  if (name == "GetOPCServers") return run.operator()<op::GetOPCServersRequest>([&](const auto& q) { return GetOPCServers(q); });
  if (name == "Browser") return run.operator()<op::BrowseRequest>([&](const auto& q) { return Browser(q); });
  if (name == "AddTags") return run.operator()<op::AddTagRequest>([&](const auto& q) { return AddTags(q); });
  if (name == "ReadItem") return run.operator()<op::ReadRequest>([&](const auto& q) { return ReadItem(q); });
  if (name == "WriteItem") return run.operator()<op::WriteRequest>([&](const auto& q) { return WriteItem(q); });
  if (name == "Keepalive") return run.operator()<op::KeepaliveRequest>([&](const auto& q) { return Keepalive(q); });
  return std::unexpected(fmt::format("rpc: can't find method {}", method));
}

}  // namespace corvane::tarnbridge
