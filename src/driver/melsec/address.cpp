/*
 * Turns the text of a point address into an MCPoint, word data from the controller into values,
 * and the text of a write into bytes. parsePointAddress settles device code, number, length and
 * value type once; the decoders and getValueData then work from that record and do not look at the
 * address text again. Scalars go through decodePointValue and arrays through decodeArray, and both
 * find their data by the distance of Addr from the frame's first device number, at two bytes per
 * word. Failures come back as error results, while data that is not in the frame comes back as an
 * empty optional.
 */
#include "driver/melsec/address.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <type_traits>

#include <fmt/format.h>

#include "driver/address.h"

namespace corvane::driver::melsec {

namespace {

constexpr std::array<std::string_view, 7> kTwoLetter{"DX", "DY", "SB", "SM", "SD", "SW", "ZR"};
// Each character is a device code of its own. The two-letter codes are tried first, because SB10
// would otherwise be taken as S with the number text "B10".
constexpr std::string_view kOneLetter = "XYMLFVSBDWR";

// Gives the base in which a device number is written, which depends on the series for X and Y
// alone: X17 is device 15 for FX (octal) and device 23 for a series that counts in hexadecimal.
int RadixOf(std::string_view code, std::string_view series) {
  if (code == "X" || code == "Y") return series == "FX" || series == "F" || series == "FX5U" ? 8 : 16;
  if (code == "B" || code == "W" || code == "DX" || code == "DY" || code == "SB" || code == "SW" || code == "ZR")
    return 16;
  return 10;
}

// Accepts the text only when all of it is one number that fits T. Empty text, a sign, a space,
// trailing characters and overflow all give nullopt, so callers need a single check.
template <typename T>
std::optional<T> ParseUnsigned(std::string_view s, int base) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Builds the value from n bytes, lowest first: 34 12 gives 0x1234. The caller must have checked
// that at + n lies within b, as no bounds are tested here.
uint64_t Le(std::span<const uint8_t> b, size_t at, size_t n) {
  uint64_t v = 0;
  // The byte is widened to 64 bits before the shift; as a promoted int it could not be shifted by
  // 32 or more.
  for (size_t i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Appends the low n bytes of v, lowest first, the inverse of Le.
void PutLe(Bytes& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::unexpected<Error> Syntax(std::string_view fn, std::string_view text) {
  return Failf("strconv.{}: parsing \"{}\": invalid syntax", fn, text);
}
std::unexpected<Error> Range(std::string_view fn, std::string_view text) {
  return Failf("strconv.{}: parsing \"{}\": value out of range", fn, text);
}

// A decimal integer of the given width into its bytes.
template <typename T>
Result<Bytes> IntBytes(std::string_view text, std::string_view fn) {
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  // Parsing at 64 bits and narrowing afterwards lets a well-formed number that is too big be told
  // from bad text: "300" for uint8_t is out of range, "3x" is a syntax error. A minus sign on an
  // unsigned type is a syntax error, since from_chars does not accept it there.
  Wide v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // On overflow from_chars still moves p past the digits, so trailing junk after a huge number is
  // reported as syntax, ahead of the range error.
  if (text.empty() || p != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Syntax(fn, text);
  // On overflow v keeps its initial 0, so the error code has to be tested as well as the value.
  bool beyond = ec == std::errc::result_out_of_range || v > static_cast<Wide>(std::numeric_limits<T>::max());
  if constexpr (std::is_signed_v<T>) beyond = beyond || v < static_cast<Wide>(std::numeric_limits<T>::min());
  if (beyond) return Range(fn, text);
  Bytes out;
  // A negative value wraps to its two's complement bits, of which sizeof(T) bytes are kept: -2 as
  // int16_t becomes FE FF.
  PutLe(out, static_cast<uint64_t>(static_cast<T>(v)), sizeof(T));
  return out;
}

Result<double> ParseFloat(std::string_view text, bool single) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || p != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Syntax("ParseFloat", text);
  // from_chars also reads "inf" and "nan"; these are refused here as out of range, so a write
  // carries finite numbers only.
  if (ec == std::errc::result_out_of_range || !std::isfinite(v)) return Range("ParseFloat", text);
  // The limit is checked while the value is still a double, because the later cast to float needs
  // a value that float can represent: 1e39 is refused here.
  if (single && std::fabs(v) > std::numeric_limits<float>::max()) return Range("ParseFloat", text);
  return v;
}

bool IsNumberType(std::string_view t) { return t == "int" || t == "float" || t == "double"; }

}  // namespace

bool IsBitDevice(std::string_view code) {
  static constexpr std::array<std::string_view, 15> kBits{"X", "Y", "M", "L", "F", "V", "B", "S",
                                                          "TC", "TS", "CC", "CS", "SC", "SS", "SB"};
  for (auto b : kBits)
    if (b == code) return true;
  return false;
}

// The fallback of 4 covers int64, uint64 and float64 as well as types it does not know. A word is
// the smallest unit, so the 8-bit types take a whole one.
int64_t WordsOf(std::string_view vt) {
  if (vt == "int8" || vt == "uint8" || vt == "int16" || vt == "uint16") return 1;
  if (vt == "int32" || vt == "uint32" || vt == "float32") return 2;
  return 4;
}

Result<bool> parseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return Syntax("ParseBool", t);
}

// Takes the address apart from the outside in: array suffix first, then device code, then the part
// that depends on the point type, and last the device number in its radix. Each step shortens the
// text left for the next, so the order matters. For D200.10H on a string point this gives code D,
// order H, 10 characters in 5 words, and number 200.
Result<MCPoint> parsePointAddress(const PointText& point, std::string_view series) {
  const std::string whole(point.addr);
  auto invalid = [&] { return Failf("invalid address: {}", whole); };
  MCPoint a;
  a.ValueType = std::string(point.valueType);
  std::string_view addr = point.addr;

  static const std::regex kArray(R"(.*\[\d+\]$)");
  if (std::regex_match(whole, kArray)) {
    const size_t open = addr.find('['), close = addr.rfind(']');
    // The regex lets through text such as D1[2][3]; the span from the first "[" to the last "]" is
    // then "2][3", which fails to parse and is reported as a bad array size.
    auto n = ParseUnsigned<uint32_t>(addr.substr(open + 1, close - open - 1), 10);
    if (!n || *n < 1) return Failf("invalid address: array size is invalid: {}", whole);
    a.ArraySize = *n;
    addr = addr.substr(0, open);
  }

  // The codes are distinct and equally long, so at most one can match and the loop needs no break.
  for (auto code : kTwoLetter)
    if (addr.size() >= 2 && addr.starts_with(code)) a.RegType = std::string(code);
  if (a.RegType.empty()) {
    if (addr.empty() || kOneLetter.find(addr[0]) == std::string_view::npos) return invalid();
    a.RegType = std::string(1, addr[0]);
  }
  std::string_view body = addr.substr(a.RegType.size());
  std::string_view number = body;

  if (point.type == "bool") {
    // Without a dot a bool point keeps its own value type and a RegLen of 1.
    if (const size_t dot = body.find('.'); dot != std::string_view::npos) {
      auto bit = ParseUnsigned<uint32_t>(body.substr(dot + 1), 10);
      // A word has bits 0 to 15 only.
      if (!bit || *bit > 15) return invalid();
      a.BitOffset = *bit;
      a.ValueType = "bit";
      // Rounds the bits up to whole words: 20 bits give (20 + 15) / 16 = 2.
      if (a.ArraySize > 0) a.RegLen = (a.ArraySize + 15) / 16;
      number = body.substr(0, dot);
    }
  } else if (IsNumberType(point.type)) {
    a.RegLen = WordsOf(point.valueType) * (a.ArraySize > 0 ? a.ArraySize : 1);
  } else if (point.type == "string") {
    if (body.empty() || (body.back() != 'H' && body.back() != 'L'))
      return Failf("invalid address: string order is required: {}", whole);
    a.StrOrder = std::string(1, body.back());
    size_t sep = body.find('.');
    if (sep == std::string_view::npos) sep = body.find(':');
    if (sep == std::string_view::npos) return Failf("invalid address format of string point: {}", whole);
    // The count lies between the separator and the order letter, hence the 2 taken off. In
    // "200.10H" sep is 3 and the size is 7, so 2 characters are read: "10".
    auto chars = ParseUnsigned<uint32_t>(body.substr(sep + 1, body.size() - sep - 2), 10);
    if (!chars) return invalid();
    a.RegLen = (static_cast<int64_t>(*chars) + 1) / 2;  // an odd length reads its last character too
    number = body.substr(0, sep);
  } else {
    return Failf("point type not supported this address: {}", body);
  }

  auto n = ParseUnsigned<uint32_t>(number, RadixOf(a.RegType, series));
  if (!n) return invalid();
  a.Addr = *n;
  return a;
}

std::string decodeASCIIValue(std::span<const uint8_t> bytes, std::string_view order) {
  std::string s(bytes.begin(), bytes.end());
  // Reversing the whole run also swaps the words, so the last byte of the last word becomes the
  // first character.
  if (order == "H") std::reverse(s.begin(), s.end());
  return s;
}

// Picks the conversion by ValueType; the point type is only checked for being one of the five
// served. Each branch tests that its bytes are present before reading them, so a short reply
// yields no value and no error.
Result<std::optional<Value>> decodePointValue(const MCPoint& a, std::string_view type, uint32_t start,
                                              std::span<const uint8_t> data) {
  if (a.RegType.empty()) return std::nullopt;
  if (type != "int" && type != "bool" && type != "float" && type != "double" && type != "string")
    return Failf("point type not supported:{}", type);
  // Must come before the subtraction below, which is unsigned and would wrap for a point ahead of
  // the frame.
  if (a.Addr < start) return std::nullopt;
  // Byte offset of the point: D102 in a frame that starts at 100 begins at byte 4.
  const size_t o = 2 * size_t{a.Addr - start};
  auto has = [&](size_t n) { return o + n <= data.size(); };
  const std::string_view vt = a.ValueType;
  if (vt == "bit") {
    // Bits 8 to 15 are in the word's second byte, as the low byte comes first: bit 11 is bit 3 of
    // byte o + 1.
    const size_t at = o + static_cast<size_t>(a.BitOffset) / 8;
    if (at >= data.size()) return std::nullopt;
    return Value(int64_t{(data[at] >> (a.BitOffset % 8)) & 1});
  }
  if (vt == "char" || vt == "ascii") {
    const size_t n = 2 * static_cast<size_t>(a.RegLen);
    if (!has(n)) return std::nullopt;
    return Value(decodeASCIIValue(data.subspan(o, n), a.StrOrder));
  }
  if (vt == "int8" || vt == "uint8") {
    if (!has(1)) return std::nullopt;
    return vt == "int8" ? Value(static_cast<int8_t>(data[o])) : Value(static_cast<uint8_t>(data[o]));
  }
  if (vt == "int16" || vt == "uint16") {
    if (!has(2)) return std::nullopt;
    const auto v = static_cast<uint16_t>(Le(data, o, 2));
    return vt == "int16" ? Value(static_cast<int16_t>(v)) : Value(v);
  }
  if (vt == "int32" || vt == "uint32" || vt == "float32") {
    if (!has(4)) return std::nullopt;
    const auto v = static_cast<uint32_t>(Le(data, o, 4));
    if (vt == "int32") return Value(static_cast<int32_t>(v));
    if (vt == "uint32") return Value(v);
    return Value(std::bit_cast<float>(v));
  }
  if (vt == "int64" || vt == "uint64" || vt == "float64") {
    if (!has(8)) return std::nullopt;
    const uint64_t v = Le(data, o, 8);
    if (vt == "int64") return Value(static_cast<long long>(v));
    if (vt == "uint64") return Value(static_cast<unsigned long long>(v));
    return Value(std::bit_cast<double>(v));
  }
  if (vt == "bcd16" || vt == "bcd32") {
    const size_t n = vt == "bcd16" ? 2 : 4;
    if (!has(n)) return std::nullopt;
    // Most significant byte first: the high word's high byte down to the low word's low byte.
    uint8_t be[4];
    for (size_t i = 0; i < n; ++i) be[i] = data[o + n - 1 - i];
    auto v = ParseBCD(std::span<const uint8_t>(be, n));
    if (!v) return std::nullopt;
    return Value(static_cast<long long>(*v));
  }
  return Failf("ValueType not supported:{}", vt);
}

// Cuts the array's words to what the frame and the data hold, then decodes elements from the
// front. The index in each pair is the element's place in the array. A frame that starts after the
// array's first word gives nothing.
Result<std::optional<std::vector<std::pair<size_t, Value>>>> decodeArray(const MCPoint& a, uint32_t start,
                                                                         uint32_t end,
                                                                         std::span<const uint8_t> data) {
  using Items = std::vector<std::pair<size_t, Value>>;
  if (a.ArraySize < 1 || end < a.Addr || a.Addr < start) return std::nullopt;
  // Number of the array's last word, inclusive, computed in 64 bits so that a high Addr plus the
  // length cannot wrap.
  const uint64_t last = uint64_t{a.Addr} + static_cast<uint64_t>(a.RegLen) - 1;
  if (last < start) return std::nullopt;
  const size_t from = 2 * size_t{a.Addr - start};
  // End of the usable bytes, exclusive. Ten int16 elements at 100 in a frame 100..104 give bytes 0
  // to 10, so five elements are decoded.
  const size_t to = std::min<size_t>(2 * (std::min<uint64_t>(last, end) - start + 1), data.size());
  if (from >= to) return Items{};
  const auto bytes = data.subspan(from, to - from);
  const std::string_view vt = a.ValueType;
  const auto n = static_cast<size_t>(a.ArraySize);
  Items items;
  auto each = [&](size_t width, auto make) {
    // An element whose bytes are only partly there is dropped, since (i + 1) * width must fit.
    for (size_t i = 0; i < n && (i + 1) * width <= bytes.size(); ++i) items.emplace_back(i, make(i * width));
  };
  if (vt == "bit") {
    // Bits are packed eight to a byte from the lowest up, so element 9 is bit 1 of byte 1.
    for (size_t i = 0; i < n && i / 8 < bytes.size(); ++i) items.emplace_back(i, Value(int64_t{(bytes[i / 8] >> (i % 8)) & 1}));
  } else if (vt == "int8") {
    each(1, [&](size_t at) { return Value(static_cast<int8_t>(bytes[at])); });
  } else if (vt == "int16") {
    each(2, [&](size_t at) { return Value(static_cast<int16_t>(Le(bytes, at, 2))); });
  } else if (vt == "int32") {
    each(4, [&](size_t at) { return Value(static_cast<int32_t>(Le(bytes, at, 4))); });
  } else if (vt == "float32") {
    each(4, [&](size_t at) { return Value(std::bit_cast<float>(static_cast<uint32_t>(Le(bytes, at, 4)))); });
  } else {
    return Failf("ValueType not supported:{}", vt);
  }
  return items;
}

Result<Bytes> getValueData(std::string_view text, const MCPoint& a, const std::function<Result<Bytes>()>& readWord) {
  const std::string_view vt = a.ValueType;
  if (vt == "bit" || vt == "bool") {
    // The text is checked before the word is read, so bad text costs no request.
    auto on = parseBool(text);
    if (!on) return Fail(on.error());
    auto word = readWord();
    if (!word) return Fail(word.error());
    if (word->size() < 2) return Failf("read of {}{} returned {} bytes of a word", a.RegType, a.Addr, word->size());
    // Only the first word is kept, and its other 15 bits go back as they were read.
    Bytes out(word->begin(), word->begin() + 2);
    const size_t byte = static_cast<size_t>(a.BitOffset) / 8;
    // BitOffset 11 selects byte 1 with mask 0x08.
    const auto mask = static_cast<uint8_t>(1u << (a.BitOffset % 8));
    out[byte] = *on ? static_cast<uint8_t>(out[byte] | mask) : static_cast<uint8_t>(out[byte] & ~mask);
    return out;
  }
  if (vt == "int8") return IntBytes<int8_t>(text, "ParseInt");
  if (vt == "uint8") return IntBytes<uint8_t>(text, "ParseUint");
  if (vt == "int16") return IntBytes<int16_t>(text, "ParseInt");
  if (vt == "uint16") return IntBytes<uint16_t>(text, "ParseUint");
  if (vt == "int32") return IntBytes<int32_t>(text, "ParseInt");
  if (vt == "uint32") return IntBytes<uint32_t>(text, "ParseUint");
  if (vt == "int64") return IntBytes<int64_t>(text, "ParseInt");
  if (vt == "uint64") return IntBytes<uint64_t>(text, "ParseUint");
  if (vt == "float32" || vt == "float64") {
    auto v = ParseFloat(text, vt == "float32");
    if (!v) return Fail(v.error());
    Bytes out;
    if (vt == "float32") {
      PutLe(out, std::bit_cast<uint32_t>(static_cast<float>(*v)), 4);
    } else {
      PutLe(out, std::bit_cast<uint64_t>(*v), 8);
    }
    return out;
  }
  return Fail("unknown type");
}

}  // namespace corvane::driver::melsec
