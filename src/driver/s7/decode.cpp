/*
 * Turns the raw bytes of one frame read into values and passes them to the measuring points.
 * decodePointValue is the entry: it drops points of another area or data block, then sends arrays
 * through DecodeArrayItems and single points through DecodeValue. Both locate a point by
 * subtracting the frame's start from its address, and both use Number, so a new number type must
 * be added to Number, IsNumber and ValueWidth together. The decoders change no point;
 * decodePointValue and Updated do. An empty value means there is nothing to report, while
 * supported set to false means the path does not handle the type.
 */
#include "driver/s7/decode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "log/log.h"
#include "protocol/s7/helper.h"

namespace corvane::driver::s7 {

using protocol::s7::Helper;

namespace {

// Folds n bytes, most significant first, into the low end of a 64-bit number: 01 02 gives 1 * 256
// + 2 = 258. It checks no bounds, so at + n must not pass the end of b.
uint64_t Be(std::span<const uint8_t> b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

// A fixed-width number at the position; the caller checked the bounds.
std::optional<Value> Number(std::string_view vt, std::span<const uint8_t> b, size_t at) {
  if (vt == "int8") return Value(static_cast<int8_t>(b[at]));
  if (vt == "uint8") return Value(static_cast<uint8_t>(b[at]));
  // The cast to the type's own width restores the sign: FF FE is 65534 from Be and becomes -2 as
  // int16_t.
  if (vt == "int16") return Value(static_cast<int16_t>(Be(b, at, 2)));
  if (vt == "uint16") return Value(static_cast<uint16_t>(Be(b, at, 2)));
  if (vt == "int32") return Value(static_cast<int32_t>(Be(b, at, 4)));
  if (vt == "uint32") return Value(static_cast<uint32_t>(Be(b, at, 4)));
  if (vt == "int64") return Value(static_cast<int64_t>(Be(b, at, 8)));
  if (vt == "uint64") return Value(static_cast<uint64_t>(Be(b, at, 8)));
  // The bytes hold the IEEE 754 pattern, so the bits are reinterpreted; a numeric cast would turn
  // 3F 80 00 00 into 1065353216 instead of 1.0.
  if (vt == "float32") return Value(std::bit_cast<float>(static_cast<uint32_t>(Be(b, at, 4))));
  if (vt == "float64") return Value(std::bit_cast<double>(Be(b, at, 8)));
  return std::nullopt;
}

// Must name the same types as Number, because DecodeValue and DecodeArrayItems use it to choose
// that path.
bool IsNumber(std::string_view vt) {
  return vt == "int8" || vt == "uint8" || vt == "int16" || vt == "uint16" || vt == "int32" || vt == "uint32" ||
         vt == "int64" || vt == "uint64" || vt == "float32" || vt == "float64";
}

// Packed BCD digits as a decimal number; a half-byte above 9 has no value.
std::optional<int64_t> Bcd(std::span<const uint8_t> b) {
  int64_t v = 0;
  for (uint8_t x : b) {
    if ((x >> 4) > 9 || (x & 0x0F) > 9) return std::nullopt;
    // Each byte adds two decimal digits: 12 34 gives 12, then 12 * 100 + 34 = 1234.
    v = v * 100 + (x >> 4) * 10 + (x & 0x0F);
  }
  return v;
}

// A bit number outside 0 to 7 reads as false, which also keeps the shift within the byte.
bool BitSet(uint8_t byte, int64_t bit) { return bit >= 0 && bit < 8 && ((byte >> bit) & 1) != 0; }

// Writes one code point as one to four UTF-8 bytes: the lead byte carries the length mark and the
// top bits, and each following byte carries six more. U+00E9 becomes C3 A9. Surrogates are not
// filtered here; Utf16Text replaces them beforehand.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Expects b to be cut to exactly the point's ByteLen, since char, ascii and wchar take all of it.
// An order of "H" reverses the characters after any header has been removed, so the length fields
// are read in their normal place.
std::optional<Value> Text(const S7Point& p, std::string_view vt, std::span<const uint8_t> b) {
  const bool reversed = p.StrOrder == "H";
  if (vt == "char" || vt == "ascii") {
    std::string s(b.begin(), b.end());
    if (reversed) std::reverse(s.begin(), s.end());
    return Value(std::move(s));
  }
  if (vt == "string") {
    if (b.size() < 2) return std::nullopt;
    // Byte 0, the maximum, is not used; byte 1 is the current length. With a length of 5 the point
    // must span at least 7 bytes, otherwise there is no value.
    const size_t c = b[1];
    if (b.size() < c + 2) return std::nullopt;
    std::string s(b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>(c));
    if (reversed) std::reverse(s.begin(), s.end());
    return Value(std::move(s));
  }
  if (vt == "wchar") {
    if (b.size() % 2 != 0) return std::nullopt;
    return Value(Utf16Text(b, reversed));
  }
  // wstring: unit 0 the maximum, unit 1 the length, then the units.
  if (b.size() % 2 != 0 || b.size() <= 5) return std::nullopt;
  // The length counts 16-bit units, not bytes, so it is compared with half the byte size: a length
  // of 3 needs 5 units, 10 bytes, with the two header units included.
  const size_t c = Be(b, 2, 2);
  if (b.size() / 2 < c + 2) return std::nullopt;
  return Value(Utf16Text(b.subspan(4, c * 2), reversed));
}

bool IsText(std::string_view vt) { return vt == "char" || vt == "ascii" || vt == "string" || vt == "wchar" || vt == "wstring"; }

bool IsDate(std::string_view vt) {
  return vt == "DATE" || vt == "date" || vt == "TOD" || vt == "time" || vt == "T" || vt == "LTOD" || vt == "DT" ||
         vt == "datetime" || vt == "LDT" || vt == "DTL";
}

// Date and time types through the library's accessors, which read their own widths.
std::optional<Value> DateTime(std::string_view vt, std::span<const uint8_t> b, size_t at) {
  Result<Time> t;
  if (vt == "DATE" || vt == "date") {
    t = Helper::GetDateAt(b, at);
  } else if (vt == "TOD" || vt == "time" || vt == "T") {
    t = Helper::GetTODAt(b, at);
  } else if (vt == "LTOD") {
    t = Helper::GetLTODAt(b, at);
  } else if (vt == "DT" || vt == "datetime") {
    t = Helper::GetDateTimeAt(b, at);
  } else if (vt == "LDT") {
    t = Helper::GetLDTAt(b, at);
  } else {
    // The last branch stands for DTL, the one name IsDate accepts that is not tested above; a name
    // added to IsDate alone would be read as DTL.
    t = Helper::GetDTLAt(b, at);
  }
  if (!t) return std::nullopt;
  return Value(*t);
}

}  // namespace

// Reversal works on whole units and comes before pairing, so text stored back to front has its
// surrogates in high, low order again when they are combined. An odd last byte is ignored; Text
// refuses such input earlier.
std::string Utf16Text(std::span<const uint8_t> units, bool reversed) {
  std::vector<uint16_t> u(units.size() / 2);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint16_t>(units[2 * i] << 8 | units[2 * i + 1]);
  if (reversed) std::reverse(u.begin(), u.end());
  std::string out;
  for (size_t i = 0; i < u.size(); ++i) {
    const uint32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      // Each surrogate carries ten bits: D83D DE00 gives 10000 + F400 + 200 = 1F600 in hex. The
      // extra step of i then skips the low half.
      AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

Decoded DecodeValue(const S7Point& p, std::string_view vt, std::span<const uint8_t> frame, int64_t start) {
  Decoded d;
  const int64_t offset = p.Addr - start;
  const int64_t n = static_cast<int64_t>(frame.size());
  // Text length comes from the address, since ValueWidth knows only the size of one unit or header
  // field; other types have a fixed width.
  const int64_t width = IsText(vt) ? p.ByteLen : ValueWidth(vt);
  auto fits = [&] { return offset >= 0 && width >= 1 && offset + width <= n; };
  // Clamped so that the cast never sees a negative number. The position is meaningful only after
  // fits or the offset test below has passed.
  const auto at = static_cast<size_t>(std::max<int64_t>(offset, 0));
  if (vt == "bit" || vt == "bool") {
    if (fits()) d.value = Value(int64_t{BitSet(frame[at], p.BitOffset) ? 1 : 0});
    return d;
  }
  if (IsNumber(vt)) {
    if (fits()) d.value = Number(vt, frame, at);
    return d;
  }
  if (vt == "bcd16" || vt == "bcd32") {
    if (fits())
      if (auto v = Bcd(frame.subspan(at, static_cast<size_t>(width)))) d.value = Value(*v);
    return d;
  }
  if (vt == "M10000") {
    // The low word comes first: 00 05 00 02 gives 2 * 10000 + 5 = 20005.
    if (fits()) d.value = Value(static_cast<int64_t>(Be(frame, at + 2, 2) * 10000 + Be(frame, at, 2)));
    return d;
  }
  if (IsText(vt)) {
    if (fits()) d.value = Text(p, vt, frame.subspan(at, static_cast<size_t>(width)));
    return d;
  }
  if (IsDate(vt)) {
    // Only the first byte is tested here, because ValueWidth gives 1 for T and datetime although
    // more bytes are read. A failed accessor ends as no value.
    if (offset >= 0 && offset < n) d.value = DateTime(vt, frame, at);
    return d;
  }
  d.supported = false;
  return d;
}

DecodedItems DecodeArrayItems(const S7Point& p, std::string_view vt, std::span<const uint8_t> frame, int64_t start) {
  DecodedItems out;
  const bool bits = vt == "bit";
  // Bits are unpacked from bytes and numbers go through Number; all other types, and uint64, are
  // reported as unsupported for arrays.
  if (!bits && (!IsNumber(vt) || vt == "uint64")) {
    out.supported = false;
    return out;
  }
  if (p.ArraySize < 1) return out;
  const int64_t width = bits ? 1 : ValueWidth(vt);
  const int64_t end = start + static_cast<int64_t>(frame.size());  // one past the frame
  // The array's items that lie wholly inside the frame.
  const int64_t first = std::max<int64_t>(0, (start - p.Addr + width - 1) / width);
  for (int64_t k = first;; ++k) {
    const int64_t from = p.Addr + k * width;
    // Stops at the end of the frame or of the array, whichever comes first, so an item cut off by
    // the frame's end is left out.
    if (from + width > std::min(end, p.Addr + p.ByteLen)) break;
    const auto at = static_cast<size_t>(from - start);
    if (bits) {
      for (int64_t b = 0; b < 8; ++b) {
        // For bits, k counts bytes and the lowest bit comes first: bit 3 of byte 1 is item 11. The
        // size test drops the unused bits of the last byte.
        const int64_t index = k * 8 + b;
        if (index >= p.ArraySize) break;
        auto& item = out.items.emplace_back();
        item.first = static_cast<size_t>(index);
        item.second = Value(int64_t{(frame[at] >> b) & 1});
      }
    } else {
      if (k >= p.ArraySize) break;
      auto& item = out.items.emplace_back();
      item.first = static_cast<size_t>(k);
      if (auto v = Number(vt, frame, at)) item.second = std::move(*v);
    }
  }
  return out;
}

namespace {

// A point that was offline is good again with its first value after a good read, and is handed on
// even when the value did not change.
void Updated(MeasurePoint& point, const Result<>& r) {
  if (!r) return;
  // The update has already returned when the lock is taken, as r is its result. A point that still
  // has no value keeps its quality.
  std::lock_guard lk(point);
  if (point.Quality != 0 && !point.Value.IsNull()) {
    point.Quality = 0;
    point.Changed = true;
  }
}

}  // namespace

void decodePointValue(std::string_view reg_type, int64_t db_index, int64_t start, std::span<const uint8_t> frame,
                      MeasurePoint& point, const S7Point& rec) {
  if (rec.Addr < 0 || rec.RegType.empty() || point.DevicePoint.Virtual) return;
  if (rec.RegType != reg_type || rec.DBIndex != db_index) return;
  std::string_view vt = point.DevicePoint.ValueType;
  auto unsupported = [&] {
    log::Log().Info("ValueType not supported:{}, deviceID:{}, pointID:{}", vt, point.DevicePoint.DeviceID,
                    point.DevicePoint.PointID);
  };
  if (point.IsArray) {
    if (rec.ArraySize < 1) return;
    // The array's bytes within the frame; nothing when none.
    if (rec.Addr + rec.ByteLen <= start || rec.Addr >= start + static_cast<int64_t>(frame.size())) return;
    auto items = DecodeArrayItems(rec, vt, frame, start);
    if (!items.supported) {
      unsupported();
      return;
    }
    // The array must exist before items are stored. Items outside this frame are not touched, and
    // the assembled array then goes through UpdateValue like a single value.
    point.InitArrayIfNil(static_cast<size_t>(rec.ArraySize));
    for (const auto& [index, v] : items.items) point.UpdateArrayItem(index, v);
    Updated(point, point.UpdateValue(point.Snapshot().Value));
    return;
  }
  auto d = DecodeValue(rec, vt, frame, start);
  if (!d.supported) {
    unsupported();
    return;
  }
  if (!d.value) return;
  // Only single values can be times, since arrays hold numbers and bits.
  if (d.value->kind() == Kind::Time) {
    const Time t = d.value->AsTime();
    d.value = point.PointKind() == PointType::String ? Value(t.Rfc3339Nano()) : Value(t.UnixMilli());
  }
  Updated(point, point.UpdateValue(*d.value));
}

}  // namespace corvane::driver::s7
