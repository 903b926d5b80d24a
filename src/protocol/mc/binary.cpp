// The binary frames: 3E (QnA-compatible, every multi-byte number little-endian) and 1E
// (A-compatible).
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "protocol/mc/mc.h"

namespace corvane::protocol::mc {

namespace {

// Builds binary request frames and takes the data out of binary replies. Each public build method
// picks a command and hands its data to the class's build, words as they are and bits packed two
// to a byte. For replies, ReplyLength finds the end of the frame: 3E reads it from the length
// field, while 1E, which has none, derives it from the request and the end code. Each class's data
// method then checks lengths and end code before the decoders touch the contents. Nothing is kept
// between calls, so a reply must be decoded with the kind and count of its own request.
constexpr uint16_t kBatchRead = 0x0401;
constexpr uint16_t kBatchWrite = 0x1401;
// Monitoring timer of both frames: 16 units of 250 ms.
constexpr uint16_t kMonitoringTimer = 0x0010;
// A 3E reply with an error end code carries the error information of the request (9 bytes).
constexpr size_t k3EErrorInfo = 9;

// Appends the low byte first whatever the byte order of the host: 0x0401 goes out as 01 04.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Reads without a bounds check, so callers make sure that at + 1 lies inside b.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Two points per byte, the first of each pair in the high nibble.
Bytes packNibbles(const Bits& values, uint16_t count) {
  // An odd count is rounded up: the three points on, off, on become 10 10, with the last low
  // nibble left at 0. Points missing from values are sent as off.
  Bytes out((count + 1u) / 2u, 0);
  for (size_t i = 0; i < count && i < values.size(); ++i)
    if (values[i]) out[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? 0x10 : 0x01);
  return out;
}

// The reverse of packNibbles. It indexes data unchecked, so it needs (count + 1) / 2 bytes, which
// bitsFrom verifies. Only a nibble of exactly 1 counts as on.
Bits unpackNibbles(std::span<const uint8_t> data, uint16_t count) {
  Bits out(count, false);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t nibble = i % 2 == 0 ? data[i / 2] >> 4 : data[i / 2] & 0x0F;
    out[i] = nibble == 1;
  }
  return out;
}

// Counts the data bytes of a positive reply: 10 words take 20, 5 bits take 3, and a write has
// none.
size_t dataLength(Reply kind, uint16_t count) {
  switch (kind) {
    case Reply::Words: return size_t{count} * 2;
    case Reply::Bits: return (count + 1u) / 2u;
    case Reply::Write: return 0;
  }
  return 0;
}

Result<Bits> bitsFrom(std::span<const uint8_t> data, uint16_t count) {
  const size_t want = (count + 1u) / 2u;
  if (data.size() < want) return Failf("bit reply carries {} bytes for {} points", data.size(), count);
  return unpackNibbles(data, count);
}

}  // namespace

// Looks up the one-byte code that 3E uses for a device; 1E sends the letters of the name instead.
// An unknown or empty name gives 0x00, which no named device in the table has.
uint8_t DeviceCode(std::string_view device) {
  static constexpr std::array<std::pair<std::string_view, uint8_t>, 28> kCodes{{
      {"RD", 0x2C}, {"M", 0x90},  {"SM", 0x91}, {"L", 0x92},  {"F", 0x93},  {"V", 0x94},  {"S", 0x98},
      {"X", 0x9C},  {"Y", 0x9D},  {"B", 0xA0},  {"SB", 0xA1}, {"D", 0xA8},  {"SD", 0xA9}, {"R", 0xAF},
      {"ZR", 0xB0}, {"W", 0xB4},  {"SW", 0xB5}, {"TC", 0xC0}, {"TS", 0xC1}, {"TN", 0xC2}, {"CC", 0xC3},
      {"CS", 0xC4}, {"CN", 0xC5}, {"SC", 0xC6}, {"SS", 0xC7}, {"SN", 0xC8}, {"Z", 0xCC},  {"", 0x00},
  }};
  for (const auto& [name, code] : kCodes)
    if (!name.empty() && name == device) return code;
  return 0x00;
}

// ---- 3E ----

Bytes Frame3E::build(uint16_t command, bool bit, std::string_view device, uint32_t start, uint16_t count,
                     std::span<const uint8_t> data) const {
  const Option& o = option();
  const bool r = o.Series == "R";
  // The subcommand adds 1 for bit access and 2 for the R series, whose device field is wider; the
  // branch on r below must agree with it.
  const uint16_t sub = static_cast<uint16_t>((bit ? 1 : 0) + (r ? 2 : 0));
  Bytes b;
  b.reserve(23 + data.size());
  for (uint8_t byte : {uint8_t{0x50}, uint8_t{0x00}, o.NetworkNum, o.PCNum}) b.push_back(byte);
  put16(b, o.IONum);
  b.push_back(o.StationNum);
  put16(b, 0);  // request data length, below
  put16(b, kMonitoringTimer);
  put16(b, command);
  put16(b, sub);
  const uint8_t code = DeviceCode(device);
  // The R series takes a 32-bit start and a 16-bit code, the others a 24-bit start and an 8-bit
  // code. D100 is 64 00 00 00 A8 00 in the first form and 64 00 00 A8 in the second.
  if (r) {
    put16(b, static_cast<uint16_t>(start));
    put16(b, static_cast<uint16_t>(start >> 16));
    put16(b, code);
  } else {
    b.push_back(static_cast<uint8_t>(start));
    b.push_back(static_cast<uint8_t>(start >> 8));
    b.push_back(static_cast<uint8_t>(start >> 16));
    b.push_back(code);
  }
  put16(b, count);
  b.insert(b.end(), data.begin(), data.end());
  // The length counts what follows its own field, which ends at byte 8, so it can be filled in
  // only once the data is appended. A read has 12 such bytes (0C 00), or 14 on the R series.
  const auto length = static_cast<uint16_t>(b.size() - 9);
  b[7] = static_cast<uint8_t>(length);
  b[8] = static_cast<uint8_t>(length >> 8);
  return b;
}

Bytes Frame3E::BuildReadRequest(bool bit, std::string_view device, uint32_t start, uint16_t count) const {
  return build(kBatchRead, bit, device, start, count, {});
}

Bytes Frame3E::BuildWordWriteRequest(std::string_view device, uint32_t start, uint16_t count,
                                     std::span<const uint8_t> data) const {
  return build(kBatchWrite, false, device, start, count, data);
}

Bytes Frame3E::BuildBitWriteRequest(std::string_view device, uint32_t start, uint16_t count, const Bits& values) const {
  return build(kBatchWrite, true, device, start, count, packNibbles(values, count));
}

// The reply announces its own length, so kind and count play no part. The first 9 bytes must be in
// head: an announced 22 at bytes 7 and 8 makes a frame of 31.
size_t Frame3E::ReplyLength(Reply, uint16_t, std::span<const uint8_t> head) const { return 9 + size_t{le16(head, 7)}; }

size_t Frame3E::ReplyMax(Reply kind, uint16_t count) const {
  // Header, end code, then the larger of data and error information. A read of 10 words allows 31
  // bytes; a read of 4 bits needs only 2 bytes of data, so the 9 error bytes decide and it allows
  // 20.
  return 9 + 2 + std::max(dataLength(kind, count), k3EErrorInfo);
}

// Returns the bytes after the end code as a view into reply, valid only as long as reply is. Bytes
// beyond the announced length are ignored.
Result<std::span<const uint8_t>> Frame3E::data(std::span<const uint8_t> reply) const {
  if (reply.size() < 9) return Failf("short reply: {} bytes of a 9-byte header", reply.size());
  const size_t d = le16(reply, 7);
  // The end code is part of the announced length. Without this test, d - 2 below would wrap round
  // to a huge size.
  if (d < 2) return Failf("response data length {} leaves no end code", d);
  if (reply.size() < 9 + d) return Failf("short reply: {} bytes of {}", reply.size(), 9 + d);
  if (reply[9] != 0 || reply[10] != 0) return Failf("response err code: {:02x} {:02x}", reply[9], reply[10]);
  return reply.subspan(11, d - 2);
}

Result<Bytes> Frame3E::ReadWordResponse(std::span<const uint8_t> reply, uint16_t) const {
  auto d = data(reply);
  if (!d) return Fail(d.error());
  // Words arrive low byte first, the order in which they are handed on, so a copy is enough. Its
  // size follows the length in the reply.
  return Bytes(d->begin(), d->end());
}

Result<Bits> Frame3E::ReadBitResponse(std::span<const uint8_t> reply, uint16_t count) const {
  auto d = data(reply);
  if (!d) return Fail(d.error());
  // The length in the reply need not fit count, so bitsFrom compares the two before unpacking.
  return bitsFrom(*d, count);
}

Result<> Frame3E::ReadWriteResponse(std::span<const uint8_t> reply) const {
  auto d = data(reply);
  if (!d) return Fail(d.error());
  return {};
}

// ---- 1E ----

Bytes Frame1E::build(uint8_t subheader, std::string_view device, uint32_t start, uint16_t count,
                     std::span<const uint8_t> data) const {
  // The fixed part is 12 bytes. A read of 10 words from D100 is 01, the PC number, 10 00, 64 00 00
  // 00, 20 44, 0A 00.
  Bytes b;
  b.reserve(12 + data.size());
  b.push_back(subheader);
  b.push_back(option().PCNum);
  put16(b, kMonitoringTimer);
  put16(b, static_cast<uint16_t>(start));
  put16(b, static_cast<uint16_t>(start >> 16));
  // The name padded with a blank to two letters, read as a 16-bit number, low byte first: "D" is
  // 20 44, "TN" is 4E 54.
  const char first = device.empty() ? ' ' : device[0];
  // Only the first two letters of a name are sent; an empty name becomes two blanks.
  const char second = device.size() >= 2 ? device[1] : ' ';
  b.push_back(static_cast<uint8_t>(second));
  b.push_back(static_cast<uint8_t>(first));
  b.push_back(static_cast<uint8_t>(count));  // 256 points are 0x00
  b.push_back(0x00);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes Frame1E::BuildReadRequest(bool bit, std::string_view device, uint32_t start, uint16_t count) const {
  // The subheader alone tells the four operations apart: 0x00 and 0x01 read bits and words, 0x02
  // and 0x03 write them.
  return build(bit ? 0x00 : 0x01, device, start, count, {});
}

Bytes Frame1E::BuildWordWriteRequest(std::string_view device, uint32_t start, uint16_t count,
                                     std::span<const uint8_t> data) const {
  return build(0x03, device, start, count, data);
}

Bytes Frame1E::BuildBitWriteRequest(std::string_view device, uint32_t start, uint16_t count, const Bits& values) const {
  return build(0x02, device, start, count, packNibbles(values, count));
}

size_t Frame1E::ReplyLength(Reply kind, uint16_t count, std::span<const uint8_t> head) const {
  // The second byte is the end code and must already be in head. Failures carry no data, so they
  // get their own short lengths; expecting the data of a good reply would mean waiting for bytes
  // that are not sent.
  switch (head[1]) {
    case 0x00: return 2 + dataLength(kind, count);
    case 0x10: return 2;
    default: return 4;  // abnormal code and its pad
  }
}

// The minimum of 2 after the header leaves room for the abnormal code and its pad when a reply has
// less data than that, as with a write.
size_t Frame1E::ReplyMax(Reply kind, uint16_t count) const { return 2 + std::max<size_t>(dataLength(kind, count), 2); }

// Here want is the data length that the request implies, as the frame does not state one. The view
// returned has exactly that length, and anything behind it is left out.
Result<std::span<const uint8_t>> Frame1E::data(std::span<const uint8_t> reply, size_t want) const {
  if (reply.size() < 2) return Failf("short reply: {} bytes of a 2-byte header", reply.size());
  switch (reply[1]) {
    case 0x00:
      if (reply.size() < 2 + want) return Failf("short reply: {} bytes of {}", reply.size(), 2 + want);
      return reply.subspan(2, want);
    case 0x10: return Fail("response end code: 10H");
    default:
      // The length is tested again here because the abnormal code lies beyond the 2 bytes checked
      // at the top.
      if (reply.size() < 4) return Failf("short reply: end code {:02X}H without its abnormal code", reply[1]);
      return Failf("response end code: {:02X}H {:02X}H", reply[2], reply[3]);
  }
}

Result<Bytes> Frame1E::ReadWordResponse(std::span<const uint8_t> reply, uint16_t count) const {
  auto d = data(reply, dataLength(Reply::Words, count));
  if (!d) return Fail(d.error());
  return Bytes(d->begin(), d->end());
}

Result<Bits> Frame1E::ReadBitResponse(std::span<const uint8_t> reply, uint16_t count) const {
  // Asking for the rounded-up byte count makes data reject a short reply first, so 5 points need 3
  // bytes after the header.
  auto d = data(reply, dataLength(Reply::Bits, count));
  if (!d) return Fail(d.error());
  return bitsFrom(*d, count);
}

Result<> Frame1E::ReadWriteResponse(std::span<const uint8_t> reply) const {
  // A write is confirmed by the end code alone, so no data is asked for and two bytes are enough.
  auto d = data(reply, 0);
  if (!d) return Fail(d.error());
  return {};
}

}  // namespace corvane::protocol::mc
