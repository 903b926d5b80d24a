/*
 * Converts the configured text of a point into what the CIP client needs. parseAddress gives the
 * tag and element count, ReadKind the kind to read, and ParseWriteValue the typed value to write,
 * going through the Integer and Float templates for numbers. The functions share no state and
 * report bad input as error results, with number and bool errors worded like those of Go's strconv
 * package.
 */
#include "driver/logix/address.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane::driver::logix {

namespace {

using protocol::cip::Kind;

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::unexpected<Error> Syntax(std::string_view fn, std::string_view text) {
  return Failf("strconv.{}: parsing \"{}\": invalid syntax", fn, text);
}
std::unexpected<Error> Range(std::string_view fn, std::string_view text) {
  return Failf("strconv.{}: parsing \"{}\": value out of range", fn, text);
}

// Parses in 64 bits first and then checks the limits of T, so 300 for uint8_t is reported as out
// of range and not as bad syntax. The error carries the whole text, including a "+" that was
// skipped.
template <typename T>
Result<Value> Integer(std::string_view text) {
  constexpr std::string_view fn = std::is_signed_v<T> ? "ParseInt" : "ParseUint";
  std::string_view digits = text;
  // std::from_chars does not accept a leading "+", so it is removed here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Syntax(fn, text);
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return Range(fn, text);
    if (ec != std::errc() || p != digits.data() + digits.size()) return Syntax(fn, text);
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return Range(fn, text);
    // int64_t is long on some platforms and long long on others; the cast fixes the type that
    // Value is built from.
    if constexpr (sizeof(T) == 8) {
      return Value(static_cast<long long>(v));
    } else {
      return Value(static_cast<T>(v));
    }
  } else {
    if (digits.front() == '-') {
      // A negative number is out of an unsigned range; anything else after the sign is bad text.
      int64_t v = 0;
      // Parsed only to choose the error: "-5" is out of range, "-x" is bad syntax. Even "-0" is
      // refused.
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if ((ec == std::errc() || ec == std::errc::result_out_of_range) && p == digits.data() + digits.size())
        return Range(fn, text);
      return Syntax(fn, text);
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return Range(fn, text);
    if (ec != std::errc() || p != digits.data() + digits.size()) return Syntax(fn, text);
    if (v > std::numeric_limits<T>::max()) return Range(fn, text);
    if constexpr (sizeof(T) == 8) {
      return Value(static_cast<unsigned long long>(v));
    } else {
      return Value(static_cast<T>(v));
    }
  }
}

// Parses directly as T, so a float32 is rounded once and not by way of double. "1e39" is out of
// range for float and fine for double.
template <typename T>
Result<Value> Float(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Range("ParseFloat", text);
  // std::from_chars reads "inf" and "nan" as valid numbers; the finite check refuses them.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return Syntax("ParseFloat", text);
  return Value(v);
}

}  // namespace

// For an array point "Tank{10}" gives the tag "Tank" and 10 elements. For a scalar the braces have
// no meaning: the whole trimmed text is the tag and the count stays 0.
Result<CIPPoint> parseAddress(std::string_view addr, bool isArray, std::string_view pointID) {
  const std::string_view a = Trim(addr);
  if (a.empty()) return Failf("address is empty, pointID={}", pointID);
  if (!isArray) return CIPPoint{std::string(a), 0};
  // The brace may not come first, since the tag would be empty, and the size check keeps the
  // length computed below from wrapping.
  const size_t brace = a.find('{');
  if (brace == std::string_view::npos || brace == 0 || a.size() < brace + 2)
    return Failf("parse array size error, pointID={}", pointID);
  const std::string_view count = a.substr(brace + 1, a.size() - brace - 2);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  // The count goes on the wire as 16 bits; none or a negative one reads nothing.
  if (count.empty() || ec != std::errc() || p != count.data() + count.size() || n < 1 || n > 65535)
    return Failf("parse array size error, pointID={}", pointID);
  return CIPPoint{std::string(Trim(a.substr(0, brace))), n};
}

std::optional<Kind> ReadKind(std::string_view vt) {
  if (vt == "bit" || vt == "bool") return Kind::Bool;
  if (vt == "byte" || vt == "uint8") return Kind::Uint8;
  if (vt == "int8") return Kind::Int8;
  if (vt == "int16") return Kind::Int16;
  if (vt == "int32") return Kind::Int32;
  if (vt == "int64") return Kind::Int64;
  if (vt == "uint16") return Kind::Uint16;
  if (vt == "uint32") return Kind::Uint32;
  if (vt == "uint64") return Kind::Uint64;
  if (vt == "float32") return Kind::Float32;
  if (vt == "float64") return Kind::Float64;
  if (vt == "string" || vt == "cha" || vt == "char") return Kind::String;
  // The collector's read leaves out a point whose type gives no kind.
  return std::nullopt;
}

// The text is not trimmed, and std::from_chars skips no blanks, so " 5" is refused for a number.
// Empty text is an error for numbers and bools but a valid string.
Result<Value> ParseWriteValue(std::string_view vt, std::string_view text, std::string_view pointID) {
  if (vt == "bit" || vt == "bool") {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return Value(true);
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return Value(false);
    return Syntax("ParseBool", text);
  }
  if (vt == "byte" || vt == "uint8") return Integer<uint8_t>(text);
  if (vt == "int8") return Integer<int8_t>(text);
  if (vt == "int16") return Integer<int16_t>(text);
  if (vt == "int32") return Integer<int32_t>(text);
  if (vt == "int64") return Integer<int64_t>(text);
  if (vt == "uint16") return Integer<uint16_t>(text);
  if (vt == "uint32") return Integer<uint32_t>(text);
  if (vt == "uint64") return Integer<uint64_t>(text);
  if (vt == "float32") return Float<float>(text);
  if (vt == "float64") return Float<double>(text);
  if (vt == "string") return Value(std::string(text));
  return Failf("unsupported value type, pointID={}", pointID);
}

}  // namespace corvane::driver::logix
