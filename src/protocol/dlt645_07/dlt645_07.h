// The master side of DL/T 645-2007, the protocol of multi-function electricity meters on RS-485:
// one request frame to one meter (68, address, 68, control code, length, data + 0x33, check sum,
// 16), one reply, over a serial-line link (TCP serial server, local serial port or DTU modem).
// Data items are read by their 4-byte identifier; writes and the remote trip carry the meter
// password. The frame codec and the reply checks are shared with the 1997 edition
// (protocol/dlt645_97), which differs in the identifier width and the control codes.
//
// A reply is taken only from the meter that was asked: on a bus of several meters a late reply
// of another meter is refused (a broadcast or wildcard request takes any address). Values are
// strict BCD: a nibble above 9 is an error, and items that carry a sign keep it in the top bit.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/serial.h"
#include "protocol/serialline/serialline.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::protocol::dlt645_07 {

using serialline::Bytes;
using serialline::Duration;
using Address = std::array<uint8_t, 6>;
using Password = std::array<uint8_t, 3>;

inline constexpr uint8_t kStart = 0x68;
inline constexpr uint8_t kEnd = 0x16;
inline constexpr uint8_t kOffset = 0x33;  // added to every data byte on the wire

// Control codes of the 2007 edition (requests; a normal reply adds 0x80, one with more data
// following 0xA0, an error reply 0xC0).
inline constexpr uint8_t kRead = 0x11;
inline constexpr uint8_t kReadMore = 0x12;
inline constexpr uint8_t kWrite = 0x14;
inline constexpr uint8_t kTrip = 0x1C;

// The link settings and the meter the next request goes to.
struct Option : serialline::Option {
  std::string Address;   // 12 hex digits, written as printed on the meter (sent reversed)
  std::string Password;  // 6 hex digits; empty unless the caller sets it from its settings
};

// One checked frame.
struct Frame {
  dlt645_07::Address address{};  // as on the wire (A0 first)
  uint8_t control = 0;
  Bytes data;  // 0x33 taken off
};

// A normal reply to a read: whether follow-up frames are announced, and the value bytes.
struct Reply {
  bool more = false;
  Bytes value;
};

// 68, address, 68, control, length, data + 0x33, check sum, 16 (data at most 255 bytes).
Bytes buildMessage(const dlt645_07::Address& address, uint8_t control, std::span<const uint8_t> data);
// Start and end characters ("invalid response format: %v"), the check sum ("checksum
// mismatch"), the length byte against the frame's size; the data with 0x33 taken off.
Result<Frame> parseResponse(std::span<const uint8_t> reply);
// The option's address as wire bytes: "address is empty", "address length is invalid" or the
// hex decoder's error.
Result<dlt645_07::Address> getAddress(const Option& o);
// "password length is invalid" or the hex decoder's error.
Result<dlt645_07::Password> getPass(const Option& o);
// Whether a reply from `got` answers a request to `asked`: equal, or asked is the broadcast
// address 999999999999, or each byte of asked that is the wildcard AA.
bool AddressMatches(const dlt645_07::Address& asked, const dlt645_07::Address& got);
// The address as printed on the meter (wire bytes reversed), 12 hex digits.
std::string AddressText(const dlt645_07::Address& wire);

// The meter's number of BCD value bytes, least significant byte first. With is_signed the top bit
// of the last byte is the sign (set: negative) and the rest are digits. A nibble above 9, or no
// bytes, is an error ("invalid BCD value: % x").
Result<double> ParseValue(std::span<const uint8_t> bytes, bool is_signed = false);
// Second, minute, hour, day, month, year - 2000 (BCD, further bytes ignored) in the local zone;
// fewer than six bytes: "data byte len should > 6"; a nibble above 9 is an error. Fields out of
// range run on as the calendar does.
Result<Time> ParseTime(std::span<const uint8_t> bytes);
// The data field of a trip: privilege 02, password, operator 00000000, 1A 00, and the validity
// deadline (second .. year - 2000, BCD) of `deadline` in the local zone.
Bytes TripData(const dlt645_07::Password& pass, const Time& deadline);

// One exchange to the option's meter: address from the option (nothing is sent when it is bad),
// the request sent ("failed to send read request: %w" when the link cannot be opened or
// written), one reply read (the link's error unchanged), checked, and its address compared
// ("response address mismatch: expected %s, got %s"). Shared by both editions.
Result<Frame> Exchange(serialline::Client& link, const Option& o, uint8_t control, std::span<const uint8_t> data);
// A read reply's control code and identifier: `normal` or `more` accepted (identifier width
// id_size, compared with `id`), `error` gives "response with error code: % x", any other
// "invalide response control code: %d"; no data "response is empty". The value follows the
// identifier.
Result<Reply> CheckRead(const Frame& f, uint32_t id, size_t id_size, uint8_t normal, uint8_t more, uint8_t error);
// The reply of a write-type request: request + 0x80 success, + 0xC0 "response with error code:
// % x", any other "invalide response control code: %d".
Result<> CheckWrite(const Frame& f, uint8_t request);

// One link to a bus of meters and the option record that names the meter of the next request;
// the handlers of both editions are one of these.
class Session {
 public:
  Session(std::unique_ptr<serialline::Client> client, std::shared_ptr<Option> option)
      : client_(std::move(client)), option_(std::move(option)) {}

  Result<> Connect() { return client_->Connect(); }
  Result<> Close() { return client_->Close(); }
  bool IsConnected() const { return client_->IsConnected(); }
  void Abandon(Duration d) { client_->Abandon(d); }
  Option& GetOption() const { return *option_; }
  serialline::Client& Link() const { return *client_; }

 protected:
  // Exchange (above) on this link to the option's meter.
  Result<Frame> request(uint8_t control, std::span<const uint8_t> data) {
    return Exchange(*client_, *option_, control, data);
  }

 private:
  std::unique_ptr<serialline::Client> client_;
  std::shared_ptr<Option> option_;
};

class Handler : public Session {
 public:
  using Session::Session;

  // Reads one data item: the value bytes after the identifier.
  Result<Reply> ReadData(uint32_t id);
  // A follow-up frame: the value still ends with the sequence byte, which must match.
  Result<Reply> ReadDataMore(uint32_t id, uint8_t seq);
  // Writes value bytes (at most 243) with privilege 02, the password and operator 00000000.
  Result<> WriteData(uint32_t id, std::span<const uint8_t> value);
  // The remote trip, valid for 10 s from now. The password goes masked into the trace.
  Result<> Trip();

 private:
  Result<> writeData(uint8_t control, std::span<const uint8_t> data);
};

// Links to one meter or a bus of them; an absent option gets the defaults of serialline.
std::unique_ptr<Handler> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option = nullptr);
std::unique_ptr<Handler> NewSerialClient(net::SerialConfig config, std::shared_ptr<Option> option = nullptr);
// The DTU id is written into the option's DTUID.
std::unique_ptr<Handler> NewDTUClient(std::string dtu_id, std::shared_ptr<Option> option = nullptr);

}  // namespace corvane::protocol::dlt645_07
