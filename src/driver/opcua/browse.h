// Browsing a server's address space through a connected client: the tree of objects below a node
// (the Objects folder for the channel browse) and the variables directly below one node, with
// their value-type names and current values. Blocking calls: never from a thread that runs the
// client's I/O context.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/client/client.h"
#include "util/error.h"
#include "util/json.h"

namespace corvane::driver::opcua {

namespace ua = corvane::opcua::ua;
namespace uaclient = corvane::opcua::client;

struct NodeDef {
  ua::NodeId id;
  int64_t NodeClass = 0;
  std::string DisplayName;
  std::string Description;
  std::string NodeID;  // canonical text
  std::vector<NodeDef> Children;
};

struct VarNode {
  ua::NodeId id;
  int64_t NodeClass = 0;
  std::string DisplayName;
  std::string Description;
  std::string NodeID;
  std::string DataType;  // value-type name, or empty
  std::optional<ua::Variant> Value;
};

// "nodeClass", "name", "description", "nodeID", "children" (null when there are none).
OrderedJson ToJson(const NodeDef& n);
// "nodeClass", "name", "description", "nodeID", "dataType", "writable" (false), "unit", "scale",
// "min", "max" (empty texts), "value" (null when none).
OrderedJson ToJson(const VarNode& n);
template <typename T>
OrderedJson ToJson(const std::vector<T>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& n : list) a.push_back(ToJson(n));
  return a;
}

// Bounds of the object tree: the start node is depth 0 and nodes deeper than max_depth are not
// visited; a node already on the path from the start is skipped (cycles end there); at most
// max_nodes nodes are listed.
struct TreeLimits {
  int max_depth = 10;
  size_t max_nodes = 20000;
};

// The object tree below `start`: at most one element, none when the start node is hidden (its
// display name empty or beginning with "_"). Children come through HasComponent, Organizes and
// HasProperty (and their subtypes) whose targets are objects; a child that fails is reported on
// standard output ("browse children: %s") and left out.
Result<std::vector<NodeDef>> BrowseTree(uaclient::Client& c, const ua::NodeId& start = ua::NodeId(0, ua::id::ObjectsFolder),
                                        TreeLimits limits = {});

// The variables directly below the node (same reference types, in that order; a variable
// reached twice is listed twice); variables whose attributes cannot be read, are hidden or have
// no data type are left out. "invalid node id: <why>" for a text that does not parse.
Result<std::vector<VarNode>> BrowseVariables(uaclient::Client& c, std::string_view node_id);

}  // namespace corvane::driver::opcua
