/*
 * Converts between the bytes of Modbus registers or coils and typed values. For reads, the point's
 * address is turned into an offset within the frame that was polled, the bytes there are cut out,
 * put into natural order and interpreted by value type. Single register values, register arrays
 * and coil states each have their own route, and all return a Decoded with a shape, the value or
 * items, and messages to log. For writes, getBytes goes the other way with the same byte order
 * routine. Nothing is kept between calls, but the ModbusPoint must have been filled by the address
 * parser first.
 */
#include "protocol/modbus/codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "net/link.h"

namespace corvane::protocol::modbus {

// Works in place, and every reordering here undoes itself when repeated, so one routine serves
// both decoding and encoding. For 11 22 33 44, "X" gives 22 11 44 33, "Z" gives 33 44 11 22 and
// "XZ" gives 44 33 22 11. An order that matches no branch, such as the natural "ABCD", leaves the
// bytes alone.
void applyByteOrder(std::span<uint8_t> b, std::string_view order) {
  const size_t n = b.size();
  auto swap_in_words = [&] {
    // The bound leaves a last odd byte where it is.
    for (size_t i = 0; i + 1 < n; i += 2) std::swap(b[i], b[i + 1]);
  };
  auto reverse_words = [&] {
    // j counts 16-bit words, and the bytes inside each word keep their order. With 8 bytes, words
    // 0 and 3 change places, then 1 and 2.
    for (size_t i = 0, j = n / 2; i < j / 2; ++i) {
      std::swap(b[2 * i], b[2 * (j - 1 - i)]);
      std::swap(b[2 * i + 1], b[2 * (j - 1 - i) + 1]);
    }
  };
  if (order.empty()) return;
  if (order == "X") return swap_in_words();
  if (order == "Z") return reverse_words();
  if (order == "XZ") return std::reverse(b.begin(), b.end());
  if (order.size() != n) return;  // meant for values of another size
  if (n == 2) {
    if (order == "BA") std::swap(b[0], b[1]);
  } else if (n == 4) {
    if (order == "BADC") {
      swap_in_words();
    } else if (order == "CDAB") {
      reverse_words();
    } else if (order == "DCBA") {
      std::reverse(b.begin(), b.end());
    }
  } else if (n == 8) {
    if (order == "BADCFEHG") {
      swap_in_words();
    } else if (order == "GHEFCDAB") {
      reverse_words();
    } else if (order == "HGFEDCBA") {
      std::reverse(b.begin(), b.end());
    }
  }
}

namespace {

// Appends the most significant byte first. The shift is done on the unsigned form, so int16 -2
// becomes FF FE.
template <typename T>
void PutBe(Bytes& out, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (int i = sizeof(T) - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// Needs at least sizeof(T) bytes and does not check. Bits are gathered unsigned and cast at the
// end, so FF FE read as int16 is 65534 and then -2.
template <typename T>
T GetBe(std::span<const uint8_t> b) {
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<decltype(u)>(u << 8 | b[i]);
  return static_cast<T>(u);
}

}  // namespace

// The width comes from the kind of the value, not from the point, so callers must convert to the
// register type first. A value of the wrong width also makes a letter order such as "CDAB"
// ineffective. Kinds without a case, such as text, fail.
Result<Bytes> getBytes(const Value& v, std::string_view order) {
  Bytes out;
  switch (v.kind()) {
    case Kind::Int16: PutBe(out, static_cast<int16_t>(v.AsInt())); break;
    case Kind::Uint16: PutBe(out, static_cast<uint16_t>(v.AsUint())); break;
    case Kind::Int32: PutBe(out, static_cast<int32_t>(v.AsInt())); break;
    case Kind::Uint32: PutBe(out, static_cast<uint32_t>(v.AsUint())); break;
    case Kind::Int64: PutBe(out, v.AsInt()); break;
    case Kind::Uint64: PutBe(out, v.AsUint()); break;
    // The value is narrowed to float before its bits are taken; the bits of the double would fill
    // four registers instead of two.
    case Kind::Float32: PutBe(out, std::bit_cast<uint32_t>(static_cast<float>(v.AsDouble()))); break;
    case Kind::Float64: PutBe(out, std::bit_cast<uint64_t>(v.AsDouble())); break;
    default: return Failf("value type not supported: {}", v.KindName());
  }
  applyByteOrder(out, order);
  return out;
}

Result<int64_t> decodeBCD(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Fail(Error("bcd: no bytes"));
  // Nine bytes are 18 digits, which always fit int64; ten bytes would be 20 digits and could
  // overflow.
  if (bytes.size() > 9) return Fail(Error("bcd: value out of range"));
  int64_t v = 0;
  for (uint8_t b : bytes) {
    int hi = b >> 4, lo = b & 15;
    // Each half byte must be a decimal digit; A to F means the register holds no BCD.
    if (hi > 9 || lo > 9) return Failf("bcd: invalid digit in {}", net::HexUpper(bytes));
    // Each byte adds two digits: 12 34 gives 12, then 12 * 100 + 34 = 1234.
    v = v * 100 + hi * 10 + lo;
  }
  return v;
}

// The low word comes first and counts units, the second counts ten thousands: 00 07 00 02 is 2 *
// 10000 + 7 = 20007. Both words are plain binary, and a low word above 9999 is simply added.
int64_t decodeM10000(std::span<const uint8_t, 4> b) {
  int64_t low = GetBe<uint16_t>(b.first(2));
  int64_t high = GetBe<uint16_t>(b.subspan(2, 2));
  return high * 10000 + low;
}

// Joins surrogate pairs and writes each code point as one to four bytes. Zero units are kept as
// zero characters, so padding in the registers stays in the text.
std::string utf16ToUtf8(std::span<const uint16_t> units) {
  std::string out;
  auto put = [&](uint32_t cp) {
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
  };
  for (size_t i = 0; i < units.size(); ++i) {
    uint16_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      put(0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // Skips the second half, which would otherwise be seen as a lone surrogate.
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      // A half without its partner becomes the replacement character, and the next unit is judged
      // on its own.
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

namespace {

// A copy of n bytes with the byte order applied (on the stack for values up to 8 bytes).
class OrderedBytes {
 public:
  // The caller must make sure that b holds n bytes. The source stays untouched, so warnings can
  // still show the bytes as they were received.
  OrderedBytes(std::span<const uint8_t> b, size_t n, std::string_view order) : n_(n) {
    if (n <= small_.size()) {
      std::copy_n(b.begin(), n, small_.begin());
      applyByteOrder({small_.data(), n}, order);
    } else {
      big_.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      applyByteOrder(big_, order);
    }
  }
  // Chosen at each call instead of stored, because a kept pointer into small_ would go stale when
  // the object is copied or moved.
  const uint8_t* data() const { return n_ <= small_.size() ? small_.data() : big_.data(); }
  // The span is valid only while this object lives; a temporary may be passed straight into a call
  // but its span not kept.
  operator std::span<const uint8_t>() const { return {data(), n_}; }

 private:
  std::array<uint8_t, 8> small_{};
  Bytes big_;
  size_t n_;
};

OrderedBytes Ordered(std::span<const uint8_t> b, size_t n, std::string_view order) { return OrderedBytes(b, n, order); }

// Builds 16-bit units from byte pairs and ignores an odd last byte. With low_first, 41 00 is
// 0x0041, otherwise 0x4100.
std::vector<uint16_t> Units(std::span<const uint8_t> b, bool low_first) {
  std::vector<uint16_t> units(b.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = low_first ? static_cast<uint16_t>(b[2 * i + 1] << 8 | b[2 * i])
                         : static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  }
  return units;
}

// Tests the point's Type, not its ValueType, and guards single register values only; arrays are
// sent on before this test.
bool PointTypeDecodable(std::string_view t) {
  return t == "int" || t == "bool" || t == "float" || t == "double" || t == "string";
}

std::string Unsupported(const PointInfo& p) {
  return fmt::format("ValueType not supported:{}, deviceID:{}, pointID:{}", p.ValueType, p.DeviceID, p.PointID);
}

// NaN and infinities are refused (they would poison scaling, limits and dead bands).
std::optional<std::string> NotFinite(std::string_view type, double v, std::span<const uint8_t> raw,
                                     std::string_view point_id) {
  // raw is the slice before byte ordering, so the hex text in the message shows what the device
  // sent.
  if (std::isnan(v))
    return fmt::format("decode {} error, value is NaN, raw value is {} point id: {}", type, net::HexUpper(raw), point_id);
  if (std::isinf(v))
    return fmt::format("decode {} error, value is {}Inf, raw value is {} point id: {}", type, v > 0 ? "+" : "-",
                       net::HexUpper(raw), point_id);
  return std::nullopt;
}

}  // namespace

// b must begin at the point's first register and may run past its last. Too few bytes give an
// empty result without any text, a value that cannot be used sets warning, and an unknown value
// type sets unsupported. Either pointer may be null.
std::optional<Value> decodeRegisterValue(const PointInfo& point, const ModbusPoint& mp, std::span<const uint8_t> b,
                                         std::string* warning, std::string* unsupported) {
  const std::string_view vt = point.ValueType;
  const std::string& order = mp.ByteOrder;
  auto warn = [&](std::string text) -> std::optional<Value> {
    if (warning) *warning = std::move(text);
    return std::nullopt;
  };
  auto need = [&](size_t n) { return b.size() >= n; };

  if (vt == "bit" || vt == "bool") {
    if (!need(2)) return std::nullopt;
    int bit = mp.BitOffset;
    if (bit < 0 || bit > 15) return std::nullopt;
    // The first byte holds bits 8 to 15 and the second bits 0 to 7: bit 9 is bit 1 of b[0], bit 3
    // is bit 3 of b[1]. The byte order plays no part here.
    int on = bit >= 8 ? (b[0] >> (bit % 8)) & 1 : (b[1] >> bit) & 1;
    return Value(static_cast<long>(on));
  }
  // The 8-bit types decode the full 16-bit register here, unlike array elements, which take one
  // byte each.
  if (vt == "int8" || vt == "int16" || vt == "uint8" || vt == "uint16") {
    if (!need(2)) return std::nullopt;
    auto v = Ordered(b, 2, order);
    if (vt == "int8" || vt == "int16") return Value(GetBe<int16_t>(v));
    return Value(GetBe<uint16_t>(v));
  }
  if (vt == "int32" || vt == "uint32") {
    if (!need(4)) return std::nullopt;
    auto v = Ordered(b, 4, order);
    if (vt == "int32") return Value(GetBe<int32_t>(v));
    return Value(GetBe<uint32_t>(v));
  }
  if (vt == "int64" || vt == "uint64") {
    if (!need(8)) return std::nullopt;
    auto v = Ordered(b, 8, order);
    if (vt == "int64") return Value(static_cast<long long>(GetBe<int64_t>(v)));
    return Value(static_cast<unsigned long long>(GetBe<uint64_t>(v)));
  }
  if (vt == "float32") {
    if (!need(4)) return std::nullopt;
    float f = std::bit_cast<float>(GetBe<uint32_t>(Ordered(b, 4, order)));
    if (auto bad = NotFinite("float32", f, b.first(4), point.PointID)) return warn(*bad);
    return Value(f);
  }
  if (vt == "float64") {
    if (!need(8)) return std::nullopt;
    double d = std::bit_cast<double>(GetBe<uint64_t>(Ordered(b, 8, order)));
    if (auto bad = NotFinite("float64", d, b.first(8), point.PointID)) return warn(*bad);
    return Value(d);
  }
  if (vt == "bcd16" || vt == "bcd32" || vt == "bcd") {
    // The length of "bcd" comes from the address: 3 registers are 6 bytes or 12 digits. Clamping
    // at zero keeps a negative count from turning into a huge size.
    size_t n = vt == "bcd16" ? 2 : vt == "bcd32" ? 4 : 2 * static_cast<size_t>(std::max(mp.RegLen, 0));
    if (!need(n)) return std::nullopt;
    auto v = decodeBCD(Ordered(b, n, order));
    if (!v) {
      std::string_view name = vt == "bcd" ? "bcd48" : std::string_view(vt);
      return warn(fmt::format("parse {} error, raw value is {}, point id: {}", name, net::HexUpper(b.first(n)),
                              point.PointID));
    }
    return Value(static_cast<long long>(*v));
  }
  if (vt == "M10000") {
    if (!need(4)) return std::nullopt;
    auto v = Ordered(b, 4, order);
    return Value(static_cast<long long>(decodeM10000(std::span<const uint8_t, 4>(v.data(), 4))));
  }
  if (vt == "ascii" || vt == "char" || vt == "wchar" || vt == "wstring") {
    if (mp.RegLen <= 0) return std::nullopt;
    size_t n = 2 * static_cast<size_t>(mp.RegLen);
    if (!need(n)) return std::nullopt;
    auto bytes = b.first(n);
    // With "L" the text is stored back to front: the bytes "DCBA" become "ABCD". Wide text is
    // reversed by units instead of bytes.
    bool reverse = mp.StrOrder == "L";
    if (vt == "ascii" || vt == "char") {
      std::string text(bytes.begin(), bytes.end());
      if (reverse) std::reverse(text.begin(), text.end());
      return Value(std::move(text));
    }
    // Of the byte orders, only "X" affects wide text; the others are ignored.
    auto units = Units(bytes, order == "X");
    if (vt == "wchar") {
      // Must happen before the conversion, since reversing UTF-8 bytes would tear multi-byte
      // characters apart.
      if (reverse) std::reverse(units.begin(), units.end());
      return Value(utf16ToUtf8(units));
    }
    // wstring: unit 0 is the maximum length, unit 1 the actual length f, then f units of text.
    if (n <= 5) return std::nullopt;
    size_t f = units[1];
    // The length is whatever the device sent, so it is checked against the units actually read.
    // Units 4, 2, H, i, 0, 0 give f = 2 and the text "Hi".
    if (units.size() < f + 2) return std::nullopt;
    std::vector<uint16_t> text(units.begin() + 2, units.begin() + 2 + static_cast<std::ptrdiff_t>(f));
    if (reverse) std::reverse(text.begin(), text.end());
    return Value(utf16ToUtf8(text));
  }
  if (unsupported) *unsupported = Unsupported(point);
  return std::nullopt;
}

Decoded decodePointValueFromNumber(const FrameRange& frame, const PointInfo& point, const ModbusPoint& mp,
                                   std::span<const uint8_t> data) {
  Decoded out;
  // A point that does not belong to this frame gives an empty result without a message, so the
  // same frame can be offered to many points.
  if (point.Virtual || mp.FC <= 0 || mp.FC != frame.FC) return out;
  if (point.IsArray) return decodeArrayFromNumber(frame, point, mp, data);
  if (!PointTypeDecodable(point.Type)) {
    out.messages.push_back({LogLevel::Info, fmt::format("point type not supported:{}", point.Type)});
    return out;
  }
  // Must come before the subtraction, where a negative difference would become a huge offset.
  if (mp.Addr < frame.Start) return out;
  // Registers are two bytes: address 103 in a frame starting at 100 begins at byte 6.
  size_t offset = 2 * static_cast<size_t>(mp.Addr - frame.Start);
  // Past the end of the data an empty span is used, since subspan there would be undefined; the
  // decoder then finds too few bytes.
  std::span<const uint8_t> bytes = offset <= data.size() ? data.subspan(offset) : std::span<const uint8_t>{};
  std::string warning, unsupported;
  auto v = decodeRegisterValue(point, mp, bytes, &warning, &unsupported);
  if (!warning.empty()) out.messages.push_back({LogLevel::Warn, std::move(warning)});
  if (!unsupported.empty()) out.messages.push_back({LogLevel::Info, std::move(unsupported)});
  if (v) {
    out.shape = Decoded::Shape::Value;
    out.value = std::move(*v);
  }
  return out;
}

// The point's whole register range must lie in the frame, but a short reply is tolerated. Elements
// that are missing or invalid are left out of items, while count keeps the configured size. Each
// item carries its index, so gaps do not shift later elements.
Decoded decodeArrayFromNumber(const FrameRange& frame, const PointInfo& point, const ModbusPoint& mp,
                              std::span<const uint8_t> data) {
  Decoded out;
  if (mp.ArraySize < 1 || mp.RegLen < 1) return out;
  int64_t last = static_cast<int64_t>(mp.Addr) + mp.RegLen - 1;
  if (mp.Addr < frame.Start || last > frame.End) return out;
  size_t offset = 2 * static_cast<size_t>(mp.Addr - frame.Start);
  if (offset > data.size()) return out;
  // Cuts at the point's last register, so neighbouring registers cannot be taken for elements.
  auto bytes = data.subspan(offset, std::min(2 * static_cast<size_t>(mp.RegLen), data.size() - offset));
  const size_t count = static_cast<size_t>(mp.ArraySize);
  out.shape = Decoded::Shape::Items;
  out.count = count;
  auto item = [&](size_t k, Value v) { out.items.emplace_back(k, std::move(v)); };
  auto warn = [&](std::string text) { out.messages.push_back({LogLevel::Warn, std::move(text)}); };

  const std::string_view vt = point.ValueType;
  const std::string& order = mp.ByteOrder;
  // Gives element an ordered copy and the raw bytes of each slot, and stops at the first slot that
  // is not complete: with 10 bytes and size 4, two elements are decoded. An empty result from
  // element skips that index.
  auto each = [&](size_t size, auto&& element) {
    for (size_t k = 0; k < count && (k + 1) * size <= bytes.size(); ++k) {
      auto v = Ordered(bytes.subspan(k * size), size, order);
      if (auto value = element(std::span<const uint8_t>(v), bytes.subspan(k * size, size))) item(k, std::move(*value));
    }
  };
  using Opt = std::optional<Value>;
  if (vt == "bool" || vt == "bit") {
    for (size_t k = 0; k < count && k / 8 < bytes.size(); ++k) item(k, Value(static_cast<uint8_t>((bytes[k / 8] >> (k % 8)) & 1)));
  } else if (vt == "int8" || vt == "uint8") {
    // One byte per element in the order received, without byte order. Three elements occupy two
    // registers, and the fourth byte is never read.
    for (size_t k = 0; k < count && k < bytes.size(); ++k) {
      if (vt == "int8") {
        item(k, Value(static_cast<int8_t>(bytes[k])));
      } else {
        item(k, Value(static_cast<uint8_t>(bytes[k])));
      }
    }
  } else if (vt == "int16") {
    each(2, [](auto v, auto) -> Opt { return Value(GetBe<int16_t>(v)); });
  } else if (vt == "uint16") {
    each(2, [](auto v, auto) -> Opt { return Value(GetBe<uint16_t>(v)); });
  } else if (vt == "int32") {
    each(4, [](auto v, auto) -> Opt { return Value(GetBe<int32_t>(v)); });
  } else if (vt == "uint32") {
    each(4, [](auto v, auto) -> Opt { return Value(GetBe<uint32_t>(v)); });
  } else if (vt == "float32") {
    each(4, [&](auto v, auto raw) -> Opt {
      float f = std::bit_cast<float>(GetBe<uint32_t>(v));
      if (auto bad = NotFinite("float32", f, raw, point.PointID)) {
        warn(std::move(*bad));
        return std::nullopt;
      }
      return Value(f);
    });
  } else if (vt == "float64") {
    each(8, [&](auto v, auto raw) -> Opt {
      double d = std::bit_cast<double>(GetBe<uint64_t>(v));
      if (auto bad = NotFinite("float64", d, raw, point.PointID)) {
        warn(std::move(*bad));
        return std::nullopt;
      }
      return Value(d);
    });
  } else if (vt == "bcd16" || vt == "bcd32") {
    each(vt == "bcd16" ? 2 : 4, [](auto v, auto) -> Opt {
      auto n = decodeBCD(v);
      if (!n) return std::nullopt;  // an invalid element is skipped
      // Eight BCD digits are at most 99999999, so the cast to 32 bits loses nothing.
      return Value(static_cast<int32_t>(*n));
    });
  } else if (vt == "M10000") {
    each(4, [](auto v, auto) -> Opt {
      return Value(static_cast<long long>(decodeM10000(std::span<const uint8_t, 4>(v.data(), 4))));
    });
  } else {
    // The shape is already Items at this point, so an unsupported type gives a list of full count
    // without any items.
    out.messages.push_back({LogLevel::Info, Unsupported(point)});
  }
  return out;
}

// Decodes points from packed bits, one per coil or input. The function code is not compared here,
// so the caller must pair points with a frame of their own area.
Decoded decodeStatePoint(const FrameRange& frame, const PointInfo& point, const ModbusPoint& mp,
                         std::span<const uint8_t> bits) {
  Decoded out;
  if (point.Virtual) return out;
  // Bits are packed from the lowest upwards: index 9 is bit 1 of byte 1. An index beyond the data
  // reads as false.
  auto bit = [&](size_t i) { return i / 8 < bits.size() && ((bits[i / 8] >> (i % 8)) & 1) != 0; };
  if (point.IsArray) {
    if (mp.ArraySize < 1) return out;
    // Each element is one coil, so the range is taken from ArraySize; an array reaching outside
    // the frame gives an empty result.
    int64_t last = static_cast<int64_t>(mp.Addr) + mp.ArraySize - 1;
    if (mp.Addr < frame.Start || last > frame.End) return out;
    const size_t count = static_cast<size_t>(mp.ArraySize);
    const size_t base = static_cast<size_t>(mp.Addr - frame.Start);
    ValueList states;
    states.reserve(count);
    // Unlike register arrays, this list is dense: it has one state for every index.
    for (size_t k = 0; k < count; ++k) states.emplace_back(bit(base + k));
    out.shape = Decoded::Shape::States;
    out.value = Value(std::move(states));
    return out;
  }
  if (point.Type == "bool") {
    if (mp.Addr < frame.Start || mp.Addr > frame.End) return out;
    out.shape = Decoded::Shape::Value;
    out.value = Value(bit(static_cast<size_t>(mp.Addr - frame.Start)));
    return out;
  }
  out.messages.push_back({LogLevel::Error, fmt::format("point type not supported:{}(device_id={}, point_id={})",
                                                       point.Type, point.DeviceID, point.PointID)});
  return out;
}

}  // namespace corvane::protocol::modbus
