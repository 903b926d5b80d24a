// The ISO-on-TCP link of the S7 client: TPKT frames (RFC 1006) with COTP class-0 units as a
// framing of the shared exchange (protocol/link), the connection request with the rack/slot TSAPs,
// the setup communication that negotiates the PDU length, one request/reply exchange at a time, a
// drain after each reply and an idle close.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "net/link.h"
#include "protocol/link/link.h"
#include "protocol/s7/s7.h"

namespace corvane::protocol::s7 {

using Duration = net::Duration;

inline constexpr uint16_t kLocalTSAP = 0x0100;
// The remote TSAP of a rack and slot: 0x0300 + rack × 32 + slot, kept as 16 bits.
uint16_t RemoteTSAP(int rack, int slot);
// The 22-byte connection request and the 25-byte setup communication.
Bytes ConnectionRequest(uint16_t local_tsap, uint16_t remote_tsap);
Bytes SetupCommunication(int pdu_size_requested);

inline constexpr Duration kDrainAfterReply = std::chrono::milliseconds(10);
// Bound of an exchange whose Timeout is 0 (every read has a bound).
inline constexpr Duration kUnsetTimeoutBound = std::chrono::seconds(30);
// Bound of the reply buffer.
inline constexpr size_t kMaxFrame = 2084;

// TPKT frames: a 4-byte header whose bytes 2-3 give the frame's length; an empty data unit (length
// 7) in front of a reply is skipped; a length below 16 or above the limit is "invalid pdu".
class tpktFraming final : public link::Framing {
 public:
  Result<Bytes> Read(link::Input& in, std::span<const uint8_t> request, net::Deadline d) override;
  size_t limit = 487;         // PDUSizeRequested + 7, at most kMaxFrame
  uint8_t lastPDUType = 0;    // COTP PDU type of the last reply (byte 5)
};

// The link state and its exchange.
class tcpTransporter : public Transporter {
 public:
  tcpTransporter(std::shared_ptr<net::Link> link, std::string address, int rack, int slot);

  // TCP when not open, then the ISO connection and the PDU negotiation. A failure of the last two
  // leaves the TCP connection open; the next Connect redoes them on it.
  Result<> Connect();
  // Closes and forgets the connection (stops the idle timer).
  Result<> Close();
  // One exchange under the link's lock; the reply is the whole TPKT frame.
  Result<Bytes> Send(std::span<const uint8_t> request) override;

  const std::string& Address() const { return address_; }
  void SetConnectTimeout(Duration d);
  Duration ConnectTimeout() const;
  void SetTimeout(Duration d);
  Duration Timeout() const;
  void SetIdleTimeout(Duration d);
  Duration IdleTimeout() const;
  void SetLogger(net::LineLogger logger);
  void SetPDUSizeRequested(int n);
  int PDUSizeRequested() const;
  int PDULength() const { return pduLength_.load(); }
  uint8_t LastPDUType() const;
  uint8_t LocalTSAPHigh() const { return localTSAPHigh; }
  uint8_t LocalTSAPLow() const { return localTSAPLow; }
  uint8_t RemoteTSAPHigh() const { return remoteTSAPHigh; }
  uint8_t RemoteTSAPLow() const { return remoteTSAPLow; }
  net::Link& Link() const { return exchanger_.Link(); }

 private:
  Result<> isoConnect();
  Result<> negotiatePduLength();

  tpktFraming* framing_;  // owned by exchanger_
  link::Exchanger exchanger_;
  std::string address_;
  Duration connectTimeout_ = std::chrono::seconds(10);
  Duration timeout_ = std::chrono::seconds(10);
  net::Clock::time_point lastActivity_{};
  uint8_t localTSAPHigh = 0, localTSAPLow = 0, remoteTSAPHigh = 0, remoteTSAPLow = 0;
  std::atomic<int> pduLength_{0};
  int pduSizeRequested_ = 480;
};

class tcpPackager : public Packager {
 public:
  Result<> Verify(std::span<const uint8_t>, std::span<const uint8_t>) override { return {}; }
};

// A packager and a transporter in one object; serves a client as both.
class TCPClientHandler : public ClientHandler {
 public:
  TCPClientHandler(std::shared_ptr<net::Link> link, std::string address, int rack, int slot)
      : transporter(std::move(link), std::move(address), rack, slot) {}

  Result<> Connect() { return transporter.Connect(); }
  Result<> Close() { return transporter.Close(); }
  Result<Bytes> Send(std::span<const uint8_t> request) override { return transporter.Send(request); }
  Result<> Verify(std::span<const uint8_t> req, std::span<const uint8_t> reply) override {
    return packager.Verify(req, reply);
  }
  int PDULength() const override { return transporter.PDULength(); }
  bool IsConnected() const { return transporter.Link().IsConnected(); }

  const std::string& Address() const { return transporter.Address(); }
  void SetConnectTimeout(Duration d) { transporter.SetConnectTimeout(d); }
  void SetTimeout(Duration d) { transporter.SetTimeout(d); }
  void SetIdleTimeout(Duration d) { transporter.SetIdleTimeout(d); }
  void SetLogger(net::LineLogger logger) { transporter.SetLogger(std::move(logger)); }

  tcpPackager packager;
  tcpTransporter transporter;
};

// A handler to "host:port" (":102" appended to an address without ":"): ConnectTimeout 10 s,
// Timeout 10 s, IdleTimeout 60 s, PDU size requested 480, local TSAP 0x0100, remote TSAP of the
// rack and slot.
std::shared_ptr<TCPClientHandler> NewTCPClientHandler(std::string address, int rack, int slot);

}  // namespace corvane::protocol::s7
