/*
 * Turns tag names, values and CIP requests into bytes, and replies back into values or errors,
 * holding no state between calls. On the way out, a tag path goes into a service request, which
 * may be packed with others, then wrapped by UnconnectedSend, SendRRData and Encapsulate in that
 * order. A reply is peeled in reverse: header, data item, message router reply, then type and
 * elements. The parsed pieces are views into the receive buffer, so that buffer must outlive them.
 * Integers pass between tag types and value kinds through Wide, which keeps sign and range checks
 * in one place.
 */
#include "protocol/cip/codec.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace corvane::protocol::cip {

namespace {

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void put64(Bytes& b, uint64_t v) {
  for (int s = 0; s < 64; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// The get helpers do no bounds check, so callers must first prove that the bytes exist.
uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  // The bytes are widened to uint32_t before the shift; as a promoted int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint64_t getN(std::span<const uint8_t> b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Attaches the code that callers test with Error::Is, so the message text can change without
// breaking them. The errors of TagPath and RoutePath are made with Failf and carry no such code.
Error Coded(std::string text, std::string_view code) {
  Error e(std::move(text));
  e.WithCode(std::string(code));
  return e;
}

// Takes plain decimal digits that fill the whole text. A sign, a space, trailing characters as in
// "3x" or a value above 4294967295 give nullopt, which is how TagPath refuses "A[]" and "A[1,]".
std::optional<uint32_t> Decimal(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool NameChar(char c) {
  // The colon belongs to the name, so "Program:Main" becomes one segment and is not split.
  // Spelled-out ranges keep the test independent of the locale.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// Appends one index in its shortest form: 3 gives 28 03, and 300 gives 29 00 2C 01. The zero after
// 0x29 and 0x2A is a pad that keeps the segment an even number of bytes, as the word count in
// Request needs.
void Element(Bytes& b, uint32_t index) {
  if (index <= 0xFF) {
    b.push_back(0x28);
    b.push_back(static_cast<uint8_t>(index));
  } else if (index <= 0xFFFF) {
    b.push_back(0x29);
    b.push_back(0);
    put16(b, static_cast<uint16_t>(index));
  } else {
    b.push_back(0x2A);
    b.push_back(0);
    put32(b, index);
  }
}

// Width in bytes and signedness of the integer types (BOOL counts as an unsigned byte).
struct IntShape {
  size_t width = 0;
  bool is_signed = false;
};
std::optional<IntShape> IntTypeShape(uint16_t code) {
  switch (code) {
    case kTypeBool: return IntShape{1, false};
    case kTypeSint: return IntShape{1, true};
    case kTypeInt: return IntShape{2, true};
    case kTypeDint: return IntShape{4, true};
    case kTypeLint: return IntShape{8, true};
    case kTypeUsint: return IntShape{1, false};
    case kTypeUint: return IntShape{2, false};
    case kTypeUdint: case kTypeDword: return IntShape{4, false};
    case kTypeUlint: return IntShape{8, false};
    default: return std::nullopt;
  }
}
std::optional<IntShape> IntKindShape(Kind k) {
  switch (k) {
    case Kind::Int8: return IntShape{1, true};
    case Kind::Uint8: return IntShape{1, false};
    case Kind::Int16: return IntShape{2, true};
    case Kind::Uint16: return IntShape{2, false};
    case Kind::Int32: return IntShape{4, true};
    case Kind::Uint32: return IntShape{4, false};
    case Kind::Int64: return IntShape{8, true};
    case Kind::Uint64: return IntShape{8, false};
    default: return std::nullopt;
  }
}
std::optional<IntShape> IntValueShape(const Value& v) {
  switch (v.kind()) {
    case corvane::Kind::Int8: return IntShape{1, true};
    case corvane::Kind::Uint8: return IntShape{1, false};
    case corvane::Kind::Int16: return IntShape{2, true};
    case corvane::Kind::Uint16: return IntShape{2, false};
    case corvane::Kind::Int32: return IntShape{4, true};
    case corvane::Kind::Uint32: return IntShape{4, false};
    case corvane::Kind::Int64: return IntShape{8, true};
    case corvane::Kind::Uint64: return IntShape{8, false};
    default: return std::nullopt;
  }
}

// An integer as a sign and magnitude-free pair: negative values in i, others in u.
struct Wide {
  // Neither int64_t nor uint64_t alone spans both a negative LINT and a ULINT above the int64_t
  // maximum. Of i and u, just the one chosen by this flag is meaningful.
  bool negative = false;
  int64_t i = 0;
  uint64_t u = 0;
};
// Expects the bits above the type's width to be zero, as getN leaves them.
Wide FromBits(uint64_t bits, IntShape s) {
  Wide w;
  if (s.is_signed && s.width < 8) {
    const uint64_t sign = uint64_t{1} << (8 * s.width - 1);
    if (bits & sign) {
      w.negative = true;
      // Sign extension sets the bits above the type's width. For SINT 0xC8 the sign bit is 0x80,
      // the mask ~0xFF is or-ed in, and the result is -56.
      w.i = static_cast<int64_t>(bits | ~((sign << 1) - 1));
      return w;
    }
  } else if (s.is_signed && static_cast<int64_t>(bits) < 0) {
    w.negative = true;
    w.i = static_cast<int64_t>(bits);
    return w;
  }
  w.u = bits;
  return w;
}
// Tells whether the number can be held exactly in the shape. The eight-byte cases return before
// the shifts below, because shifting a 64-bit value by 64 is undefined.
bool Fits(const Wide& w, IntShape s) {
  if (w.negative) {
    if (!s.is_signed) return false;
    if (s.width == 8) return true;
    // The lower bound is the two's complement minimum, -128 for one byte, one further from zero
    // than the positive limit of 127.
    return w.i >= -(int64_t{1} << (8 * s.width - 1));
  }
  if (s.width == 8) return !s.is_signed || w.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t max = s.is_signed ? (uint64_t{1} << (8 * s.width - 1)) - 1 : (uint64_t{1} << (8 * s.width)) - 1;
  return w.u <= max;
}
// Cuts the two's complement form to the target width: -5 in one byte is 0xFB. Range is not checked
// here, so callers run Fits first unless they mean to pass raw bits.
uint64_t ToBits(const Wide& w, size_t width) {
  const uint64_t bits = w.negative ? static_cast<uint64_t>(w.i) : w.u;
  return width == 8 ? bits : bits & ((uint64_t{1} << (8 * width)) - 1);
}
std::string WideText(const Wide& w) { return w.negative ? std::to_string(w.i) : std::to_string(w.u); }

// Narrowing by cast reinterprets the low bits in the kind's signedness: 0xFF becomes -1 as int8
// and 255 as uint8. The default branch serves Uint64; DecodeOne has already turned away kinds that
// are not integers.
Value IntValue(uint64_t bits, Kind k) {
  switch (k) {
    case Kind::Int8: return Value(static_cast<int8_t>(bits));
    case Kind::Uint8: return Value(static_cast<uint8_t>(bits));
    case Kind::Int16: return Value(static_cast<int16_t>(bits));
    case Kind::Uint16: return Value(static_cast<uint16_t>(bits));
    case Kind::Int32: return Value(static_cast<int32_t>(bits));
    case Kind::Uint32: return Value(static_cast<uint32_t>(bits));
    case Kind::Int64: return Value(static_cast<long long>(bits));
    default: return Value(static_cast<unsigned long long>(bits));
  }
}

std::string_view KindText(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::Uint8: return "uint8";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
  }
  return "?";
}

// nullopt means the tag is not a floating-point type, and DecodeOne then tries it as an integer.
std::optional<double> FloatOf(TagType t, std::span<const uint8_t> e) {
  if (t.code == kTypeReal) return static_cast<double>(std::bit_cast<float>(get32(e, 0)));
  if (t.code == kTypeLreal) return std::bit_cast<double>(getN(e, 0, 8));
  return std::nullopt;
}

// Decodes a single element. The span must hold the full TypeSize of t, which DecodeValue ensures,
// since the reads below are unchecked.
Result<Value> DecodeOne(TagType t, std::span<const uint8_t> e, Kind k) {
  auto mismatch = [&] {
    return Fail(Coded(fmt::format("type {} cannot be read as {}", TypeName(t), KindText(k)), kCodeType));
  };
  const auto ts = IntTypeShape(t.code);
  if (k == Kind::String) {
    if (!t.IsString()) return mismatch();
    const int32_t len = static_cast<int32_t>(get32(e, 0));
    // LEN comes from the controller and is clamped to 0..82, so the text copied from offset 4 ends
    // by byte 86 of the 88 in the element.
    const size_t n = len < 0 ? 0 : std::min<size_t>(static_cast<size_t>(len), kStringCapacity);
    return Value(std::string(reinterpret_cast<const char*>(e.data() + 4), n));
  }
  if (k == Kind::Bool) {
    if (!ts) return mismatch();
    // The full width is tested, so a DINT of 256 is true although its lowest byte is zero.
    return Value(getN(e, 0, ts->width) != 0);
  }
  if (k == Kind::Float32 || k == Kind::Float64) {
    double d;
    if (auto f = FloatOf(t, e)) {
      d = *f;
    } else if (ts) {
      const Wide w = FromBits(getN(e, 0, ts->width), *ts);
      // Converting from the field that matches the sign keeps a large ULINT from turning negative.
      // A 64-bit integer beyond 2^53 may be rounded, as double has 53 bits of precision.
      d = w.negative ? static_cast<double>(w.i) : static_cast<double>(w.u);
    } else {
      return mismatch();
    }
    if (k == Kind::Float64) return Value(d);
    // A finite value beyond the float range is refused rather than converted. NaN and infinity
    // pass, because float can represent them.
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
      return Fail(Coded(fmt::format("value {} of {} out of range for float32", d, TypeName(t)), kCodeType));
    return Value(static_cast<float>(d));
  }
  const auto ks = IntKindShape(k);
  if (!ts || !ks) return mismatch();
  const uint64_t bits = getN(e, 0, ts->width);
  // With equal widths the bits are taken as they are, with no range check: INT 0xFFFF read as
  // uint16 is 65535. Read as uint32 it goes through Wide as -1 and is refused. BOOL is kept out of
  // the shortcut, so a BOOL byte of 0xFF counts as 255 and does not become -1 as int8.
  if (ts->width == ks->width && t.code != kTypeBool) return IntValue(bits, k);
  const Wide w = FromBits(bits, *ts);
  if (!Fits(w, *ks))
    return Fail(Coded(fmt::format("value {} of {} out of range for {}", WideText(w), TypeName(t), KindText(k)), kCodeType));
  return IntValue(ToBits(w, ks->width), k);
}

}  // namespace

// DecodeValue divides by this size, so a new type must be added here as well as to its decoder; a
// result of 0 makes it refuse the type before dividing.
size_t TypeSize(TagType t) {
  if (t.IsString()) return 88;  // LEN, DATA[82], padded to four bytes
  if (t.code == kTypeReal) return 4;
  if (t.code == kTypeLreal) return 8;
  if (auto s = IntTypeShape(t.code)) return s->width;
  return 0;
}

std::string TypeName(TagType t) {
  switch (t.code) {
    case kTypeBool: return "BOOL";
    case kTypeSint: return "SINT";
    case kTypeInt: return "INT";
    case kTypeDint: return "DINT";
    case kTypeLint: return "LINT";
    case kTypeUsint: return "USINT";
    case kTypeUint: return "UINT";
    case kTypeUdint: return "UDINT";
    case kTypeUlint: return "ULINT";
    case kTypeReal: return "REAL";
    case kTypeLreal: return "LREAL";
    case kTypeDword: return "DWORD";
    default: break;
  }
  // STRING shares its type code with other structures, so it must be recognised by its handle
  // before the general structure text.
  if (t.IsString()) return "STRING";
  if (t.code == kTypeStruct) return fmt::format("type 0x{:04X}/0x{:04X}", t.code, t.handle);
  return fmt::format("type 0x{:04X}", t.code);
}

size_t KindSize(Kind k) {
  switch (k) {
    case Kind::Bool: case Kind::Uint8: case Kind::Int8: return 1;
    case Kind::Int16: case Kind::Uint16: return 2;
    case Kind::Int32: case Kind::Uint32: case Kind::Float32: return 4;
    case Kind::Int64: case Kind::Uint64: case Kind::Float64: return 8;
    case Kind::String: return 88;
  }
  return 8;
}

// Walks the name one dotted part at a time and emits a symbolic segment, followed by one element
// segment per index. "Counts[3]" gives 91 06, the six letters, then 28 03. The loop leaves through
// the break at the end of the text or through bad().
Result<Bytes> TagPath(std::string_view tag) {
  auto bad = [&] { return Failf("invalid tag name: \"{}\"", tag); };
  if (tag.empty()) return bad();
  Bytes b;
  size_t at = 0;
  while (at <= tag.size()) {
    size_t end = at;
    while (end < tag.size() && tag[end] != '.' && tag[end] != '[') ++end;
    const std::string_view name = tag.substr(at, end - at);
    // Catches an empty part, as in "A..B" or "[3]", and keeps the length within its one-byte
    // field.
    if (name.empty() || name.size() > 255) return bad();
    for (char c : name)
      if (!NameChar(c)) return bad();
    b.push_back(0x91);
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    // The pad byte is not counted in the name length. "Speed" takes 2 + 5 + 1 = 8 bytes, which
    // keeps the path a whole number of words.
    if (name.size() % 2) b.push_back(0);
    at = end;
    if (at < tag.size() && tag[at] == '[') {
      const size_t close = tag.find(']', at);
      if (close == std::string_view::npos) return bad();
      std::string_view list = tag.substr(at + 1, close - at - 1);
      // Indices of several dimensions share one pair of brackets and become consecutive element
      // segments: "Grid[1,2]" ends in 28 01 28 02.
      for (;;) {
        const size_t comma = list.find(',');
        auto index = Decimal(list.substr(0, comma));
        if (!index) return bad();
        Element(b, *index);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      at = close + 1;
    }
    if (at == tag.size()) break;
    // After a closing bracket only a dot or the end may follow, so "A[1][2]" is refused.
    if (tag[at] != '.') return bad();
    ++at;
    // Without this check a trailing dot, as in "Motor.", would reach the next round as an empty
    // part.
    if (at == tag.size()) return bad();
  }
  if (b.size() > 510) return bad();  // the path size is counted in words in one byte
  return b;
}

// Numbers are collected first and paired afterwards, so an odd count is refused before any byte is
// written. Spaces around a number are allowed; an empty text or empty part is not.
Result<Bytes> RoutePath(std::string_view route) {
  Bytes b;
  std::vector<uint32_t> parts;
  std::string_view rest = route;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    auto v = Decimal(part);
    if (!v) return Failf("invalid route path: \"{}\"", route);
    parts.push_back(*v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (parts.size() % 2) return Failf("invalid route path: \"{}\"", route);
  for (size_t i = 0; i < parts.size(); i += 2) {
    // Port and link each take one byte here: "1,0" becomes 01 00. In a CIP port segment the low
    // four bits hold the port, and 15 there announces an extended port number, a form this
    // function does not build.
    if (parts[i] < 1 || parts[i] > 14 || parts[i + 1] > 255) return Failf("invalid route path: \"{}\"", route);
    b.push_back(static_cast<uint8_t>(parts[i]));
    b.push_back(static_cast<uint8_t>(parts[i + 1]));
  }
  return b;
}

// The path must have an even length, as TagPath guarantees, and at most 510 bytes, because its
// size goes into one byte as words.
Bytes Request(uint8_t service, std::span<const uint8_t> path, std::span<const uint8_t> data) {
  Bytes b;
  b.reserve(2 + path.size() + data.size());
  b.push_back(service);
  b.push_back(static_cast<uint8_t>(path.size() / 2));
  b.insert(b.end(), path.begin(), path.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes ReadTagRequest(std::span<const uint8_t> path, uint16_t count) {
  Bytes d;
  put16(d, count);
  return Request(kSvcReadTag, path, d);
}

// The offset counts bytes of tag data already received, not elements, while count stays that of
// the whole read.
Bytes ReadFragmentedRequest(std::span<const uint8_t> path, uint16_t count, uint32_t offset) {
  Bytes d;
  put16(d, count);
  put32(d, offset);
  return Request(kSvcReadFragmented, path, d);
}

Bytes WriteTagRequest(std::span<const uint8_t> path, TagType type, uint16_t count, std::span<const uint8_t> data) {
  Bytes d;
  put16(d, type.code);
  // A structure is named by two words, so a STRING write begins with A0 02 CE 0F before the
  // element count; atomic types send the code alone.
  if (type.code == kTypeStruct) put16(d, type.handle);
  put16(d, count);
  d.insert(d.end(), data.begin(), data.end());
  return Request(kSvcWriteTag, path, d);
}

// Six bytes of service, path size and router path, two for the request count and two per offset.
// Two requests add 6 + 2 + 4 = 12 bytes. This must stay in step with MultipleServiceRequest, or
// packets planned with it would miss their size.
size_t MultipleServiceOverhead(size_t n) { return 6 + 2 + 2 * n; }

Bytes MultipleServiceRequest(std::span<const Bytes> requests) {
  static constexpr uint8_t kRouter[] = {0x20, 0x02, 0x24, 0x01};
  Bytes d;
  put16(d, static_cast<uint16_t>(requests.size()));
  // Offsets are measured from the request count, so the first request lies just past the offset
  // table. Two requests of 10 and 8 bytes get offsets 6 and 16.
  size_t offset = 2 + 2 * requests.size();
  for (const auto& r : requests) {
    put16(d, static_cast<uint16_t>(offset));
    offset += r.size();
  }
  for (const auto& r : requests) d.insert(d.end(), r.begin(), r.end());
  return Request(kSvcMultiple, kRouter, d);
}

// The route must come from RoutePath or be of even length likewise, since its size is sent in
// words. tick and ticks go out unchanged as the time-out the router applies.
Bytes UnconnectedSend(std::span<const uint8_t> message, std::span<const uint8_t> route, uint8_t tick, uint8_t ticks) {
  static constexpr uint8_t kConnectionManager[] = {0x20, 0x06, 0x24, 0x01};
  Bytes d;
  d.push_back(tick);
  d.push_back(ticks);
  // The length is the message's own, without the pad byte that may follow. The pad puts the route
  // back on a word boundary after an odd message.
  put16(d, static_cast<uint16_t>(message.size()));
  d.insert(d.end(), message.begin(), message.end());
  if (message.size() % 2) d.push_back(0);
  d.push_back(static_cast<uint8_t>(route.size() / 2));
  d.push_back(0);
  d.insert(d.end(), route.begin(), route.end());
  // This service code is the same number as Read Tag Fragmented; the path to the Connection
  // Manager is what tells them apart.
  return Request(kSvcUnconnectedSend, kConnectionManager, d);
}

// Checks the form of a reply, not its outcome: a non-zero status is still a successful parse, and
// the caller decides whether it is an error or, like partial transfer, a reason to continue.
Result<Reply> ParseReply(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return Fail(Coded(fmt::format("short CIP reply: {} bytes", bytes.size()), kCodeMalformed));
  Reply r;
  r.service = bytes[0];
  r.status = bytes[2];
  const size_t ext = bytes[3];
  if (!(r.service & kReplyBit)) return Fail(Coded(fmt::format("not a CIP reply: service 0x{:02X}", r.service), kCodeMalformed));
  // The extended status size is in 16-bit words, so the data starts at 4 + 2 * ext; with one
  // extended word that is byte 6.
  if (bytes.size() < 4 + 2 * ext)
    return Fail(Coded(fmt::format("short CIP reply: {} bytes, {} words of extended status", bytes.size(), ext),
                      kCodeMalformed));
  for (size_t i = 0; i < ext; ++i) r.extended.push_back(get16(bytes, 4 + 2 * i));
  r.data = bytes.subspan(4 + 2 * ext);
  return r;
}

// A failing tag is returned as a Reply with its own status and does not disturb its neighbours. A
// malformed inner reply fails the whole packet.
Result<std::vector<Reply>> ParseMultipleServiceReply(std::span<const uint8_t> data, size_t count) {
  auto bad = [](std::string text) { return Fail(Coded(std::move(text), kCodeMalformed)); };
  if (data.size() < 2) return bad("short multiple service reply");
  const size_t n = get16(data, 0);
  // Replies are matched to requests by position, so a different count would assign values to the
  // wrong tags.
  if (n != count) return bad(fmt::format("multiple service reply holds {} replies, {} asked", n, count));
  if (data.size() < 2 + 2 * n) return bad("short multiple service reply");
  std::vector<size_t> offsets;
  for (size_t i = 0; i < n; ++i) {
    const size_t off = get16(data, 2 + 2 * i);
    // Offsets must lie past the table, inside the data and in non-decreasing order; otherwise the
    // subtraction that sizes each slice below could wrap. Two equal offsets pass here but give an
    // empty slice, which ParseReply refuses as short.
    if (off < 2 + 2 * n || off > data.size() || (!offsets.empty() && off < offsets.back()))
      return bad(fmt::format("multiple service reply offset {} out of order or range", off));
    offsets.push_back(off);
  }
  std::vector<Reply> out;
  for (size_t i = 0; i < n; ++i) {
    // An inner reply carries no length, so it ends where the next begins, and the last one runs to
    // the end of the data.
    const size_t end = i + 1 < n ? offsets[i + 1] : data.size();
    auto r = ParseReply(data.subspan(offsets[i], end - offsets[i]));
    if (!r) return Fail(r.error());
    out.push_back(*r);
  }
  return out;
}

// Unlisted codes share the text "error"; StatusError also prints the number, which keeps them
// distinguishable.
std::string_view StatusName(uint8_t status) {
  switch (status) {
    case 0x00: return "success";
    case 0x01: return "connection failure";
    case 0x02: return "resource unavailable";
    case 0x03: return "invalid parameter value";
    case 0x04: return "path segment error";
    case 0x05: return "path destination unknown";
    case 0x06: return "partial transfer";
    case 0x08: return "service not supported";
    case 0x09: return "invalid attribute value";
    case 0x0C: return "object state conflict";
    case 0x0F: return "privilege violation";
    case 0x10: return "device state conflict";
    case 0x11: return "reply data too large";
    case 0x13: return "not enough data";
    case 0x15: return "too much data";
    case 0x1E: return "embedded service error";
    case 0x26: return "path size invalid";
    case 0xFF: return "general error";
    default: return "error";
  }
}

Error StatusError(const Reply& r) {
  std::string text = fmt::format("CIP error 0x{:02X} ({})", r.status, StatusName(r.status));
  for (uint16_t e : r.extended) text += fmt::format(" ext 0x{:04X}", e);
  return Coded(std::move(text), kCodeStatus);
}

// For a structure the handle is read as part of the type, so the remaining data starts at byte 4
// instead of 2.
Result<TagData> SplitTagData(std::span<const uint8_t> data) {
  if (data.size() < 2) return Fail(Coded("tag data without its type", kCodeMalformed));
  TagData t;
  t.type.code = get16(data, 0);
  size_t at = 2;
  if (t.type.code == kTypeStruct) {
    if (data.size() < 4) return Fail(Coded("tag data without its structure handle", kCodeMalformed));
    t.type.handle = get16(data, 2);
    at = 4;
  }
  t.data = data.subspan(at);
  return t;
}

Result<Value> DecodeValue(TagType type, std::span<const uint8_t> data, Kind kind, size_t count) {
  const size_t size = TypeSize(type);
  if (size == 0) return Fail(Coded(fmt::format("{} is not supported", TypeName(type)), kCodeType));
  const size_t n = count == 0 ? 1 : count;
  // Dividing the size avoids a product of n and size that could overflow. Ten bytes of DINT hold
  // 10 / 4 = 2 whole elements, so asking for three fails. Bytes beyond the elements asked for are
  // ignored.
  if (data.size() / size < n)
    return Fail(Coded(fmt::format("{} bytes of {} data, {} elements asked", data.size(), TypeName(type), n),
                      kCodeMalformed));
  // Count 0 gives a bare value while count 1 gives a list of one, so the two are not
  // interchangeable for callers.
  if (count == 0) return DecodeOne(type, data.first(size), kind);
  ValueList list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto v = DecodeOne(type, data.subspan(i * size, size), kind);
    // One element that cannot be converted fails the whole list, so no partial list is returned.
    if (!v) return Fail(v.error());
    list.push_back(std::move(*v));
  }
  return Value(std::move(list));
}

// Yields one element without its type or count, which WriteTagRequest adds. The branches go by the
// tag's type first, then by what the value holds.
Result<Bytes> EncodeValue(TagType type, const Value& v) {
  auto refuse = [&](std::string why) { return Fail(Coded(std::move(why), kCodeType)); };
  Bytes b;
  if (type.IsString()) {
    if (!v.IsString()) return refuse(fmt::format("a {} value cannot be written to STRING", v.KindName()));
    const std::string& s = v.AsString();
    if (s.size() > kStringCapacity)
      return refuse(fmt::format("text of {} bytes does not fit STRING ({} bytes)", s.size(), kStringCapacity));
    put32(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    // Fills the rest of DATA and the padding with zeros: "AB" becomes 02 00 00 00 41 42 and 82
    // zero bytes.
    b.resize(88, 0);
    return b;
  }
  if (type.code == kTypeReal || type.code == kTypeLreal) {
    auto d = v.IsBool() ? std::nullopt : v.ToDouble();
    // Bools and values reported as number text are refused for floating-point tags even where a
    // double could be made from them.
    if (!d || v.IsNumberText()) return refuse(fmt::format("a {} value cannot be written to {}", v.KindName(), TypeName(type)));
    if (type.code == kTypeLreal) {
      put64(b, std::bit_cast<uint64_t>(*d));
      return b;
    }
    // The same rule as on reading: finite values must lie within the float range, while NaN and
    // infinity are written as they are.
    if (std::isfinite(*d) && std::fabs(*d) > std::numeric_limits<float>::max())
      return refuse(fmt::format("value {} out of range for REAL", *d));
    put32(b, std::bit_cast<uint32_t>(static_cast<float>(*d)));
    return b;
  }
  const auto ts = IntTypeShape(type.code);
  if (!ts) return refuse(fmt::format("{} cannot be written", TypeName(type)));
  Wide w;
  // Stays empty for a bool, which has no integer width. A bool therefore takes the range check
  // below and is written to an integer tag as 0 or 1.
  std::optional<IntShape> vs;
  if (v.IsBool()) {
    w.u = v.AsBool() ? 1 : 0;
  } else if ((vs = IntValueShape(v))) {
    if (v.IsSigned() && v.AsInt() < 0) {
      w.negative = true;
      w.i = v.AsInt();
    } else {
      w.u = v.IsSigned() ? static_cast<uint64_t>(v.AsInt()) : v.AsUint();
    }
  } else {
    return refuse(fmt::format("a {} value cannot be written to {}", v.KindName(), TypeName(type)));
  }
  if (type.code == kTypeBool) {
    // BOOL takes 0 or 1 from any integer width, so a 2 is an error here although reading accepts
    // any non-zero byte as true.
    if (w.negative || w.u > 1) return refuse(fmt::format("value {} out of range for BOOL", WideText(w)));
    b.push_back(w.u ? 1 : 0);
    return b;
  }
  // A value of the tag's width goes by its bits: a uint8 200 is the SINT 0xC8 it was read as.
  const bool same_width = vs && vs->width == ts->width && type.code != kTypeBool;
  // Differing widths are compared by value: a uint16 200 is refused for SINT, whose maximum is
  // 127, while an int16 -5 fits and goes out as FB.
  if (!same_width && !Fits(w, *ts)) return refuse(fmt::format("value {} out of range for {}", WideText(w), TypeName(type)));
  const uint64_t bits = ToBits(w, ts->width);
  for (size_t i = 0; i < ts->width; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return b;
}

// The length field counts the data after the 24-byte header, so a receiver can read the header
// first and then exactly that many bytes. The zeros before and after the context are the status
// and options fields.
Bytes Encapsulate(uint16_t command, uint32_t session, uint64_t context, std::span<const uint8_t> data) {
  Bytes b;
  b.reserve(kEncapHeader + data.size());
  put16(b, command);
  put16(b, static_cast<uint16_t>(data.size()));
  put32(b, session);
  put32(b, 0);
  put64(b, context);
  put32(b, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The fixed-extent span makes the caller supply the full 24 bytes, so no length check is needed.
// The length, status and context are handed on unjudged.
EncapHeader ParseHeader(std::span<const uint8_t, kEncapHeader> bytes) {
  EncapHeader h;
  h.command = get16(bytes, 0);
  h.length = get16(bytes, 2);
  h.session = get32(bytes, 4);
  h.status = get32(bytes, 8);
  h.context = getN(bytes, 12, 8);
  h.options = get32(bytes, 20);
  return h;
}

// These codes belong to the encapsulation layer and are numbered apart from CIP general status:
// 0x01 is an unsupported command here but a connection failure in StatusName.
std::string_view EncapStatusName(uint32_t status) {
  switch (status) {
    case 0x0000: return "success";
    case 0x0001: return "invalid or unsupported command";
    case 0x0002: return "insufficient memory";
    case 0x0003: return "incorrect data";
    case 0x0064: return "invalid session handle";
    case 0x0065: return "invalid length";
    case 0x0069: return "unsupported protocol revision";
    default: return "error";
  }
}

Bytes RegisterSessionData() { return Bytes{0x01, 0x00, 0x00, 0x00}; }

Bytes SendRRData(std::span<const uint8_t> cip) {
  Bytes b;
  put32(b, 0);  // interface handle: CIP
  put16(b, 0);  // time-out: the Unconnected Send carries its own
  // Two items follow, and their order is the address before the data. The null address has length
  // 0 because an unconnected message names no connection.
  put16(b, 2);
  put16(b, kItemNullAddress);
  put16(b, 0);
  put16(b, kItemUnconnectedData);
  put16(b, static_cast<uint16_t>(cip.size()));
  b.insert(b.end(), cip.begin(), cip.end());
  return b;
}

// Searches by item type instead of assuming a position, and returns a view of the first match
// within data. Items start at byte 8, after the handle, time-out and item count.
Result<std::span<const uint8_t>> ParseSendRRData(std::span<const uint8_t> data) {
  auto bad = [](std::string text) { return Fail(Coded(std::move(text), kCodeMalformed)); };
  if (data.size() < 8) return bad("short SendRRData reply");
  const size_t items = get16(data, 6);
  size_t at = 8;
  for (size_t i = 0; i < items; ++i) {
    if (data.size() < at + 4) return bad("short CPF item");
    const uint16_t type = get16(data, at);
    const size_t len = get16(data, at + 2);
    // The length is checked even for items that are skipped, so the next position never lies
    // beyond the data.
    if (data.size() < at + 4 + len) return bad(fmt::format("CPF item of {} bytes exceeds the reply", len));
    if (type == kItemUnconnectedData) return data.subspan(at + 4, len);
    at += 4 + len;
  }
  return bad("SendRRData reply without unconnected data item");
}

}  // namespace corvane::protocol::cip
