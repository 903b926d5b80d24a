// The master side of Panasonic's MEWTOCOL-COM command protocol: ASCII frames ("%", station,
// "#", command, area, range, data, BCC, CR) to one station at a time over a serial-line link
// (TCP, serial port or DTU modem). Contacts are read in word units (RCC, 16 contacts a word) and
// written one at a time (WCS) or up to eight at once (WCP); data areas are read and written as
// words (RD, WD). Words travel as four hex digits, the low byte first. The station is the option
// record's Station, set by the caller before each request.
//
// Contact numbers here count contacts from contact 0 of word 0: word w, bit b (Panasonic's
// "X" w b, as in X1F for word 1, bit 15) is contact number w * 16 + b.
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

namespace corvane::protocol::mewtocol {

using serialline::Bytes;
using serialline::Duration;

// The area code of a contact area ("X", "Y", "R", "L", "T", "C") and of a data area ("D" for
// DT, "L" for LD, "F" for FL), written into frames as given.
using ContactCode = std::string_view;
using DataCode = std::string_view;

// The link settings and the station the next request goes to.
struct Option : serialline::Option {
  uint8_t Station = 0;
};

// The exclusive OR of the characters, as two upper-case hex digits.
std::string bcc(std::string_view text);
// "%", the station ("%02d"; 255 is "FF"), the command text (which begins with "#"), the data,
// the BCC over all of it and CR.
std::string buildMessage(uint8_t station, std::string_view command, std::string_view data);

// What a good reply carries.
struct Response {
  std::string station;  // characters 2 and 3
  std::string code;     // characters 5 and 6: the command's first two letters
  std::string data;     // from character 7 up to the BCC
};
// Checks a reply in this order: its length ("invalid response length: %d"), "%" first and CR
// last, then by its fourth character: "$" checks the BCC ("checksum mismatch: expected %s, got
// %s"), "!" is the PLC's error ("response with error code: %s"), anything else "invalid
// response format: %v". Device bytes in these messages are shown printable.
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

  // The states of count contacts from contact number start (RCC over the words that hold them).
  // The reply must carry exactly those words ("invalid response data length: expected %d, got
  // %d"). A count of 0 or a run beyond word 9999 is refused before anything is sent.
  Result<std::vector<bool>> ReadStatus(ContactCode code, uint16_t start, uint16_t count);
  // Writes the states of contacts start, start + 1, ...: one with WCS, two to eight with WCP;
  // more are refused ("invalid count of contacts: %d") before anything is sent.
  Result<> WriteStatus(ContactCode code, uint16_t start, const std::vector<bool>& values);
  // The words' bytes in the reply's order (each word low byte first); the reply must carry
  // exactly count words.
  Result<Bytes> ReadData(DataCode code, uint16_t start, uint16_t count);
  // bytes: an even number ("invalid length of values: %d" otherwise, nothing sent), sent as two
  // upper-case hex digits each in the order given.
  Result<> WriteData(DataCode code, uint16_t start, std::span<const uint8_t> bytes);

 private:
  Result<Response> request(std::string_view command, std::string_view data, std::string_view expect, bool write);

  std::unique_ptr<serialline::Client> client_;
  std::shared_ptr<Option> option_;
};

// Links to one PLC (or a bus of them); an absent option gets the defaults of serialline.
std::unique_ptr<Handler> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option = nullptr);
// The settings' read time-out is the option's ReadTimeout.
std::unique_ptr<Handler> NewSerialClient(net::SerialConfig config, std::shared_ptr<Option> option = nullptr);
// The DTU id is written into the option's DTUID.
std::unique_ptr<Handler> NewDTUClient(std::string dtu_id, std::shared_ptr<Option> option = nullptr);

}  // namespace corvane::protocol::mewtocol
