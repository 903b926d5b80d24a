// Modbus links: five transporters over net links and the five handlers that pair each with its
// packager. The transporters are configurations of one framed exchange (protocol/link): which net
// link, which framing (the MBAP length field, or the RTU length expected from the request, behind
// the DTU heartbeat or the LoRa header), how long the line needs before a reply, and how the link
// is kept (idle close, drain, a failed write).
#pragma once
#include <memory>
#include <string>

#include "net/dtu.h"
#include "net/link.h"
#include "net/serial.h"
#include "protocol/link/link.h"
#include "protocol/modbus/modbus.h"
#include "protocol/modbus/packager.h"

namespace corvane::protocol::modbus {

using DTUConnector = net::DTUConnector;

// Expected length of an RTU reply, from the request ADU.
size_t calculateResponseLength(std::span<const uint8_t> adu);
// Microseconds to wait on a serial line before reading the reply.
int64_t serialWaitMicros(int baud_rate, size_t request_length, size_t expected_length);

// Stray bytes behind every reply (and a late reply after a failed exchange) are drained this long.
inline constexpr Duration kDrainAfterReply = std::chrono::milliseconds(10);
// Turnaround of a gateway or modem between our request and the slave's reply on its serial side.
inline constexpr Duration kRtuReplyWait = std::chrono::milliseconds(50);
// Bound of an exchange whose Timeout is 0 or less (every read has a bound).
inline constexpr Duration kUnsetTimeoutBound = std::chrono::seconds(30);

// What the five transporters share: the framed exchange and the exchange time-out.
class linkTransporter : public Transporter {
 public:
  void Abandon(Duration d) override;
  Result<> Close() override;
  Result<> Connect() override;
  bool IsConnected() override;
  // One exchange under one deadline: Timeout (kUnsetTimeoutBound when 0 or less) from now, plus
  // the line's turnaround where it is not spent inside the time-out (serial).
  Result<Bytes> Send(std::span<const uint8_t> request) override;
  void SetTimeout(Duration d) override;

  Duration Timeout() const;
  void SetIdleTimeout(Duration d);
  Duration IdleTimeout() const;
  void SetLogger(net::LineLogger logger, net::TraceGate gate = {});
  net::Link& Link() const { return exchange_.Link(); }

 protected:
  linkTransporter(std::shared_ptr<net::Link> link, std::unique_ptr<link::Framing> framing, link::Policy policy)
      : exchange_(std::move(link), std::move(framing), policy) {}
  // The wait between writing the request and reading the reply; true in the pair when it is spent
  // inside the time-out, false when the deadline starts after it.
  virtual std::pair<Duration, bool> replyWait(std::span<const uint8_t> request) const = 0;
  virtual void timeoutChanged() {}

  link::Exchanger exchange_;
  Duration timeout_{};
};

// Modbus TCP: MBAP frames over a TCP connection.
class tcpTransporter : public linkTransporter {
 public:
  explicit tcpTransporter(std::string address);
  const std::string& Address() const { return address_; }

 protected:
  std::pair<Duration, bool> replyWait(std::span<const uint8_t>) const override { return {Duration::zero(), true}; }
  void timeoutChanged() override;

 private:
  std::string address_;
};

// RTU frames over a TCP connection to a serial gateway.
class tcprtuTransporter : public linkTransporter {
 public:
  explicit tcprtuTransporter(std::string address);
  const std::string& Address() const { return address_; }

 protected:
  std::pair<Duration, bool> replyWait(std::span<const uint8_t>) const override { return {kRtuReplyWait, true}; }
  void timeoutChanged() override;

 private:
  std::string address_;
};

// RTU frames over a local serial port.
class rtuSerialTransporter : public linkTransporter {
 public:
  explicit rtuSerialTransporter(net::SerialConfig config);
  const net::SerialConfig& Config() const;
  void SetConfig(net::SerialConfig config);

 protected:
  std::pair<Duration, bool> replyWait(std::span<const uint8_t> request) const override;
};

// RTU frames over the connection a DTU modem registered at the DTU server. Each exchange asks the
// server for the current connection; giving it up hands it back to the server.
class dtuTransporter : public linkTransporter {
 public:
  dtuTransporter(std::string dtu_id, std::shared_ptr<DTUConnector> connector);
  // Stops and drops the idle timer, keeps the connection.
  void StopIdleTimer();
  const std::string& DtuID() const { return dtuID; }

 protected:
  std::pair<Duration, bool> replyWait(std::span<const uint8_t>) const override { return {kRtuReplyWait, true}; }

 private:
  std::string dtuID;
};

// RTU frames through a LoRa gateway: a 9-byte header (gateway ID, node ID, length) before each
// request, a 27-byte header (length in bytes 25-26) before each reply.
class loraTransporter : public linkTransporter {
 public:
  explicit loraTransporter(std::string address);
  // Hexadecimal text; a bad digit ends the decoding, the bytes decoded before it stay.
  Result<> SetGatewayID(std::string_view hex);
  Result<> SetNodeID(std::string_view hex);
  const Bytes& GatewayID() const;
  const Bytes& NodeID() const;
  // The 9-byte request header for an RTU request of n bytes.
  Bytes requestHeader(size_t n) const;

 protected:
  std::pair<Duration, bool> replyWait(std::span<const uint8_t>) const override { return {kRtuReplyWait, true}; }
  void timeoutChanged() override;

 private:
  std::string address_;
  link::LoraHeader* header_;  // owned by the exchange
};

// Hex text to bytes; on a bad digit or odd length returns the error and keeps what was decoded.
Result<> decodeHex(std::string_view hex, Bytes& out);

// A handler: one packager and one transporter in one object.
template <typename P, typename T>
class clientHandler : public ClientHandler {
 public:
  template <typename... A>
  explicit clientHandler(A&&... args) : transporter(std::forward<A>(args)...) {}

  Result<ProtocolDataUnit> Decode(std::span<const uint8_t> adu) override { return packager.Decode(adu); }
  Result<Bytes> Encode(const ProtocolDataUnit& pdu) override { return packager.Encode(pdu); }
  void SetSlaveId(uint8_t slave_id) override { packager.SetSlaveId(slave_id); }
  Result<> Verify(std::span<const uint8_t> req, std::span<const uint8_t> resp) override {
    return packager.Verify(req, resp);
  }

  void Abandon(Duration d) override { transporter.Abandon(d); }
  Result<> Close() override { return transporter.Close(); }
  Result<> Connect() override { return transporter.Connect(); }
  bool IsConnected() override { return transporter.IsConnected(); }
  Result<Bytes> Send(std::span<const uint8_t> request) override { return transporter.Send(request); }
  void SetTimeout(Duration d) override { transporter.SetTimeout(d); }

  Duration Timeout() const { return transporter.Timeout(); }
  void SetIdleTimeout(Duration d) { transporter.SetIdleTimeout(d); }
  Duration IdleTimeout() const { return transporter.IdleTimeout(); }
  void SetLogger(net::LineLogger logger, net::TraceGate gate = {}) {
    transporter.SetLogger(std::move(logger), std::move(gate));
  }

  P packager;
  T transporter;
};

class TCPClientHandler : public clientHandler<tcpPackager, tcpTransporter> {
 public:
  using clientHandler::clientHandler;
};
class TCPRTUClientHandler : public clientHandler<rtuPackager, tcprtuTransporter> {
 public:
  using clientHandler::clientHandler;
};
class RTUClientHandler : public clientHandler<rtuPackager, rtuSerialTransporter> {
 public:
  using clientHandler::clientHandler;
};
class DTUClientHandler : public clientHandler<rtuPackager, dtuTransporter> {
 public:
  using clientHandler::clientHandler;
  void StopIdleTimer() { transporter.StopIdleTimer(); }
};
class LoraClientHandler : public clientHandler<rtuPackager, loraTransporter> {
 public:
  using clientHandler::clientHandler;
  Result<> SetGatewayID(std::string_view hex) { return transporter.SetGatewayID(hex); }
  Result<> SetNodeID(std::string_view hex) { return transporter.SetNodeID(hex); }
};

// address "host:port".
std::shared_ptr<TCPClientHandler> NewTCPClientHandler(std::string address);
std::shared_ptr<TCPRTUClientHandler> NewTCPRTUClientHandler(std::string address);
// Timeout 5 s, IdleTimeout 60 s.
std::shared_ptr<RTUClientHandler> NewRTUClientHandler(net::SerialConfig config);
std::shared_ptr<RTUClientHandler> NewRTUClientHandler(std::string path);
std::shared_ptr<DTUClientHandler> NewDTUClientHandler(std::string dtu_id, std::shared_ptr<DTUConnector> connector);
// Timeout 10 s, IdleTimeout 60 s; the gateway ID as hexadecimal text.
std::shared_ptr<LoraClientHandler> NewLoraClientHandler(std::string address, std::string_view gateway_id_hex);

}  // namespace corvane::protocol::modbus
