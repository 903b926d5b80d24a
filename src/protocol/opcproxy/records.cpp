/*
 * Converts the service's records to and from JSON. The ReadField overloads are the per-member
 * decoders that the generic FromJson in the header calls through a record's field list, while the
 * trees, being recursive, are walked by hand here. Decoding stops at the first bad member and
 * returns its error, so a caller never gets a half-filled record. WebTree is a one-way form for
 * the web, with other member names and no empty members.
 */
#include "protocol/opcproxy/records.h"

#include <fmt/format.h>

namespace corvane::protocol::opcproxy {

namespace detail {

Result<> ReadField(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Failf("{}: not a text", key);
  out = it->get<std::string>();
  return {};
}

Result<> ReadField(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Failf("{}: not a list", key);
  // Cleared only once the member is known to be a list, so an absent or null one leaves out as it
  // was.
  out.clear();
  for (const auto& e : *it) {
    if (!e.is_string()) return Failf("{}: not a list of texts", key);
    out.push_back(e.get<std::string>());
  }
  return {};
}

Result<> ReadField(const Json& j, const char* key, corvane::Time& out) {
  // Reads the member as text first, so null, absent and "" all end in the same early return and
  // leave out untouched.
  std::string t;
  if (auto r = ReadField(j, key, t); !r) return r;
  if (t.empty()) return {};
  auto parsed = Time::ParseRfc3339(t);
  if (!parsed) return Wrap(key, parsed.error());
  out = *parsed;
  return {};
}

Result<> ReadField(const Json& j, const char* key, int16_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Failf("{}: not an integer", key);
  // Taken as 64 bits before narrowing, so 40000 is refused instead of wrapping to -25536.
  auto q = it->get<int64_t>();
  if (q < INT16_MIN || q > INT16_MAX) return Failf("{}: out of range", key);
  out = static_cast<int16_t>(q);
  return {};
}

Result<> IsObject(const Json& j) {
  if (!j.is_object()) return Fail("record is not an object");
  return {};
}

}  // namespace detail

namespace {

// Bounds the recursion on input from the wire. The root is depth 0, so a node at depth 64 is still
// read and its child at 65 fails the whole tree.
constexpr size_t kMaxTreeDepth = 64;

Result<NodeTree> TreeFrom(const Json& j, size_t depth) {
  if (depth > kMaxTreeDepth) return Fail("tree too deep");
  if (auto r = detail::IsObject(j); !r) return std::unexpected(r.error());
  NodeTree t;
  if (auto r = detail::ReadField(j, "Name", t.Name); !r) return std::unexpected(r.error());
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
      auto leaf = FromJson<NodeLeaf>(l);
      if (!leaf) return std::unexpected(leaf.error());
      t.Leaves.push_back(std::move(*leaf));
    }
  }
  return t;
}

}  // namespace

Json ToJson(const NodeTree& t) {
  Json branches = Json::array();
  for (const auto& b : t.Branches) branches.push_back(ToJson(b));
  Json leaves = Json::array();
  for (const auto& l : t.Leaves) leaves.push_back(ToJson(l));
  return {{"Name", t.Name}, {"Branches", std::move(branches)}, {"Leaves", std::move(leaves)}};
}
Json ToJson(const BrowseResponse& r) {
  Json j = {{"Err", r.Err}};
  // Without a root the member is written as null, which the decoder below treats the same as an
  // absent one.
  j["Root"] = r.HasRoot ? ToJson(r.Root) : Json();
  return j;
}

// NodeTree has no field list, so the generic template would stop at its static_assert; this
// specialization takes its place.
template <>
Result<NodeTree> FromJson(const Json& j) {
  return TreeFrom(j, 0);
}
template <>
Result<BrowseResponse> FromJson(const Json& j) {
  if (auto ok = detail::IsObject(j); !ok) return std::unexpected(ok.error());
  BrowseResponse r;
  if (auto ok = detail::ReadField(j, "Err", r.Err); !ok) return std::unexpected(ok.error());
  if (auto it = j.find("Root"); it != j.end() && !it->is_null()) {
    auto t = TreeFrom(*it, 0);
    if (!t) return std::unexpected(t.error());
    r.HasRoot = true;
    r.Root = std::move(*t);
  }
  return r;
}

OrderedJson WebTree(const NodeTree& t) {
  OrderedJson j = OrderedJson::object();
  if (!t.Name.empty()) j["name"] = t.Name;
  if (!t.Branches.empty()) {
    auto& b = j["branches"] = OrderedJson::array();
    // An empty sub-node still adds {}, so the list keeps its length and order.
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
