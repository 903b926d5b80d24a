// The records of the OpcProxy service and their JSON form on the wire. Member names are the
// names on the wire ("ChannelID", "Tags", ...); texts are UTF-8.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::protocol::opcproxy {

inline constexpr std::string_view kService = "OpcProxy";
// The two call-error texts the service produces; clients act on both.
inline constexpr std::string_view kChannelNotInited = "channel not inited";
inline constexpr std::string_view kNotConnected = "opc server not connected";

struct InitRequest {
  std::string ChannelID;
  std::string Server;
  std::vector<std::string> Nodes;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("ChannelID", r.ChannelID); v("Server", r.Server); v("Nodes", r.Nodes); }
};
struct ConnectRequest {
  std::string ChannelID;
  std::vector<std::string> Tags;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("ChannelID", r.ChannelID); v("Tags", r.Tags); }
};
struct CloseRequest {
  std::string ChannelID;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("ChannelID", r.ChannelID); }
};
struct GetOPCServersRequest {
  std::string Node;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("Node", r.Node); }
};
struct BrowseRequest {
  std::string ChannelID;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("ChannelID", r.ChannelID); }
};
struct AddTagRequest {
  std::string ChannelID;
  std::vector<std::string> Tags;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("ChannelID", r.ChannelID); v("Tags", r.Tags); }
};
struct ReadRequest {
  std::string ChannelID;
  std::string Tag;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("ChannelID", r.ChannelID); v("Tag", r.Tag); }
};
struct WriteRequest {
  std::string ChannelID;
  std::string Tag;
  std::string Value;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("ChannelID", r.ChannelID); v("Tag", r.Tag); v("Value", r.Value); }
};
struct KeepaliveRequest {
  std::string ChannelID;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("ChannelID", r.ChannelID); }
};
struct RpcResponse {
  std::string Err;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("Err", r.Err); }
};
struct GetOPCServersResponse {
  std::vector<std::string> Servers;
  std::string Err;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("Servers", r.Servers); v("Err", r.Err); }
};
struct NodeLeaf {
  std::string Name;
  std::string Tag;
  bool operator==(const NodeLeaf&) const = default;
  template <class V, class Self>
  static void Fields(V& v, Self& r) { v("Name", r.Name); v("Tag", r.Tag); }
};
struct NodeTree {
  std::string Name;
  std::vector<NodeTree> Branches;
  std::vector<NodeLeaf> Leaves;
  bool operator==(const NodeTree&) const = default;
};
struct BrowseResponse {
  std::string Err;
  bool HasRoot = false;  // "Root" absent when false
  NodeTree Root;
};
struct ReadResponse {
  std::string Value;
  corvane::Time Time;  // the zero time when the item has no value
  int16_t Quality = 0;
  std::string Err;
  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    v("Value", r.Value);
    v("Err", r.Err);
    v("Time", r.Time);
    v("Quality", r.Quality);
  }
};

// To the wire and back. Decoding fails on a member of the wrong type; absent members and nulls
// keep their zero value. A record with a field list (Fields: v(name, member), read in that order)
// is read and written member by member; the trees have their own form.
namespace detail {
struct FieldProbe {
  template <class F>
  void operator()(const char*, F&) const {}
};
Result<> ReadField(const Json& j, const char* key, std::string& out);
Result<> ReadField(const Json& j, const char* key, std::vector<std::string>& out);
Result<> ReadField(const Json& j, const char* key, corvane::Time& out);  // RFC 3339, "" the zero time
Result<> ReadField(const Json& j, const char* key, int16_t& out);
Result<> IsObject(const Json& j);
template <class T>
const T& WireField(const T& v) {
  return v;
}
inline std::string WireField(const corvane::Time& t) { return t.Rfc3339Nano(); }
}  // namespace detail

template <class T>
concept FieldRecord = requires(detail::FieldProbe& v, T& r) { T::Fields(v, r); };

template <FieldRecord T>
Json ToJson(const T& r) {
  Json j = Json::object();
  auto put = [&](const char* key, const auto& member) { j[key] = detail::WireField(member); };
  T::Fields(put, r);
  return j;
}
Json ToJson(const NodeTree& r);
Json ToJson(const BrowseResponse& r);

template <class T>
Result<T> FromJson(const Json& j) {
  static_assert(FieldRecord<T>, "a record without a field list needs its own decoder");
  if (auto ok = detail::IsObject(j); !ok) return std::unexpected(ok.error());
  T r;
  Result<> status;
  auto get = [&](const char* key, auto& member) {
    if (status) status = detail::ReadField(j, key, member);
  };
  T::Fields(get, r);
  if (!status) return std::unexpected(status.error());
  return r;
}
template <>
Result<NodeTree> FromJson(const Json& j);
template <>
Result<BrowseResponse> FromJson(const Json& j);

// The tree handed to the web: "name", "branches", "leaves" (each leaf "name" and "tag"), empty
// members left out.
OrderedJson WebTree(const NodeTree& t);

}  // namespace corvane::protocol::opcproxy
