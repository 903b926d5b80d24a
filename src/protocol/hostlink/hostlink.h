// The host side of the Omron Host Link (C-mode) command protocol: ASCII frames ("@", unit number,
// header code, text, FCS, "*" CR) to one unit at a time over a serial-line link (TCP, serial port
// or DTU modem). Two requests: read a run of 16-bit words of one memory area (header "R" + area
// code) and write one (header "W" + area code). The unit is the option record's Station, set by
// the caller before each request.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/serial.h"
#include "protocol/serialline/serialline.h"
#include "util/error.h"

namespace corvane::protocol::hostlink {

using serialline::Bytes;
using serialline::Duration;

// The link settings and the unit the next request goes to.
struct Option : serialline::Option {
  uint8_t Station = 0;
};

// The exclusive OR of the characters, as two upper-case hex digits.
std::string fcs(std::string_view text);
// "@", the unit number ("%02d"), the header code, the text, the FCS over all of it, "*" and CR.
std::string buildMessage(uint8_t unit, std::string_view header, std::string_view text);

// What a good reply carries.
struct Response {
  std::string unit;      // characters 2 and 3
  std::string header;    // characters 4 and 5
  std::string end_code;  // characters 6 and 7: "00" is normal completion
  std::string data;      // from character 8 up to the FCS
};
// Checks a reply in this order: its length ("invalid response length: %d"), "@" first and "*" CR
// last ("invalid response format: %v"), the FCS ("checksum mismatch: expected 0x%02X, got 0x%s").
// The end code is not judged here. Device bytes in these messages are shown printable.
Result<Response> parseResponse(std::string_view reply);

class Handler {
 public:
  Handler(std::unique_ptr<serialline::Client> client, std::shared_ptr<Option> option);

  Result<> Connect() { return client_->Connect(); }
  Result<> Close() { return client_->Close(); }
  bool IsConnected() const { return client_->IsConnected(); }
  void Abandon(Duration d) { client_->Abandon(d); }
  Option& GetOption() const { return *option_; }
  serialline::Client& Link() const { return *client_; }

  // The words' bytes as the reply's hex digits give them, high digit first (two bytes a word, the
  // high byte first). A PLC sends a long read in several frames: each one but the last ends with
  // its FCS and CR, and the next is asked for with a CR; their data is joined. The data must be
  // exactly count words ("invalid response data length: expected %d, got %d"), so a late reply
  // to another read is never decoded into the wrong points. A count of 0 is refused.
  Result<Bytes> Read(std::string_view area, uint16_t first, uint16_t count);
  // bytes: an even number ("invalid length of values: %d" otherwise, nothing sent), sent as two
  // upper-case hex digits each in the order given.
  Result<> Write(std::string_view area, uint16_t first, std::span<const uint8_t> bytes);

 private:
  // data_chars: the hex digits a read asks for (0: a write, which comes in one frame).
  Result<Response> request(std::string_view header, std::string_view text, size_t data_chars);

  std::unique_ptr<serialline::Client> client_;
  std::shared_ptr<Option> option_;
};

// Links to one PLC (or a bus of them); an absent option gets the defaults of serialline.
std::unique_ptr<Handler> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option = nullptr);
// The settings' read time-out is the option's ReadTimeout.
std::unique_ptr<Handler> NewSerialClient(net::SerialConfig config, std::shared_ptr<Option> option = nullptr);
// The DTU id is written into the option's DTUID.
std::unique_ptr<Handler> NewDTUClient(std::string dtu_id, std::shared_ptr<Option> option = nullptr);

}  // namespace corvane::protocol::hostlink
