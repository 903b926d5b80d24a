// The master side of the FATEK PLC communication protocol: ASCII frames (STX, station, command,
// data, check sum, ETX) to one station at a time over a serial-line link (TCP, serial port or DTU
// modem). Six requests: read and write a run of discretes (command 44, 45) and of 16-bit or
// 32-bit registers (46, 47). The station is the option record's Station, set by the caller before
// each request.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/serial.h"
#include "protocol/serialline/serialline.h"
#include "util/error.h"

namespace corvane::protocol::fatek {

using serialline::Bytes;
using serialline::Duration;

inline constexpr char kSTX = 0x02;
inline constexpr char kETX = 0x03;

// The link settings and the station the next request goes to.
struct Option : serialline::Option {
  uint8_t Station = 0;
};

// The low 8 bits of the sum of the characters, as two upper-case hex digits.
std::string checksum(std::string_view text);
// STX, the station as two hex digits, the command, the data, the check sum over all of it, ETX.
std::string buildMessage(uint8_t station, std::string_view command, std::string_view data);

// What a good reply carries.
struct Response {
  std::string station;  // two hex digits
  std::string command;  // two digits
  std::string data;     // between the error code and the check sum
};
// Checks a reply in this order: its length ("invalid response length: %d"), STX first ("invalid
// response format: %v"), the check sum ("checksum mismatch: expected %s, got %s"), the error code
// ("response with error code: %s"). Device bytes in these messages are shown printable.
Result<Response> parseResponse(std::string_view reply);

// What an operation's operand looks like: the area code followed by the start number with a fixed
// count of digits, which depends on the operation and the length of the code.
enum class Operand : uint8_t { Status, Words, DWords };
// "invalid area code: %s" for a code length the operation does not know.
Result<std::string> operand(Operand kind, std::string_view area, uint16_t start);

class Handler {
 public:
  Handler(std::unique_ptr<serialline::Client> client, std::shared_ptr<Option> option);

  Result<> Connect() { return client_->Connect(); }
  Result<> Close() { return client_->Close(); }
  bool IsConnected() const { return client_->IsConnected(); }
  void Abandon(Duration d) { client_->Abandon(d); }
  Option& GetOption() const { return *option_; }
  serialline::Client& Link() const { return *client_; }

  // Read replies must carry exactly the data asked for ("invalid response data length: expected
  // %d, got %d").
  // One flag per discrete of the reply ("1" is true).
  Result<std::vector<bool>> ReadStatus(std::string_view area, uint16_t start, uint16_t count);
  Result<> WriteStatus(std::string_view area, uint16_t start, const std::vector<bool>& flags);
  // The registers' bytes as the reply's hex digits give them, high digit first.
  Result<Bytes> ReadWords(std::string_view area, uint16_t start, uint16_t count);
  // bytes: an even number, sent as two hex digits each; the count sent is bytes / 2.
  Result<> WriteWords(std::string_view area, uint16_t start, std::span<const uint8_t> bytes);
  // As ReadWords, with the double-word operand; count is of 32-bit registers (8 digits each in
  // the reply, the high word first).
  Result<Bytes> ReadDWords(std::string_view area, uint16_t start, uint16_t count);
  // bytes: a multiple of four; the count sent is bytes / 4 (32-bit registers).
  Result<> WriteDWords(std::string_view area, uint16_t start, std::span<const uint8_t> bytes);

 private:
  Result<Response> request(std::string_view command, std::string_view data, bool write);

  std::unique_ptr<serialline::Client> client_;
  std::shared_ptr<Option> option_;
};

// Links to one PLC (or a bus of them); an absent option gets the defaults of serialline.
std::unique_ptr<Handler> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option = nullptr);
// The settings' read time-out is the option's ReadTimeout.
std::unique_ptr<Handler> NewSerialClient(net::SerialConfig config, std::shared_ptr<Option> option = nullptr);
// The DTU id is written into the option's DTUID.
std::unique_ptr<Handler> NewDTUClient(std::string dtu_id, std::shared_ptr<Option> option = nullptr);

}  // namespace corvane::protocol::fatek
