/*
 * Converts between pipeline values and OPC UA variants, and builds and splits the node text that
 * names a point. The two directions differ: ToVariant keeps the type and width of a value, while
 * WriteText reduces a written variant to text. Both recurse, ToVariant through lists and WriteText
 * through variants nested in arrays. A value that cannot be converted comes back as a failed
 * Result, and one bad element fails its whole list.
 */
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "transpond/opcuaserver/opcuaserver.h"

namespace corvane::transpond::opcuaserver {

namespace {

using ua::BuiltinType;

// Picks the narrowest fit in the order Int64, UInt64, Double. "42" is an Int64,
// "18446744073709551615" overflows that and becomes a UInt64, and "1e3" goes straight to Double.
Result<ua::Variant> NumberVariant(const std::string& t) {
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (t.find_first_of(".eE") == std::string::npos) {
    int64_t i = 0;
    // Comparing ptr with the end demands that the whole text is a number, so "12abc" is rejected.
    if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return ua::Variant(i);
    uint64_t u = 0;
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return ua::Variant(u);
  }
  double d = 0;
  // from_chars also accepts "inf" and "nan", which isfinite turns away.
  if (auto r = std::from_chars(b, e, d); r.ec == std::errc() && r.ptr == e && std::isfinite(d)) return ua::Variant(d);
  return Failf("invalid number: {}", t);
}

// A list: one built-in type for all elements when they share it, else an array of variants.
Result<ua::Variant> ListVariant(const ValueList& list) {
  // Without elements there is no type to give the array; this also makes items.front() below
  // valid.
  if (list.empty()) return Fail("empty list has no variant");
  std::vector<ua::Variant> items;
  items.reserve(list.size());
  bool same = true;
  for (const auto& v : list) {
    auto item = ToVariant(v);
    if (!item) return item;
    // A nested list, or an Int32 next to an Int64, is enough to make the whole array one of
    // variants.
    if (item->is_array || (!items.empty() && item->Type() != items.front().Type())) same = false;
    items.push_back(std::move(*item));
  }
  ua::Variant out;
  out.is_array = true;
  out.array.reserve(items.size());
  if (same) {
    out.array_type = items.front().Type();
    for (auto& i : items) out.array.push_back(std::move(i.value));
  } else {
    out.array_type = BuiltinType::Variant;
    for (auto& i : items) out.array.emplace_back(ua::Box<ua::Variant>(std::move(i)));
  }
  return out;
}

// The point value of one scalar of a written variant.
Result<Value> ScalarValue(const ua::Scalar& s) {
  return std::visit(
      [](const auto& x) -> Result<Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t> ||
                      std::is_same_v<T, int16_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, int32_t> ||
                      std::is_same_v<T, uint32_t> || std::is_same_v<T, float> || std::is_same_v<T, double> ||
                      std::is_same_v<T, std::string>) {
          return Value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // On 64-bit Linux int64_t is long, a type distinct from long long, so the cast names the
          // wanted one.
          return Value(static_cast<long long>(x));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return Value(static_cast<unsigned long long>(x));
        } else if constexpr (std::is_same_v<T, ua::DateTime>) {
          return Value(Time::FromSys(x.Sys()));
        } else if constexpr (std::is_same_v<T, ua::LocalizedText>) {
          // Only the text is kept; the locale is dropped.
          return Value(x.text);
        } else if constexpr (std::is_same_v<T, ua::Box<ua::Variant>>) {
          // A nested variant enters the list as its text, so a number inside an array of variants
          // arrives as a string.
          auto inner = WriteText(*x);
          if (!inner) return Fail(inner.error());
          return Value(*inner);
        } else {
          // Route reports this failure to the client as BadTypeMismatch.
          return Fail("value type not supported");
        }
      },
      s);
}

}  // namespace

std::string NodeText(std::string_view device_id, std::string_view point_id) {
  std::string s;
  s.reserve(device_id.size() + 1 + point_id.size());
  s.append(device_id).append(".").append(point_id);
  return s;
}

// The results are views into text, which must outlive them.
std::optional<std::pair<std::string_view, std::string_view>> SplitNodeText(std::string_view text) {
  // Cuts at the last dot: "plant.dev1.temp" gives "plant.dev1" and "temp". "temp" and ".temp" are
  // refused, while "dev1." yields an empty point ID.
  auto dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::pair{text.substr(0, dot), text.substr(dot + 1)};
}

Result<ua::Variant> ToVariant(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return Fail("nil value has no variant");
    case Kind::Bool: return ua::Variant(v.AsBool());
    case Kind::Int8: return ua::Variant(static_cast<int8_t>(v.AsInt()));
    case Kind::Int16: return ua::Variant(static_cast<int16_t>(v.AsInt()));
    case Kind::Int32: return ua::Variant(static_cast<int32_t>(v.AsInt()));
    case Kind::Int64: return ua::Variant(v.AsInt());
    case Kind::Uint8: return ua::Variant(static_cast<uint8_t>(v.AsUint()));
    case Kind::Uint16: return ua::Variant(static_cast<uint16_t>(v.AsUint()));
    case Kind::Uint32: return ua::Variant(static_cast<uint32_t>(v.AsUint()));
    case Kind::Uint64: return ua::Variant(v.AsUint());
    case Kind::Float32: return ua::Variant(static_cast<float>(v.AsDouble()));
    case Kind::Float64: return ua::Variant(v.AsDouble());
    case Kind::String: return ua::Variant(v.AsString());
    case Kind::Number: return NumberVariant(v.AsString());
    // Sent as ByteString because an OPC UA String has to be UTF-8, which raw bytes need not be.
    case Kind::Bytes: return ua::Variant(ua::ByteString(v.AsString()));
    case Kind::Time: return ua::Variant(ua::DateTime::FromSys(v.AsTime().Sys()));
    case Kind::List: return ListVariant(v.AsList());
    case Kind::Map: return Fail("map value has no variant");
  }
  return Fail("value has no variant");
}

Result<std::string> WriteText(const ua::Variant& v) {
  if (!v.is_array) {
    auto value = ScalarValue(v.value);
    if (!value) return Fail(value.error());
    return value->ToText();
  }
  // An empty array is accepted here and becomes the text of an empty list, although ToVariant
  // refuses empty lists.
  ValueList list;
  list.reserve(v.array.size());
  for (const auto& s : v.array) {
    auto value = ScalarValue(s);
    if (!value) return Fail(value.error());
    list.push_back(std::move(*value));
  }
  return Value(std::move(list)).ToText();
}

}  // namespace corvane::transpond::opcuaserver
