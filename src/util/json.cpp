/*
 * Converts between Value and nlohmann JSON in both directions, and between JSON and text. Reading
 * goes from ParseValue through ParseJson to FromJson, whose template serves both JSON flavours and
 * calls itself for lists and maps, passing the number mode down. Writing goes from ToJson, which
 * recurses the same way, to Dump. JSON lacks some kinds, so bytes leave as Base64, times as text
 * and non-finite floats as null.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>

namespace corvane {
namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  // One or two bytes left over are filled with zero bits to two or three characters, then "=" up
  // to four: "M" gives "TQ==".
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Integral doubles are written without a fraction, as encoding/json does.
OrderedJson NumberJson(double d) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(d)) return nullptr;
  // Below 2^53 the cast to int64_t is exact, so 3.0 is written as 3; larger values stay doubles.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return static_cast<int64_t>(d);
  return d;
}

template <typename J>
Value FromJsonT(const J& j, NumberMode mode) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null: case T::discarded: return Value();
    case T::boolean: return Value(j.template get<bool>());
    case T::number_integer:
      if (mode == NumberMode::Float64) return Value(static_cast<double>(j.template get<int64_t>()));
      if (mode == NumberMode::Text) return Value::NumberText(j.dump());
      return Value(j.template get<int64_t>());
    case T::number_unsigned: {
      uint64_t u = j.template get<uint64_t>();
      if (mode == NumberMode::Float64) return Value(static_cast<double>(u));
      if (mode == NumberMode::Text) return Value::NumberText(j.dump());
      // The parser reports non-negative integers as unsigned, so a plain 5 arrives here and
      // becomes Int64; only values above INT64_MAX stay Uint64.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(u);
    }
    case T::number_float:
      // The text is made from the parsed double, so 1.50 is kept as 1.5.
      if (mode == NumberMode::Text) return Value::NumberText(j.dump());
      return Value(j.template get<double>());
    case T::string: return Value(j.template get<std::string>());
    case T::binary: return Value::Bytes(std::string(j.get_binary().begin(), j.get_binary().end()));
    case T::array: {
      ValueList l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJsonT(e, mode));
      return Value(std::move(l));
    }
    case T::object: {
      ValueMap m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJsonT(it.value(), mode));
      return Value(std::move(m));
    }
  }
  return Value();
}

}  // namespace

std::string FloatText(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string DoubleText(double d) {
  // Fixed notation spells out every digit: the largest double takes 309 of them, hence the large
  // buffer.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

OrderedJson ToJson(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.AsBool();
    case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64: return v.AsInt();
    case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64: return v.AsUint();
    case Kind::Float32: {
      float f = static_cast<float>(v.AsDouble());
      if (!std::isfinite(f)) return nullptr;
      // Goes through the shortest float text: 0.1f widened directly would print as
      // 0.10000000149011612, this way it is 0.1.
      return NumberJson(std::strtod(FloatText(f).c_str(), nullptr));
    }
    case Kind::Float64: return NumberJson(v.AsDouble());
    case Kind::String: return v.AsString();
    case Kind::Number: {
      auto parsed = OrderedJson::parse(v.AsString(), nullptr, false);
      // Text that is not a JSON number, such as "abc", goes out as a string rather than failing.
      if (parsed.is_discarded() || !parsed.is_number()) return v.AsString();
      return parsed;
    }
    case Kind::Bytes: return Base64(v.AsString());
    case Kind::Time: return v.AsTime().Rfc3339Nano();
    case Kind::List: {
      OrderedJson a = OrderedJson::array();
      for (const auto& e : v.AsList()) a.push_back(ToJson(e));
      return a;
    }
    case Kind::Map: {
      OrderedJson o = OrderedJson::object();
      for (const auto& [k, e] : v.AsMap()) o[k] = ToJson(e);
      return o;
    }
  }
  return nullptr;
}

Value FromJson(const OrderedJson& j, NumberMode mode) { return FromJsonT(j, mode); }
Value FromJson(const Json& j, NumberMode mode) { return FromJsonT(j, mode); }

Result<OrderedJson> ParseJson(std::string_view text) {
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

Result<Value> ParseValue(std::string_view text, NumberMode mode) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  return FromJson(*j, mode);
}

std::string Dump(const OrderedJson& j, bool html_escape) {
  // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw.
  std::string s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!html_escape) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    // In JSON text these three occur only inside strings, so the escapes never touch its
    // structure.
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace corvane
