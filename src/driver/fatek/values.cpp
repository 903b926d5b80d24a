/*
 * Converts register bytes to point values and written text back to register bytes. For reading,
 * decodePointValue finds a point's bytes by its distance from the frame's start and picks a
 * decoder by value type; arrays go to decodeArray, which yields one item per element. For writing,
 * getValueData parses the text, checks its range and lays out the bytes, and a single bit is
 * merged into the register fetched through the callback. Plain numbers have their most significant
 * byte first in both directions. No state is kept between calls.
 */
#include "driver/fatek/values.h"

#include <bit>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "driver/address.h"

namespace corvane::driver::fatek {

namespace {

// Takes up to 8 bytes: 12 34 gives 0x1234. An empty span gives 0, which the type probe in
// decodePointValue relies on.
uint64_t BigEndian(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

std::string Unsupported(const PointInfo& p) {
  return fmt::format("ValueType not supported:{}, deviceID:{}, pointID:{}", p.ValueType, p.DeviceID, p.PointID);
}

// One scalar of a value type from its bytes (most significant first); nullopt when the type is
// not a number type of the table.
std::optional<Value> Number(std::string_view vt, std::span<const uint8_t> b) {
  // The casts below keep the low bits and so restore the sign: FF FE is 0xFFFE, which as int16 is
  // -2.
  const uint64_t u = BigEndian(b);
  if (vt == "int8") return Value(static_cast<int8_t>(u));
  if (vt == "uint8") return Value(static_cast<uint8_t>(u));
  if (vt == "int16") return Value(static_cast<int16_t>(u));
  if (vt == "uint16") return Value(static_cast<uint16_t>(u));
  if (vt == "int32") return Value(static_cast<int32_t>(u));
  if (vt == "uint32") return Value(static_cast<uint32_t>(u));
  if (vt == "int64") return Value(static_cast<int64_t>(u));
  if (vt == "uint64") return Value(static_cast<uint64_t>(u));
  // The bits are taken over, not converted: 3F C0 00 00 gives 1.5.
  if (vt == "float32") return Value(std::bit_cast<float>(static_cast<uint32_t>(u)));
  if (vt == "float64") return Value(std::bit_cast<double>(u));
  return std::nullopt;
}

std::optional<Value> decodeBitValue(const Record& rec, std::span<const uint8_t> reg) {
  int bit = 0;
  // The register's low byte comes second, so bit 3 is in reg[1] and bit 10 is bit 2 of reg[0]. The
  // span must hold two bytes; the caller checks that. An offset beyond 15 reads as 0.
  if (rec.BitOffset >= 0 && rec.BitOffset <= 7) {
    bit = reg[1] >> rec.BitOffset & 1;
  } else if (rec.BitOffset >= 8 && rec.BitOffset <= 15) {
    bit = reg[0] >> (rec.BitOffset - 8) & 1;
  }
  return Value(int64_t{bit});
}

Value decodeASCIIValue(const Record& rec, std::span<const uint8_t> b) {
  std::string s;
  // For the bytes of "ABCD", H gives "DCBA", D gives "BD", E gives "AC", and any other order
  // leaves "ABCD".
  if (rec.StrOrder == "H") {
    s.assign(b.rbegin(), b.rend());
  } else if (rec.StrOrder == "D" || rec.StrOrder == "E") {
    for (size_t i = rec.StrOrder == "D" ? 1 : 0; i < b.size(); i += 2) s.push_back(static_cast<char>(b[i]));
  } else {
    s.assign(b.begin(), b.end());
  }
  return Value(std::move(s));
}

Decoded decodeArray(const PointInfo& p, const Record& rec, std::span<const uint8_t> data, size_t off) {
  Decoded d;
  if (rec.ArraySize < 1 || off >= data.size()) return d;
  d.shape = Decoded::Shape::Items;
  // The count is the declared size, and items can be fewer when the data ends early.
  d.count = static_cast<size_t>(rec.ArraySize);
  const size_t avail = std::min(static_cast<size_t>(std::max(rec.ByteLen, 0)), data.size() - off);
  std::span<const uint8_t> b = data.subspan(off, avail);
  const std::string_view vt = p.ValueType;
  if (vt == "bit") {
    for (size_t i = 0; i < d.count && i / 8 < b.size(); ++i) d.items.emplace_back(i, Value(int64_t{b[i / 8] >> (i % 8) & 1}));
    return d;
  }
  size_t width = 0;
  if (vt == "int8" || vt == "uint8") width = 1;
  if (vt == "int16" || vt == "uint16") width = 2;
  if (vt == "int32" || vt == "uint32" || vt == "float32") width = 4;
  if (vt == "int64" || vt == "float64") width = 8;
  if (width == 0) {
    d.unsupported = Unsupported(p);
    return d;
  }
  // Only whole elements are decoded: 7 bytes of int32 give one item. Number can be dereferenced
  // unchecked because each type given a width above is one it knows.
  for (size_t i = 0; i < d.count && (i + 1) * width <= b.size(); ++i)
    d.items.emplace_back(i, *Number(vt, b.subspan(i * width, width)));
  return d;
}

// Parses in the 64-bit type of the same signedness and then checks the range of T, so "300" as
// uint8 is an error rather than 44.
template <typename T>
Result<T> ParseInt(std::string_view text) {
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  Wide v{};
  // An empty text or a lone plus ends as invalid syntax. So does "-1" for an unsigned type, since
  // from_chars takes no minus there.
  auto [end, ec] = s.empty() ? std::from_chars_result{s.data(), std::errc::invalid_argument}
                             : std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too long for 64 bits is still consumed to its end, so it passes this test and gets
  // the range error below.
  if (ec == std::errc::invalid_argument || end != s.data() + s.size())
    return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
  if (ec == std::errc::result_out_of_range || v < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      v > static_cast<Wide>(std::numeric_limits<T>::max()))
    return Failf("strconv.ParseInt: parsing \"{}\": value out of range", text);
  return static_cast<T>(v);
}

template <typename T>
Result<T> ParseFloat(std::string_view text) {
  // strtod needs a terminated string, which a view doesn't promise.
  std::string s(text);
  char* end = nullptr;
  // strtod sets errno only on an error, so a leftover ERANGE would make a good number fail.
  errno = 0;
  const double v = s.empty() ? 0 : std::strtod(s.c_str(), &end);
  // strtod also reads "nan", "inf" and hexadecimal such as "0x10"; these are refused here.
  if (s.empty() || end != s.c_str() + s.size() || std::isnan(v) || std::isinf(v) || s.find_first_of("xXpP") != std::string::npos)
    return Failf("strconv.ParseFloat: parsing \"{}\": invalid syntax", text);
  // The comparison matters for float: "1e39" fits a double but not a float32.
  if (errno == ERANGE || std::fabs(v) > std::numeric_limits<T>::max())
    return Failf("strconv.ParseFloat: parsing \"{}\": value out of range", text);
  return static_cast<T>(v);
}

// The value's bit pattern is copied into an unsigned integer of the same size and then cut from
// the top: int32 -2 gives FF FF FF FE.
template <typename T>
std::vector<uint8_t> Bytes(T v) {
  using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                    std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>;
  U u;
  std::memcpy(&u, &v, sizeof u);
  std::vector<uint8_t> out(sizeof u);
  for (size_t i = 0; i < sizeof u; ++i) out[i] = static_cast<uint8_t>(u >> (8 * (sizeof u - 1 - i)));
  return out;
}

template <typename T>
Result<std::vector<uint8_t>> IntBytes(std::string_view text) {
  auto v = ParseInt<T>(text);
  if (!v) return Fail(v.error());
  return Bytes(*v);
}

}  // namespace

// Only these spellings count; "on" or " 1" is an error and not false.
Result<bool> parseFlag(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return Failf("strconv.ParseBool: parsing \"{}\": invalid syntax", t);
}

Decoded decodePointValue(uint16_t frame_start, const PointInfo& p, const Record& rec, std::span<const uint8_t> data) {
  Decoded d;
  // The comparison also protects the unsigned subtraction below from wrapping.
  if (p.Virtual || rec.Addr < frame_start) return d;
  // Each register number takes two bytes: register 103 in a frame that starts at 100 is at byte 6.
  const size_t off = (static_cast<size_t>(rec.Addr) - frame_start) * 2;
  if (p.IsArray) return decodeArray(p, rec, data, off);
  // When the data is too short, no value is set and the shape stays None, so the collector
  // publishes nothing for the point.
  auto fits = [&](size_t n) { return off + n <= data.size(); };
  const std::string_view vt = p.ValueType;
  std::optional<Value> v;
  if (vt == "bit" || vt == "bool") {
    if (fits(2)) v = decodeBitValue(rec, data.subspan(off, 2));
  } else if (vt == "bcd16" || vt == "bcd32") {
    const size_t n = vt == "bcd16" ? 2 : 4;
    if (fits(n)) {
      auto bcd = ParseBCD(data.subspan(off, n));
      if (bcd) v = Value(*bcd);
    }
  } else if (vt == "M10000") {
    // The first register holds the lower four decimal digits, the second the ten-thousands: 04 D2
    // 00 05 gives 5 * 10000 + 1234 = 51234.
    if (fits(4)) v = Value(static_cast<int64_t>(BigEndian(data.subspan(off + 2, 2)) * 10000 + BigEndian(data.subspan(off, 2))));
  } else if (vt == "char" || vt == "ascii") {
    const size_t n = static_cast<size_t>(std::max(rec.ByteLen, 0));
    if (n > 0 && fits(n)) v = decodeASCIIValue(rec, data.subspan(off, n));
  } else if (auto probe = Number(vt, {}); probe) {
    const size_t n = static_cast<size_t>(ValueBytes(vt));
    if (fits(n)) v = Number(vt, data.subspan(off, n));
  } else {
    d.unsupported = Unsupported(p);
    return d;
  }
  if (v) {
    d.shape = Decoded::Shape::Value;
    d.value = std::move(*v);
  }
  return d;
}

Result<std::vector<uint8_t>> getValueData(std::string_view text, std::string_view vt, const Record& rec,
                                          const std::function<Result<std::vector<uint8_t>>()>& read_register) {
  if (vt == "bit" || vt == "bool") {
    auto on = parseFlag(text);
    if (!on) return Fail(on.error());
    // Text and offset are checked before the register is read, so bad input costs no request.
    if (rec.BitOffset < 0 || rec.BitOffset > 15) return Failf("invalid bit offset: {}", rec.BitOffset);
    auto reg = read_register();
    if (!reg) return Fail(reg.error());
    if (reg->size() < 2) return Failf("invalid register data length: {}", reg->size());
    // The whole register is written back, so the other 15 bits must come from the read: setting
    // bit 9 in 00 01 gives 02 01.
    std::vector<uint8_t> out(reg->begin(), reg->begin() + 2);
    uint8_t& byte = rec.BitOffset <= 7 ? out[1] : out[0];
    const uint8_t mask = static_cast<uint8_t>(1u << (rec.BitOffset % 8));
    byte = *on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
    return out;
  }
  if (vt == "int8") return IntBytes<int8_t>(text);
  if (vt == "uint8") return IntBytes<uint8_t>(text);
  if (vt == "int16") return IntBytes<int16_t>(text);
  if (vt == "uint16") return IntBytes<uint16_t>(text);
  if (vt == "int32") return IntBytes<int32_t>(text);
  if (vt == "uint32") return IntBytes<uint32_t>(text);
  if (vt == "int64") return IntBytes<int64_t>(text);
  if (vt == "uint64") return IntBytes<uint64_t>(text);
  if (vt == "float32") {
    auto v = ParseFloat<float>(text);
    if (!v) return Fail(v.error());
    return Bytes(*v);
  }
  if (vt == "float64") {
    auto v = ParseFloat<double>(text);
    if (!v) return Fail(v.error());
    return Bytes(*v);
  }
  // Types that can be read but have no conversion from text, such as bcd16, M10000 and char, end
  // here as well.
  return Fail("unknown type");
}

}  // namespace corvane::driver::fatek
