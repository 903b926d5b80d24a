/*
 * Opens an S7 session in three steps and then carries one request and one reply at a time. Connect
 * dials when the link is closed, then sends the connection request and the setup communication
 * through the same Send that later requests use. Send hands the bytes to the exchanger, which
 * reads the reply through the framing object. That object is shared state: the transporter sets
 * its size limit and reads back the type byte of the last frame. The link's lock guards both, and
 * it is taken again inside calls that already hold it, so it has to nest.
 */
#include "protocol/s7/transport.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/tcp.h"

namespace corvane::protocol::s7 {

namespace {

constexpr size_t kTpktHeader = 4;
constexpr size_t kCotpHeader = 3;
constexpr size_t kMinFrame = 16;

// A TCP link whose idle close traces the S7 line.
class s7TcpLink final : public net::TcpLink {
 public:
  using TcpLink::TcpLink;

 protected:
  void OnIdle() override {
    if (Tracing()) Trace(fmt::format("s7: closing connection due to idle timeout: {}", net::DurationText(IdleElapsed())));
    (void)DoClose();
  }
};

}  // namespace

// Rack 0, slot 2 gives 0x0302; rack 1, slot 2 gives 0x0322.
uint16_t RemoteTSAP(int rack, int slot) { return static_cast<uint16_t>(0x0300 + rack * 32 + slot); }

Bytes ConnectionRequest(uint16_t local_tsap, uint16_t remote_tsap) {
  Bytes b = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
             0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x03, 0x01};
  // Both TSAPs go in high byte first, over the template's values; the length of 0x16 (22) stays
  // right because no byte is added.
  b[16] = static_cast<uint8_t>(local_tsap >> 8);
  b[17] = static_cast<uint8_t>(local_tsap);
  b[20] = static_cast<uint8_t>(remote_tsap >> 8);
  b[21] = static_cast<uint8_t>(remote_tsap);
  return b;
}

Bytes SetupCommunication(int pdu_size_requested) {
  Bytes b = {0x03, 0x00, 0x00, 0x19, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x04, 0x00,
             0x00, 0x08, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0xE0};
  // The size fills the last two bytes, high byte first: 480 becomes 0x01 0xE0.
  b[23] = static_cast<uint8_t>(pdu_size_requested >> 8);
  b[24] = static_cast<uint8_t>(pdu_size_requested);
  return b;
}

Result<Bytes> tpktFraming::Read(link::Input& in, std::span<const uint8_t>, net::Deadline d) {
  Bytes frame(kTpktHeader);
  size_t length = 0;
  for (;;) {
    if (auto r = in.ReadFull(frame, d); !r) return Fail(r.error());
    length = static_cast<size_t>(frame[2] << 8 | frame[3]);
    // A length of 7 is a header and three COTP bytes with no payload. Those three bytes must be
    // consumed, or the next header would be read out of step.
    if (length != kTpktHeader + kCotpHeader) break;
    uint8_t cotp[kCotpHeader];
    if (auto r = in.ReadFull(cotp, d); !r) return Fail(r.error());
  }
  // Checked before the resize, so a bad length neither grows the buffer nor leaves byte 5 out of
  // range.
  if (length > limit || length < kMinFrame) return Fail("invalid pdu");
  // Resizing keeps the four header bytes: for length 27, the next read fills the remaining 23.
  frame.resize(length);
  if (auto r = in.ReadFull(std::span(frame).subspan(kTpktHeader), d); !r) return Fail(r.error());
  lastPDUType = frame[5];
  if (in.Link().Tracing()) in.Link().Trace("recv " + net::HexSpaced(frame));
  return frame;
}

namespace {

// Re-armed at every exchange, so it fires IdleTimeout after the last one.
link::Policy S7Policy() {
  link::Policy p;
  p.idle = link::Policy::Idle::TouchOnExchange;
  p.touch_idle_on_reply = false;
  p.drain = kDrainAfterReply;
  p.drain_after_reply = true;
  return p;
}

// The exchanger takes ownership, while the raw pointer left in out lets the transporter reach the
// framing's fields; it is valid only while the exchanger keeps the framing.
std::unique_ptr<tpktFraming> NewFraming(tpktFraming*& out) {
  auto f = std::make_unique<tpktFraming>();
  out = f.get();
  return f;
}

}  // namespace

tcpTransporter::tcpTransporter(std::shared_ptr<net::Link> link, std::string address, int rack, int slot)
    : exchanger_(std::move(link), NewFraming(framing_), S7Policy()), address_(std::move(address)) {
  const uint16_t remote = RemoteTSAP(rack, slot);
  localTSAPHigh = static_cast<uint8_t>(kLocalTSAP >> 8);
  localTSAPLow = static_cast<uint8_t>(kLocalTSAP);
  remoteTSAPHigh = static_cast<uint8_t>(remote >> 8);
  remoteTSAPLow = static_cast<uint8_t>(remote);
}

void tcpTransporter::SetConnectTimeout(Duration d) {
  auto lk = Link().Hold();
  connectTimeout_ = d;
}
Duration tcpTransporter::ConnectTimeout() const {
  auto lk = Link().Hold();
  return connectTimeout_;
}
void tcpTransporter::SetTimeout(Duration d) {
  auto lk = Link().Hold();
  timeout_ = d;
}
Duration tcpTransporter::Timeout() const {
  auto lk = Link().Hold();
  return timeout_;
}
void tcpTransporter::SetIdleTimeout(Duration d) { Link().SetIdleTimeout(d); }
Duration tcpTransporter::IdleTimeout() const { return Link().IdleTimeout(); }
void tcpTransporter::SetLogger(net::LineLogger logger) { Link().SetLogger(std::move(logger)); }
void tcpTransporter::SetPDUSizeRequested(int n) {
  auto lk = Link().Hold();
  pduSizeRequested_ = n;
  // Negative sizes are raised to 0 before the cast, which would otherwise turn them into huge
  // values. 480 gives 487; anything above 2077 is held at 2084.
  framing_->limit = std::min<size_t>(static_cast<size_t>(std::max(n, 0)) + 7, kMaxFrame);
}
int tcpTransporter::PDUSizeRequested() const {
  auto lk = Link().Hold();
  return pduSizeRequested_;
}
uint8_t tcpTransporter::LastPDUType() const {
  auto lk = Link().Hold();
  return framing_->lastPDUType;
}

Result<> tcpTransporter::Connect() {
  auto lk = Link().Hold();
  if (!exchanger_.IsConnected()) {
    // Applied just before dialling, so a changed time-out counts from the next dial; other kinds
    // of link have no such setting here.
    if (auto* tcp = dynamic_cast<net::TcpLink*>(&Link())) tcp->SetConnectTimeout(connectTimeout_);
    if (auto r = exchanger_.Connect(); !r) return r;
  }
  if (auto r = isoConnect(); !r) return r;
  return negotiatePduLength();
}

Result<> tcpTransporter::isoConnect() {
  Bytes request = ConnectionRequest(static_cast<uint16_t>(localTSAPHigh << 8 | localTSAPLow),
                                    static_cast<uint16_t>(remoteTSAPHigh << 8 | remoteTSAPLow));
  auto reply = Send(request);
  // Any failure to send or receive is reported as the same code as a reply of the wrong size; the
  // original error is dropped.
  if (!reply || reply->size() != 22) return Fail(CommError(0x30000));
  if (framing_->lastPDUType != 0xD0) return Fail("errIsoConnect");
  return {};
}

Result<> tcpTransporter::negotiatePduLength() {
  auto reply = Send(SetupCommunication(pduSizeRequested_));
  if (!reply) return Fail(reply.error());
  const Bytes& r = *reply;
  if (r.size() != 27 || r[17] != 0 || r[18] != 0) return Fail(CommError(0x100000));
  // High byte first: 0x00 0xF0 grants 240. The stored length changes only after every check
  // passes, so a failed negotiation keeps the earlier value.
  int granted = r[25] << 8 | r[26];
  if (granted == 0) return Fail(CommError(0x100000));
  pduLength_ = granted;
  return {};
}

Result<> tcpTransporter::Close() { return exchanger_.Close(); }

Result<Bytes> tcpTransporter::Send(std::span<const uint8_t> request) {
  auto lk = Link().Hold();
  // A closed connection stays closed until Connect: a request on a new TCP connection without the
  // ISO connection and the negotiation would never be understood.
  if (!exchanger_.IsConnected()) return Failf("Connection to address {} is null", address_);
  // The deadline starts once the lock is held, so waiting behind another exchange does not use up
  // this one's time.
  return exchanger_.Exchange(request, net::DeadlineAfter(timeout_ > Duration::zero() ? timeout_ : kUnsetTimeoutBound));
}

std::shared_ptr<TCPClientHandler> NewTCPClientHandler(std::string address, int rack, int slot) {
  if (address.find(':') == std::string::npos) address += ":102";
  // The link is built from address before the next line moves the string away.
  auto link = std::make_shared<s7TcpLink>(address);
  auto h = std::make_shared<TCPClientHandler>(std::move(link), std::move(address), rack, slot);
  h->SetIdleTimeout(std::chrono::seconds(60));
  return h;
}

}  // namespace corvane::protocol::s7
