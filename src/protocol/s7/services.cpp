// The further services: block information and whole-block access, PLC start/stop and run state,
// clock, block lists, multi-item reads and writes, session password, SZL records and the
// text-addressed read. Each builds one fixed frame, exchanges it and reads the reply inside the
// bytes received: a reply shorter than the fields read from it is a wrong-length reply.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "protocol/s7/client.h"
#include "protocol/s7/helper.h"

namespace corvane::protocol::s7 {

namespace {

// Both limits stop readSzl when a peer keeps announcing further packets: one bounds the exchanges,
// the other the memory.
constexpr size_t kMaxSzlPackets = 64;
constexpr size_t kMaxSzlRecord = 64 * 1024;

// Get16, Get32 and Put16 do not check the range; the caller must have tested the size first.
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void Put16(Bytes& b, size_t at, unsigned v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// The tail goes in without a length of its own, so the head must already state it.
Bytes Frame(std::initializer_list<uint8_t> head, std::string_view tail = {}) {
  Bytes b(head);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Maps the reply's code to a CommError code and fails with that code's text.
std::unexpected<Error> CpuFailure(uint16_t code) { return Fail(ErrorText(CpuError(code))); }

// Strips trailing NULs only, so padding blanks stay in the text; Trimmed removes both, at both
// ends.
std::string Chars(const Bytes& b, size_t from, size_t n) {
  std::string s(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string Trimmed(const Bytes& b, size_t from, size_t to_inclusive) {
  std::string s(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to_inclusive + 1));
  auto blank = [](char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)); };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// DBNumber and Amount must fit the 16-bit fields of the item description. Start has no upper limit
// here because PutItemSpec checks the address made from it.
bool ItemShapeValid(const S7DataItem& it) {
  return it.DBNumber >= 0 && it.DBNumber <= 0xFFFF && it.Start >= 0 && it.Amount >= 0 && it.Amount <= 0xFFFF;
}

// The 12-byte item description (variable address) of a multi-item request.
Result<> PutItemSpec(Bytes& b, const S7DataItem& it, bool always_db) {
  if (DataSizeByte(it.WordLen) == 0) return Fail(CommError(0x500000));
  if (!ItemShapeValid(it)) return Fail(CommError(0x200000));
  // Bits, counters and timers are addressed by their own number, everything else by bit address:
  // byte 10 becomes 80. The product is 64-bit so that a large Start cannot overflow before the
  // 24-bit test, which allows byte starts up to 2097151.
  const bool element = it.WordLen == S7WLBit || it.WordLen == S7WLCounter || it.WordLen == S7WLTimer;
  const int64_t address = element ? it.Start : int64_t{it.Start} * 8;
  if (address > 0xFFFFFF) return Fail(CommError(0x200000));
  // Reads send block number 0 for areas other than data blocks; writes pass always_db and send
  // DBNumber for every area.
  const unsigned db = always_db || it.Area == S7AreaDB ? static_cast<unsigned>(it.DBNumber) : 0;
  b.insert(b.end(), {0x12, 0x0A, 0x10, static_cast<uint8_t>(it.WordLen), static_cast<uint8_t>(it.Amount >> 8),
                     static_cast<uint8_t>(it.Amount), static_cast<uint8_t>(db >> 8), static_cast<uint8_t>(db),
                     static_cast<uint8_t>(it.Area), static_cast<uint8_t>(address >> 16),
                     static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
  return {};
}

// Translates an item's return code to a CommError code. Callers handle 0xFF, the success code,
// before they get here.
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

// A number that does not parse counts as 0.
int Number(std::string_view s) {
  int v = 0;
  // Parsing stops at the first character that is not a digit, so "10X" counts as 10. On failure or
  // overflow v keeps its 0.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

bool ValidBlockType(uint8_t t) {
  return t == BlockOB || t == BlockDB || t == BlockSDB || t == BlockFC || t == BlockSFC || t == BlockFB ||
         t == BlockSFB;
}

}  // namespace

std::array<uint8_t, 8> EncodePassword(std::string_view password) {
  std::string padded(password);
  // Eight blanks guarantee eight characters to read below; a longer password is cut after its
  // eighth.
  padded += "        ";
  std::array<uint8_t, 8> p{};
  for (size_t i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(padded[i]);
  p[0] ^= 0x55;
  p[1] ^= 0x55;
  // Each byte is mixed with the already encoded byte two places before it, so the loop must run
  // upwards. "AAAA" encodes to 14 14 00 00, and the blanks after it continue with 75 75.
  for (size_t i = 2; i < 8; ++i) p[i] = static_cast<uint8_t>(p[i] ^ p[i - 2] ^ 0x55);
  return p;
}

std::string SiemensTimestamp(int64_t days) {
  // The count is added to the day of January and the surplus carries over: 31 gives day 32, which
  // is 01.02.1984.
  const Time t = NormalisedUtc(1984, 1, 1 + days, 0, 0, 0, 0);
  return t.Format("%d.%m.%Y");
}

// ---- block information and whole blocks ----

Result<S7BlockInfo> client::GetAgBlockInfo(int block_type, int block_number) {
  // The request has room for exactly five decimal digits.
  if (block_number < 0 || block_number > 99999) return Fail(CommError(0x1800000));
  Bytes req = Frame({0x03, 0x00, 0x00, 0x25, 0x02, 0xF0, 0x80, 0x32, 0x07, 0x00, 0x00, 0x05, 0x00,
                     0x00, 0x08, 0x00, 0x0C, 0x00, 0x01, 0x12, 0x04, 0x11, 0x43, 0x03, 0x00, 0xFF,
                     0x09, 0x00, 0x08, 0x30, 0x00, 0x30, 0x30, 0x30, 0x30, 0x30, 0x41});
  // The type goes to byte 30 and the number to bytes 31-35 as ASCII digits, block 7 as "00007".
  req[30] = static_cast<uint8_t>(block_type);
  std::string digits = fmt::format("{:05d}", block_number);
  std::copy(digits.begin(), digits.end(), req.begin() + 31);
  auto reply = send(req);
  if (!reply) return Fail(reply.error());
  const Bytes& r = *reply;
  // The size is tested twice because an error reply may be short: first enough to read the code at
  // 27, then, for a good reply, all 103 bytes up to the checksum at 101-102.
  if (r.size() <= 32) return Fail(CommError(0x30000));
  if (uint16_t code = Get16(r, 27); code != 0) return CpuFailure(code);
  if (r.size() < 103) return Fail(CommError(0x30000));
  S7BlockInfo info;
  info.BlkFlags = r[42];
  info.BlkLang = r[43];
  info.BlkType = r[44];
  info.BlkNumber = Get16(r, 45);
  info.LoadSize = static_cast<int>(Get32(r, 47));
  info.CodeDate = SiemensTimestamp(Get16(r, 59));
  info.IntfDate = SiemensTimestamp(Get16(r, 65));
  info.SBBLength = Get16(r, 67);
  info.LocalData = Get16(r, 71);
  info.MC7Size = Get16(r, 73);
  info.Author = Chars(r, 75, 8);
  info.Family = Chars(r, 83, 8);
  info.Header = Chars(r, 91, 8);
  info.Version = r[99];
  info.CheckSum = Get16(r, 101);
  return info;
}

Result<> client::DBGet(int db_number, std::span<uint8_t> buffer, int) {
  auto info = GetAgBlockInfo(BlockDB, db_number);
  if (!info) return Fail(info.error());
  // The size comes from the PLC, so the buffer can only be checked after the first exchange and
  // before the second.
  if (buffer.size() < static_cast<size_t>(info->MC7Size)) return Fail(CommError(0x2200000));
  return readArea(S7AreaDB, db_number, 0, info->MC7Size, S7WLByte, buffer);
}

Result<> client::DBFill(int db_number, uint8_t value) {
  auto info = GetAgBlockInfo(BlockDB, db_number);
  if (!info) return Fail(info.error());
  // The fill covers the block's whole MC7 size; if the block information fails, nothing is
  // written.
  Bytes fill(static_cast<size_t>(info->MC7Size), value);
  return writeArea(S7AreaDB, db_number, 0, info->MC7Size, S7WLByte, fill);
}

// ---- PLC control and state ----

namespace {

// Judges a start or stop reply. Byte 19 must echo the requested function, otherwise the result is
// the cannot code; a following 0x02 gives the already code. A reply of exactly 20 bytes has no
// such byte and counts as success.
Result<> ControlReply(const Result<Bytes>& reply, uint8_t function, int64_t cannot, int64_t already) {
  if (!reply) return Fail(reply.error());
  const Bytes& r = *reply;
  if (r.size() < 20) return Fail(CommError(0x30000));
  if (r[19] != function) return Fail(CommError(cannot));
  if (r.size() > 20 && r[20] == 0x02) return Fail(CommError(already));
  return {};
}

}  // namespace

Result<> client::PLCHotStart() {
  // The lengths are written out by hand: 0x09 for the name, 0x14 for the bytes from the function
  // code on, 0x25 for the whole frame of 28 + 9 bytes. Changing the name means changing all three.
  Bytes req = Frame({0x03, 0x00, 0x00, 0x25, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x14,
                     0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFD, 0x00, 0x00, 0x09},
                    "P_PROGRAM");
  return ControlReply(send(req), 0x28, 0xE00000, 0xF00000);
}

Result<> client::PLCColdStart() {
  // Unlike the hot start, this passes the two-character argument "C " (0x02, 0x43, 0x20), so the
  // lengths grow by 2 to 0x16 and 0x27.
  Bytes req = Frame({0x03, 0x00, 0x00, 0x27, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x16,
                     0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFD, 0x00, 0x02, 0x43, 0x20, 0x09},
                    "P_PROGRAM");
  return ControlReply(send(req), 0x28, 0xE00000, 0xF00000);
}

Result<> client::PLCStop() {
  // Carries function 0x29 and no argument block; ControlReply expects the same 0x29 back.
  Bytes req = Frame({0x03, 0x00, 0x00, 0x21, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x10,
                     0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09},
                    "P_PROGRAM");
  return ControlReply(send(req), 0x29, 0x1000000, 0x1300000);
}

Result<int> client::PLCGetStatus() {
  Bytes req = Frame({0x03, 0x00, 0x00, 0x21, 0x02, 0xF0, 0x80, 0x32, 0x07, 0x00, 0x00, 0x2C, 0x00,
                     0x00, 0x08, 0x00, 0x08, 0x00, 0x01, 0x12, 0x04, 0x11, 0x44, 0x01, 0x00, 0xFF,
                     0x09, 0x00, 0x04, 0x04, 0x24, 0x00, 0x00});
  auto reply = send(req);
  if (!reply) return Fail(reply.error());
  const Bytes& r = *reply;
  if (r.size() <= 30) return Fail(CommError(0x30000));
  if (uint16_t code = Get16(r, 27); code != 0) return CpuFailure(code);
  if (r.size() < 45) return Fail(CommError(0x30000));
  switch (r[44]) {
    case S7CpuStatusUnknown:
    case S7CpuStatusStop:
    case S7CpuStatusRun: return static_cast<int>(r[44]);
    // A state byte outside the three constants is reported as stop, so callers only ever see those
    // three values.
    default: return S7CpuStatusStop;
  }
}

// ---- clock ----

Result<Time> client::PGClockWrite() {
  Bytes req = Frame({0x03, 0x00, 0x00, 0x1D, 0x02, 0xF0, 0x80, 0x32, 0x07, 0x00, 0x00, 0x38, 0x00, 0x00, 0x08,
                     0x00, 0x04, 0x00, 0x01, 0x12, 0x04, 0x11, 0x47, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x00});
  auto reply = send(req);
  if (!reply) return Fail(reply.error());
  const Bytes& r = *reply;
  if (r.size() <= 30) return Fail(CommError(0x30000));
  // Success needs both a zero code and the item return code 0xFF.
  if (Get16(r, 27) != 0 || r[29] != 0xFF) return Fail(CommError(0x800000));
  if (r.size() < 43) return Fail(CommError(0x30000));
  // The eight BCD bytes are at 35-42, hence the 43 above. The clock's fields come back as UTC,
  // while PGClockRead sends them in the zone of its argument: 12:00 set at +02:00 reads back as
  // 12:00 UTC.
  return Helper::GetDateTimeAt(r, 35);
}

Result<> client::PGClockRead(const Time& t) {
  Bytes req = Frame({0x03, 0x00, 0x00, 0x27, 0x02, 0xF0, 0x80, 0x32, 0x07, 0x00, 0x00, 0x89, 0x03,
                     0x00, 0x08, 0x00, 0x0E, 0x00, 0x01, 0x12, 0x04, 0x11, 0x47, 0x02, 0x00, 0xFF,
                     0x09, 0x00, 0x0A, 0x00, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  // Fills the last eight bytes of the frame. A year outside 1990-2089 fails here, before anything
  // is sent to the PLC.
  if (auto w = Helper::SetDateTimeAt(req, 31, t); !w) return w;
  auto reply = send(req);
  if (!reply) return Fail(reply.error());
  const Bytes& r = *reply;
  if (r.size() <= 30) return Fail(CommError(0x30000));
  if (Get16(r, 27) != 0) return Fail(CommError(0x800000));
  return {};
}

// ---- block lists ----

Result<std::vector<int>> client::pgBlockList(uint8_t block_type) {
  std::vector<int> list;
  // An unknown type gives an empty list without an exchange.
  if (!ValidBlockType(block_type)) return list;
  Bytes req = Frame({0x03, 0x00, 0x00, 0x1F, 0x02, 0xF0, 0x80, 0x32, 0x07, 0x00, 0x00, 0x05, 0x00, 0x00, 0x08, 0x00,
                     0x06, 0x00, 0x01, 0x12, 0x04, 0x11, 0x43, 0x02, 0x00, 0xFF, 0x09, 0x00, 0x02, 0x30, 0x00});
  req[30] = block_type;
  auto reply = send(req);
  if (!reply) return Fail(reply.error());
  const Bytes& r = *reply;
  // Entries are four bytes from byte 33 on, with the block number in the first two; the rest is
  // skipped. A 41-byte reply holds two, and an incomplete entry at the end is dropped.
  for (size_t i = 33; i + 4 <= r.size(); i += 4) list.push_back(Get16(r, i));
  return list;
}

Result<S7BlocksList> client::PGListBlocks() {
  S7BlocksList out;
  struct Kind {
    uint8_t type;
    std::vector<int> S7BlocksList::*list;
  };
  // The order matters: the loop keeps only the latest result, so the last row decides whether
  // PGListBlocks fails. An earlier kind that fails just leaves its list empty.
  static constexpr Kind kinds[] = {
      {BlockDB, &S7BlocksList::DBList},   {BlockFC, &S7BlocksList::FCList},   {BlockOB, &S7BlocksList::OBList},
      {BlockFB, &S7BlocksList::FBList},   {BlockSDB, &S7BlocksList::SDBList}, {BlockSFB, &S7BlocksList::SFBList},
      {BlockSFC, &S7BlocksList::SFCList}};
  Result<std::vector<int>> last;
  for (const auto& k : kinds) {
    last = pgBlockList(k.type);
    if (last) out.*(k.list) = *last;
  }
  if (!last) return Fail(last.error());
  return out;
}

// ---- multi-item access ----

// Without a negotiated PDU the exchange itself reports the missing session.
bool client::exceedsPdu(size_t request_size) const {
  const int pdu = handler_->PDULength();
  // Both callers pass the size of the whole frame, TPKT header included; an equal size is still
  // accepted.
  return pdu > 0 && request_size > static_cast<size_t>(pdu);
}

Result<> client::AGReadMulti(std::span<S7DataItem> items) {
  const size_t count = items.size();
  if (count > kMaxMultiItems) return Fail(CommError(0x400000));
  Bytes req = Frame({0x03, 0x00, 0x00, 0x00, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x04, static_cast<uint8_t>(count)});
  // Two bytes for function and count plus 12 per item: three items make 38.
  Put16(req, 13, static_cast<unsigned>(count * 12 + 2));
  for (const auto& it : items)
    if (auto r = PutItemSpec(req, it, false); !r) return r;
  // The total length is known only once the items are appended, so it is patched in here.
  Put16(req, 2, static_cast<unsigned>(req.size()));
  if (exceedsPdu(req.size())) return Fail(CommError(0x700000));
  auto reply = send(req);
  if (!reply) return Fail(reply.error());
  const Bytes& r = *reply;
  if (r.size() < 22) return Fail(CommError(0x30000));
  if (uint16_t code = Get16(r, 17); CpuError(code) != 0) return CpuFailure(code);
  // Reply items carry no address and are matched to requests by position, so the counts must
  // agree.
  if (r[20] != count) return Fail(CommError(0x800000));
  size_t at = 21;
  for (size_t k = 0; k < count; ++k) {
    S7DataItem& it = items[k];
    // No room for another item header: this item and, as the position stays put, all later ones
    // get the same error.
    if (at + 4 > r.size()) {
      it.Error = ErrorText(0x2100000);
      continue;
    }
    const uint8_t rc = r[at];
    if (rc != 0xFF) {
      it.Error = ErrorText(ItemError(rc));
      // A failed item takes up only its four header bytes.
      at += 4;
      continue;
    }
    const uint8_t ts = r[at + 1];
    size_t length = Get16(r, at + 2);
    // Sizes 0x03, 0x07 and 0x09 give the length in bytes, the others in bits: 16 bits become 2
    // bytes.
    if (ts != 0x03 && ts != 0x07 && ts != 0x09) length /= 8;
    if (at + 4 + length > r.size()) {
      it.Error = ErrorText(0x2100000);
      // Moving to the end makes the remaining items fail too, since their start can no longer be
      // known.
      at = r.size();
      continue;
    }
    // A smaller Data receives only the first bytes; a larger one keeps its old bytes behind them.
    const size_t n = std::min(length, it.Data.size());
    std::copy_n(r.begin() + static_cast<std::ptrdiff_t>(at + 4), n, it.Data.begin());
    it.Error.clear();
    // Advances by the length received, not the length copied, and skips the fill byte after an odd
    // length: 3 data bytes take 4 + 3 + 1 = 8.
    at += 4 + length + (length % 2);
  }
  return {};
}

Result<> client::AGWriteMulti(std::span<S7DataItem> items) {
  const size_t count = items.size();
  if (count > kMaxMultiItems) return Fail(CommError(0x400000));
  Bytes req = Frame({0x03, 0x00, 0x00, 0x00, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x05, static_cast<uint8_t>(count)});
  Put16(req, 13, static_cast<unsigned>(count * 12 + 2));
  // The request holds all item descriptions first and all data parts after them, in the same
  // order, hence two loops. Any invalid item returns before the send, so no part of the batch is
  // written.
  for (const auto& it : items) {
    // A counter item has no defined data encoding in a multi-item write.
    if (it.WordLen == S7WLCounter) return Fail(CommError(0x500000));
    if (auto r = PutItemSpec(req, it, true); !r) return r;
  }
  size_t data_parts = 0;
  for (const auto& it : items) {
    size_t bytes = 0, length = 0;
    uint8_t ts = 0x04;
    const size_t size = static_cast<size_t>(DataSizeByte(it.WordLen));
    const size_t amount = static_cast<size_t>(it.Amount);
    // The length field counts bytes for bits, reals and timers and counts bits for the rest: ten
    // words are 20 bytes but length 160.
    switch (it.WordLen) {
      case S7WLBit: ts = 0x03; bytes = amount; length = bytes; break;
      case S7WLReal: ts = 0x07; bytes = size * amount; length = bytes; break;
      case S7WLTimer: ts = 0x09; bytes = amount * 2; length = bytes; break;
      default: ts = 0x04; bytes = size * amount; length = bytes * 8; break;
    }
    if (it.Data.size() < bytes) return Fail(CommError(0x2200000));
    // For types counted in bits the 16-bit field ends at 8191 bytes.
    if (length > 0xFFFF) return Fail(CommError(0x700000));
    req.insert(req.end(), {0x00, ts, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    req.insert(req.end(), it.Data.begin(), it.Data.begin() + static_cast<std::ptrdiff_t>(bytes));
    data_parts += 4 + bytes;
    // An odd part gets a fill byte that counts in data_parts but not in the item's own length, as
    // the item's value ends before it.
    if (bytes % 2 == 1) {
      req.push_back(0x00);
      ++data_parts;
    }
  }
  // Must come before the Put16 calls, which would silently cut a larger size to 16 bits.
  if (req.size() > 0xFFFF || exceedsPdu(req.size())) return Fail(CommError(0x700000));
  Put16(req, 2, static_cast<unsigned>(req.size()));
  Put16(req, 15, static_cast<unsigned>(data_parts));
  auto reply = send(req);
  if (!reply) return Fail(reply.error());
  const Bytes& r = *reply;
  if (r.size() < 21) return Fail(CommError(0x30000));
  if (uint16_t code = Get16(r, 17); CpuError(code) != 0) return CpuFailure(code);
  if (r[20] != count) return Fail(CommError(0x800000));
  if (r.size() < 21 + count) return Fail(CommError(0x30000));
  for (size_t k = 0; k < count; ++k) {
    // A write reply has just one return code byte per item from byte 21 on, without the four-byte
    // header of a read.
    const uint8_t rc = r[21 + k];
    items[k].Error = rc == 0xFF ? std::string() : ErrorText(ItemError(rc));
  }
  return {};
}

// ---- session password and protection ----

Result<> client::verifySecurityResponse(const Bytes& r) {
  if (r.size() < 31) return Fail(CommError(0x30000));
  if (uint16_t code = Get16(r, 27); code != 0) return CpuFailure(code);
  return {};
}

Result<> client::SetSessionPassword(std::string_view password) {
  Bytes req = Frame({0x03, 0x00, 0x00, 0x25, 0x02, 0xF0, 0x80, 0x32, 0x07, 0x00, 0x00, 0x27, 0x00, 0x00, 0x08,
                     0x00, 0x0C, 0x00, 0x01, 0x12, 0x04, 0x11, 0x45, 0x01, 0x00, 0xFF, 0x09, 0x00, 0x08});
  auto enc = EncodePassword(password);
  // Always eight bytes, which the fixed lengths in the head rely on: 29 + 8 = 0x25.
  req.insert(req.end(), enc.begin(), enc.end());
  auto reply = send(req);
  if (!reply) return Fail(reply.error());
  return verifySecurityResponse(*reply);
}

Result<> client::ClearSessionPassword() {
  Bytes req = Frame({0x03, 0x00, 0x00, 0x1D, 0x02, 0xF0, 0x80, 0x32, 0x07, 0x00, 0x00, 0x29, 0x00, 0x00, 0x08,
                     0x00, 0x04, 0x00, 0x01, 0x12, 0x04, 0x11, 0x45, 0x02, 0x00, 0x0A, 0x00, 0x00, 0x00});
  auto reply = send(req);
  if (!reply) return Fail(reply.error());
  return verifySecurityResponse(*reply);
}

// ---- SZL records ----

Result<Bytes> client::readSzl(uint16_t id, uint16_t index) {
  Bytes req = Frame({0x03, 0x00, 0x00, 0x21, 0x02, 0xF0, 0x80, 0x32, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x08,
                     0x00, 0x01, 0x12, 0x04, 0x11, 0x44, 0x01, 0x00, 0xFF, 0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00});
  // Only the first request names the record; later ones carry the sequence byte of the previous
  // reply instead.
  Put16(req, 29, id);
  Put16(req, 31, index);
  Bytes record;
  for (size_t packet = 0;; ++packet) {
    if (packet >= kMaxSzlPackets) return Fail(CommError(0x1600000));
    auto reply = send(req);
    if (!reply) return Fail(reply.error());
    const Bytes& r = *reply;
    if (r.size() <= 32) return Fail(CommError(0x30000));
    if (Get16(r, 27) != 0 && r[29] != 0xFF) return Fail(CommError(0x800000));
    const size_t length = Get16(r, 31);
    size_t from = 0, to = 0;  // the record part, [from, to)
    // In the first packet the length counts from byte 33, but its first eight bytes are skipped:
    // length 40 yields bytes 41-72. Later packets are data from byte 37 on.
    if (packet == 0) {
      from = 41;
      to = 33 + length;
    } else {
      from = 37;
      to = 37 + length;
    }
    // A first length below 8 would put the end before the start; length 4 gives 37 against 41.
    if (to > r.size() || to < from) return Fail(CommError(0x30000));
    record.insert(record.end(), r.begin() + static_cast<std::ptrdiff_t>(from), r.begin() + static_cast<std::ptrdiff_t>(to));
    if (record.size() > kMaxSzlRecord) return Fail(CommError(0x1600000));
    // Zero in byte 26 marks the last packet; any other value asks for another round.
    if (r[26] == 0x00) return record;
    const uint8_t sequence = r[24];
    req = Frame({0x03, 0x00, 0x00, 0x21, 0x02, 0xF0, 0x80, 0x32, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0C, 0x00, 0x04,
                 0x00, 0x01, 0x12, 0x08, 0x12, 0x44, 0x01, sequence, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00});
  }
}

Result<S7Protection> client::GetProtection() {
  auto rec = readSzl(0x0232, 4);
  if (!rec) return Fail(rec.error());
  const Bytes& r = *rec;
  // Offsets count from the record as readSzl returns it, without the eight skipped bytes. The last
  // field ends at byte 11.
  if (r.size() < 12) return Fail(CommError(0x30000));
  return S7Protection{Get16(r, 2), Get16(r, 4), Get16(r, 6), Get16(r, 8), Get16(r, 10)};
}

Result<S7CpuInfo> client::GetCPUInfo() {
  auto rec = readSzl(0x001C, 0);
  if (!rec) return Fail(rec.error());
  const Bytes& r = *rec;
  // Trimmed takes an inclusive end, so the last field, up to 203, needs 204 bytes.
  if (r.size() < 204) return Fail(CommError(0x30000));
  // The values follow the member order of S7CpuInfo, not their order in the record.
  return S7CpuInfo{Trimmed(r, 172, 203), Trimmed(r, 138, 161), Trimmed(r, 2, 25), Trimmed(r, 104, 129),
                   Trimmed(r, 36, 59)};
}

// SZL 0x0131 index 1 (general communication data): PDU and connections 16-bit at 2 and 4, the
// MPI and bus rates 32-bit at 6 and 10. Index 0 does not exist on the PLC.
Result<S7CpInfo> client::GetCPInfo() {
  auto rec = readSzl(0x0131, 1);
  if (!rec) return Fail(rec.error());
  const Bytes& r = *rec;
  if (r.size() < 14) return Fail(CommError(0x30000));
  return S7CpInfo{Get16(r, 2), Get16(r, 4), static_cast<int>(Get32(r, 6)), static_cast<int>(Get32(r, 10))};
}

// The order number is in the module identification (SZL 0x0011): its first record holds it at
// bytes 2-21, the last record ends with the firmware version.
Result<S7OrderCode> client::GetOrderCode() {
  auto rec = readSzl(0x0011, 0);
  if (!rec) return Fail(rec.error());
  const Bytes& r = *rec;
  if (r.size() < 22) return Fail(CommError(0x30000));
  S7OrderCode oc;
  // Taken as 20 raw characters, so any padding stays in Code.
  oc.Code = std::string(r.begin() + 2, r.begin() + 22);
  // Counted from the end of the joined record, so this works for any number of module entries.
  oc.V1 = r[r.size() - 3];
  oc.V2 = r[r.size() - 2];
  oc.V3 = r[r.size() - 1];
  return oc;
}

// ---- text-addressed read ----

Result<std::optional<uint64_t>> client::Read(std::string_view variable, std::span<uint8_t> buffer) {
  std::string v;
  // "db1.dbw 10" becomes "DB1.DBW10". The cast is needed because toupper is undefined for negative
  // char values.
  for (char c : variable)
    if (c != ' ') v.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (v.empty()) return Fail("input variable is empty, variable should be S7 syntax");
  if (v.starts_with("DB")) {
    std::vector<std::string_view> parts;
    std::string_view rest = v;
    // "DB1.DBX0.3" splits into "DB1", "DBX0" and "3". The parts are views into v, which must stay
    // unchanged while they are used.
    for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
      parts.push_back(rest.substr(0, dot));
    parts.push_back(rest);
    if (parts.size() < 2) return Fail("Db Area read variable should not be empty");
    const int db = Number(parts[0].substr(2));
    const std::string_view type = parts[1];
    // The offset follows the three type letters and is 0 when nothing does.
    const int offset = type.size() > 3 ? Number(type.substr(3)) : 0;
    // The raw bytes land in the caller's buffer, and the value is then decoded from there, so the
    // buffer needs room for n bytes.
    auto read = [&](int n) { return readArea(S7AreaDB, db, offset, n, S7WLByte, buffer); };
    if (type.starts_with("DBW")) {
      if (auto r = read(2); !r) return Fail(r.error());
      return std::optional<uint64_t>(static_cast<uint16_t>(buffer[0] << 8 | buffer[1]));
    }
    if (type.starts_with("DBX")) {
      int bit = -1;
      if (parts.size() > 2) {
        auto [p, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), bit);
        // Stricter than Number: the whole part must parse, so "3A" is refused instead of being
        // read as bit 3.
        if (ec != std::errc() || p != parts[2].data() + parts[2].size()) bit = -1;
      }
      if (bit < 0 || bit > 7) return Fail("Db read bit is invalid");
      if (auto r = read(1); !r) return Fail(r.error());
      // The bit keeps its place in the byte: a set bit 3 returns 8, not 1.
      return std::optional<uint64_t>(static_cast<uint8_t>(buffer[0] & (1u << bit)));
    }
    if (type.starts_with("DBB")) {
      if (auto r = read(1); !r) return Fail(r.error());
      return std::optional<uint64_t>(buffer[0]);
    }
    if (type.starts_with("DBD")) {
      if (auto r = read(4); !r) return Fail(r.error());
      return std::optional<uint64_t>(static_cast<uint32_t>(buffer[0]) << 24 | static_cast<uint32_t>(buffer[1]) << 16 |
                                     static_cast<uint32_t>(buffer[2]) << 8 | buffer[3]);
    }
    return Fail("error when parsing dbtype");
  }
  const char first = v[0];
  if (first == 'T' || first == 'C') {
    const int number = Number(std::string_view(v).substr(1));
    auto r = first == 'T' ? AGReadTM(number, 1, buffer) : AGReadCT(number, 1, buffer);
    if (!r) return Fail(r.error());
    // Success without a value; the caller finds the element in the buffer.
    return std::optional<uint64_t>();
  }
  // These areas succeed with no value and no exchange, and the buffer is left untouched.
  if (first == '0' || first == 'A' || first == 'E' || first == 'I' || first == 'M' || first == 'Z')
    return std::optional<uint64_t>();
  return Fail("error when parsing db area");
}

}  // namespace corvane::protocol::s7
