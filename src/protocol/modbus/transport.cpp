#include "protocol/modbus/transport.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "net/tcp.h"

namespace corvane::protocol::modbus {

using net::Clock;
using net::HexSpaced;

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
    default:
      break;
  }
  return length;
}

int64_t serialWaitMicros(int baud_rate, size_t request_length, size_t expected_length) {
  int64_t character = 750, frame = 1750;
  if (baud_rate >= 1 && baud_rate <= 19200) {
    character = 15000000 / baud_rate;
    frame = 35000000 / baud_rate;
  }
  return frame + static_cast<int64_t>(request_length + expected_length) * character;
}

namespace {

// DTU IDs are outside bytes: escape what is not printable before it reaches a log.
std::string Printable(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

void Sleep(Duration d) { std::this_thread::sleep_for(d); }

}  // namespace

// ---- shared ----

void linkTransporter::Abandon(Duration d) {
  auto lk = link_->Hold();
  drain(d);
}

void linkTransporter::drain(Duration d) {
  if (!link_->IsConnected()) return;
  size_t n = link_->Abandon(d);
  if (n > 0 && touchOnDrain_) link_->TouchIdle();
  unsettled_ = false;
}

void linkTransporter::settle() {
  if (unsettled_) drain(kDrainAfterReply);
}

Result<> linkTransporter::Close() { return link_->Close(); }

Result<> linkTransporter::Connect() {
  auto lk = link_->Hold();
  return connect();
}

bool linkTransporter::IsConnected() { return link_->IsConnected(); }

void linkTransporter::SetTimeout(Duration d) {
  auto lk = link_->Hold();
  timeout_ = d;
}

Duration linkTransporter::Timeout() const {
  auto lk = link_->Hold();
  return timeout_;
}

void linkTransporter::SetIdleTimeout(Duration d) { link_->SetIdleTimeout(d); }
Duration linkTransporter::IdleTimeout() const { return link_->IdleTimeout(); }
void linkTransporter::SetLogger(net::LineLogger logger) { link_->SetLogger(std::move(logger)); }

net::Deadline linkTransporter::exchangeDeadline() const {
  return net::DeadlineAfter(timeout_ > Duration::zero() ? timeout_ : kUnsetTimeoutBound);
}

namespace {

// Reads the rest of an RTU reply after the first bytes (n so far, E expected).
Result<size_t> CompleteRtuReply(net::Link& link, std::span<uint8_t> buf, size_t n, size_t expected, uint8_t function,
                                net::Deadline deadline) {
  if (buf[1] == function) {
    if (n < expected && expected >= 5 && expected <= rtuMaxSize) {
      if (auto r = link.ReadFull(buf.subspan(n, expected - n), deadline); !r) return Fail(r.error());
      n = expected;
    }
  } else if (buf[1] == (function | 0x80)) {
    if (n < rtuExceptionSize) {
      if (auto r = link.ReadFull(buf.subspan(n, rtuExceptionSize - n), deadline); !r) return Fail(r.error());
      n = rtuExceptionSize;
    }
  }
  return n;
}

}  // namespace

// ---- Modbus TCP ----

tcpTransporter::tcpTransporter(std::string address)
    : linkTransporter(net::TcpLink::Create(address)), address_(std::move(address)) {}

Result<> tcpTransporter::connect() {
  auto& link = static_cast<net::TcpLink&>(*link_);
  if (!link.IsConnected()) {
    link.SetConnectTimeout(std::max<Duration>(timeout_, std::chrono::seconds(3)));
    if (auto r = link.Connect(); !r) return r;
  }
  link.ArmIdle();
  return {};
}

Result<Bytes> tcpTransporter::Send(std::span<const uint8_t> request) {
  auto lk = link_->Hold();
  if (auto c = connect(); !c) return Fail(c.error());
  settle();
  lastActivity = Clock::now();
  auto deadline = exchangeDeadline();
  if (link_->Tracing()) link_->Trace(fmt::format("send {}", HexSpaced(request)));
  if (auto w = link_->Write(request, deadline); !w) return Fail(w.error());
  unsettled();

  uint8_t buf[tcpMaxLength];
  if (auto r = link_->ReadFull(std::span(buf, tcpHeaderSize), deadline); !r) return Fail(r.error());
  link_->TouchIdle();
  uint16_t length = static_cast<uint16_t>(buf[4] << 8 | buf[5]);
  if (length == 0 || length > tcpMaxLength - tcpHeaderSize + 1) {
    (void)link_->ReadSome(buf, Clock::now());  // flush what is waiting
    if (length == 0) return Failf("length in response header '{}' must not be zero", length);
    return Failf("length in response header '{}' must not greater than '{}'", length, tcpMaxLength - tcpHeaderSize + 1);
  }
  if (length > 1) {
    if (auto r = link_->ReadFull(std::span(buf + tcpHeaderSize, length - 1), deadline); !r) return Fail(r.error());
  }
  size_t n = 6 + length;
  if (link_->Tracing()) link_->Trace(fmt::format("recv {}\n", HexSpaced({buf, n})));
  drain(kDrainAfterReply);
  return Bytes(buf, buf + n);
}

// ---- RTU over TCP ----

tcprtuTransporter::tcprtuTransporter(std::string address)
    : linkTransporter(net::TcpLink::Create(address)), address_(std::move(address)) {
  touchOnDrain_ = true;
}

Result<> tcprtuTransporter::connect() {
  auto& link = static_cast<net::TcpLink&>(*link_);
  if (link.IsConnected()) return {};
  link.SetConnectTimeout(std::max<Duration>(timeout_, std::chrono::seconds(3)));
  return link.Connect();
}

Result<Bytes> tcprtuTransporter::Send(std::span<const uint8_t> request) {
  auto lk = link_->Hold();
  if (auto c = connect(); !c) return Fail(c.error());
  settle();
  lastActivity = Clock::now();
  link_->ArmIdle();
  auto deadline = exchangeDeadline();
  if (link_->Tracing()) link_->Trace(fmt::format("send {}", HexSpaced(request)));
  if (auto w = link_->Write(request, deadline); !w) {
    (void)link_->Close();
    return Fail(w.error());
  }
  unsettled();
  size_t expected = calculateResponseLength(request);
  Sleep(kRtuReplyWait);

  uint8_t buf[rtuMaxSize];
  auto first = link_->ReadAtLeast(buf, rtuMinSize, deadline);
  if (!first) return Fail(first.error());
  link_->TouchIdle();
  auto n = CompleteRtuReply(*link_, buf, *first, expected, request.size() > 1 ? request[1] : 0, deadline);
  if (!n) return Fail(n.error());
  if (link_->Tracing()) link_->Trace(fmt::format("recv {}\n", HexSpaced({buf, *n})));
  drain(kDrainAfterReply);
  return Bytes(buf, buf + *n);
}

// ---- RTU over a serial port ----

rtuSerialTransporter::rtuSerialTransporter(net::SerialConfig config)
    : linkTransporter(net::SerialLink::Create(std::move(config))) {
  timeout_ = std::chrono::seconds(5);
  link_->SetIdleTimeout(std::chrono::seconds(60));
}

const net::SerialConfig& rtuSerialTransporter::Config() const {
  return static_cast<net::SerialLink&>(*link_).Config();
}

void rtuSerialTransporter::SetConfig(net::SerialConfig config) {
  static_cast<net::SerialLink&>(*link_).SetConfig(std::move(config));
}

Result<> rtuSerialTransporter::connect() { return link_->Connect(); }

Result<Bytes> rtuSerialTransporter::Send(std::span<const uint8_t> request) {
  auto lk = link_->Hold();
  if (auto c = connect(); !c) return Fail(c.error());
  settle();
  lastActivity = Clock::now();
  if (link_->IdleArmed()) {
    link_->TouchIdle();
  } else {
    link_->ArmIdle();
  }
  Duration per_read = timeout_ > Duration::zero() ? timeout_ : kUnsetTimeoutBound;
  if (link_->Tracing()) link_->Trace(fmt::format("send {}", HexSpaced(request)));
  if (auto w = link_->Write(request, net::DeadlineAfter(per_read)); !w) return Fail(w.error());
  unsettled();
  size_t expected = calculateResponseLength(request);
  Sleep(std::chrono::microseconds(serialWaitMicros(Config().baud_rate, request.size(), expected)));

  uint8_t buf[rtuMaxSize];
  auto first = link_->ReadAtLeast(buf, rtuMinSize, net::DeadlineAfter(per_read));
  if (!first) return Fail(first.error());
  auto n = CompleteRtuReply(*link_, buf, *first, expected, request.size() > 1 ? request[1] : 0,
                            net::DeadlineAfter(per_read));
  if (!n) return Fail(n.error());
  if (link_->Tracing()) link_->Trace(fmt::format("recv {}\n", HexSpaced({buf, *n})));
  drain(kDrainAfterReply);
  return Bytes(buf, buf + *n);
}

// ---- RTU over a DTU link ----

namespace {

// A DTU link that traces the hand-back of its connection.
class traceDtuLink : public net::DtuLink {
 public:
  using DtuLink::DtuLink;

 protected:
  Result<> DoClose() override {
    if (Held() && Tracing()) Trace(fmt::format("closing dtu connection : {}", Printable(ID())));
    return DtuLink::DoClose();
  }
};

}  // namespace

dtuTransporter::dtuTransporter(std::string dtu_id, std::shared_ptr<DTUConnector> connector)
    : linkTransporter(std::make_shared<traceDtuLink>(dtu_id, std::move(connector), true)), dtuID(std::move(dtu_id)) {
  touchOnDrain_ = true;
}

Result<> dtuTransporter::connect() {
  if (auto r = link_->Connect(); !r) return r;
  link_->ArmIdle();
  return {};
}

void dtuTransporter::StopIdleTimer() { link_->StopIdle(); }

Result<Bytes> dtuTransporter::Send(std::span<const uint8_t> request) {
  auto lk = link_->Hold();
  if (auto c = connect(); !c) return Fail(c.error());
  settle();
  lastActivity = Clock::now();
  auto deadline = exchangeDeadline();
  if (link_->Tracing()) link_->Trace(fmt::format("send {}", HexSpaced(request)));
  if (auto w = link_->Write(request, deadline); !w) {
    if (link_->Tracing()) link_->Trace(fmt::format("dtu write error({}): {}", Printable(dtuID), w.error().What()));
    (void)link_->Close();
    return Fail(w.error());
  }
  unsettled();
  size_t expected = calculateResponseLength(request);
  Sleep(kRtuReplyWait);

  uint8_t buf[rtuMaxSize];
  if (auto r = link_->ReadFull(std::span(buf, rtuMinSize), deadline); !r) return Fail(r.error());
  link_->TouchIdle();
  while (std::equal(buf, buf + 4, "####")) {  // modem heartbeats
    if (auto r = link_->ReadFull(std::span(buf, rtuMinSize), deadline); !r) return Fail(r.error());
  }
  auto n = CompleteRtuReply(*link_, buf, rtuMinSize, expected, request.size() > 1 ? request[1] : 0, deadline);
  if (!n) return Fail(n.error());
  if (link_->Tracing()) link_->Trace(fmt::format("recv {}\n", HexSpaced({buf, *n})));
  drain(kDrainAfterReply);
  return Bytes(buf, buf + *n);
}

// ---- RTU through a LoRa gateway ----

Result<> decodeHex(std::string_view hex, Bytes& out) {
  out.clear();
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto invalid = [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return Failf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
    return Failf("encoding/hex: invalid byte: U+{:04X}", u);
  };
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0) return invalid(hex[i]);
    if (lo < 0) return invalid(hex[i + 1]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (hex.size() % 2 == 1) {
    if (digit(hex[i]) < 0) return invalid(hex[i]);
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return {};
}

loraTransporter::loraTransporter(std::string address)
    : linkTransporter(net::TcpLink::Create(address)), address_(std::move(address)) {
  timeout_ = std::chrono::seconds(10);
  link_->SetIdleTimeout(std::chrono::seconds(60));
}

Result<> loraTransporter::SetGatewayID(std::string_view hex) {
  auto lk = link_->Hold();
  return decodeHex(hex, gatewayID_);
}

Result<> loraTransporter::SetNodeID(std::string_view hex) {
  auto lk = link_->Hold();
  return decodeHex(hex, nodeID_);
}

Result<> loraTransporter::connect() {
  auto& link = static_cast<net::TcpLink&>(*link_);
  if (link.IsConnected()) return {};
  link.SetConnectTimeout(std::max<Duration>(timeout_, std::chrono::seconds(3)));
  return link.Connect();
}

Bytes loraTransporter::requestHeader(size_t n) const {
  Bytes header(9, 0);
  std::copy_n(gatewayID_.begin(), std::min<size_t>(gatewayID_.size(), 9), header.begin());
  std::copy_n(nodeID_.begin(), std::min<size_t>(nodeID_.size(), 5), header.begin() + 4);
  header[8] = static_cast<uint8_t>(n);
  return header;
}

Result<Bytes> loraTransporter::Send(std::span<const uint8_t> request) {
  auto lk = link_->Hold();
  if (auto c = connect(); !c) return Fail(c.error());
  settle();
  lastActivity = Clock::now();
  link_->ArmIdle();
  auto deadline = exchangeDeadline();
  Bytes header = requestHeader(request.size());
  if (link_->Tracing()) link_->Trace(fmt::format("send {} {}", HexSpaced(header), HexSpaced(request)));
  for (std::span<const uint8_t> part : {std::span<const uint8_t>(header), request}) {
    if (auto w = link_->Write(part, deadline); !w) {
      (void)link_->Close();
      return Fail(w.error());
    }
  }
  unsettled();
  Sleep(kRtuReplyWait);

  uint8_t head[27];
  if (auto r = link_->ReadFull(head, deadline); !r) return Fail(r.error());
  link_->TouchIdle();
  size_t length = static_cast<size_t>(head[25] << 8 | head[26]);
  Bytes reply(length);
  if (auto r = link_->ReadFull(reply, deadline); !r) return Fail(r.error());
  if (link_->Tracing()) link_->Trace(fmt::format("recv {} {}\n", HexSpaced(head), HexSpaced(reply)));
  drain(kDrainAfterReply);
  return reply;
}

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
  config.address = std::move(path);
  return NewRTUClientHandler(std::move(config));
}

std::shared_ptr<DTUClientHandler> NewDTUClientHandler(std::string dtu_id, std::shared_ptr<DTUConnector> connector) {
  return std::make_shared<DTUClientHandler>(std::move(dtu_id), std::move(connector));
}

std::shared_ptr<LoraClientHandler> NewLoraClientHandler(std::string address, std::string_view gateway_id_hex) {
  auto h = std::make_shared<LoraClientHandler>(std::move(address));
  (void)h->SetGatewayID(gateway_id_hex);  // a bad digit keeps the bytes decoded before it
  return h;
}

}  // namespace corvane::protocol::modbus
