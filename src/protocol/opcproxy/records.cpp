#include "protocol/opcproxy/records.h"

#include <fmt/format.h>

namespace corvane::protocol::opcproxy {

namespace {

constexpr size_t kMaxTreeDepth = 64;

Result<> Text(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Failf("{}: not a text", key);
  out = it->get<std::string>();
  return {};
}

Result<> Texts(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Failf("{}: not a list", key);
  out.clear();
  for (const auto& e : *it) {
    if (!e.is_string()) return Failf("{}: not a list of texts", key);
    out.push_back(e.get<std::string>());
  }
  return {};
}

Result<> Object(const Json& j) {
  if (!j.is_object()) return Fail("record is not an object");
  return {};
}

Result<NodeTree> TreeFrom(const Json& j, size_t depth) {
  if (depth > kMaxTreeDepth) return Fail("tree too deep");
  if (auto r = Object(j); !r) return std::unexpected(r.error());
  NodeTree t;
  if (auto r = Text(j, "Name", t.Name); !r) return std::unexpected(r.error());
  if (auto it = j.find("Branches"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("Branches: not a list");
    for (const auto& b : *it) {
      auto sub = TreeFrom(b, depth + 1);
      if (!sub) return sub;
      t.Branches.push_back(std::move(*sub));
    }
  }
  if (auto it = j.find("Leaves"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("Leaves: not a list");
    for (const auto& l : *it) {
      if (auto r = Object(l); !r) return std::unexpected(r.error());
      NodeLeaf leaf;
      if (auto r = Text(l, "Name", leaf.Name); !r) return std::unexpected(r.error());
      if (auto r = Text(l, "Tag", leaf.Tag); !r) return std::unexpected(r.error());
      t.Leaves.push_back(std::move(leaf));
    }
  }
  return t;
}

#define CORVANE_TRY(expr)                                \
  do {                                                   \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

}  // namespace

Json ToJson(const InitRequest& r) { return {{"ChannelID", r.ChannelID}, {"Server", r.Server}, {"Nodes", r.Nodes}}; }
Json ToJson(const ConnectRequest& r) { return {{"ChannelID", r.ChannelID}, {"Tags", r.Tags}}; }
Json ToJson(const CloseRequest& r) { return {{"ChannelID", r.ChannelID}}; }
Json ToJson(const GetOPCServersRequest& r) { return {{"Node", r.Node}}; }
Json ToJson(const BrowseRequest& r) { return {{"ChannelID", r.ChannelID}}; }
Json ToJson(const AddTagRequest& r) { return {{"ChannelID", r.ChannelID}, {"Tags", r.Tags}}; }
Json ToJson(const ReadRequest& r) { return {{"ChannelID", r.ChannelID}, {"Tag", r.Tag}}; }
Json ToJson(const WriteRequest& r) { return {{"ChannelID", r.ChannelID}, {"Tag", r.Tag}, {"Value", r.Value}}; }
Json ToJson(const KeepaliveRequest& r) { return {{"ChannelID", r.ChannelID}}; }
Json ToJson(const RpcResponse& r) { return {{"Err", r.Err}}; }
Json ToJson(const GetOPCServersResponse& r) { return {{"Servers", r.Servers}, {"Err", r.Err}}; }
Json ToJson(const NodeTree& t) {
  Json branches = Json::array();
  for (const auto& b : t.Branches) branches.push_back(ToJson(b));
  Json leaves = Json::array();
  for (const auto& l : t.Leaves) leaves.push_back({{"Name", l.Name}, {"Tag", l.Tag}});
  return {{"Name", t.Name}, {"Branches", std::move(branches)}, {"Leaves", std::move(leaves)}};
}
Json ToJson(const BrowseResponse& r) {
  Json j = {{"Err", r.Err}};
  j["Root"] = r.HasRoot ? ToJson(r.Root) : Json();
  return j;
}
Json ToJson(const ReadResponse& r) {
  return {{"Value", r.Value}, {"Time", r.Time.Rfc3339Nano()}, {"Quality", r.Quality}, {"Err", r.Err}};
}

template <>
Result<InitRequest> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  InitRequest r;
  CORVANE_TRY(Text(j, "ChannelID", r.ChannelID));
  CORVANE_TRY(Text(j, "Server", r.Server));
  CORVANE_TRY(Texts(j, "Nodes", r.Nodes));
  return r;
}
template <>
Result<ConnectRequest> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  ConnectRequest r;
  CORVANE_TRY(Text(j, "ChannelID", r.ChannelID));
  CORVANE_TRY(Texts(j, "Tags", r.Tags));
  return r;
}
template <>
Result<CloseRequest> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  CloseRequest r;
  CORVANE_TRY(Text(j, "ChannelID", r.ChannelID));
  return r;
}
template <>
Result<GetOPCServersRequest> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  GetOPCServersRequest r;
  CORVANE_TRY(Text(j, "Node", r.Node));
  return r;
}
template <>
Result<BrowseRequest> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  BrowseRequest r;
  CORVANE_TRY(Text(j, "ChannelID", r.ChannelID));
  return r;
}
template <>
Result<AddTagRequest> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  AddTagRequest r;
  CORVANE_TRY(Text(j, "ChannelID", r.ChannelID));
  CORVANE_TRY(Texts(j, "Tags", r.Tags));
  return r;
}
template <>
Result<ReadRequest> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  ReadRequest r;
  CORVANE_TRY(Text(j, "ChannelID", r.ChannelID));
  CORVANE_TRY(Text(j, "Tag", r.Tag));
  return r;
}
template <>
Result<WriteRequest> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  WriteRequest r;
  CORVANE_TRY(Text(j, "ChannelID", r.ChannelID));
  CORVANE_TRY(Text(j, "Tag", r.Tag));
  CORVANE_TRY(Text(j, "Value", r.Value));
  return r;
}
template <>
Result<KeepaliveRequest> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  KeepaliveRequest r;
  CORVANE_TRY(Text(j, "ChannelID", r.ChannelID));
  return r;
}
template <>
Result<RpcResponse> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  RpcResponse r;
  CORVANE_TRY(Text(j, "Err", r.Err));
  return r;
}
template <>
Result<GetOPCServersResponse> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  GetOPCServersResponse r;
  CORVANE_TRY(Texts(j, "Servers", r.Servers));
  CORVANE_TRY(Text(j, "Err", r.Err));
  return r;
}
template <>
Result<NodeTree> FromJson(const Json& j) {
  return TreeFrom(j, 0);
}
template <>
Result<BrowseResponse> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  BrowseResponse r;
  CORVANE_TRY(Text(j, "Err", r.Err));
  if (auto it = j.find("Root"); it != j.end() && !it->is_null()) {
    auto t = TreeFrom(*it, 0);
    if (!t) return std::unexpected(t.error());
    r.HasRoot = true;
    r.Root = std::move(*t);
  }
  return r;
}
template <>
Result<ReadResponse> FromJson(const Json& j) {
  CORVANE_TRY(Object(j));
  ReadResponse r;
  CORVANE_TRY(Text(j, "Value", r.Value));
  CORVANE_TRY(Text(j, "Err", r.Err));
  std::string t;
  CORVANE_TRY(Text(j, "Time", t));
  if (!t.empty()) {
    auto parsed = Time::ParseRfc3339(t);
    if (!parsed) return Wrap("Time", parsed.error());
    r.Time = *parsed;
  }
  if (auto it = j.find("Quality"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("Quality: not an integer");
    auto q = it->get<int64_t>();
    if (q < INT16_MIN || q > INT16_MAX) return Fail("Quality: out of range");
    r.Quality = static_cast<int16_t>(q);
  }
  return r;
}

OrderedJson WebTree(const NodeTree& t) {
  OrderedJson j = OrderedJson::object();
  if (!t.Name.empty()) j["name"] = t.Name;
  if (!t.Branches.empty()) {
    auto& b = j["branches"] = OrderedJson::array();
    for (const auto& sub : t.Branches) b.push_back(WebTree(sub));
  }
  if (!t.Leaves.empty()) {
    auto& l = j["leaves"] = OrderedJson::array();
    for (const auto& leaf : t.Leaves) {
      OrderedJson e = OrderedJson::object();
      if (!leaf.Name.empty()) e["name"] = leaf.Name;
      if (!leaf.Tag.empty()) e["tag"] = leaf.Tag;
      l.push_back(std::move(e));
    }
  }
  return j;
}

}  // namespace corvane::protocol::opcproxy
