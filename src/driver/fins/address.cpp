/*
 * Turns a point's address text into a FinsPoint record and, with that record, a frame's word bytes
 * into values. parseAddress settles area, word, byte length and final value type; SpanOf then
 * tells the frame packer how many addresses to cover, and the two decoders find the point by the
 * distance from the frame's start word to its Addr. They take ByteLen and ValueType as the parser
 * left them, so parsing comes first.
 */
#include "driver/fins/address.h"

#include <array>
#include <bit>
#include <charconv>

#include "driver/address.h"
#include "driver/plc/plc.h"
#include "protocol/fins/fins.h"

namespace corvane::driver::fins {

namespace {

// Takes the text only if all of it is digits: from_chars accepts no sign or space for an unsigned
// type and reports overflow, so "+5", "12x" and a number beyond 64 bits give nullopt.
std::optional<uint64_t> Decimal(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Prefix {
  std::string_view text;
  uint8_t area;
  bool bitValue;  // the value type becomes "bit"
};

// Longer prefixes first, as they are tried in order.
constexpr std::array<Prefix, 16> kPrefixes{{
    {"AR", 0xB3, false}, {"HR", 0xB2, false}, {"WR", 0xB1, false}, {"EM", 0xA0, false},
    {"CIO", 0xB0, false}, {"DM", 0x82, false}, {"TS", 0x09, true},  {"TC", 0x89, false},
    {"IR", 0xDC, false},  {"TK", 0x46, true},  {"T", 0x89, false},  {"A", 0xB3, false},
    {"D", 0x82, false},   {"W", 0xB1, false},  {"H", 0xB2, false},  {"E", 0xA0, false},
}};

// Bytes of one element. A type not listed counts as one byte; an unknown one is refused only when
// a value is decoded or written.
int64_t ByteLenOf(std::string_view vt) {
  if (vt == "int16" || vt == "uint16" || vt == "bcd16") return 2;
  if (vt == "int32" || vt == "uint32" || vt == "float32" || vt == "bcd32" || vt == "M10000") return 4;
  if (vt == "int64" || vt == "uint64" || vt == "float64") return 8;
  return 1;
}

uint16_t Word(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

}  // namespace

// "1:10:0" gives {1, 10, 0} and "5" gives {5, 0, 0}: parts fill from the network side. A trailing
// colon leaves the next part 0, but an empty part before a colon, as in "1::3", is an error.
Result<std::array<uint8_t, 3>> parseDeviceAddress(std::string_view devAddr) {
  std::array<uint8_t, 3> out{};
  std::string_view d = Trim(devAddr);
  if (d.empty()) return out;
  for (size_t i = 0; i < 3 && !d.empty(); ++i) {
    const size_t colon = d.find(':');
    const std::string_view part = Trim(d.substr(0, colon));
    auto v = Decimal(part);
    if (!v || *v > 255) return Failf("parse device address error: invalid device address: {}", devAddr);
    out[i] = static_cast<uint8_t>(*v);
    if (colon == std::string_view::npos) break;
    d = d.substr(colon + 1);
  }
  return out;
}

bool IsWordArea(uint8_t area) {
  switch (area) {
    case 0x82: case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xA0: case 0x89: case 0xDC: return true;
    default: return false;
  }
}

// Taking off 0x80 gives the bit code, so 0x82 becomes 0x02 and 0xB0 becomes 0x30. A result of 0
// makes writeOne change the bit by rewriting the whole word.
uint8_t BitAreaOf(uint8_t area) {
  switch (area) {
    case 0x82: case 0xB0: case 0xB1: case 0xB2: case 0xB3: return static_cast<uint8_t>(area - 0x80);
    case 0xA0: return 0x20;  // EM bank 0
    default: return 0;
  }
}

// Rounds an odd length up to whole words: 5 bytes cover 3 words. The minimum of 1 keeps a
// zero-length point from having an empty span.
uint32_t SpanOf(const FinsPoint& a) {
  const int64_t n = IsWordArea(a.MemoryArea) ? (a.ByteLen + 1) / 2 : a.ByteLen;
  return static_cast<uint32_t>(std::max<int64_t>(n, 1));
}

// Cuts the text from the outside in: array suffix, area prefix, then the part after a dot, whose
// meaning depends on the type; what is left must be the word number. "D300[4]" as int16 gives area
// 0x82, ArraySize 4, ByteLen 8 and Addr 300.
Result<FinsPoint> parseAddress(const PointText& p) {
  const std::string_view whole = p.addr;
  if (whole.empty()) return Failf("address is empty, pointID={}", p.pointID);
  auto invalid = [&] { return Failf("invalid address: {}", whole); };
  FinsPoint a;
  a.ValueType = std::string(p.valueType);
  std::string_view s = whole;
  if (s.back() == ']') {
    const size_t open = s.find('[');
    if (open != std::string_view::npos) {
      const std::string_view digits = s.substr(open + 1, s.size() - open - 2);
      auto n = Decimal(digits);
      if (n) {
        if (*n < 1 || *n > 65535) return Failf("invalid address: array size is invalid: {}", whole);
        a.ArraySize = static_cast<int64_t>(*n);
        s = s.substr(0, open);
      }
    }
  }
  // The first match wins and case counts: "DM100" stops at DM, which leaves "100"; if D were tried
  // first, "M100" would be left and refused.
  const Prefix* prefix = nullptr;
  for (const auto& px : kPrefixes)
    if (s.starts_with(px.text)) {
      prefix = &px;
      break;
    }
  if (!prefix) return invalid();
  a.MemoryArea = prefix->area;
  if (prefix->bitValue) a.ValueType = "bit";
  std::string_view word = s.substr(prefix->text.size());
  const int64_t n = a.ArraySize;

  if (p.type == "bool") {
    if (protocol::fins::IsBitMemoryArea(a.MemoryArea)) {
      a.ByteLen = n > 0 ? n : 1;
    } else {
      const size_t dot = word.find('.');
      if (dot == std::string_view::npos) return Failf("invalid address: bit index is required: {}", whole);
      auto bit = Decimal(word.substr(dot + 1));
      if (!bit || *bit > 255) return invalid();
      a.BitOffset = static_cast<int64_t>(*bit);
      a.ByteLen = n > 0 ? (n + 7) / 8 : 1;
      word = word.substr(0, dot);
    }
    a.ValueType = "bit";
  } else if (p.type == "int" || p.type == "float" || p.type == "double") {
    a.ByteLen = ByteLenOf(a.ValueType) * (n > 0 ? n : 1);
  } else if (p.type == "string") {
    const size_t dot = word.find('.');
    if (dot == std::string_view::npos) return Failf("invalid address: string size is required: {}", whole);
    const std::string_view rest = word.substr(dot + 1);
    const char order = rest.empty() ? '\0' : rest.back();
    if (order != 'H' && order != 'L' && order != 'D' && order != 'E')
      return Failf("invalid address: string order is required: {}", whole);
    auto len = Decimal(rest.substr(0, rest.size() - 1));
    if (!len || *len > 4096) return invalid();
    a.StrOrder = std::string(1, order);
    // For D and E the length counts byte pairs: "D200.10D" occupies 20 bytes, "D200.10H" 10.
    a.ByteLen = static_cast<int64_t>(order == 'D' || order == 'E' ? 2 * *len : *len);
    a.ValueType = "char";
    word = word.substr(0, dot);
  } else {
    return Failf("point type not supported this address: {}", word);
  }
  auto addr = Decimal(word);
  if (!addr || *addr > 0xFFFF) return invalid();
  a.Addr = static_cast<uint32_t>(*addr);
  return a;
}

Result<std::optional<Value>> decodePointValue(const FinsPoint& a, uint32_t start, std::span<const uint8_t> data) {
  if (a.Addr < start) return std::nullopt;
  // Two bytes per word: Addr 103 in a frame starting at 100 begins at byte 6. The test above keeps
  // the unsigned subtraction from wrapping.
  const size_t o = 2 * size_t{a.Addr - start};
  auto has = [&](size_t n) { return o + n <= data.size(); };
  const std::string_view vt = a.ValueType;
  if (vt == "bit" || vt == "bool") {
    if (!has(2)) return std::nullopt;
    const int64_t b = a.BitOffset;
    if (b > 15) return Value(int64_t{0});
    // The high byte comes first, so bits 0 to 7 lie in the second byte, and bit 10 is bit 2 of
    // data[o].
    const uint8_t byte = b < 8 ? data[o + 1] : data[o];
    return Value(int64_t{(byte >> (b % 8)) & 1});
  }
  if (vt == "int8" || vt == "uint8") {
    if (!has(1)) return std::nullopt;
    return plc::NumberValue(vt, data.subspan(o, 1), std::endian::big);
  }
  if (const size_t w = plc::NumberWidth(vt); w > 0) {
    if (!has(w)) return std::nullopt;
    return plc::NumberValue(vt, data.subspan(o, w), std::endian::big);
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
    // The low four digits come first: words 1234 and 5 give 5 * 10000 + 1234 = 51234.
    return Value(static_cast<long long>(Word(data, o + 2)) * 10000 + Word(data, o));
  }
  if (vt == "char" || vt == "ascii") {
    const size_t n = static_cast<size_t>(a.ByteLen);
    if (!has(n)) return std::nullopt;
    return Value(plc::OrderedText(data.subspan(o, n), a.StrOrder));
  }
  return Failf("ValueType not supported:{}", vt);
}

Result<std::vector<std::pair<size_t, Value>>> decodeArray(const FinsPoint& a, uint32_t start,
                                                          std::span<const uint8_t> data) {
  std::vector<std::pair<size_t, Value>> out;
  if (a.ArraySize < 1 || a.Addr < start) return out;
  const size_t o = 2 * size_t{a.Addr - start};
  if (o >= data.size()) return out;
  // Cuts to the point's own bytes, so a neighbour's data is not taken as elements. When the data
  // ends early, the elements that fit are still returned: four int16 with 6 bytes left give
  // indexes 0 to 2.
  const auto mine = data.subspan(o, std::min(data.size() - o, static_cast<size_t>(a.ByteLen)));
  const size_t count = static_cast<size_t>(a.ArraySize);
  const std::string_view vt = a.ValueType;
  if (vt == "bit") {
    for (size_t i = 0; i < count && i / 8 < mine.size(); ++i)
      out.emplace_back(i, Value(int64_t{(mine[i / 8] >> (i % 8)) & 1}));
    return out;
  }
  // Width 0 stands for unsupported, and uint64 is put there whatever NumberWidth says of it.
  const size_t w = vt == "uint64" ? 0 : plc::NumberWidth(vt);
  if (w == 0) return Failf("ValueType not supported:{}", vt);
  for (size_t i = 0; i < count && (i + 1) * w <= mine.size(); ++i)
    out.emplace_back(i, *plc::NumberValue(vt, mine.subspan(i * w, w), std::endian::big));
  return out;
}

Result<Bytes> getValueData(std::string_view text, std::string_view vt) {
  if (vt == "bit" || vt == "bool") {
    auto on = plc::ParseOnOff(text);
    if (!on) return Fail(on.error());
    return Bytes{static_cast<uint8_t>(*on ? 0x01 : 0x00)};
  }
  return plc::NumberBytes(text, vt, std::endian::big);
}

}  // namespace corvane::driver::fins
