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
};
struct ConnectRequest {
  std::string ChannelID;
  std::vector<std::string> Tags;
};
struct CloseRequest {
  std::string ChannelID;
};
struct GetOPCServersRequest {
  std::string Node;
};
struct BrowseRequest {
  std::string ChannelID;
};
struct AddTagRequest {
  std::string ChannelID;
  std::vector<std::string> Tags;
};
struct ReadRequest {
  std::string ChannelID;
  std::string Tag;
};
struct WriteRequest {
  std::string ChannelID;
  std::string Tag;
  std::string Value;
};
struct KeepaliveRequest {
  std::string ChannelID;
};
struct RpcResponse {
  std::string Err;
};
struct GetOPCServersResponse {
  std::vector<std::string> Servers;
  std::string Err;
};
struct NodeLeaf {
  std::string Name;
  std::string Tag;
  bool operator==(const NodeLeaf&) const = default;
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
};

// To the wire and back. Decoding fails on a member of the wrong type; absent members and nulls
// keep their zero value.
Json ToJson(const InitRequest& r);
Json ToJson(const ConnectRequest& r);
Json ToJson(const CloseRequest& r);
Json ToJson(const GetOPCServersRequest& r);
Json ToJson(const BrowseRequest& r);
Json ToJson(const AddTagRequest& r);
Json ToJson(const ReadRequest& r);
Json ToJson(const WriteRequest& r);
Json ToJson(const KeepaliveRequest& r);
Json ToJson(const RpcResponse& r);
Json ToJson(const GetOPCServersResponse& r);
Json ToJson(const NodeTree& r);
Json ToJson(const BrowseResponse& r);
Json ToJson(const ReadResponse& r);

template <class T>
Result<T> FromJson(const Json& j);

// The tree handed to the web: "name", "branches", "leaves" (each leaf "name" and "tag"), empty
// members left out.
OrderedJson WebTree(const NodeTree& t);

}  // namespace corvane::protocol::opcproxy
