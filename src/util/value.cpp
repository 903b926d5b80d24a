#include "util/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/json.h"

namespace corvane {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Number: return "json.Number";
    case Kind::Bytes: return "[]uint8";
    case Kind::Time: return "time.Time";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
  }
  return "?";
}

// Built as a String and then retagged, so AsString still reads it. The text is not checked here;
// text that is no number shows up later as nullopt from the numeric conversions.
Value Value::NumberText(std::string text) {
  Value v(std::move(text));
  v.kind_ = Kind::Number;
  return v;
}

Value Value::Bytes(std::string bytes) {
  Value v(std::move(bytes));
  v.kind_ = Kind::Bytes;
  return v;
}

std::optional<double> Value::ToDouble() const {
  if (IsSigned()) return static_cast<double>(AsInt());
  // Integers beyond 2^53 may be rounded, as a double has 53 bits of precision.
  if (IsUnsigned()) return static_cast<double>(AsUint());
  if (IsFloat()) return AsDouble();
  if (kind_ == Kind::Number) {
    const std::string& s = AsString();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole text must be consumed: "12abc" stops at 'a' and empty text moves nothing, and both
    // give nullopt.
    if (end == s.c_str() || *end != '\0') return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::optional<int64_t> Value::ToInt64() const {
  if (IsSigned()) return AsInt();
  if (IsUnsigned()) {
    if (AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(AsUint());
  }
  if (IsFloat() || kind_ == Kind::Number) {
    if (kind_ == Kind::Number) {
      const std::string& s = AsString();
      char* end = nullptr;
      errno = 0;
      // The integer reading comes first to keep every digit: "9223372036854775807" passed through
      // a double would round up to 2^63 and be refused below. Text such as "1e3" stops at the 'e'
      // and takes the double path, giving 1000. errno is cleared beforehand because strtoll sets
      // it on overflow but does not reset it.
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (end != s.c_str() && *end == '\0' && errno == 0) return v;
    }
    auto d = ToDouble();
    // The upper bound is exclusive because 2^63 is exact as a double while the largest int64_t is
    // not. The test must precede the cast, which is undefined for values out of range. strtod also
    // accepts "inf" and "nan", hence isfinite. Fractions are cut toward zero: 3.7 gives 3.
    if (!d || !std::isfinite(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<uint64_t> Value::ToUint64() const {
  if (IsUnsigned()) return AsUint();
  if (IsSigned()) {
    if (AsInt() < 0) return std::nullopt;
    return static_cast<uint64_t>(AsInt());
  }
  if (IsFloat() || kind_ == Kind::Number) {
    if (kind_ == Kind::Number) {
      const std::string& s = AsString();
      char* end = nullptr;
      errno = 0;
      unsigned long long v = std::strtoull(s.c_str(), &end, 10);
      // strtoull accepts a minus sign and wraps the result, so "-5" would come back as a huge
      // number. Such text goes on to the double path, where the test for negatives refuses it.
      if (end != s.c_str() && *end == '\0' && errno == 0 && s[0] != '-') return v;
    }
    auto d = ToDouble();
    if (!d || !std::isfinite(*d) || *d < 0 || *d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint64_t>(*d);
  }
  return std::nullopt;
}

// The pointer refers into this value's own map, so it lasts only while that entry does. The key is
// copied because ValueMap's default comparator takes no string_view.
const Value* Value::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  const auto& m = AsMap();
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

namespace {

// Go's %v of a float: shortest digits; exponent form when the exponent is < -4 or >= 6 (strconv %g).
std::string GoFloat(double d, bool f32) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto p = sci.find('e');
  // The exponent is read from the shortest scientific form, after rounding to the printed digits.
  // 1234567 gives "1.234567e+06", so exp is 6 and the exponent form is used; 100000 gives 5 and
  // goes to the plain form.
  int exp = std::stoi(sci.substr(p + 1));
  if (exp < -4 || exp >= 6) {
    return fmt::format("{}e{}{:02}", sci.substr(0, p), exp < 0 ? '-' : '+', std::abs(exp));
  }
  return f32 ? FloatText(static_cast<float>(d)) : DoubleText(d);
}

}  // namespace

std::string Value::ToText() const {
  switch (kind_) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return AsBool() ? "true" : "false";
    case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64: return std::to_string(AsInt());
    case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64: return std::to_string(AsUint());
    case Kind::Float32: return GoFloat(AsDouble(), true);
    case Kind::Float64: return GoFloat(AsDouble(), false);
    case Kind::String: case Kind::Number: return AsString();
    case Kind::Bytes: {
      std::string out = "[";
      const auto& b = AsString();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(static_cast<unsigned char>(b[i]));
      }
      return out + "]";
    }
    case Kind::Time: return AsTime().Rfc3339Nano();
    case Kind::List: {
      std::string out = "[";
      const auto& l = AsList();
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ' ';
        out += l[i].ToText();
      }
      return out + "]";
    }
    case Kind::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        // Nested values recurse and texts are written without quotes, so the output cannot be
        // parsed back. Entries follow the map's key order, which keeps the text stable for equal
        // maps.
        out += k + ":" + v.ToText();
      }
      return out + "]";
    }
  }
  return {};
}

// The kind counts as well as the content: int32 5 and int64 5 share a storage type but are not
// equal, nor are String and Number holding the same text.
bool operator==(const Value& a, const Value& b) { return a.kind_ == b.kind_ && a.v_ == b.v_; }

}  // namespace corvane
