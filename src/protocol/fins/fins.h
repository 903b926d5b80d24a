// Omron FINS over FINS/TCP: command frames (10-byte header, command code, parameters), the
// FINS/TCP envelope and node-address handshake, memory-area reads and writes of words, bytes,
// strings and bits, and the clock read. All multi-byte fields are big-endian.
//
// The transporter owns one TCP connection: it dials and handshakes on first use, checks the SID
// of every reply, bounds every reply by the request's deadline and its length, and closes the
// connection after an idle period. A FINS/TCP error code or a time-out closes the connection,
// so a reply that comes late is never read as the answer to the next command.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/link.h"
#include "util/error.h"

namespace corvane::net {
class TcpLink;
}

namespace corvane::protocol::fins {

using Bytes = std::vector<uint8_t>;
using Duration = std::chrono::steady_clock::duration;

struct FinsAddress {
  uint8_t network = 0;
  uint8_t node = 0;
  uint8_t unit = 0;
  friend bool operator==(const FinsAddress&, const FinsAddress&) = default;
};

struct Header {
  uint8_t messageType = 0;  // 0 command, 1 response
  bool responseRequired = true;
  FinsAddress src, dst;
  uint8_t serviceID = 0;
  uint8_t gatewayCount = 2;
};

struct Response {
  Header header;
  uint16_t commandCode = 0;
  uint16_t endCode = 0;
  Bytes data;
};

// Memory-area codes of the bit designations (CIO, WR, HR, AR bits, timer/counter flags, ...).
bool IsBitMemoryArea(uint8_t area);

// Error kinds (Error::Is).
inline constexpr std::string_view kCodeTcpError = "fins.tcp";          // FINS/TCP error code in a reply
inline constexpr std::string_view kCodeEndCode = "fins.endcode";       // the destination reported an error
inline constexpr std::string_view kCodeMalformed = "fins.malformed";   // a reply too short or too long
inline constexpr std::string_view kCodeSidMismatch = "fins.sid";       // a reply to another command

// The text of a FINS/TCP error code.
std::string TcpErrorText(uint32_t code);
Error TcpError(uint32_t code);

// BCD digits, high nibble first; a low nibble 0xF in the last byte ends the number.
// "Bad digit in BCD decoding: %s = %d", "Overflow occurred in BCD decoding".
Result<uint64_t> decodeBCD(std::span<const uint8_t> bytes);

// The 10 header bytes of a command or response.
Bytes encodeHeader(const Header& h);
// The 4-byte memory-area address: area, address (BE), bit.
Bytes encodeMemoryAddress(uint8_t area, uint16_t address, uint8_t bit);
// A FINS frame (the body of a FINS/TCP message): header, command code, the rest.
Result<Response> decodeResponse(std::span<const uint8_t> frame);

// The bounds the transporter enforces on replies.
inline constexpr size_t kTcpHeader = 16;
inline constexpr size_t kMaxBody = 14 + 2048;  // header, codes and the largest memory-area data

// The 16-byte FINS/TCP header before a FINS frame of n bytes (command 2).
Bytes encodeTcpHeader(size_t n, uint32_t command = 2);
// The 20-byte node-address request offering the node.
Bytes encodeHandshake(uint8_t node);

class Transporter {
 public:
  virtual ~Transporter() = default;
  virtual void Close() = 0;
  virtual bool IsConnected() = 0;
  // Sends one FINS frame and reads its reply; the reply must carry the service ID sid.
  virtual Result<Response> Send(uint8_t sid, std::span<const uint8_t> frame) = 0;
  virtual void SetLogger(net::LineLogger logger) = 0;
  virtual void SetTimeout(Duration d) = 0;
  virtual Result<> Connect() = 0;
  // Discards late input for d (nothing when not connected).
  virtual void Abandon(Duration d) = 0;
};

// FINS/TCP to "host:port".
class TcpTransporter final : public Transporter {
 public:
  // connectTimeout 0: 3 s; timeout 0 or less: no deadline on replies; idleTimeout 0 or less:
  // never idle-closed.
  TcpTransporter(std::string address, FinsAddress src, Duration connectTimeout, Duration timeout, Duration idleTimeout);
  ~TcpTransporter() override;

  void Close() override;
  bool IsConnected() override;
  Result<Response> Send(uint8_t sid, std::span<const uint8_t> frame) override;
  void SetLogger(net::LineLogger logger) override;
  void SetTimeout(Duration d) override;
  Result<> Connect() override;
  void Abandon(Duration d) override;

  // Takes effect at the next dial.
  void SetAddress(std::string address);
  std::string Address() const;
  // The node numbers of the last handshake reply (client, server).
  uint8_t LocalNode() const { return localNode_; }
  uint8_t RemoteNode() const { return remoteNode_; }

 private:
  Result<> connect();  // under mu_
  net::Deadline deadline() const;
  void closeLink();  // under mu_

  mutable std::mutex mu_;
  std::string address_;
  FinsAddress src_;
  Duration connectTimeout_, timeout_, idleTimeout_;
  net::LineLogger logger_;
  std::shared_ptr<net::TcpLink> link_;
  uint8_t localNode_ = 0, remoteNode_ = 0;
};

class Client {
 public:
  Client(FinsAddress dst, FinsAddress src, std::unique_ptr<Transporter> t);

  Result<> Connect();
  void Close();
  bool IsConnected();
  void Abandon(Duration d);
  void SetTimeout(Duration d);
  void SetLogger(net::LineLogger logger);
  void SetDst(FinsAddress dst);
  FinsAddress Dst() const;
  // Only for a FINS/TCP transporter; at its next dial.
  void SetTcpAddress(std::string address);
  Transporter& GetTransporter() { return *t_; }
  void SetTransporter(std::unique_ptr<Transporter> t) { t_ = std::move(t); }

  Result<std::vector<uint16_t>> ReadWords(uint8_t area, uint16_t address, uint16_t count);
  // count words as their bytes.
  Result<Bytes> ReadBytes(uint8_t area, uint16_t address, uint16_t count);
  // count words, the text up to the first zero byte.
  Result<std::string> ReadString(uint8_t area, uint16_t address, uint16_t count);
  Result<std::vector<bool>> ReadBits(uint8_t area, uint16_t address, uint8_t bit, uint16_t count);
  // The controller's clock, local time.
  Result<std::chrono::system_clock::time_point> ReadClock();
  Result<> WriteWords(uint8_t area, uint16_t address, std::span<const uint16_t> words);
  Result<> WriteString(uint8_t area, uint16_t address, std::string_view text);
  // Whole words in a word area (even length), one byte per bit in a bit area.
  Result<> WriteBytes(uint8_t area, uint16_t address, std::span<const uint8_t> data);
  Result<> WriteBits(uint8_t area, uint16_t address, uint8_t bit, const std::vector<bool>& flags);
  Result<> SetBit(uint8_t area, uint16_t address, uint8_t bit);
  Result<> ResetBit(uint8_t area, uint16_t address, uint8_t bit);
  Result<> ToggleBit(uint8_t area, uint16_t address, uint8_t bit);

  // The frame of the next command (tests): header with the next SID, code, parameters.
  Bytes BuildCommand(uint8_t sid, uint16_t code, std::span<const uint8_t> params) const;

 private:
  uint8_t incrementSid();
  Result<Response> sendCommand(uint16_t code, std::span<const uint8_t> params);
  Result<Bytes> readArea(uint8_t area, uint16_t address, uint8_t bit, uint16_t count, size_t want);
  Result<> writeArea(uint8_t area, uint16_t address, uint8_t bit, uint16_t items, std::span<const uint8_t> data);

  mutable std::mutex mu_;  // the SID and the addresses
  FinsAddress dst_, src_;
  uint8_t sid_ = 0;
  std::unique_ptr<Transporter> t_;
};

// A client over a new, unconnected FINS/TCP transporter.
std::unique_ptr<Client> NewTCPClient(std::string address, FinsAddress dst, FinsAddress src, Duration connectTimeout,
                                     Duration timeout, Duration idleTimeout);

}  // namespace corvane::protocol::fins
