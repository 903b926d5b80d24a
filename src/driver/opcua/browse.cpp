/*
 * Walks a server's address space with blocking client calls and turns it into an object tree or a
 * flat list of variables, plus the JSON for both. Each walk uses the same two steps: one browse
 * request that gathers child ids per reference type and follows continuation points to their end,
 * and one read that fetches a node's attributes together. The tree walk recurses depth first and
 * keeps its path and node count in one shared object; the variable listing goes one level down. A
 * start node that fails ends the call with its error, while a failing child or variable is left
 * out.
 */
#include "driver/opcua/browse.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "driver/opcua/values.h"
#include "log/log.h"

namespace corvane::driver::opcua {

namespace {

using AttributeId = ua::AttributeId;
namespace st = ua::status;

// The order matters: browse result i and target list i belong to entry i, and the lists are walked
// in this order, which sets the order of children and variables.
constexpr std::array<uint32_t, 3> kReferenceTypes = {ua::id::HasComponent, ua::id::Organizes, ua::id::HasProperty};
// Continuation rounds per reference list; a server that never ends one is cut off here.
constexpr int kMaxBrowseNext = 1000;

using Targets = std::array<std::vector<ua::NodeId>, kReferenceTypes.size()>;

// The local targets of the forward references of each type (and its subtypes) to nodes of `cls`.
Result<Targets> References(uaclient::Client& c, const ua::NodeId& node, ua::NodeClass cls) {
  std::vector<ua::BrowseDescription> ds;
  for (uint32_t t : kReferenceTypes) {
    ua::BrowseDescription d;
    d.node_id = node;
    d.browse_direction = ua::BrowseDirection::Forward;
    d.reference_type_id = ua::NodeId(0, t);
    d.include_subtypes = true;
    d.node_class_mask = static_cast<uint32_t>(cls);
    d.result_mask = static_cast<uint32_t>(ua::BrowseResultMask::IsForward) | static_cast<uint32_t>(ua::BrowseResultMask::NodeClass);
    ds.push_back(std::move(d));
  }
  auto r = c.BrowseSync(std::move(ds));
  if (!r) return Failf("References: {}: {}", kReferenceTypes[0], r.error().What());
  // The loop below indexes the reply by reference type, so a reply of another length has to be
  // refused before it.
  if (r->size() != kReferenceTypes.size()) return Failf("References: {}: result count differs", kReferenceTypes[0]);
  Targets out;
  for (size_t i = 0; i < kReferenceTypes.size(); ++i) {
    ua::BrowseResult res = std::move((*r)[i]);
    // Round 0 handles the first reply and each later round one continuation. With the limit of
    // 1000, up to 1001 pages are taken; a continuation point still present after that fails the
    // whole list.
    for (int round = 0;; ++round) {
      if (!res.status_code.IsGood()) return Failf("References: {}: {}", kReferenceTypes[i], res.status_code.Name());
      for (auto& ref : res.references) {
        // Servers may ignore the class mask; other servers' nodes cannot be read here.
        if (ref.node_class != cls || !ref.node_id.IsLocal()) continue;
        out[i].push_back(std::move(ref.node_id.node));
      }
      if (res.continuation_point.empty()) break;
      // The true argument asks the server to release the continuation point instead of sending
      // more. Its outcome is ignored because the call fails either way.
      if (round >= kMaxBrowseNext) {
        (void)c.BrowseNextSync({res.continuation_point}, true);
        return Failf("References: {}: too many continuation rounds", kReferenceTypes[i]);
      }
      auto next = c.BrowseNextSync({res.continuation_point}, false);
      if (!next) return Failf("References: {}: {}", kReferenceTypes[i], next.error().What());
      if (next->size() != 1) return Failf("References: {}: result count differs", kReferenceTypes[i]);
      res = std::move(next->front());
    }
  }
  return out;
}

// The callers pick results by the position of the attribute in their list, so changing the order
// of a list means changing the indexes that read it.
Result<std::vector<ua::DataValue>> ReadAttributes(uaclient::Client& c, const ua::NodeId& node,
                                                  std::initializer_list<AttributeId> attrs) {
  std::vector<ua::ReadValueId> items;
  for (auto a : attrs) items.push_back(ua::ReadValueId{node, static_cast<uint32_t>(a), "", {}});
  return c.ReadSync(std::move(items), 0, ua::TimestampsToReturn::Neither);
}

bool HasValue(const ua::DataValue& d) { return d.value.has_value() && !d.value->IsNull(); }

// Accepts a signed integer of any width; an array, a null or another type gives 0.
int64_t ClassOf(const ua::DataValue& d) {
  if (!HasValue(d) || d.value->is_array) return 0;
  const auto& s = d.value->value;
  if (auto* v = std::get_if<int8_t>(&s)) return *v;
  if (auto* v = std::get_if<int16_t>(&s)) return *v;
  if (auto* v = std::get_if<int32_t>(&s)) return *v;
  if (auto* v = std::get_if<int64_t>(&s)) return *v;
  return 0;
}

// Keeps only the text: the locale of a localized text and the namespace of a qualified name are
// dropped. Any other type gives an empty string, which for a display name means the node counts as
// hidden.
std::string TextOf(const ua::DataValue& d) {
  if (!HasValue(d) || d.value->is_array) return {};
  const auto& s = d.value->value;
  if (auto* t = std::get_if<ua::LocalizedText>(&s)) return t->text;
  if (auto* t = std::get_if<std::string>(&s)) return *t;
  if (auto* t = std::get_if<ua::QualifiedName>(&s)) return t->name;
  return {};
}

bool Hidden(const std::string& name) { return name.empty() || name[0] == '_'; }

struct TreeWalk {
  uaclient::Client& c;
  TreeLimits limits;
  size_t listed = 0;
  bool capped = false;
  // The ids from the start node down to the one being expanded. No return lies between the push
  // and the pop in Visit, so a child that fails leaves the path balanced.
  std::vector<ua::NodeId> path;

  // Has three outcomes: an error, an empty optional for a hidden node, or the node with its
  // subtree. A hidden node is not expanded, so what lies below it is not reached through it.
  Result<std::optional<NodeDef>> Visit(const ua::NodeId& id, int depth) {
    auto r = ReadAttributes(c, id, {AttributeId::NodeClass, AttributeId::DisplayName, AttributeId::Description,
                                    AttributeId::AccessLevel, AttributeId::DataType});
    if (!r) return std::unexpected(r.error());
    const auto& v = *r;
    if (!v[0].status.IsGood()) return Fail(v[0].status.Name());
    if (!v[1].status.IsGood()) return Fail(v[1].status.Name());
    NodeDef n;
    n.id = id;
    n.NodeID = id.ToString();
    n.NodeClass = ClassOf(v[0]);
    n.DisplayName = TextOf(v[1]);
    if (Hidden(n.DisplayName)) return std::optional<NodeDef>{};
    // The description is optional: a server that lacks the attribute leaves it empty, while
    // another bad status fails the node.
    if (v[2].status.IsGood()) {
      n.Description = TextOf(v[2]);
    } else if (v[2].status.code != st::BadAttributeIdInvalid) {
      return Fail(v[2].status.Name());
    }
    ++listed;
    // A node at the depth limit is listed without children and without a browse request; with
    // max_depth 10, the nodes at depth 10 are leaves.
    if (depth >= limits.max_depth) return std::optional<NodeDef>(std::move(n));
    auto refs = References(c, id, ua::NodeClass::Object);
    if (!refs) return std::unexpected(refs.error());
    path.push_back(id);
    for (const auto& list : *refs) {
      for (const auto& child : list) {
        // Only ancestors are skipped. In A to B to A the second A is dropped, but a B reached from
        // both A and C is listed under each.
        if (std::find(path.begin(), path.end(), child) != path.end()) continue;
        // The break leaves only the current list, but the count never falls, so the remaining
        // lists and the callers up the path stop at this test too. The capped flag keeps the
        // warning to one per walk.
        if (listed >= limits.max_nodes) {
          if (!capped) log::Module("opcua").Warn("browse stopped at {} nodes", limits.max_nodes);
          capped = true;
          break;
        }
        auto sub = Visit(child, depth + 1);
        // A child whose references cannot be browsed fails after it was counted, so it is missing
        // from the tree yet still uses up one of max_nodes.
        if (!sub) {
          std::printf("browse children: %s\n", sub.error().What().c_str());
          std::fflush(stdout);
          continue;
        }
        if (*sub) n.Children.push_back(std::move(**sub));
      }
    }
    path.pop_back();
    return std::optional<NodeDef>(std::move(n));
  }
};

}  // namespace

OrderedJson ToJson(const NodeDef& n) {
  OrderedJson j;
  j["nodeClass"] = n.NodeClass;
  j["name"] = n.DisplayName;
  j["description"] = n.Description;
  j["nodeID"] = n.NodeID;
  j["children"] = n.Children.empty() ? OrderedJson(nullptr) : ToJson(n.Children);
  return j;
}

OrderedJson ToJson(const VarNode& n) {
  OrderedJson j;
  j["nodeClass"] = n.NodeClass;
  j["name"] = n.DisplayName;
  j["description"] = n.Description;
  j["nodeID"] = n.NodeID;
  j["dataType"] = n.DataType;
  j["writable"] = false;
  j["unit"] = "";
  j["scale"] = "";
  j["min"] = "";
  j["max"] = "";
  j["value"] = n.Value ? VariantJson(*n.Value) : OrderedJson(nullptr);
  return j;
}

Result<std::vector<NodeDef>> BrowseTree(uaclient::Client& c, const ua::NodeId& start, TreeLimits limits) {
  TreeWalk w{c, limits, 0, false, {}};
  auto root = w.Visit(start, 0);
  if (!root) return std::unexpected(root.error());
  std::vector<NodeDef> out;
  if (*root) out.push_back(std::move(**root));
  return out;
}

Result<std::vector<VarNode>> BrowseVariables(uaclient::Client& c, std::string_view text) {
  auto node = ua::NodeId::Parse(text);
  if (!node) return Wrap("invalid node id", node.error());
  auto refs = References(c, *node, ua::NodeClass::Variable);
  if (!refs) return std::unexpected(refs.error());
  std::vector<VarNode> out;
  for (const auto& list : *refs) {
    for (const auto& id : list) {
      auto r = ReadAttributes(c, id, {AttributeId::NodeClass, AttributeId::DisplayName, AttributeId::Description,
                                      AttributeId::DataType, AttributeId::Value});
      // Each variable costs a read of its own, so one that fails does not disturb the others.
      if (!r) continue;
      const auto& v = *r;
      if (!v[0].status.IsGood() || !v[1].status.IsGood()) continue;
      VarNode n;
      n.DisplayName = TextOf(v[1]);
      if (Hidden(n.DisplayName) || !v[3].status.IsGood() || !HasValue(v[3])) continue;
      n.id = id;
      n.NodeID = id.ToString();
      n.NodeClass = ClassOf(v[0]);
      if (v[2].status.IsGood()) n.Description = TextOf(v[2]);
      if (const auto* t = v[3].value->Get<ua::NodeId>()) n.DataType = DataTypeName(*t);
      // A bad or null value does not remove the variable; it stays in the list with no value.
      if (v[4].status.IsGood() && HasValue(v[4])) n.Value = *v[4].value;
      out.push_back(std::move(n));
    }
  }
  return out;
}

}  // namespace corvane::driver::opcua
