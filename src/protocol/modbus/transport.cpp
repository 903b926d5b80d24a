/*
 * Carries one Modbus request and its reply over TCP, a serial port, a DTU link or a LoRa gateway.
 * Each transporter hands linkTransporter a link, a framing that tells where a reply ends, and a
 * policy; Send then works out the deadline and leaves the exchange to exchange_. The variants
 * differ further through two hooks, timeoutChanged and replyWait. The link's hold guards timeout_
 * and the LoRa IDs, so setters and exchanges do not mix.
 */
#include "protocol/modbus/transport.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/tcp.h"

namespace corvane::protocol::modbus {

// Predicts the size of a normal RTU reply from the request. The base of 4 is address, function
// code and CRC; reads add a byte count and the data. Ten coils need 4 + 1 + 2 = 7 bytes, ten
// registers 4 + 1 + 20 = 25. A request too short to hold a quantity counts as quantity 0.
size_t calculateResponseLength(std::span<const uint8_t> adu) {
  size_t length = rtuMinSize;
  if (adu.size() < 2) return length;
  uint16_t count = adu.size() >= 6 ? static_cast<uint16_t>(adu[4] << 8 | adu[5]) : 0;
  switch (adu[1]) {
    case FuncCodeReadDiscreteInputs:
    case FuncCodeReadCoils:
      length += 1 + count / 8;
      if (count % 8 != 0) ++length;
      break;
    case FuncCodeReadInputRegisters:
    case FuncCodeReadHoldingRegisters:
    case FuncCodeReadWriteMultipleRegisters:
      length += 1 + static_cast<size_t>(count) * 2;
      break;
    case FuncCodeWriteSingleCoil:
    case FuncCodeWriteMultipleCoils:
    case FuncCodeWriteSingleRegister:
    case FuncCodeWriteMultipleRegisters:
      length += 4;
      break;
    case FuncCodeMaskWriteRegister:
      length += 6;
      break;
    // A FIFO read ends here too: its reply size is not in the request, so the bare 4 is returned
    // and RtuFraming treats it as unknown.
    default:
      break;
  }
  return length;
}

// Every byte is charged 1.5 character times, with one frame silence on top. At 9600 baud that is
// 1562 and 3645 µs, so 8 bytes out and 25 back give 3645 + 33 * 1562 = 55191 µs. A rate of zero or
// less gets the fixed values.
int64_t serialWaitMicros(int baud_rate, size_t request_length, size_t expected_length) {
  // The serial-line timings of Modbus RTU: a character is about 10 bits, so 1.5 character times
  // are 15,000,000 / B µs and the 3.5-character silence that ends a frame is 35,000,000 / B µs.
  // Above 19200 baud the standard fixes them at 750 µs and 1750 µs.
  int64_t character = 750, frame = 1750;
  if (baud_rate >= 1 && baud_rate <= 19200) {
    character = 15000000 / baud_rate;
    frame = 35000000 / baud_rate;
  }
  return frame + static_cast<int64_t>(request_length + expected_length) * character;
}

namespace {

// DTU IDs are outside bytes: escaped before they reach a log.
using net::Printable;

// The RTU reply framing: the length the request expects when byte 1 echoes its function code, the
// five bytes of an exception reply, and otherwise whatever has arrived (Verify and Decode judge it).
std::unique_ptr<link::Framing> RtuFraming() {
  return std::make_unique<link::ExpectedLength>(
      rtuMinSize, rtuMaxSize, [](std::span<const uint8_t> request, std::span<const uint8_t> head) -> size_t {
        const uint8_t function = request.size() > 1 ? request[1] : 0;
        const size_t n = head.size();
        if (head[1] == function) {
          size_t expected = calculateResponseLength(request);
          // A prediction below 5 means the size is unknown, and one above 256 cannot be an RTU
          // frame: 125 registers give 255 and are used, 126 give 257 and fall through to the bytes
          // at hand.
          if (expected >= 5 && expected <= rtuMaxSize) return expected;
        } else if (head[1] == (function | 0x80)) {
          return rtuExceptionSize;
        }
        return n;
      });
}

// The MBAP header's length field counts the unit ID, the function code and the data.
std::unique_ptr<link::Framing> TcpFraming() {
  return std::make_unique<link::LengthField>(
      tcpHeaderSize, tcpMaxLength, [](std::span<const uint8_t> header) -> Result<size_t> {
        const uint16_t length = static_cast<uint16_t>(header[4] << 8 | header[5]);
        // The unit ID is counted by the field but already read with the header, so the limit is
        // 260 - 7 + 1 = 254, and a field of 7 leaves 6 bytes to read.
        constexpr size_t kMax = tcpMaxLength - tcpHeaderSize + 1;
        if (length == 0) return Failf("length in response header '{}' must not be zero", length);
        if (length > kMax) return Failf("length in response header '{}' must not greater than '{}'", length, kMax);
        return size_t{length} - 1;
      });
}

// Every TCP dial waits at least 3 s, however short the exchange time-out.
constexpr Duration kMinDial = std::chrono::seconds(3);

void SetDial(net::Link& link, Duration timeout) {
  // The cast is unchecked, so this may be called only by transporters built on a TcpLink. A
  // time-out of 1 s gives a 3 s dial, one of 10 s stays 10 s.
  static_cast<net::TcpLink&>(link).SetConnectTimeout(std::max(timeout, kMinDial));
}

}  // namespace

// ---- shared ----

void linkTransporter::Abandon(Duration d) { exchange_.Abandon(d); }

Result<> linkTransporter::Close() { return exchange_.Close(); }

Result<> linkTransporter::Connect() { return exchange_.Connect(); }

bool linkTransporter::IsConnected() { return exchange_.IsConnected(); }

void linkTransporter::SetTimeout(Duration d) {
  auto lk = Link().Hold();
  timeout_ = d;
  // The hook runs inside the hold, so the link's dial limit and timeout_ change together.
  timeoutChanged();
}

Duration linkTransporter::Timeout() const {
  auto lk = Link().Hold();
  return timeout_;
}

void linkTransporter::SetIdleTimeout(Duration d) { Link().SetIdleTimeout(d); }
Duration linkTransporter::IdleTimeout() const { return Link().IdleTimeout(); }
void linkTransporter::SetLogger(net::LineLogger logger, net::TraceGate gate) {
  Link().SetLogger(std::move(logger), std::move(gate));
}

Result<Bytes> linkTransporter::Send(std::span<const uint8_t> request) {
  // Held until the reply is in, so the time-out cannot change halfway. The deadline is computed
  // after the hold is gained, so waiting for another exchange does not eat into it.
  auto lk = Link().Hold();
  // A time-out of zero or less means unset and is replaced by a fixed bound, so the exchange still
  // gets a deadline.
  const Duration bound = timeout_ > Duration::zero() ? timeout_ : kUnsetTimeoutBound;
  const auto [wait, within] = replyWait(request);
  // When within is false the wait is added to the bound: a serial request with 5 s and a wait of
  // 55191 µs gets 5.055191 s.
  return exchange_.Exchange(request, net::DeadlineAfter(within ? bound : bound + wait), wait);
}

// ---- Modbus TCP ----

tcpTransporter::tcpTransporter(std::string address)
    : linkTransporter(net::TcpLink::Create(address), TcpFraming(), link::Policy{.drain = kDrainAfterReply}),
      address_(std::move(address)) {
  // The hook runs only on SetTimeout, so the initial time-out has to be passed to the link here.
  SetDial(Link(), timeout_);
}

void tcpTransporter::timeoutChanged() { SetDial(Link(), timeout_); }

// ---- RTU over TCP ----

tcprtuTransporter::tcprtuTransporter(std::string address)
    : linkTransporter(net::TcpLink::Create(address), RtuFraming(),
                      link::Policy{.idle = link::Policy::Idle::ArmOnExchange,
                                   .touch_idle_on_drain = true,
                                   .close_on_write_error = true,
                                   .drain = kDrainAfterReply}),
      address_(std::move(address)) {
  SetDial(Link(), timeout_);
}

void tcprtuTransporter::timeoutChanged() { SetDial(Link(), timeout_); }

// ---- RTU over a serial port ----

rtuSerialTransporter::rtuSerialTransporter(net::SerialConfig config)
    : linkTransporter(net::SerialLink::Create(std::move(config)), RtuFraming(),
                      link::Policy{.idle = link::Policy::Idle::TouchOnExchange,
                                   .touch_idle_on_reply = false,
                                   .drain = kDrainAfterReply}) {
  // These replace the base defaults; there is no dial limit to set on a serial link.
  timeout_ = std::chrono::seconds(5);
  Link().SetIdleTimeout(std::chrono::seconds(60));
}

const net::SerialConfig& rtuSerialTransporter::Config() const { return static_cast<net::SerialLink&>(Link()).Config(); }

void rtuSerialTransporter::SetConfig(net::SerialConfig config) {
  static_cast<net::SerialLink&>(Link()).SetConfig(std::move(config));
}

std::pair<Duration, bool> rtuSerialTransporter::replyWait(std::span<const uint8_t> request) const {
  // The baud rate is read anew for each request. For a reply of unknown size, the 4-byte minimum
  // is used.
  const size_t expected = calculateResponseLength(request);
  // The request and the reply take their character times on the line; the time-out starts after.
  return {std::chrono::microseconds(serialWaitMicros(Config().baud_rate, request.size(), expected)), false};
}

// ---- RTU over a DTU link ----

namespace {

// A DTU link that traces a failed write and the hand-back of its connection.
class traceDtuLink : public net::DtuLink {
 public:
  using DtuLink::DtuLink;

 protected:
  Result<> DoWrite(std::span<const uint8_t> data, net::Deadline d) override {
    auto w = DtuLink::DoWrite(data, d);
    // Tracing is asked first so that no text is built when it is off; the error itself goes back
    // to the caller unchanged.
    if (!w && Tracing()) Trace(fmt::format("dtu write error({}): {}", Printable(ID()), w.error().What()));
    return w;
  }
  Result<> DoClose() override {
    // Logged before the base class closes, while the connection is still held; a close with
    // nothing held leaves no line.
    if (Held() && Tracing()) Trace(fmt::format("closing dtu connection : {}", Printable(ID())));
    return DtuLink::DoClose();
  }
};

}  // namespace

// dtu_id is copied into the link and moved only into the member, which is initialised after the
// base. The heartbeat framing wraps the RTU framing.
dtuTransporter::dtuTransporter(std::string dtu_id, std::shared_ptr<DTUConnector> connector)
    : linkTransporter(std::make_shared<traceDtuLink>(dtu_id, std::move(connector), true),
                      std::make_unique<link::DtuHeartbeat>(RtuFraming()),
                      link::Policy{.touch_idle_on_drain = true, .close_on_write_error = true, .drain = kDrainAfterReply}),
      dtuID(std::move(dtu_id)) {}

void dtuTransporter::StopIdleTimer() { Link().StopIdle(); }

// ---- RTU through a LoRa gateway ----

Result<> decodeHex(std::string_view hex, Bytes& out) {
  out.clear();
  return net::DecodeHex(hex, out);
}

// header_ points at the framing owned by exchange_ in the base, which is built first and outlives
// it. The unchecked cast relies on the LoraHeader passed here.
loraTransporter::loraTransporter(std::string address)
    : linkTransporter(net::TcpLink::Create(address), std::make_unique<link::LoraHeader>(RtuFraming()),
                      link::Policy{.idle = link::Policy::Idle::ArmOnExchange,
                                   .close_on_write_error = true,
                                   .drain = kDrainAfterReply}),
      address_(std::move(address)),
      header_(&static_cast<link::LoraHeader&>(exchange_.Frames())) {
  timeout_ = std::chrono::seconds(10);
  Link().SetIdleTimeout(std::chrono::seconds(60));
  // Must follow the assignment of timeout_, or the link would dial with the base default instead
  // of 10 s.
  SetDial(Link(), timeout_);
}

void loraTransporter::timeoutChanged() { SetDial(Link(), timeout_); }

Result<> loraTransporter::SetGatewayID(std::string_view hex) {
  auto lk = Link().Hold();
  Bytes id;
  auto r = decodeHex(hex, id);
  // The ID is stored even when decoding failed, so an error does not mean the earlier ID is still
  // in force.
  header_->SetGatewayID(std::move(id));
  return r;
}

Result<> loraTransporter::SetNodeID(std::string_view hex) {
  auto lk = Link().Hold();
  Bytes id;
  auto r = decodeHex(hex, id);
  header_->SetNodeID(std::move(id));
  return r;
}

const Bytes& loraTransporter::GatewayID() const { return header_->GatewayID(); }
const Bytes& loraTransporter::NodeID() const { return header_->NodeID(); }

Bytes loraTransporter::requestHeader(size_t n) const { return header_->RequestHeader(n); }

// ---- constructors ----

std::shared_ptr<TCPClientHandler> NewTCPClientHandler(std::string address) {
  return std::make_shared<TCPClientHandler>(std::move(address));
}

std::shared_ptr<TCPRTUClientHandler> NewTCPRTUClientHandler(std::string address) {
  return std::make_shared<TCPRTUClientHandler>(std::move(address));
}

std::shared_ptr<RTUClientHandler> NewRTUClientHandler(net::SerialConfig config) {
  return std::make_shared<RTUClientHandler>(std::move(config));
}

std::shared_ptr<RTUClientHandler> NewRTUClientHandler(std::string path) {
  net::SerialConfig config;
  // Only the path is set; the other serial settings keep the defaults of SerialConfig.
  config.address = std::move(path);
  return NewRTUClientHandler(std::move(config));
}

std::shared_ptr<DTUClientHandler> NewDTUClientHandler(std::string dtu_id, std::shared_ptr<DTUConnector> connector) {
  return std::make_shared<DTUClientHandler>(std::move(dtu_id), std::move(connector));
}

// The handler is returned even for a bad gateway ID; a caller who must know calls SetGatewayID and
// looks at its result. The node ID is left to SetNodeID.
std::shared_ptr<LoraClientHandler> NewLoraClientHandler(std::string address, std::string_view gateway_id_hex) {
  auto h = std::make_shared<LoraClientHandler>(std::move(address));
  (void)h->SetGatewayID(gateway_id_hex);  // a bad digit keeps the bytes decoded before it
  return h;
}

}  // namespace corvane::protocol::modbus
