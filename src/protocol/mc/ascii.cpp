// The ASCII frames: 3C (QnA-compatible) and 1C (A-compatible) in formats 1 to 4. Header fields
// are upper-case hexadecimal; word data is four hexadecimal digits per word, most significant
// first (a to f in lower case when we write them, either case accepted when we read them).
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "protocol/mc/mc.h"

namespace corvane::protocol::mc {

namespace {

// Turns device reads and writes into ASCII request frames and turns the replies back into bytes
// and bits. The public build methods render the data as digits and pass it to the class's build,
// which lays out the command text; wrap then adds the control characters and sum check of the
// configured format. On the way back, ReplyHead and ReplyLength tell how many bytes a reply has,
// and payload checks it and cuts out the data characters for the decoders. Both directions take
// the format from the options on each call and keep nothing between calls, so the format must not
// change between a request and its reply.
constexpr uint8_t ENQ = 0x05, STX = 0x02, ETX = 0x03, ACK = 0x06, NAK = 0x15, CR = 0x0D, LF = 0x0A;

void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Gives the value of one hexadecimal digit in either case, or -1 for any other byte, which lets
// the decoder reject a bad character instead of reading it as zero.
int hexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Counts the characters of data in a positive reply: 10 words take 40, 10 bits take 10, and a
// write is answered without data.
size_t dataChars(Reply kind, uint16_t count) {
  switch (kind) {
    case Reply::Words: return size_t{count} * 4;
    case Reply::Bits: return count;
    case Reply::Write: return 0;
  }
  return 0;
}

// Words (two bytes each, low byte first) as four digits each, most significant first.
std::string wordDigits(std::span<const uint8_t> data, uint16_t count) {
  std::string out;
  out.reserve(size_t{count} * 4);
  // The second condition stops at the last whole word when data is shorter than count promises.
  // The bytes 34 12 become "1234".
  for (size_t i = 0; i < count && 2 * i + 1 < data.size(); ++i)
    out += fmt::format("{:04x}", data[2 * i] | data[2 * i + 1] << 8);
  return out;
}

std::string bitDigits(const Bits& values, uint16_t count) {
  // Starting from all zeros fixes the length at count characters, so points missing from values
  // are sent as off and surplus values are ignored.
  std::string out(count, '0');
  for (size_t i = 0; i < count && i < values.size(); ++i)
    if (values[i]) out[i] = '1';
  return out;
}

}  // namespace

// Tells in which base a device's start number is written in the frame: start 16 goes out as 10 for
// "X" but as 16 for "D". The name must match exactly, upper case included; 0 means it is not in
// the table.
int AsciiRadix(std::string_view device) {
  static constexpr std::array<std::pair<std::string_view, int>, 29> kRadix{{
      {"X", 16},  {"Y", 16},  {"M", 10},  {"D", 10},  {"W", 16},  {"L", 10},  {"F", 10},  {"V", 10},
      {"B", 16},  {"R", 10},  {"S", 10},  {"Z", 10},  {"ZR", 16}, {"TC", 10}, {"TS", 10}, {"TN", 10},
      {"CC", 10}, {"CS", 10}, {"CN", 10}, {"SC", 10}, {"SS", 10}, {"SN", 10}, {"SB", 16}, {"SW", 16},
      {"RD", 10}, {"DX", 16}, {"DY", 16}, {"SM", 10}, {"SD", 10},
  }};
  for (const auto& [name, radix] : kRadix)
    if (name == device) return radix;
  return 0;
}

std::string SumCheck(std::span<const uint8_t> bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  // Only the low 8 bits are kept, so a sum of 0x1A3 gives "A3". The digits are upper case, and
  // payload compares them as text, so a reply must carry upper-case digits too.
  return fmt::format("{:02X}", sum & 0xFF);
}

// ---- shared ----

int asciiFrame::form() const {
  // The option is compared at its full width before it is narrowed, so a huge value cannot be cut
  // down into the range 1 to 4. Anything outside that range counts as format 1.
  const int64_t f = option().Form;
  return f >= 1 && f <= 4 ? static_cast<int>(f) : 1;
}

Bytes asciiFrame::wrap(std::string_view header, std::string_view body) const {
  const int f = form();
  Bytes b;
  // Room for what a format adds around header and body; none of the four adds more than 5 bytes,
  // so the buffer does not grow again.
  b.reserve(header.size() + body.size() + 8);
  b.push_back(f == 3 ? STX : ENQ);
  if (f == 2) append(b, "00");  // block number
  append(b, header);
  append(b, body);
  if (f == 3) b.push_back(ETX);
  // The sum leaves out the leading control character but takes in the block number of format 2 and
  // the ETX of format 3, so it has to follow them. The CR LF of format 4 comes after it and is not
  // summed.
  append(b, SumCheck(std::span(b).subspan(1)));
  if (f == 4) b.insert(b.end(), {CR, LF});
  return b;
}

// Gives the offset at which data or an error code begins: the control character, the block number
// of format 2, the header fields, and the four-letter QACK or QNAK of format 3. ReplyLength and
// payload both count from here.
size_t asciiFrame::ReplyHead() const {
  const int f = form();
  return 1 + (f == 2 ? 2 : 0) + headerFields() + (f == 3 ? 4 : 0);
}

// Works out the length of the whole reply from its first bytes, of which head must hold at least
// ReplyHead(). With a head of h bytes, a read of 2 words in format 4 gives h + 8 + 3 + 2: the
// data, ETX with two sum digits, then CR LF. An unknown start or code gives just h, so that nobody
// waits for bytes that may not come and payload can report what arrived.
size_t asciiFrame::ReplyLength(Reply kind, uint16_t count, std::span<const uint8_t> head) const {
  const int f = form();
  const size_t h = ReplyHead(), a = dataChars(kind, count), crlf = f == 4 ? 2 : 0;
  switch (head[0]) {
    case STX:
      if (f == 3) {
        const std::string code = text(head.subspan(h - 4, 4));
        if (code == "QACK") return h + a + 3;
        if (code == "QNAK") return h + errorChars() + 3;
        return h;
      }
      return h + a + 3 + crlf;
    case ACK: return h + crlf;
    case NAK: return h + errorChars() + crlf;
    default: return h;
  }
}

// The 50 characters on top of the data leave room for the head, an error code and the trailer,
// which matters for writes, whose data length is 0.
size_t asciiFrame::ReplyMax(Reply kind, uint16_t count) const { return dataChars(kind, count) + 50; }

// Checks a reply and returns its data as a view into reply, so the caller must keep those bytes
// alive while using it. Here a is the number of data characters the request calls for; the reply
// carries no count of its own, and a wrong value shows up as a missing ETX or a short reply.
Result<std::span<const uint8_t>> asciiFrame::payload(std::span<const uint8_t> reply, size_t a) const {
  const int f = form();
  const size_t h = ReplyHead();
  auto need = [&](size_t n) -> Result<> {
    if (reply.size() < n) return Failf("short reply: {} bytes of {}", reply.size(), n);
    return {};
  };
  // This must come first: it makes reading reply[0] and the four characters before h valid.
  if (auto r = need(h); !r) return Fail(r.error());
  // A positive reply with data: the data, ETX and the sum of everything after STX through ETX.
  auto data = [&]() -> Result<std::span<const uint8_t>> {
    if (auto r = need(h + a + 3); !r) return Fail(r.error());
    if (reply[h + a] != ETX) return Failf("reply without ETX after {} data characters", a);
    // Starting at byte 1, h + a bytes end exactly on the ETX. With h = 11 and a = 8, bytes 1 to 19
    // are summed and the two digits are read from 20 and 21.
    const std::string sum = SumCheck(reply.subspan(1, h + a));
    const std::string got = text(reply.subspan(h + a + 1, 2));
    if (sum != got) return Failf("sum check error: reply carries {}, its bytes sum to {}", got, sum);
    return reply.subspan(h, a);
  };
  switch (reply[0]) {
    case STX: {
      if (f == 3) {
        const std::string code = text(reply.subspan(h - 4, 4));
        if (code == "QACK") return data();
        if (code == "QNAK") {
          if (auto r = need(h + errorChars()); !r) return Fail(r.error());
          return Failf("invalid response code: {}", text(reply.subspan(h, errorChars())));
        }
        return Failf("invalid endcode {}", code);
      }
      return data();
    }
    // An acknowledgement carries no data, so the view is empty whatever a asked for.
    case ACK: return reply.subspan(h, 0);
    case NAK:
      if (auto r = need(h + errorChars()); !r) return Fail(r.error());
      return Failf("invalid response code: {}", text(reply.subspan(h, errorChars())));
    default: return Failf("invalid response header code: {:02X}H", reply[0]);
  }
}

Result<Bytes> asciiFrame::ReadWordResponse(std::span<const uint8_t> reply, uint16_t count) const {
  auto p = payload(reply, dataChars(Reply::Words, count));
  if (!p) return Fail(p.error());
  Bytes out;
  out.reserve(p->size() / 2);
  // Each group of four digits becomes two bytes, low byte first, the reverse of wordDigits: "12AB"
  // is stored as AB 12.
  for (size_t i = 0; i + 4 <= p->size(); i += 4) {
    unsigned word = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int d = hexDigit((*p)[i + k]);
      if (d < 0) return Failf("encoding/hex: invalid byte: {:#04x} in reply data", (*p)[i + k]);
      word = word << 4 | static_cast<unsigned>(d);
    }
    out.push_back(static_cast<uint8_t>(word));
    out.push_back(static_cast<uint8_t>(word >> 8));
  }
  return out;
}

Result<Bits> asciiFrame::ReadBitResponse(std::span<const uint8_t> reply, uint16_t count) const {
  auto p = payload(reply, dataChars(Reply::Bits, count));
  if (!p) return Fail(p.error());
  // A bare ACK passes payload with an empty view; without this test the loop below would read past
  // its end.
  if (p->size() < count) return Failf("bit read of {} points answered without data", count);
  Bits out(count, false);
  for (size_t i = 0; i < count; ++i) out[i] = (*p)[i] == '1';
  return out;
}

Result<> asciiFrame::ReadWriteResponse(std::span<const uint8_t> reply) const {
  // With no data expected, a plain ACK passes, and so does a format 3 QACK whose ETX follows the
  // head directly.
  auto p = payload(reply, 0);
  if (!p) return Fail(p.error());
  return {};
}

// ---- 3C ----

Bytes Frame3C::build(bool write, bool bit, std::string_view device, uint32_t start, uint16_t count,
                     std::string_view data) const {
  const Option& o = option();
  const bool r = o.Series == "R";
  int radix = AsciiRadix(device);
  // An unknown device is logged and the request is still built, with a hexadecimal start number
  // here and a decimal one in 1C.
  if (radix == 0) {
    log(fmt::format("unkown device code {}", device));
    radix = 16;
  }
  std::string body = write ? "1401" : "0401";
  // The subcommand adds 1 for bit access and 2 for the R series, so a bit read there carries
  // "0003".
  body += fmt::format("{:04X}", (bit ? 1 : 0) + (r ? 2 : 0));
  if (r) {
    std::string name(device);
    if (name.size() < 4) name.append(4 - name.size(), '*');
    body += name + (radix == 16 ? fmt::format("{:08X}", start) : fmt::format("{:08d}", start));
  } else {
    // One-letter names are filled up to two characters. A read of 10 words from D100 gives the
    // body 04010000D*000100000A; on the R series the device part is D***00000100.
    body += std::string(device) + (device.size() == 1 ? "*" : "");
    body += radix == 16 ? fmt::format("{:06X}", start) : fmt::format("{:06d}", start);
  }
  body += fmt::format("{:04X}", count);
  body += data;
  const std::string header = fmt::format("F9{:02X}{:02X}{:02X}00", o.StationNum, o.NetworkNum, o.PCNum);
  return wrap(header, body);
}

Bytes Frame3C::BuildReadRequest(bool bit, std::string_view device, uint32_t start, uint16_t count) const {
  return build(false, bit, device, start, count, {});
}

Bytes Frame3C::BuildWordWriteRequest(std::string_view device, uint32_t start, uint16_t count,
                                     std::span<const uint8_t> data) const {
  return build(true, false, device, start, count, wordDigits(data, count));
}

Bytes Frame3C::BuildBitWriteRequest(std::string_view device, uint32_t start, uint16_t count, const Bits& values) const {
  return build(true, true, device, start, count, bitDigits(values, count));
}

// ---- 1C ----

Bytes Frame1C::build(std::string_view command, char wait, std::string_view device, uint32_t start, uint16_t count,
                     std::string_view data) const {
  const Option& o = option();
  const bool extended = o.Series == "AnA" || o.Series == "AnU";
  int radix = AsciiRadix(device);
  if (radix == 0) {
    log(fmt::format("unkown device code {}", device));
    radix = 10;
  }
  // The device field is five characters (seven with the extended commands), name included.
  const size_t width = (extended ? 7 : 5) - std::min<size_t>(device.size(), 2);
  // The digits fill what the name leaves of the field, so D100 is D0100, or D000100 with the
  // extended commands. A word read of 10 points from it starts as WRAD01000A in the short form.
  std::string body(command);
  body.push_back(wait);
  body += device;
  body += radix == 16 ? fmt::format("{:0{}X}", start, width) : fmt::format("{:0{}d}", start, width);
  body += fmt::format("{:02X}", count % 256);  // 256 points are "00"
  body += data;
  return wrap(fmt::format("{:02X}{:02X}", o.StationNum, o.PCNum), body);
}

namespace {
// Picks the two-letter command. The series test must stay the same as in build, since the extended
// commands go with the seven-character device field.
std::string_view command1C(const Option& o, bool write, bool bit) {
  const bool extended = o.Series == "AnA" || o.Series == "AnU";
  if (write) return bit ? (extended ? "JW" : "BW") : (extended ? "QW" : "WW");
  return bit ? (extended ? "JR" : "BR") : (extended ? "QR" : "WR");
}
}  // namespace

Bytes Frame1C::BuildReadRequest(bool bit, std::string_view device, uint32_t start, uint16_t count) const {
  return build(command1C(option(), false, bit), 'A', device, start, count, {});
}

Bytes Frame1C::BuildWordWriteRequest(std::string_view device, uint32_t start, uint16_t count,
                                     std::span<const uint8_t> data) const {
  return build(command1C(option(), true, false), '0', device, start, count, wordDigits(data, count));
}

Bytes Frame1C::BuildBitWriteRequest(std::string_view device, uint32_t start, uint16_t count, const Bits& values) const {
  return build(command1C(option(), true, true), '0', device, start, count, bitDigits(values, count));
}

}  // namespace corvane::protocol::mc
