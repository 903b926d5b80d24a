/*
 * Turns the text of an ADS address into the record the collector plans and reads by, then turns
 * frame bytes into values and written text into bytes. parseAddress settles the area, offset, byte
 * length and value type once, and the decoders and getValueData work from that record without
 * looking at the address text again. The decoders place a point by subtracting the frame's start
 * from its offset, and treat bytes missing from a reply as no value, not as an error.
 */
#include "driver/ads/address.h"

#include <bit>
#include <charconv>
#include <limits>

#include "driver/address.h"
#include "driver/plc/plc.h"

namespace corvane::driver::ads {

namespace {

// Reads an unsigned number, hexadecimal after 0x and decimal otherwise. The whole text must be
// used up, so signs, blanks and trailing characters give nothing, as does a bare 0x.
std::optional<uint64_t> Number(std::string_view s) {
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A type with no known width counts as one byte, so ByteLen stays above zero, the point still gets
// a frame, and the decoder gets to judge the type.
int64_t WidthOf(std::string_view vt) {
  if (const size_t w = plc::NumberWidth(vt); w > 0) return static_cast<int64_t>(w);
  if (vt == "bcd16") return 2;
  if (vt == "bcd32" || vt == "M10000") return 4;
  return 1;
}

uint16_t Word(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }

}  // namespace

Result<AdsPoint> parseAddress(const PointText& p) {
  const std::string_view whole = p.addr;
  auto invalid = [&] { return Failf("invalid address: {}", whole); };
  AdsPoint a;
  a.ValueType = std::string(p.valueType);
  std::string_view s = whole;
  int64_t n = 0;
  if (p.isArray) {
    const size_t open = s.find('[');
    const bool suffix = !s.empty() && s.back() == ']' && open != std::string_view::npos &&
                        Number(s.substr(open + 1, s.size() - open - 2)).has_value() &&
                        !s.substr(open + 1).starts_with("0x");
    if (!suffix) return Failf("invalid address: array size is required: {}", whole);
    const auto size = *Number(s.substr(open + 1, s.size() - open - 2));
    if (size < 1 || size > 65535) return Failf("invalid address: array size is invalid: {}", whole);
    n = static_cast<int64_t>(size);
    a.ArraySize = n;
    s = s.substr(0, open);
  }
  std::string_view rest;
  // MX has to be tried before M, or MX10.3 would match M and leave X10.3 as the offset.
  if (s.starts_with("MX")) {
    a.GroupIndex = kGroupMX;
    rest = s.substr(2);
  } else if (s.starts_with("M")) {
    a.GroupIndex = kGroupM;
    rest = s.substr(1);
  } else if (s.starts_with("Q")) {
    a.GroupIndex = kGroupQ;
    rest = s.substr(1);
  } else if (s.starts_with("I")) {
    a.GroupIndex = kGroupI;
    rest = s.substr(1);
  } else {
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos) return invalid();
    auto g = Number(s.substr(0, dot));
    if (!g || *g > std::numeric_limits<uint32_t>::max()) return invalid();
    a.GroupIndex = static_cast<uint32_t>(*g);
    rest = s.substr(dot + 1);
  }

  std::string_view offset = rest;
  if (p.type == "bool" && a.ValueType == "bit") {
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return Failf("invalid address: bit index is required: {}", whole);
    auto bit = Number(rest.substr(dot + 1));
    // A bit is read, modified and written back within one byte.
    if (!bit || rest.substr(dot + 1).starts_with("0x") || *bit > 7) return invalid();
    a.BitOffset = static_cast<int64_t>(*bit);
    // Bits are packed eight to a byte, rounded up: 10 elements take (10 + 7) / 8 = 2 bytes.
    a.ByteLen = n > 0 ? (n + 7) / 8 : 1;
    offset = rest.substr(0, dot);
  } else if (p.type == "bool") {
    a.ByteLen = n > 0 ? n : 1;
    a.ValueType = "uint8";
  } else if (p.type == "int" || p.type == "float" || p.type == "double") {
    a.ByteLen = WidthOf(a.ValueType) * (n > 0 ? n : 1);
  } else if (p.type == "string") {
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return Failf("invalid address: string size is required: {}", whole);
    const std::string_view spec = rest.substr(dot + 1);
    const char order = spec.empty() ? '\0' : spec.back();
    if (order != 'H' && order != 'L' && order != 'D' && order != 'E')
      return Failf("invalid address: string order is required: {}", whole);
    auto count = Number(spec.substr(0, spec.size() - 1));
    if (!count || spec.starts_with("0x") || *count > 4096) return invalid();
    a.StrOrder = std::string(1, order);
    // D and E count units of two bytes: M100.5D gives offset 100 and 5 * 2 = 10 bytes. A count of
    // 0 leaves ByteLen at 0, so genFrames leaves the point out.
    a.ByteLen = static_cast<int64_t>(order == 'D' || order == 'E' ? 2 * *count : *count);
    a.ValueType = "char";
    offset = rest.substr(0, dot);
  } else {
    return Failf("point type not supported this address: {}", rest);
  }
  auto off = Number(offset);
  // The offset is held to the signed 32-bit range, which leaves the upper half of uint32_t as room
  // when a point's length is added to it.
  if (!off || *off > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return invalid();
  a.Addr = static_cast<uint32_t>(*off);
  return a;
}

Result<std::optional<Value>> decodePointValue(const AdsPoint& a, uint32_t start, std::span<const uint8_t> data) {
  // Tested first because the subtraction below is unsigned and would wrap for a point lying before
  // the frame.
  if (a.Addr < start) return std::nullopt;
  const size_t o = a.Addr - start;
  auto has = [&](size_t n) { return o + n <= data.size(); };
  const std::string_view vt = a.ValueType;
  if (vt == "bit" || vt == "bool") {
    if (!has(1)) return std::nullopt;
    if (a.BitOffset < 0 || a.BitOffset > 7) return Value(int64_t{0});
    return Value(int64_t{(data[o] >> a.BitOffset) & 1});
  }
  if (const size_t w = plc::NumberWidth(vt); w > 0) {
    if (!has(w)) return std::nullopt;
    return plc::NumberValue(vt, data.subspan(o, w), std::endian::little);
  }
  if (vt == "bcd16" || vt == "bcd32") {
    const size_t w = vt == "bcd16" ? 2 : 4;
    if (!has(w)) return std::nullopt;
    auto v = ParseBCD(data.subspan(o, w));
    if (!v) return std::nullopt;
    return Value(static_cast<long long>(*v));
  }
  if (vt == "M10000") {
    if (!has(4)) return std::nullopt;
    // The low word comes first: words 1234 and 5 give 5 * 10000 + 1234 = 51234.
    return Value(static_cast<long long>(Word(data, o + 2)) * 10000 + Word(data, o));
  }
  if (vt == "char" || vt == "ascii") {
    const size_t n = static_cast<size_t>(a.ByteLen);
    if (n == 0 || !has(n)) return std::nullopt;
    return Value(plc::OrderedText(data.subspan(o, n), a.StrOrder));
  }
  return Failf("ValueType not supported:{}", vt);
}

Result<std::vector<std::pair<size_t, Value>>> decodeArray(const AdsPoint& a, uint32_t start,
                                                          std::span<const uint8_t> data) {
  std::vector<std::pair<size_t, Value>> out;
  if (a.ArraySize < 1 || a.Addr < start) return out;
  const size_t o = a.Addr - start, len = static_cast<size_t>(a.ByteLen);
  if (o + len > data.size()) return out;
  const auto mine = data.subspan(o, len);
  const size_t count = static_cast<size_t>(a.ArraySize);
  const std::string_view vt = a.ValueType;
  if (vt == "bit") {
    for (size_t i = 0; i < count && i / 8 < mine.size(); ++i)
      out.emplace_back(i, Value(static_cast<uint8_t>((mine[i / 8] >> (i % 8)) & 1)));
    return out;
  }
  // Width 0 marks a type arrays cannot hold; uint64 is put there by hand so that it ends in the
  // same error.
  const size_t w = vt == "uint64" ? 0 : plc::NumberWidth(vt);
  if (w == 0) return Failf("ValueType not supported:{}", vt);
  // Stops at the last whole element. NumberValue's result is used unchecked, which relies on it
  // accepting the types NumberWidth knows.
  for (size_t i = 0; i < count && (i + 1) * w <= mine.size(); ++i)
    out.emplace_back(i, *plc::NumberValue(vt, mine.subspan(i * w, w), std::endian::little));
  return out;
}

Result<Bytes> getValueData(std::string_view text, const AdsPoint& a, const std::function<Result<Bytes>()>& readByte) {
  const std::string_view vt = a.ValueType;
  if (vt == "bit" || vt == "bool") {
    // The text is parsed first, so a bad value costs no read of the controller.
    auto on = plc::ParseOnOff(text);
    if (!on) return Fail(on.error());
    if (a.BitOffset < 0 || a.BitOffset > 7) return Failf("bit index out of range: {}", a.BitOffset);
    auto byte = readByte();
    if (!byte) return Fail(byte.error());
    if (byte->empty()) return Fail("read of the bit's byte returned no data");
    // With bit 3 the mask is 0x08: switching on turns 0x41 into 0x49, switching off turns it back,
    // and the other seven bits keep what was just read.
    const auto mask = static_cast<uint8_t>(1u << a.BitOffset);
    return Bytes{*on ? static_cast<uint8_t>((*byte)[0] | mask) : static_cast<uint8_t>((*byte)[0] & ~mask)};
  }
  return plc::NumberBytes(text, vt, std::endian::little);
}

}  // namespace corvane::driver::ads
