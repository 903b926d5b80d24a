// The MELSEC communication protocol (MC protocol): the link contract Client that the MC and
// Keyence collectors hold, the link options record Option shared by a link, its codec and its
// collector, the frame codecs (binary 3E and 1E, ASCII 3C and 1C in formats 1 to 4) and the eight
// constructors that pair a codec with a TCP, serial or DTU link.
//
// Word data crossing Client is two bytes per word, low byte first, words in device order, for
// every frame kind; bit data is one boolean per point in device order.
//
// Codecs are pure: they build request bytes from the Option record (read afresh at every call, so
// a station number set just before a request goes into it) and parse the bytes of a reply. The
// links carry them over protocol/link: one exchange writes the request and reads the reply that
// the codec delimits, under one deadline, and drains a late reply after a failed exchange so it is
// never read as the next answer.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/link.h"
#include "net/serial.h"
#include "protocol/link/link.h"
#include "util/error.h"

namespace corvane::protocol::mc {

using net::Bytes;
using net::Duration;
using Bits = std::vector<bool>;

// The gateway's DTU server as a DTU link sees it: GetConn(id) and Close(id, conn).
using DTUServer = net::DTUConnector;

// The link options. One record is shared by a link, its codec and the collector, which changes
// StationNum and IONum before each request and IP and Port on failover, never during an exchange.
struct Option {
  std::string IP;     // TCP peer
  int64_t Port = 0;
  std::string DTUID;  // the modem whose connection carries a DTU link
  std::shared_ptr<net::DTUConnector> DTUServer;
  net::SerialConfig SerialConf;
  Duration SerialTimeout{};  // port time-out; 0: ReadTimeout (written back when the port opens)
  Duration ReadTimeout = std::chrono::seconds(1);     // a reply (and a TCP write) may take this long
  Duration ConnectTimeout = std::chrono::seconds(3);  // TCP dial; 0: 3 s
  Duration IdleTimeout = std::chrono::seconds(180);   // closed after this long without a good exchange; 0: never
  net::LineLogger Logger;  // send, receive, drain and idle-close lines; none: silent
  std::string Series;      // "R": iQ-R layouts; "AnA", "AnU": extended 1C commands
  int64_t Form = 0;        // ASCII frame format 1 to 4; anything else acts as 1
  uint8_t NetworkNum = 0x00;
  uint8_t PCNum = 0xFF;
  uint16_t IONum = 0x03FF;
  uint8_t StationNum = 0x00;
};

// A new record with the defaults above.
std::shared_ptr<Option> CreateDefaultOption();

// The link contract. Calls are made one at a time (the collector serialises them); a failed
// exchange leaves the link open. Network failures come back as net errors that tell a time-out
// (net::IsTimeout, net::IsSerialTimeout); a DTU link without a modem fails with "dtu not
// connected" (code net::kCodeDtuNotConnected).
class Client {
 public:
  virtual ~Client() = default;
  // Reads and drops whatever the peer sends within d.
  virtual void Abandon(Duration d) = 0;
  virtual Result<Bits> BitRead(std::string_view device, uint32_t start, uint16_t count) = 0;
  virtual Result<> BitWrite(std::string_view device, uint32_t start, uint16_t count, const Bits& values) = 0;
  virtual Result<> Close() = 0;
  virtual Result<> Connect() = 0;
  virtual bool IsConnected() = 0;
  // The data bytes (count × 2 when the station answers in full).
  virtual Result<Bytes> Read(std::string_view device, uint32_t start, uint16_t count) = 0;
  // data: count × 2 bytes.
  virtual Result<> Write(std::string_view device, uint32_t start, uint16_t count, std::span<const uint8_t> data) = 0;

  virtual const std::shared_ptr<Option>& Options() const = 0;
  // The link under the client (tests, idle state).
  virtual net::Link& Link() = 0;
};

// What the reply to a request carries.
enum class Reply : uint8_t { Words, Bits, Write };

// The codec contract. Build operations make one request; the Read operations judge one whole
// reply as the framing delimited it (ReplyHead, ReplyLength); parsing never leaves the bytes given.
class BasePackager {
 public:
  explicit BasePackager(std::shared_ptr<const Option> option) : option_(std::move(option)) {}
  virtual ~BasePackager() = default;

  virtual Bytes BuildBitWriteRequest(std::string_view device, uint32_t start, uint16_t count, const Bits& values) const = 0;
  virtual Bytes BuildReadRequest(bool bit, std::string_view device, uint32_t start, uint16_t count) const = 0;
  virtual Bytes BuildWordWriteRequest(std::string_view device, uint32_t start, uint16_t count,
                                      std::span<const uint8_t> data) const = 0;
  virtual Result<Bits> ReadBitResponse(std::span<const uint8_t> reply, uint16_t count) const = 0;
  virtual Result<Bytes> ReadWordResponse(std::span<const uint8_t> reply, uint16_t count) const = 0;
  virtual Result<> ReadWriteResponse(std::span<const uint8_t> reply) const = 0;

  // Framing of replies: the bytes read first; the whole reply's length given them (a value not
  // above the bytes in hand means they are the reply); the most a reply may hold.
  virtual size_t ReplyHead() const = 0;
  virtual size_t ReplyLength(Reply kind, uint16_t count, std::span<const uint8_t> head) const = 0;
  virtual size_t ReplyMax(Reply kind, uint16_t count) const = 0;
  // Binary frames are read exactly; ASCII frames greedily up to ReplyMax (bytes beyond the reply
  // are dropped with it).
  virtual bool Greedy() const = 0;
  virtual link::TraceStyle Style() const = 0;

  const Option& option() const { return *option_; }

 protected:
  void log(std::string_view line) const {
    if (option_->Logger) option_->Logger(line);
  }

 private:
  std::shared_ptr<const Option> option_;
};

// The QnA-compatible 3E binary frame.
class Frame3E final : public BasePackager {
 public:
  using BasePackager::BasePackager;
  Bytes BuildBitWriteRequest(std::string_view device, uint32_t start, uint16_t count, const Bits& values) const override;
  Bytes BuildReadRequest(bool bit, std::string_view device, uint32_t start, uint16_t count) const override;
  Bytes BuildWordWriteRequest(std::string_view device, uint32_t start, uint16_t count,
                              std::span<const uint8_t> data) const override;
  Result<Bits> ReadBitResponse(std::span<const uint8_t> reply, uint16_t count) const override;
  Result<Bytes> ReadWordResponse(std::span<const uint8_t> reply, uint16_t count) const override;
  Result<> ReadWriteResponse(std::span<const uint8_t> reply) const override;
  size_t ReplyHead() const override { return 9; }
  size_t ReplyLength(Reply kind, uint16_t count, std::span<const uint8_t> head) const override;
  size_t ReplyMax(Reply kind, uint16_t count) const override;
  bool Greedy() const override { return false; }
  link::TraceStyle Style() const override { return link::TraceStyle::Hex; }

 private:
  Bytes build(uint16_t command, bool bit, std::string_view device, uint32_t start, uint16_t count,
              std::span<const uint8_t> data) const;
  Result<std::span<const uint8_t>> data(std::span<const uint8_t> reply) const;
};

// The A-compatible 1E binary frame.
class Frame1E final : public BasePackager {
 public:
  using BasePackager::BasePackager;
  Bytes BuildBitWriteRequest(std::string_view device, uint32_t start, uint16_t count, const Bits& values) const override;
  Bytes BuildReadRequest(bool bit, std::string_view device, uint32_t start, uint16_t count) const override;
  Bytes BuildWordWriteRequest(std::string_view device, uint32_t start, uint16_t count,
                              std::span<const uint8_t> data) const override;
  Result<Bits> ReadBitResponse(std::span<const uint8_t> reply, uint16_t count) const override;
  Result<Bytes> ReadWordResponse(std::span<const uint8_t> reply, uint16_t count) const override;
  Result<> ReadWriteResponse(std::span<const uint8_t> reply) const override;
  size_t ReplyHead() const override { return 2; }
  size_t ReplyLength(Reply kind, uint16_t count, std::span<const uint8_t> head) const override;
  size_t ReplyMax(Reply kind, uint16_t count) const override;
  bool Greedy() const override { return false; }
  link::TraceStyle Style() const override { return link::TraceStyle::Hex; }

 private:
  Bytes build(uint8_t subheader, std::string_view device, uint32_t start, uint16_t count,
              std::span<const uint8_t> data) const;
  Result<std::span<const uint8_t>> data(std::span<const uint8_t> reply, size_t want) const;
};

// What the two ASCII frames share: forms, sum check, reply reader.
class asciiFrame : public BasePackager {
 public:
  using BasePackager::BasePackager;
  Result<Bits> ReadBitResponse(std::span<const uint8_t> reply, uint16_t count) const override;
  Result<Bytes> ReadWordResponse(std::span<const uint8_t> reply, uint16_t count) const override;
  Result<> ReadWriteResponse(std::span<const uint8_t> reply) const override;
  size_t ReplyHead() const override;
  size_t ReplyLength(Reply kind, uint16_t count, std::span<const uint8_t> head) const override;
  size_t ReplyMax(Reply kind, uint16_t count) const override;
  bool Greedy() const override { return true; }
  link::TraceStyle Style() const override { return link::TraceStyle::Text; }

  // 1 to 4; any other value of Option::Form is 1.
  int form() const;

 protected:
  // The header of a positive reply without its control character and end code: 3C "F9",
  // station, network, PC, self-station (10); 1C station, PC (4).
  virtual size_t headerFields() const = 0;
  // Characters of the error code after NAK or "QNAK": four in 3C replies, two in 1C replies.
  virtual size_t errorChars() const = 0;
  // Control character, block number, header fields, then body, ETX, sum check, CR LF by form.
  Bytes wrap(std::string_view header, std::string_view body) const;
  // The a data characters of a positive reply, after its checks.
  Result<std::span<const uint8_t>> payload(std::span<const uint8_t> reply, size_t a) const;
};

// The QnA-compatible 3C ASCII frame.
class Frame3C final : public asciiFrame {
 public:
  using asciiFrame::asciiFrame;
  Bytes BuildBitWriteRequest(std::string_view device, uint32_t start, uint16_t count, const Bits& values) const override;
  Bytes BuildReadRequest(bool bit, std::string_view device, uint32_t start, uint16_t count) const override;
  Bytes BuildWordWriteRequest(std::string_view device, uint32_t start, uint16_t count,
                              std::span<const uint8_t> data) const override;

 protected:
  size_t headerFields() const override { return 10; }
  size_t errorChars() const override { return 4; }

 private:
  Bytes build(bool write, bool bit, std::string_view device, uint32_t start, uint16_t count, std::string_view data) const;
};

// The A-compatible 1C ASCII frame.
class Frame1C final : public asciiFrame {
 public:
  using asciiFrame::asciiFrame;
  Bytes BuildBitWriteRequest(std::string_view device, uint32_t start, uint16_t count, const Bits& values) const override;
  Bytes BuildReadRequest(bool bit, std::string_view device, uint32_t start, uint16_t count) const override;
  Bytes BuildWordWriteRequest(std::string_view device, uint32_t start, uint16_t count,
                              std::span<const uint8_t> data) const override;

 protected:
  size_t headerFields() const override { return 4; }
  size_t errorChars() const override { return 2; }

 private:
  Bytes build(std::string_view command, char wait, std::string_view device, uint32_t start, uint16_t count,
              std::string_view data) const;
};

// Binary device code of the 3E frame; 0x00 for a name outside the table.
uint8_t DeviceCode(std::string_view device);
// Radix of the device number in ASCII frames: 16 or 10, 0 for a name outside the table.
int AsciiRadix(std::string_view device);
// The 8-bit sum of the bytes as two upper-case hexadecimal digits.
std::string SumCheck(std::span<const uint8_t> bytes);

// The eight links. Each takes the shared options (CreateDefaultOption when none).
std::shared_ptr<Client> NewClient3E(std::shared_ptr<Option> option = nullptr);
std::shared_ptr<Client> NewClient1E(std::shared_ptr<Option> option = nullptr);
std::shared_ptr<Client> NewClient3COverTCP(std::shared_ptr<Option> option = nullptr);
std::shared_ptr<Client> NewClient1COverTCP(std::shared_ptr<Option> option = nullptr);
std::shared_ptr<Client> NewClient3COverDTU(std::shared_ptr<Option> option = nullptr);
std::shared_ptr<Client> NewClient1COverDTU(std::shared_ptr<Option> option = nullptr);
std::shared_ptr<Client> NewClient3C(std::shared_ptr<Option> option = nullptr);
std::shared_ptr<Client> NewClient1C(std::shared_ptr<Option> option = nullptr);

// The exchange bound when ReadTimeout is 0 or less (every read has a bound).
inline constexpr Duration kUnsetReadTimeout = std::chrono::seconds(5);
// A late reply after a failed exchange is drained this long before the next request.
inline constexpr Duration kLateReplyDrain = std::chrono::milliseconds(10);

}  // namespace corvane::protocol::mc
