/*
 * Builds FINS command frames, carries them in FINS/TCP envelopes over one connection and turns the
 * replies into words, bytes, text, bits or a time. A memory read or write packs its address and
 * item count, then passes through readArea or writeArea to sendCommand, which numbers the frame
 * and hands it to the transporter's Send. Send connects and handshakes if needed, writes envelope
 * and frame, then reads a 16-byte header and the body length it announces. The transporter's mutex
 * covers a whole exchange, so requests run one at a time; the client's mutex covers just the SID
 * and the addresses.
 */
#include "protocol/fins/fins.h"

#include <ctime>

#include <fmt/format.h>

#include "net/tcp.h"

namespace corvane::protocol::fins {

namespace {

constexpr uint16_t kMemoryAreaRead = 0x0101;
constexpr uint16_t kMemoryAreaWrite = 0x0102;
constexpr uint16_t kClockRead = 0x0701;

// High byte first: 0x1234 is appended as 12 34.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  // The shift count must be signed: it runs 24, 16, 8, 0 and the loop ends when it drops to -8.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// The caller guarantees that at + 4 bytes exist; nothing is checked here. The bytes are widened
// before the shift because a byte promoted to int and shifted by 24 could reach the sign bit.
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

Error Coded(std::string text, std::string_view code) {
  Error e(std::move(text));
  e.WithCode(std::string(code));
  return e;
}
Error Malformed(std::string text) { return Coded("malformed reply: " + std::move(text), kCodeMalformed); }

}  // namespace

// Decides the size of one item for ReadBytes and WriteBytes: one byte in the listed areas, two in
// any other, unknown codes included.
bool IsBitMemoryArea(uint8_t area) {
  switch (area) {
    case 0x02: case 0x06: case 0x07: case 0x30: case 0x31: case 0x32: case 0x33: return true;
    default: return false;
  }
}

std::string TcpErrorText(uint32_t code) {
  switch (code) {
    case 0x01: return "The header is not ‘FINS’ (ASCII code)";
    case 0x02: return "The data length is too long";
    case 0x03: return "The command is not supported";
    case 0x20: return "All connections are in use";
    case 0x21: return "The specified node is already connected";
    case 0x22: return " Attempt to access a protected node from an unspecified IP address";
    case 0x23: return "The client FINS node address is out of range";
    case 0x24: return "The same FINS node address is being used by the client and server";
    case 0x25: return "All the node addresses available for allocation have been used";
    default: return fmt::format("tcp error code: {}", code);
  }
}

Error TcpError(uint32_t code) { return Coded(TcpErrorText(code), kCodeTcpError); }

// Takes one digit at a time, high nibble first: 12 34 gives 1234 and 12 3F gives 123. No bytes
// give 0.
Result<uint64_t> decodeBCD(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  auto add = [&](uint64_t digit) -> Result<> {
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. The test
    // is true exactly when v * 10 + digit exceeds UINT64_MAX.
    if (v > (UINT64_MAX - digit) / 10) return Fail("Overflow occurred in BCD decoding");
    v = v * 10 + digit;
    return {};
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t hi = bytes[i] >> 4, lo = bytes[i] & 0x0F;
    if (hi > 9) return Failf("Bad digit in BCD decoding: hi = {}", hi);
    if (auto r = add(hi); !r) return Fail(r.error());
    // The filler counts only in the low nibble of the last byte; an F anywhere else fails as a bad
    // digit.
    if (lo == 0x0F && i + 1 == bytes.size()) break;
    if (lo > 9) return Failf("Bad digit in BCD decoding: lo = {}", lo);
    if (auto r = add(lo); !r) return Fail(r.error());
  }
  return v;
}

Bytes encodeHeader(const Header& h) {
  // Bit 0 set means that no reply is wanted and 0x40 marks a response. A command that wants a
  // reply gets 0x80, a response with the same flag 0xC0; decodeResponse tests the same two bits.
  uint8_t icf = h.responseRequired ? 0x80 : 0x81;
  if (h.messageType == 1) icf += 0x40;
  // The destination goes on the wire before the source, the reverse of their order in Header.
  return {icf, 0x00, h.gatewayCount, h.dst.network, h.dst.node, h.dst.unit,
          h.src.network, h.src.node, h.src.unit, h.serviceID};
}

// Area 0x30, address 100, bit 5 becomes 30 00 64 05. Word accesses pass bit 0.
Bytes encodeMemoryAddress(uint8_t area, uint16_t address, uint8_t bit) {
  Bytes b{area};
  put16(b, address);
  b.push_back(bit);
  return b;
}

Result<Response> decodeResponse(std::span<const uint8_t> f) {
  // The minimum is the 10-byte header, the command code and the end code. A reply of exactly 14
  // bytes is valid and has empty data, as after a write.
  if (f.size() < 14) return Fail(Malformed(fmt::format("FINS frame of {} bytes, at least 14 expected", f.size())));
  Response r;
  r.header.messageType = (f[0] & 0x40) ? 1 : 0;
  r.header.responseRequired = (f[0] & 0x01) == 0;
  r.header.gatewayCount = f[2];
  r.header.dst = {f[3], f[4], f[5]};
  r.header.src = {f[6], f[7], f[8]};
  r.header.serviceID = f[9];
  r.commandCode = static_cast<uint16_t>(f[10] << 8 | f[11]);
  // The end code is only stored here; sendCommand turns a nonzero one into an error.
  r.endCode = static_cast<uint16_t>(f[12] << 8 | f[13]);
  r.data.assign(f.begin() + 14, f.end());
  return r;
}

Bytes encodeTcpHeader(size_t n, uint32_t command) {
  Bytes b{'F', 'I', 'N', 'S'};
  // The length counts what follows it: the command and error fields (8 bytes) and the frame. A
  // memory read of 18 bytes announces 26.
  put32(b, static_cast<uint32_t>(n + 8));
  put32(b, command);
  put32(b, 0);
  return b;
}

Bytes encodeHandshake(uint8_t node) {
  Bytes b{'F', 'I', 'N', 'S'};
  // The length covers the three 4-byte fields after it: command 0, error code 0 and the node.
  put32(b, 12);
  put32(b, 0);
  put32(b, 0);
  put32(b, node);
  return b;
}

// ---- the FINS/TCP transporter ----

TcpTransporter::TcpTransporter(std::string address, FinsAddress src, Duration connectTimeout, Duration timeout,
                               Duration idleTimeout)
    : address_(std::move(address)), src_(src), connectTimeout_(connectTimeout), timeout_(timeout), idleTimeout_(idleTimeout) {}

TcpTransporter::~TcpTransporter() { Close(); }

// The link object is kept after closing, so connect can dial again with it while the address stays
// the same. The caller holds mu_.
void TcpTransporter::closeLink() {
  if (link_) (void)link_->Close();
}

void TcpTransporter::Close() {
  std::lock_guard lk(mu_);
  closeLink();
}

// Waits for mu_, which Send holds during its whole exchange, so this can block until a running
// request ends. The same goes for Close, Abandon and the setters.
bool TcpTransporter::IsConnected() {
  std::lock_guard lk(mu_);
  return link_ && link_->IsConnected();
}

void TcpTransporter::SetLogger(net::LineLogger logger) {
  std::lock_guard lk(mu_);
  // The link's own lines (the idle close, drains) carry the library's prefix too.
  logger_ = logger ? net::LineLogger([logger](std::string_view line) { logger("fins: " + std::string(line)); })
                   : net::LineLogger();
  // Applies at once to an existing link; connect passes the stored logger to a link made later. An
  // empty logger is stored empty, not wrapped, so it still tests as unset.
  if (link_) link_->SetLogger(logger_);
}

void TcpTransporter::SetTimeout(Duration d) {
  std::lock_guard lk(mu_);
  timeout_ = d;
}

void TcpTransporter::SetAddress(std::string address) {
  std::lock_guard lk(mu_);
  address_ = std::move(address);
}

std::string TcpTransporter::Address() const {
  std::lock_guard lk(mu_);
  return address_;
}

// Computed anew at each call. In Send the write, the header and the body each get the full
// time-out, while the handshake's write and read share one deadline.
net::Deadline TcpTransporter::deadline() const { return net::DeadlineAfter(timeout_); }

// Takes the lock for outside callers. Send already holds mu_ and calls connect directly, since
// locking a std::mutex twice in one thread is not allowed.
Result<> TcpTransporter::Connect() {
  std::lock_guard lk(mu_);
  return connect();
}

Result<> TcpTransporter::connect() {
  // A live connection is reused without comparing addresses, so a new address from SetAddress has
  // no effect until the link is down.
  if (link_ && link_->IsConnected()) {
    link_->ArmIdle();
    return {};
  }
  // A link belongs to the address it was created for, so a changed address needs a new one.
  if (!link_ || link_->Address() != address_) {
    if (link_) (void)link_->Close();
    link_ = net::TcpLink::Create(address_);
  }
  // The settings are applied before every dial, so a link just created has them too. A connect
  // time-out of zero or less becomes 3 seconds.
  link_->SetConnectTimeout(connectTimeout_ > Duration::zero() ? connectTimeout_ : std::chrono::seconds(3));
  link_->SetIdleTimeout(idleTimeout_);
  link_->SetLogger(logger_);
  auto lk = link_->Hold();
  // A failed dial returns its own error; the wrapping below is for failures of the handshake.
  if (auto r = link_->Connect(); !r) return r;
  const Bytes req = encodeHandshake(src_.node);
  auto fail = [&](const Error& e) -> Result<> {
    // A handshake that failed leaves the connection in an unknown state: start afresh next time.
    (void)link_->Close();
    return Fail(Error("iso connect error", e));
  };
  const net::Deadline d = deadline();
  if (auto r = link_->Write(req, d); !r) return fail(r.error());
  // The reply is the 16-byte header and two 4-byte node numbers.
  uint8_t reply[24];
  if (auto r = link_->ReadFull(reply, d); !r) return fail(r.error());
  if (const uint32_t code = get32(reply, 12); code != 0) return fail(TcpError(code));
  // The node numbers are big-endian, so each value sits in the last byte of its field: 16 to 19
  // for the client, 20 to 23 for the server.
  localNode_ = reply[19];
  remoteNode_ = reply[23];
  link_->ArmIdle();
  return {};
}

void TcpTransporter::Abandon(Duration d) {
  std::lock_guard lk(mu_);
  if (link_) link_->Abandon(d);
}

// Holds mu_ from connecting to the last reply byte, so no other request can write or read in
// between.
Result<Response> TcpTransporter::Send(uint8_t sid, std::span<const uint8_t> frame) {
  std::lock_guard lk(mu_);
  if (auto r = connect(); !r) return Fail(r.error());
  auto hold = link_->Hold();
  Bytes msg = encodeTcpHeader(frame.size());
  msg.insert(msg.end(), frame.begin(), frame.end());
  if (link_->Tracing()) link_->Trace("send " + net::HexSpaced(msg));
  // A time-out leaves a reply on its way: the connection is dropped so it is never read as
  // the answer to the next command (the next one dials and handshakes again).
  auto ioFail = [&](const Error& e) -> Result<Response> {
    if (net::IsTimeout(e)) (void)link_->Close();
    return Fail(e);
  };
  if (auto r = link_->Write(msg, deadline()); !r) return ioFail(r.error());
  uint8_t head[kTcpHeader];
  if (auto r = link_->ReadFull(head, deadline()); !r) return ioFail(r.error());
  link_->TouchIdle();
  // The error field is tested before the length, so a refused request is reported with its own
  // text and not as a malformed reply.
  if (const uint32_t code = get32(head, 12); code != 0) {
    if (link_->Tracing()) link_->Trace("recv " + net::HexSpaced(head) + "\n");
    (void)link_->Close();
    return Fail(TcpError(code));
  }
  const uint32_t length = get32(head, 4);
  // Length 8 covers just the command and error fields: there is no body to read, and the
  // connection stays open.
  if (length == 8) {
    if (link_->Tracing()) link_->Trace("recv " + net::HexSpaced(head) + "\n");
    return Fail(Coded("empty body", kCodeMalformed));
  }
  // The length is bounded before it sizes the buffer; at most 2062 + 8 = 2070 passes. Testing
  // length < 8 first keeps length - 8 from wrapping.
  if (length < 8 || length - 8 > kMaxBody || head[0] != 'F' || head[1] != 'I' || head[2] != 'N' || head[3] != 'S') {
    // The stream can no longer be delimited.
    if (link_->Tracing()) link_->Trace("recv " + net::HexSpaced(head) + "\n");
    (void)link_->Close();
    return Fail(Malformed(fmt::format("FINS/TCP length {}", length)));
  }
  Bytes body(length - 8);
  if (auto r = link_->ReadFull(body, deadline()); !r) return ioFail(r.error());
  if (link_->Tracing()) link_->Trace("recv " + net::HexSpaced(head) + " " + net::HexSpaced(body));
  auto resp = decodeResponse(body);
  if (!resp) return resp;
  // Compared after the whole body has been read, so rejecting a reply leaves none of its bytes in
  // the stream.
  if (resp->header.serviceID != sid) return Fail(Coded("sid mismatch", kCodeSidMismatch));
  return resp;
}

// ---- the client ----

Client::Client(FinsAddress dst, FinsAddress src, std::unique_ptr<Transporter> t) : dst_(dst), src_(src), t_(std::move(t)) {}

Result<> Client::Connect() { return t_->Connect(); }
void Client::Close() { t_->Close(); }
bool Client::IsConnected() { return t_->IsConnected(); }
void Client::Abandon(Duration d) { t_->Abandon(d); }
void Client::SetTimeout(Duration d) { t_->SetTimeout(d); }
void Client::SetLogger(net::LineLogger logger) { t_->SetLogger(std::move(logger)); }
// Affects frames built from now on; one already built keeps its destination.
void Client::SetDst(FinsAddress dst) {
  std::lock_guard lk(mu_);
  dst_ = dst;
}
FinsAddress Client::Dst() const {
  std::lock_guard lk(mu_);
  return dst_;
}
void Client::SetTcpAddress(std::string address) {
  // With any other kind of transporter the cast gives null and the call does nothing.
  if (auto* tcp = dynamic_cast<TcpTransporter*>(t_.get())) tcp->SetAddress(std::move(address));
}

uint8_t Client::incrementSid() {
  std::lock_guard lk(mu_);
  // The first SID is 1, and after 255 it wraps to 0. Incrementing under the lock gives concurrent
  // callers different numbers.
  return ++sid_;
}

Bytes Client::BuildCommand(uint8_t sid, uint16_t code, std::span<const uint8_t> params) const {
  Header h;
  {
    // The lock is held only for the copy, so a concurrent SetDst cannot leave a frame with a
    // half-changed address.
    std::lock_guard lk(mu_);
    h.src = src_;
    h.dst = dst_;
  }
  h.serviceID = sid;
  Bytes f = encodeHeader(h);
  put16(f, code);
  f.insert(f.end(), params.begin(), params.end());
  return f;
}

Result<Response> Client::sendCommand(uint16_t code, std::span<const uint8_t> params) {
  const uint8_t sid = incrementSid();
  auto r = t_->Send(sid, BuildCommand(sid, code, params));
  if (!r) return r;
  // A well-formed reply can still report a failure. Turning it into an error here means readArea
  // and writeArea only see replies with end code 0.
  if (r->endCode != 0) return Fail(Coded(fmt::format("error reported by destination, end code 0x{:x}", r->endCode), kCodeEndCode));
  return r;
}

// want is the number of data bytes the caller needs: count for bits, twice count for words.
Result<Bytes> Client::readArea(uint8_t area, uint16_t address, uint8_t bit, uint16_t count, size_t want) {
  Bytes p = encodeMemoryAddress(area, address, bit);
  put16(p, count);
  auto r = sendCommand(kMemoryAreaRead, p);
  if (!r) return Fail(r.error());
  // Too little data is an error and any surplus is cut off, so callers can index up to want - 1
  // without further checks.
  if (r->data.size() < want)
    return Fail(Malformed(fmt::format("{} data bytes, {} expected", r->data.size(), want)));
  r->data.resize(want);
  return std::move(r->data);
}

// items counts words or bits, not bytes. The caller must make it agree with data, as it is not
// compared here.
Result<> Client::writeArea(uint8_t area, uint16_t address, uint8_t bit, uint16_t items, std::span<const uint8_t> data) {
  Bytes p = encodeMemoryAddress(area, address, bit);
  put16(p, items);
  p.insert(p.end(), data.begin(), data.end());
  auto r = sendCommand(kMemoryAreaWrite, p);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<uint16_t>> Client::ReadWords(uint8_t area, uint16_t address, uint16_t count) {
  auto b = readArea(area, address, 0, count, size_t{count} * 2);
  if (!b) return Fail(b.error());
  std::vector<uint16_t> w(count);
  // Each word is two bytes, high byte first: 12 34 gives 0x1234.
  for (size_t i = 0; i < count; ++i) w[i] = static_cast<uint16_t>((*b)[2 * i] << 8 | (*b)[2 * i + 1]);
  return w;
}

Result<Bytes> Client::ReadBytes(uint8_t area, uint16_t address, uint16_t count) {
  // A count of 5 asks for 5 bytes in a bit area and 10 in a word area.
  return readArea(area, address, 0, count, IsBitMemoryArea(area) ? count : size_t{count} * 2);
}

Result<std::string> Client::ReadString(uint8_t area, uint16_t address, uint16_t count) {
  auto b = ReadBytes(area, address, count);
  if (!b) return Fail(b.error());
  std::string s(b->begin(), b->end());
  // Text that fills all its words has no zero byte and is returned whole.
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

Result<std::vector<bool>> Client::ReadBits(uint8_t area, uint16_t address, uint8_t bit, uint16_t count) {
  auto b = readArea(area, address, bit, count, count);
  if (!b) return Fail(b.error());
  std::vector<bool> out(count);
  // One byte stands for one bit, and only its lowest bit is looked at.
  for (size_t i = 0; i < count; ++i) out[i] = ((*b)[i] & 0x01) != 0;
  return out;
}

Result<std::chrono::system_clock::time_point> Client::ReadClock() {
  auto r = sendCommand(kClockRead, {});
  if (!r) return Fail(r.error());
  if (r->data.size() < 6) return Fail(Malformed(fmt::format("{} clock bytes, 6 expected", r->data.size())));
  int f[6];
  for (int i = 0; i < 6; ++i) {
    // Each byte is a two-digit number of its own, so it is decoded alone: 0x59 gives 59.
    auto v = decodeBCD(std::span(r->data).subspan(i, 1));
    f[i] = v ? static_cast<int>(*v) : 0;
  }
  std::tm tm{};
  // Two-digit years below 50 belong to 20xx, the rest to 19xx. As tm_year counts from 1900, 24
  // gives 124 and 99 stays 99.
  tm.tm_year = (f[0] < 50 ? 2000 + f[0] : 1900 + f[0]) - 1900;
  // tm_mon counts from 0, the controller from 1.
  tm.tm_mon = f[1] - 1;
  tm.tm_mday = f[2];
  tm.tm_hour = f[3];
  tm.tm_min = f[4];
  tm.tm_sec = f[5];
  // A negative value lets mktime work out whether daylight saving time applies on that date in the
  // host's time zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

Result<> Client::WriteWords(uint8_t area, uint16_t address, std::span<const uint16_t> words) {
  // The count field has 16 bits. Without this test the cast below would wrap, and 65537 words
  // would be announced as 1.
  if (words.size() > 0xFFFF) return Fail("too many words for one write");
  Bytes data;
  for (uint16_t w : words) put16(data, w);
  return writeArea(area, address, 0, static_cast<uint16_t>(words.size()), data);
}

Result<> Client::WriteString(uint8_t area, uint16_t address, std::string_view text) {
  Bytes data(text.begin(), text.end());
  // The count is in words, so odd text gets a zero byte: "ABC" goes out as 41 42 43 00, two words.
  // Even text gets no terminator.
  if (data.size() % 2) data.push_back(0);
  if (data.size() / 2 > 0xFFFF) return Fail("text too long for one write");
  return writeArea(area, address, 0, static_cast<uint16_t>(data.size() / 2), data);
}

Result<> Client::WriteBytes(uint8_t area, uint16_t address, std::span<const uint8_t> data) {
  const bool bits = IsBitMemoryArea(area);
  // An odd length would leave half a word that the count could not express.
  if (!bits && data.size() % 2) return Fail("a word area takes whole words");
  const size_t items = bits ? data.size() : data.size() / 2;
  if (items > 0xFFFF) return Fail("too many items for one write");
  return writeArea(area, address, 0, static_cast<uint16_t>(items), data);
}

// Sends one byte per flag, starting at the given bit; the count is the number of flags.
Result<> Client::WriteBits(uint8_t area, uint16_t address, uint8_t bit, const std::vector<bool>& flags) {
  if (flags.size() > 0xFFFF) return Fail("too many bits for one write");
  Bytes data;
  for (bool f : flags) data.push_back(f ? 0x01 : 0x00);
  return writeArea(area, address, bit, static_cast<uint16_t>(flags.size()), data);
}

Result<> Client::SetBit(uint8_t area, uint16_t address, uint8_t bit) { return WriteBits(area, address, bit, {true}); }
Result<> Client::ResetBit(uint8_t area, uint16_t address, uint8_t bit) { return WriteBits(area, address, bit, {false}); }
// Two separate exchanges, not one atomic step: the value written is the inverse of what the first
// one read. ReadBits returns exactly the one flag asked for, so index 0 exists.
Result<> Client::ToggleBit(uint8_t area, uint16_t address, uint8_t bit) {
  auto b = ReadBits(area, address, bit, 1);
  if (!b) return Fail(b.error());
  return WriteBits(area, address, bit, {!(*b)[0]});
}

std::unique_ptr<Client> NewTCPClient(std::string address, FinsAddress dst, FinsAddress src, Duration connectTimeout,
                                     Duration timeout, Duration idleTimeout) {
  // src is used twice: the client puts it in each frame header, and the transporter offers its
  // node in the handshake.
  return std::make_unique<Client>(
      dst, src, std::make_unique<TcpTransporter>(std::move(address), src, connectTimeout, timeout, idleTimeout));
}

}  // namespace corvane::protocol::fins
