// Number values in the bytes of a PLC's memory, both byte orders, and string orders.
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "driver/plc/plc.h"

namespace corvane::driver::plc {

using Bytes = std::vector<uint8_t>;

namespace {

// Builds the number from its most significant byte down, so little-endian input is walked from the
// end. Bytes 12 34 (hex) give 0x1234 in big-endian order and 0x3412 in little-endian order. The
// caller must make sure that b holds at least n bytes and that n is at most 8.
uint64_t Load(std::span<const uint8_t> b, size_t n, std::endian order) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = order == std::endian::little ? n - 1 - i : i;
    v = v << 8 | b[at];
  }
  return v;
}

// The inverse of Load: step i takes the i-th lowest byte of v and places it from the front or from
// the back. Bits above n bytes are dropped.
Bytes Store(uint64_t v, size_t n, std::endian order) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t at = order == std::endian::little ? i : n - 1 - i;
    out[at] = static_cast<uint8_t>(v >> (8 * i));
  }
  return out;
}

std::unexpected<Error> Syntax(std::string_view fn, std::string_view text) {
  return Failf("strconv.{}: parsing \"{}\": invalid syntax", fn, text);
}
std::unexpected<Error> Range(std::string_view fn, std::string_view text) {
  return Failf("strconv.{}: parsing \"{}\": value out of range", fn, text);
}

// Parses into the 64-bit type of the same signedness, then checks the limits of T, so "300" for
// uint8_t is a range error and not a wrapped 44.
template <typename T>
Result<Bytes> IntBytes(std::string_view text, std::endian order) {
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  const std::string_view fn = std::is_signed_v<T> ? "ParseInt" : "ParseUint";
  Wide v{};
  std::string_view digits = text;
  // from_chars takes no leading plus sign, so it is removed here; error messages still quote the
  // full text.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // On overflow from_chars still moves p past all the digits, so an overlong number passes this
  // test and is reported as out of range, while trailing characters make it a syntax error.
  if (digits.empty() || p != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Syntax(fn, text);
  bool beyond = ec == std::errc::result_out_of_range || v > static_cast<Wide>(std::numeric_limits<T>::max());
  if constexpr (std::is_signed_v<T>) beyond = beyond || v < static_cast<Wide>(std::numeric_limits<T>::min());
  if (beyond) return Range(fn, text);
  // Widening a negative value extends its sign, and Store keeps the low bytes: -2 as int16_t
  // becomes FE FF in little-endian order.
  return Store(static_cast<uint64_t>(static_cast<T>(v)), sizeof(T), order);
}

Result<Bytes> FloatBytes(std::string_view text, bool single, std::endian order) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || p != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Syntax("ParseFloat", text);
  // from_chars also accepts texts such as "inf" and "nan"; they are refused here as out of range.
  if (ec == std::errc::result_out_of_range || !std::isfinite(v)) return Range("ParseFloat", text);
  if (single) {
    // Checked before narrowing: 1e39 fits a double but not a float, so it is an error for float32
    // and valid for float64.
    if (std::fabs(v) > std::numeric_limits<float>::max()) return Range("ParseFloat", text);
    return Store(std::bit_cast<uint32_t>(static_cast<float>(v)), 4, order);
  }
  return Store(std::bit_cast<uint64_t>(v), 8, order);
}

}  // namespace

size_t NumberWidth(std::string_view vt) {
  if (vt == "int8" || vt == "uint8") return 1;
  if (vt == "int16" || vt == "uint16") return 2;
  if (vt == "int32" || vt == "uint32" || vt == "float32") return 4;
  if (vt == "int64" || vt == "uint64" || vt == "float64") return 8;
  return 0;
}

std::optional<Value> NumberValue(std::string_view vt, std::span<const uint8_t> bytes, std::endian order) {
  const size_t n = NumberWidth(vt);
  // An unknown type or too few bytes gives no value; extra bytes after the first n are ignored.
  if (n == 0 || bytes.size() < n) return std::nullopt;
  const uint64_t v = Load(bytes, n, order);
  if (vt == "int8") return Value(static_cast<int8_t>(v));
  if (vt == "uint8") return Value(static_cast<uint8_t>(v));
  if (vt == "int16") return Value(static_cast<int16_t>(v));
  if (vt == "uint16") return Value(static_cast<uint16_t>(v));
  if (vt == "int32") return Value(static_cast<int32_t>(v));
  if (vt == "uint32") return Value(static_cast<uint32_t>(v));
  if (vt == "float32") return Value(std::bit_cast<float>(static_cast<uint32_t>(v)));
  if (vt == "int64") return Value(static_cast<long long>(v));
  if (vt == "uint64") return Value(static_cast<unsigned long long>(v));
  // Only float64 is left here, because NumberWidth gave 0 for any name not in its list.
  return Value(std::bit_cast<double>(v));
}

Result<Bytes> NumberBytes(std::string_view text, std::string_view vt, std::endian order) {
  if (vt == "int8") return IntBytes<int8_t>(text, order);
  if (vt == "uint8") return IntBytes<uint8_t>(text, order);
  if (vt == "int16") return IntBytes<int16_t>(text, order);
  if (vt == "uint16") return IntBytes<uint16_t>(text, order);
  if (vt == "int32") return IntBytes<int32_t>(text, order);
  if (vt == "uint32") return IntBytes<uint32_t>(text, order);
  if (vt == "int64") return IntBytes<int64_t>(text, order);
  if (vt == "uint64") return IntBytes<uint64_t>(text, order);
  if (vt == "float32" || vt == "float64") return FloatBytes(text, vt == "float32", order);
  return Fail("unknown type");
}

// For the bytes "ABCD", order "D" keeps the odd indexes and gives "BD", "E" keeps the even ones
// and gives "AC", "H" reverses to "DCBA", and any other order leaves the text as it is.
std::string OrderedText(std::span<const uint8_t> bytes, std::string_view order) {
  std::string s;
  if (order == "D" || order == "E") {
    for (size_t i = order == "D" ? 1 : 0; i < bytes.size(); i += 2) s.push_back(static_cast<char>(bytes[i]));
    return s;
  }
  s.assign(bytes.begin(), bytes.end());
  if (order == "H") std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace corvane::driver::plc
