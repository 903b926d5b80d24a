/*
 * Converts OPC UA identifiers, times and names to and from their text forms, and gives node ids
 * their equality, order and hash. Parsing is layered: ExpandedNodeId::Parse strips its server and
 * URI prefixes and passes the rest to NodeId::Parse, which hands the value to the integer, guid or
 * base64 helper. Bad text comes back to the caller as a failed Result with a message. Comparison
 * and hash of node ids look only at the member selected by the type tag, and must stay in step
 * with each other for containers to work.
 */
#include "opcua/ua/types.h"

#include <charconv>
#include <cstdio>
#include <functional>

namespace corvane::opcua::ua {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view in) {
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts stop bytes above 0x7F from sign-extending into the neighbouring bits where
    // char is signed.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over fills two characters and needs two pads; two bytes left over fill three
  // characters and need one. The single byte 'M' (0x4D) becomes "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Unbase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminating zero of the table, so a zero character in the input has to
    // be rejected separately.
    if (!p || c == 0) return Fail("invalid base64");
    // acc is never cleared; old bits shift out at the top, and only its lowest "bits" bits still
    // wait to be written.
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

template <typename T>
bool ParseUint(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // Success needs the whole text consumed, so "12x" fails, and so does a value too large for T,
  // such as 65536 for uint16_t.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

DateTime DateTime::Now() { return FromSys(std::chrono::system_clock::now()); }

DateTime DateTime::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return DateTime{ns / 100 + kUnixEpochTicks};
}

std::chrono::system_clock::time_point DateTime::Sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds((ticks - kUnixEpochTicks) * 100)));
}

std::string StatusCode::Name() const {
  auto n = StatusName(code);
  if (!n.empty()) return std::string(n);
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", code);
  return b;
}

std::string Guid::ToString() const {
  char b[40];
  std::snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3, data4[0],
                data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return b;
}

Result<Guid> Guid::Parse(std::string_view t) {
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return Fail("invalid guid");
  uint8_t b[16];
  size_t k = 0;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '-') {
      ++i;
      continue;
    }
    int h = Hex(t[i]), l = Hex(t[i + 1]);
    if (h < 0 || l < 0) return Fail("invalid guid");
    b[k++] = static_cast<uint8_t>(h * 16 + l);
    i += 2;
  }
  Guid g;
  // The text shows the first three fields with the most significant digits first, so "72962B91"
  // yields b[0] = 0x72 and data1 = 0x72962B91.
  g.data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  g.data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

NodeId NodeId::String(uint16_t ns, std::string s) {
  NodeId n;
  n.ns = ns;
  n.type = IdType::String;
  n.text = std::move(s);
  return n;
}

NodeId NodeId::FromGuid(uint16_t ns, const Guid& g) {
  NodeId n;
  n.ns = ns;
  n.type = IdType::Guid;
  n.guid = g;
  return n;
}

NodeId NodeId::Opaque(uint16_t ns, std::string bytes) {
  NodeId n;
  n.ns = ns;
  n.type = IdType::Opaque;
  n.text = std::move(bytes);
  return n;
}

bool NodeId::IsNull() const {
  if (ns != 0) return false;
  // In namespace 0 a zero or empty identifier of whichever type is null; in another namespace even
  // i=0 is a real id.
  switch (type) {
    case IdType::Numeric: return numeric == 0;
    case IdType::String:
    case IdType::Opaque: return text.empty();
    case IdType::Guid: return guid == Guid{};
  }
  return false;
}

Result<NodeId> NodeId::Parse(std::string_view t) {
  uint16_t ns = 0;
  if (t.starts_with("ns=")) {
    // Only the first ';' ends the prefix, so a string identifier may contain more, as in
    // "ns=2;s=a;b".
    auto semi = t.find(';');
    if (semi == std::string_view::npos || !ParseUint(t.substr(3, semi - 3), ns))
      return Fail("invalid node id: " + std::string(t));
    t.remove_prefix(semi + 1);
  }
  if (t.size() < 2 || t[1] != '=') return Fail("invalid node id: " + std::string(t));
  std::string_view v = t.substr(2);
  switch (t[0]) {
    case 'i': {
      uint32_t id = 0;
      if (!ParseUint(v, id)) return Fail("invalid numeric node id: " + std::string(v));
      return NodeId(ns, id);
    }
    case 's': return NodeId::String(ns, std::string(v));
    case 'g': {
      auto g = Guid::Parse(v);
      if (!g) return Fail("invalid guid node id: " + std::string(v));
      return NodeId::FromGuid(ns, *g);
    }
    case 'b': {
      auto b = Unbase64(v);
      if (!b) return Fail("invalid opaque node id: " + std::string(v));
      return NodeId::Opaque(ns, std::move(*b));
    }
    default: return Fail("invalid node id: " + std::string(t));
  }
}

std::string NodeId::ToString() const {
  std::string out = ns ? "ns=" + std::to_string(ns) + ";" : std::string();
  switch (type) {
    case IdType::Numeric: return out + "i=" + std::to_string(numeric);
    case IdType::String: return out + "s=" + text;
    case IdType::Guid: return out + "g=" + guid.ToString();
    case IdType::Opaque: return out + "b=" + Base64(text);
  }
  return out;
}

bool operator==(const NodeId& a, const NodeId& b) {
  if (a.ns != b.ns || a.type != b.type) return false;
  switch (a.type) {
    case IdType::Numeric: return a.numeric == b.numeric;
    case IdType::String:
    case IdType::Opaque: return a.text == b.text;
    case IdType::Guid: return a.guid == b.guid;
  }
  return false;
}

std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) {
  if (auto c = a.ns <=> b.ns; c != 0) return c;
  if (auto c = a.type <=> b.type; c != 0) return c;
  switch (a.type) {
    case IdType::Numeric: return a.numeric <=> b.numeric;
    case IdType::String:
    case IdType::Opaque: return a.text.compare(b.text) <=> 0;
    case IdType::Guid: return a.guid <=> b.guid;
  }
  return std::strong_ordering::equal;
}

size_t NodeIdHash::operator()(const NodeId& n) const {
  // The type fits in two bits, so multiplying ns by 4 gives each pair of namespace and type its
  // own number: ns 2 with String is 2 * 4 + 1 = 9.
  size_t h = std::hash<uint32_t>()(n.ns * 4u + static_cast<uint32_t>(n.type));
  switch (n.type) {
    case IdType::Numeric: return h ^ (std::hash<uint32_t>()(n.numeric) * 0x9E3779B97F4A7C15ull);
    case IdType::String:
    case IdType::Opaque: return h ^ std::hash<std::string>()(n.text);
    // Hashing data1 alone still gives equal guids equal hashes; guids that merely share data1
    // collide and are told apart by operator==.
    case IdType::Guid: return h ^ std::hash<uint32_t>()(n.guid.data1);
  }
  return h;
}

Result<ExpandedNodeId> ExpandedNodeId::Parse(std::string_view t) {
  ExpandedNodeId e;
  // The prefixes are accepted in this order only. With "nsu=" first, a following "svr=" reaches
  // NodeId::Parse, which rejects it.
  if (t.starts_with("svr=")) {
    auto semi = t.find(';');
    if (semi == std::string_view::npos || !ParseUint(t.substr(4, semi - 4), e.server_index))
      return Fail("invalid expanded node id: " + std::string(t));
    t.remove_prefix(semi + 1);
  }
  if (t.starts_with("nsu=")) {
    auto semi = t.find(';');
    if (semi == std::string_view::npos) return Fail("invalid expanded node id: " + std::string(t));
    // The URI is kept as text; nothing here looks it up or sets node.ns from it.
    e.namespace_uri = std::string(t.substr(4, semi - 4));
    t.remove_prefix(semi + 1);
  }
  auto n = NodeId::Parse(t);
  if (!n) return Fail(n.error());
  e.node = std::move(*n);
  return e;
}

std::string ExpandedNodeId::ToString() const {
  std::string out;
  if (server_index) out += "svr=" + std::to_string(server_index) + ";";
  if (!namespace_uri.empty()) out += "nsu=" + namespace_uri + ";";
  return out + node.ToString();
}

std::string QualifiedName::ToString() const { return ns ? std::to_string(ns) + ":" + name : name; }

std::string_view BuiltinTypeName(BuiltinType t) {
  // Indexed by the enum value, so the order must follow BuiltinType; a new type needs its name at
  // the same position.
  static constexpr std::string_view kNames[] = {
      "Null", "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64",
      "UInt64", "Float", "Double", "String", "DateTime", "Guid", "ByteString", "XmlElement", "NodeId",
      "ExpandedNodeId", "StatusCode", "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue", "Variant",
      "DiagnosticInfo"};
  auto i = static_cast<size_t>(t);
  // A value beyond the table, such as 26, yields "Unknown" instead of reading past the end.
  return i < std::size(kNames) ? kNames[i] : std::string_view("Unknown");
}

}  // namespace corvane::opcua::ua
