/*
 * Turns data-area bytes into point values and written texts back into bytes. decodePointValue
 * finds the point's byte offset in the frame, then takes the branch of its value type or passes an
 * array to decodeArray; a value outside the data leaves the shape at None. encodeValue goes the
 * other way and needs the read_word callback for a single bit, because its result is a whole word.
 */
#include "driver/mewtocol/values.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "driver/address.h"
#include "driver/fatek/values.h"
#include "driver/plc/plc.h"

namespace corvane::driver::mewtocol {

namespace {

// Folds from the last byte down, so b[0] ends up lowest: bytes 34 12 give 0x1234.
uint64_t LittleEndian(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = b.size(); i > 0; --i) v = v << 8 | b[i - 1];
  return v;
}

std::string Unsupported(const PointInfo& p) {
  return fmt::format("ValueType not supported:{}, deviceID:{}, pointID:{}", p.ValueType, p.DeviceID, p.PointID);
}

// An offset outside 0 to 15 is clamped to the nearest end, whereas encodeValue refuses it. Bytes
// 00 04 make 0x0400, so offset 10 gives 1. The caller has checked that two bytes are there.
Value Bit(const MewtocolPoint& rec, std::span<const uint8_t> word) {
  const auto w = static_cast<uint16_t>(LittleEndian(word.first(2)));
  return Value(int64_t{(w >> std::clamp(rec.BitOffset, 0, 15)) & 1});
}

// BCD digits as the PLC holds them: the high digit in the high byte of the (high) word.
std::optional<Value> Bcd(std::span<const uint8_t> b) {
  // Reversing puts the most significant digits first for ParseBCD: bytes 34 12 become 12 34. A
  // failed parse gives no value, so the point is left undecoded.
  std::vector<uint8_t> high_first(b.rbegin(), b.rend());
  auto v = ParseBCD(high_first);
  if (!v) return std::nullopt;
  return Value(*v);
}

Decoded decodeArray(const PointInfo& p, const MewtocolPoint& rec, std::span<const uint8_t> data, size_t off) {
  Decoded d;
  if (rec.ArraySize < 1 || off >= data.size()) return d;
  d.shape = Decoded::Shape::Items;
  d.count = static_cast<size_t>(rec.ArraySize);
  // Limited both by the point's ByteLen and by what is left of the reply: a short reply yields the
  // leading elements while count still gives the full array size.
  const size_t avail = std::min(static_cast<size_t>(std::max(rec.ByteLen, 0)), data.size() - off);
  std::span<const uint8_t> b = data.subspan(off, avail);
  const std::string_view vt = p.ValueType;
  if (vt == "bit") {
    // Bit i of the words from the point's word on: the low byte holds bits 0 to 7.
    for (size_t i = 0; i < d.count && i / 8 < b.size(); ++i) d.items.emplace_back(i, Value(int64_t{b[i / 8] >> (i % 8) & 1}));
    return d;
  }
  const size_t width = plc::NumberWidth(vt);
  if (width == 0) {
    d.unsupported = Unsupported(p);
    return d;
  }
  // Only whole elements are taken: 10 bytes at width 4 give elements 0 and 1, and the last 2 bytes
  // are left.
  for (size_t i = 0; i < d.count && (i + 1) * width <= b.size(); ++i)
    d.items.emplace_back(i, *plc::NumberValue(vt, b.subspan(i * width, width), std::endian::little));
  return d;
}

}  // namespace

Decoded decodePointValue(uint16_t frame_start, const PointInfo& p, const MewtocolPoint& rec,
                         std::span<const uint8_t> data) {
  Decoded d;
  if (p.Virtual || rec.Addr < frame_start) return d;
  // Addr 105 in a frame starting at 100 lies at byte 10. The check above keeps the unsigned
  // subtraction from wrapping.
  const size_t off = (static_cast<size_t>(rec.Addr) - frame_start) * 2;
  if (p.IsArray) return decodeArray(p, rec, data, off);
  auto fits = [&](size_t n) { return off + n <= data.size(); };
  const std::string_view vt = p.ValueType;
  std::optional<Value> v;
  if (vt == "bit" || vt == "bool") {
    if (fits(2)) v = Bit(rec, data.subspan(off, 2));
  } else if (vt == "bcd16" || vt == "bcd32") {
    const size_t n = vt == "bcd16" ? 2 : 4;
    if (fits(n)) v = Bcd(data.subspan(off, n));
  } else if (vt == "M10000") {
    // The high word counts ten-thousands: low word 5678 and high word 12 give 125678.
    if (fits(4))
      v = Value(static_cast<int64_t>(LittleEndian(data.subspan(off + 2, 2)) * 10000 + LittleEndian(data.subspan(off, 2))));
  } else if (vt == "char" || vt == "ascii") {
    const size_t n = static_cast<size_t>(std::max(rec.ByteLen, 0));
    if (n > 0 && fits(n)) v = Value(plc::OrderedText(data.subspan(off, n), rec.StrOrder));
  } else if (const size_t n = plc::NumberWidth(vt); n > 0) {
    if (fits(n)) v = plc::NumberValue(vt, data.subspan(off, n), std::endian::little);
  } else {
    d.unsupported = Unsupported(p);
    return d;
  }
  // No value here means the bytes did not fit or did not parse; unsupported stays empty, unlike
  // for an unknown type.
  if (v) {
    d.shape = Decoded::Shape::Value;
    d.value = std::move(*v);
  }
  return d;
}

Result<std::vector<uint8_t>> encodeValue(std::string_view text, std::string_view vt, const MewtocolPoint& rec,
                                         const std::function<Result<std::vector<uint8_t>>()>& read_word) {
  if (vt == "bit") {
    auto on = fatek::parseFlag(text);
    if (!on) return Fail(on.error());
    // Checked before read_word, so a bad offset fails without a read.
    if (rec.BitOffset < 0 || rec.BitOffset > 15) return Failf("invalid bit offset: {}", rec.BitOffset);
    auto word = read_word();
    if (!word) return Fail(word.error());
    if (word->size() < 2) return Failf("invalid register data length: {}", word->size());
    std::vector<uint8_t> out(word->begin(), word->begin() + 2);
    // Offset 10 picks byte 1 and mask 0x04. The other 15 bits go back as just read, so no other
    // write to the word may come between the read and the write.
    uint8_t& byte = out[static_cast<size_t>(rec.BitOffset / 8)];  // the low byte first
    const auto mask = static_cast<uint8_t>(1u << (rec.BitOffset % 8));
    byte = *on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
    return out;
  }
  if (vt == "int16" || vt == "uint16" || vt == "int32" || vt == "uint32" || vt == "int64" || vt == "float32" ||
      vt == "float64")
    return plc::NumberBytes(text, vt, std::endian::little);
  return Failf("point value type not supported: {}", vt);
}

}  // namespace corvane::driver::mewtocol
