/*
 * Converts the text of a write command into big-endian bytes and sends them to the PLC. writePoint
 * checks the area, lets getValueData build the bytes and hands them to writeArea, which picks the
 * client call for the area. A bit has no write of its own: its byte is read through readByte,
 * changed and written back whole. Text is parsed strictly, so a value that does not fit its type
 * is an error and is never cut down.
 */
#include "driver/s7/writes.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane::driver::s7 {

namespace {

// Counters and timers can be read but not written here.
bool Writable(std::string_view reg) { return reg == "Q" || reg == "V" || reg == "I" || reg == "M"; }

void PutBe(Bytes& out, uint64_t v, size_t n) {
  // Keeps the low n bytes, highest first. A negative number passed as uint64_t keeps its two's
  // complement form: -2 in two bytes is FF FE.
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::unexpected<Error> Syntax(std::string_view fn, std::string_view text) {
  return Failf("strconv.{}: parsing \"{}\": invalid syntax", fn, text);
}
std::unexpected<Error> Range(std::string_view fn, std::string_view text) {
  return Failf("strconv.{}: parsing \"{}\": value out of range", fn, text);
}

// A signed decimal integer of the given width in bits.
Result<int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Syntax("ParseInt", text);
  // For 8 bits the limit is 128, so -128 passes and 128 is out of range.
  const uint64_t limit = uint64_t{1} << (bits - 1);  // magnitude of the most negative value
  if (ec == std::errc::result_out_of_range || u > (neg ? limit : limit - 1)) return Range("ParseInt", text);
  return neg ? static_cast<int64_t>(~u + 1) : static_cast<int64_t>(u);
}

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  uint64_t u = 0;
  // Reading into an unsigned type accepts no sign, so both "+5" and "-5" are syntax errors.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
  if (text.empty() || end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Syntax("ParseUint", text);
  // The test on bits avoids a shift by 64, which is undefined; at that width from_chars itself
  // detects overflow.
  if (ec == std::errc::result_out_of_range || (bits < 64 && u > (uint64_t{1} << bits) - 1)) return Range("ParseUint", text);
  return u;
}

// A decimal floating-point number; infinities and NaN are refused.
Result<double> ParseFloat(std::string_view text, int bits) {
  std::string_view s = text;
  // from_chars does not take a leading plus sign, so it is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Syntax("ParseFloat", text);
  if (ec == std::errc::result_out_of_range) return Range("ParseFloat", text);
  // from_chars accepts words such as "inf" and "nan", so they have to be refused here.
  if (!std::isfinite(d)) return Syntax("ParseFloat", text);
  // "1e39" is a valid double but becomes infinite as a float, so it is out of range for 32 bits.
  if (bits == 32 && std::isinf(static_cast<float>(d))) return Range("ParseFloat", text);
  return d;
}

}  // namespace

// Only these spellings count; other mixes of case, such as "tRUE", are errors.
Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return Syntax("ParseBool", text);
}

Result<uint8_t> readByte(protocol::s7::Client& client, const S7Point& p) {
  // The client takes int positions and block numbers, so the 64-bit fields are checked before they
  // are narrowed.
  if (p.Addr < 0 || p.Addr > std::numeric_limits<int>::max() || p.DBIndex < 0 || p.DBIndex > 0xFFFF)
    return Failf("invalid address: {}", p.Addr);
  uint8_t b[1] = {0};
  const int at = static_cast<int>(p.Addr);
  Result<> r;
  if (p.RegType == "Q") {
    r = client.AGReadAB(at, 1, b);
  } else if (p.RegType == "V") {
    r = client.AGReadDB(static_cast<int>(p.DBIndex), at, 1, b);
  } else if (p.RegType == "I") {
    r = client.AGReadEB(at, 1, b);
  } else if (p.RegType == "M") {
    r = client.AGReadMB(at, 1, b);
  } else {
    return Failf("invalid point reg type:{}", p.RegType);
  }
  if (!r) return Fail(r.error());
  return b[0];
}

Result<Bytes> getValueData(protocol::s7::Client& client, std::string_view text, const S7Point& p,
                           std::string_view vt) {
  Bytes out;
  if (vt == "bit" || vt == "bool") {
    // The text is parsed before the PLC is asked for the byte, so bad text costs no read.
    auto on = ParseBool(text);
    if (!on) return Fail(on.error());
    if (p.BitOffset < 0) return Failf("invalid bit offset: {}", p.BitOffset);
    auto b = readByte(client, p);
    if (!b) return Fail(b.error());
    uint8_t v = *b;
    if (p.BitOffset < 8) {
      const auto mask = static_cast<uint8_t>(1u << p.BitOffset);
      // Only the addressed bit changes and its neighbours are written back as read: with 05 in the
      // byte, switching bit 1 on gives 07, and switching bit 0 off gives 04.
      v = *on ? static_cast<uint8_t>(v | mask) : static_cast<uint8_t>(v & ~mask);
    }
    out.push_back(v);
    return out;
  }
  struct Int {
    std::string_view name;
    int bits;
    bool sign;
  };
  static constexpr Int kInts[] = {{"int8", 8, true},   {"int16", 16, true},   {"int32", 32, true},
                                  {"int64", 64, true}, {"uint8", 8, false},   {"uint16", 16, false},
                                  {"uint32", 32, false}, {"uint64", 64, false}};
  for (const auto& t : kInts) {
    if (vt != t.name) continue;
    if (t.sign) {
      auto v = ParseInt(text, t.bits);
      if (!v) return Fail(v.error());
      // Converting to uint64_t extends the sign, so the low bytes PutBe keeps are the right ones
      // for the narrower type.
      PutBe(out, static_cast<uint64_t>(*v), static_cast<size_t>(t.bits / 8));
    } else {
      auto v = ParseUint(text, t.bits);
      if (!v) return Fail(v.error());
      PutBe(out, *v, static_cast<size_t>(t.bits / 8));
    }
    return out;
  }
  if (vt == "float32") {
    auto v = ParseFloat(text, 32);
    if (!v) return Fail(v.error());
    // Narrowed to float first, then sent as its bit pattern: 1.0 becomes 3F 80 00 00.
    PutBe(out, std::bit_cast<uint32_t>(static_cast<float>(*v)), 4);
    return out;
  }
  if (vt == "float64") {
    auto v = ParseFloat(text, 64);
    if (!v) return Fail(v.error());
    PutBe(out, std::bit_cast<uint64_t>(*v), 8);
    return out;
  }
  // Text, BCD, M10000 and date types end here, as only bits, integers and floats can be written.
  return Fail("unknown type");
}

Result<> writeArea(protocol::s7::Client& client, const S7Point& p, std::span<const uint8_t> data) {
  // Checked here as well as in writePoint, since this function can be called with ready-made
  // bytes. It also means that the final return is reached by area M alone.
  if (!Writable(p.RegType)) return Failf("reg type not supported:{}", p.RegType);
  if (p.Addr < 0 || p.Addr > std::numeric_limits<int>::max() || p.DBIndex < 0 || p.DBIndex > 0xFFFF)
    return Failf("invalid address: {}", p.Addr);
  const int at = static_cast<int>(p.Addr);
  const int n = static_cast<int>(data.size());
  if (p.RegType == "Q") return client.AGWriteAB(at, n, data);
  if (p.RegType == "V") return client.AGWriteDB(static_cast<int>(p.DBIndex), at, n, data);
  if (p.RegType == "I") return client.AGWriteEB(at, n, data);
  return client.AGWriteMB(at, n, data);
}

Result<> writePoint(protocol::s7::Client& client, const S7Point& p, std::string_view value_type,
                    std::string_view text) {
  // Comes before getValueData because a bit value makes that function read from the PLC; an area
  // that cannot be written is refused without any traffic.
  if (!Writable(p.RegType)) return Failf("reg type not supported:{}", p.RegType);
  auto data = getValueData(client, text, p, value_type);
  if (!data) return Fail(data.error());
  return writeArea(client, p, *data);
}

}  // namespace corvane::driver::s7
