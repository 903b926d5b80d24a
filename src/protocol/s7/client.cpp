// Area reads and writes, split by the negotiated PDU length.
//
// Read request (31 bytes): TPKT | 02 F0 80 | 32 01 00 00 ref ref 00 0E 00 00 | 04 01 12 0A 10
//   wordlen count(2) db(2) area address(3). Reply: return code at 21, data from 25.
// Write request (35 + n): as the read with 05 at 17 and data length n + 4 at 15-16, then
//   00 transport-size length(2) data. Reply: exactly 22 bytes, return code at 21.
#include "protocol/s7/client.h"

#include <algorithm>

namespace corvane::protocol::s7 {

namespace {

constexpr size_t kReadHeader = 25;   // reply bytes before the data
constexpr int kReadOverhead = 18;    // PDU bytes of a read reply that are not data
constexpr int kWriteOverhead = 35;   // PDU bytes of a write request that are not data
// The request has three address bytes, and byte access counts them in bits: 0xFFFFFF / 8 makes
// 2097151 the highest byte offset.
constexpr int kMaxAddress = 0xFFFFFF;

// High byte first; bits of v above the lower 16 are dropped, so v has to fit in 0xFFFF.
void Put16(Bytes& b, size_t at, unsigned v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// There is no bounds check here, so a caller tests the size of the reply before reading from it.
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The refusal of one item (a read's or write's return code) as a CommError code.
int64_t ItemError(uint8_t code) {
  switch (code) {
    case 0x00: return 0;
    case 0x05: return 0x900000;
    case 0x06: return 0xA00000;
    case 0x07: return 0xB00000;
    case 0x0A: return 0xC00000;
    default: return 0x2300000;
  }
}

// Word length and element size after A1-A2; none for an invalid word length.
struct Shape {
  // size is the bytes per counted element and amount the number of elements, so amount * size is
  // the buffer space needed.
  int wordLen = 0, size = 0, amount = 0;
};
std::optional<Shape> Normalise(int area, int amount, int word_len) {
  // For counters and timers the area overrides the caller's word length, so the size lookup has to
  // come after these two lines.
  if (area == S7AreaCT) word_len = S7WLCounter;
  if (area == S7AreaTM) word_len = S7WLTimer;
  int size = DataSizeByte(word_len);
  if (size == 0) return std::nullopt;
  if (word_len == S7WLBit) {
    // A bit access carries one element per call, whatever amount was asked for.
    amount = 1;
  } else if (word_len != S7WLCounter && word_len != S7WLTimer) {
    // Other types travel as plain bytes, so a split may fall at any byte: 3 elements of S7WLDWord
    // become 12 elements of size 1. Counters and timers keep their own word length and size 2.
    amount *= size;
    size = 1;
    word_len = S7WLByte;
  }
  return Shape{word_len, size, amount};
}

// With these word lengths start counts bits or elements and goes out unscaled; with the others it
// counts bytes.
bool ElementAddressed(int word_len) { return word_len == S7WLBit || word_len == S7WLCounter || word_len == S7WLTimer; }

// Template with the fixed fields set: 0x1F is the total length of 31, 0x0E the 14 parameter bytes
// from index 17 on. The caller fills in the reference at 11-12, and PutItem overwrites bytes
// 22-30, including the 0x02 and 0x84 given here.
Bytes ReadRequest() {
  return {0x03, 0x00, 0x00, 0x1F, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00,
          0x00, 0x04, 0x01, 0x12, 0x0A, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x84, 0x00, 0x00, 0x00};
}

// Bytes 22-30 of a read or write request: word length, count, DB number, area, address.
Result<> PutItem(Bytes& b, int area, int db_number, int start, int n, int word_len) {
  // Byte offsets become bit addresses: byte 10 goes out as 80 (00 00 50), while a bit start of 83
  // already means byte 10, bit 3. The 64-bit product keeps a large start from overflowing before
  // the range check.
  int64_t address = ElementAddressed(word_len) ? start : int64_t{start} * 8;
  if (address > kMaxAddress) return Fail(CommError(0x200000));
  b[22] = static_cast<uint8_t>(word_len);
  Put16(b, 23, static_cast<unsigned>(n));
  Put16(b, 25, area == S7AreaDB ? static_cast<unsigned>(db_number) : 0);
  b[27] = static_cast<uint8_t>(area);
  b[28] = static_cast<uint8_t>(address >> 16);
  b[29] = static_cast<uint8_t>(address >> 8);
  b[30] = static_cast<uint8_t>(address);
  return {};
}

// Negative values would wrap in the casts to unsigned types, and the DB number has only two bytes
// on the wire. An amount of 0 passes; for byte, timer and counter access the transfer then
// succeeds without an exchange.
bool ValidArgs(int db_number, int start, int amount) {
  return db_number >= 0 && db_number <= 0xFFFF && start >= 0 && amount >= 0;
}

}  // namespace

std::unique_ptr<Client> NewClient(std::shared_ptr<ClientHandler> handler) {
  return std::make_unique<client>(std::move(handler));
}

int client::perRequest(int overhead, int size) const {
  const int pdu = handler_->PDULength();
  // Without a negotiated PDU the exchange itself reports the missing session (one element per
  // request never exceeds what any PLC accepts).
  if (pdu <= 0) return 1;
  // Rounds down, so an element is never split. With a PDU of 240 a read takes 240 - 18 = 222 bytes
  // or 111 timers, a write 205 bytes or 102 timers. A PDU no larger than the overhead gives 0 or
  // less, which the caller must reject.
  return (pdu - overhead) / size;
}

uint16_t client::nextIndex() {
  // Runs from 1 to 0x7FFF and then back to 1, so 0 is never handed out.
  sendIndex_ = sendIndex_ >= 0x7FFF ? 1 : static_cast<uint16_t>(sendIndex_ + 1);
  return sendIndex_;
}

Result<Bytes> client::send(std::span<const uint8_t> request) {
  auto reply = handler_->Send(request);
  if (!reply) return Fail(reply.error());
  // Verify sees the request together with its reply; its error, like one from Send, is passed on
  // to the caller.
  if (auto v = handler_->Verify(request, *reply); !v) return Fail(v.error());
  const Bytes& r = *reply;
  if (r.empty()) return Fail("s7: response data is empty");
  // Bytes beyond the end read as 0, so a short frame is not indexed out of range here.
  auto at = [&](size_t i) -> uint8_t { return i < r.size() ? r[i] : 0; };
  switch (at(1)) {
    case 1:
    case 2: return Fail(S7Error{0, 0}.ToError());
    case 3: return Fail(S7Error{at(10), at(11)}.ToError());
    case 7: return Fail(S7Error{at(2), at(3)}.ToError());
    default: return reply;
  }
}

// Fills buffer from one or more exchanges in order. With a PDU of 240, 500 bytes from offset 0
// take three requests of 222, 222 and 56 bytes, starting at 0, 222 and 444. The PLC may change
// values between them, and when a later one fails the earlier parts stay in buffer.
Result<> client::readArea(int area, int db_number, int start, int amount, int word_len, std::span<uint8_t> buffer) {
  auto shape = Normalise(area, amount, word_len);
  if (!shape) return Fail(CommError(0x40000));
  if (!ValidArgs(db_number, start, amount)) return Fail(CommError(0x200000));
  const int size = shape->size;
  int left = shape->amount;
  // Checked once for the whole transfer, so the copies in the loop can't run past the buffer.
  if (buffer.size() < static_cast<size_t>(left) * static_cast<size_t>(size)) return Fail(CommError(0x2200000));
  const int per_request = perRequest(kReadOverhead, size);
  // A request for no elements would leave left unchanged, and the loop would not end.
  if (left > 0 && per_request < 1) return Fail(CommError(0x700000));
  size_t offset = 0;
  while (left > 0) {
    const int n = std::min(per_request, left);
    Bytes req = ReadRequest();
    const uint16_t ref = nextIndex();
    Put16(req, 11, ref);
    if (auto r = PutItem(req, area, db_number, start, n, shape->wordLen); !r) return r;
    auto reply = send(req);
    if (!reply) return Fail(reply.error());
    const Bytes& r = *reply;
    // The size test comes first because the return code and the reference are read by index.
    if (r.size() < kReadHeader) return Fail(CommError(0x40000));
    if (r[21] != 0xFF) return Fail(CommError(ItemError(r[21])));
    if (Get16(r, 11) != ref) return Fail(CommError(0x800000));
    const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(size);
    // Ten counters need 25 + 20 = 45 bytes; with fewer the copy would read past the end of the
    // reply.
    if (r.size() < kReadHeader + bytes) return Fail(CommError(0x2100000));
    std::copy_n(r.begin() + kReadHeader, bytes, buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    left -= n;
    offset += bytes;
    // start moves in the same unit as n: bytes, or elements for timers and counters.
    start += n;
  }
  return {};
}

// Splits like readArea but with the larger overhead: at a PDU of 240, 500 bytes go out as 205, 205
// and 90. When a later part fails, the earlier ones have already been written to the PLC.
Result<> client::writeArea(int area, int db_number, int start, int amount, int word_len,
                           std::span<const uint8_t> buffer) {
  auto shape = Normalise(area, amount, word_len);
  if (!shape) return Fail(CommError(0x40000));
  if (!ValidArgs(db_number, start, amount)) return Fail(CommError(0x200000));
  const int size = shape->size;
  int left = shape->amount;
  if (buffer.size() < static_cast<size_t>(left) * static_cast<size_t>(size)) return Fail(CommError(0x2200000));
  const int per_request = perRequest(kWriteOverhead, size);
  if (left > 0 && per_request < 1) return Fail(CommError(0x700000));
  size_t offset = 0;
  while (left > 0) {
    const int n = std::min(per_request, left);
    const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(size);
    Bytes req = ReadRequest();
    // The read template grows by 4 bytes of data header plus the data, so the total length must be
    // set again. Ten bytes make a frame of 45, with 14 as the data length at 15-16.
    req.resize(35 + bytes);
    Put16(req, 2, static_cast<unsigned>(req.size()));
    const uint16_t ref = nextIndex();
    Put16(req, 11, ref);
    Put16(req, 15, static_cast<unsigned>(bytes + 4));
    req[17] = 0x05;
    if (auto r = PutItem(req, area, db_number, start, n, shape->wordLen); !r) return r;
    req[31] = 0x00;
    // The unit of the length depends on the transport size: 0x04 counts bits, so 10 bytes are sent
    // as 80, while 0x03 and 0x09 take the byte count unchanged, which is 1 for a single bit.
    switch (shape->wordLen) {
      case S7WLBit: req[32] = 0x03; Put16(req, 33, static_cast<unsigned>(bytes)); break;
      // Timers and counters go as octet strings with their length in bytes (a counter sent with
      // the byte-access transport size is refused by the PLC as a data size mismatch).
      case S7WLTimer:
      case S7WLCounter: req[32] = 0x09; Put16(req, 33, static_cast<unsigned>(bytes)); break;
      default: req[32] = 0x04; Put16(req, 33, static_cast<unsigned>(bytes * 8)); break;
    }
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(offset), bytes, req.begin() + 35);
    auto reply = send(req);
    if (!reply) return Fail(reply.error());
    const Bytes& r = *reply;
    if (r.size() != 22) return Fail(CommError(0x30000));
    if (r[21] != 0xFF) return Fail(ErrorText(ItemError(r[21])));
    if (Get16(r, 11) != ref) return Fail(CommError(0x800000));
    left -= n;
    offset += bytes;
    start += n;
  }
  return {};
}

Result<> client::AGReadDB(int db_number, int start, int size, std::span<uint8_t> buffer) {
  return readArea(S7AreaDB, db_number, start, size, S7WLByte, buffer);
}
// Only S7AreaDB uses a DB number; the 0 passed for this and the other areas merely satisfies
// ValidArgs.
Result<> client::AGReadMB(int start, int size, std::span<uint8_t> buffer) {
  return readArea(S7AreaMK, 0, start, size, S7WLByte, buffer);
}
Result<> client::AGReadEB(int start, int size, std::span<uint8_t> buffer) {
  return readArea(S7AreaPE, 0, start, size, S7WLByte, buffer);
}
Result<> client::AGReadAB(int start, int size, std::span<uint8_t> buffer) {
  return readArea(S7AreaPA, 0, start, size, S7WLByte, buffer);
}
Result<> client::AGWriteDB(int db_number, int start, int size, std::span<const uint8_t> buffer) {
  return writeArea(S7AreaDB, db_number, start, size, S7WLByte, buffer);
}
Result<> client::AGWriteMB(int start, int size, std::span<const uint8_t> buffer) {
  return writeArea(S7AreaMK, 0, start, size, S7WLByte, buffer);
}
Result<> client::AGWriteEB(int start, int size, std::span<const uint8_t> buffer) {
  return writeArea(S7AreaPE, 0, start, size, S7WLByte, buffer);
}
Result<> client::AGWriteAB(int start, int size, std::span<const uint8_t> buffer) {
  return writeArea(S7AreaPA, 0, start, size, S7WLByte, buffer);
}

namespace {

// Timers and counters: two bytes per element on the wire, the first of them in the caller's buffer.
template <typename Read>
Result<> ReadElements(int amount, std::span<uint8_t> buffer, Read read) {
  // Has to precede the casts: a negative amount would turn into a huge size_t.
  if (amount < 0) return Fail(CommError(0x200000));
  if (buffer.size() < static_cast<size_t>(amount)) return Fail(CommError(0x2200000));
  // Reading into a temporary leaves the caller's buffer untouched when the read fails. For 3
  // elements it has 6 bytes, of which 0, 2 and 4 are handed on.
  Bytes wide(static_cast<size_t>(amount) * 2);
  if (auto r = read(std::span<uint8_t>(wide)); !r) return r;
  for (int i = 0; i < amount; ++i) buffer[static_cast<size_t>(i)] = wide[static_cast<size_t>(i) * 2];
  return {};
}

// The reverse of ReadElements: the second byte of each pair stays 0, so {5, 7} becomes {5, 0, 7,
// 0}.
Result<Bytes> WideElements(int amount, std::span<const uint8_t> buffer) {
  if (amount < 0) return Fail(CommError(0x200000));
  if (buffer.size() < static_cast<size_t>(amount)) return Fail(CommError(0x2200000));
  Bytes wide(static_cast<size_t>(amount) * 2, 0);
  for (int i = 0; i < amount; ++i) wide[static_cast<size_t>(i) * 2] = buffer[static_cast<size_t>(i)];
  return wide;
}

}  // namespace

Result<> client::AGReadTM(int start, int amount, std::span<uint8_t> buffer) {
  return ReadElements(amount, buffer,
                      [&](std::span<uint8_t> wide) { return readArea(S7AreaTM, 0, start, amount, S7WLTimer, wide); });
}
Result<> client::AGReadCT(int start, int amount, std::span<uint8_t> buffer) {
  return ReadElements(amount, buffer,
                      [&](std::span<uint8_t> wide) { return readArea(S7AreaCT, 0, start, amount, S7WLCounter, wide); });
}
Result<> client::AGWriteTM(int start, int amount, std::span<const uint8_t> buffer) {
  // wide owns the bytes that writeArea reads through a span, so it has to live until that call
  // returns.
  auto wide = WideElements(amount, buffer);
  if (!wide) return Fail(wide.error());
  return writeArea(S7AreaTM, 0, start, amount, S7WLTimer, *wide);
}
Result<> client::AGWriteCT(int start, int amount, std::span<const uint8_t> buffer) {
  auto wide = WideElements(amount, buffer);
  if (!wide) return Fail(wide.error());
  return writeArea(S7AreaCT, 0, start, amount, S7WLCounter, *wide);
}

}  // namespace corvane::protocol::s7
