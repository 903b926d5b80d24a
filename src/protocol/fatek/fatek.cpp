/*
 * Talks to a PLC in framed ASCII text, reading and writing single points, 16-bit registers and
 * 32-bit registers. Each Handler method turns area and start into an operand, puts the count in
 * front and calls request, which frames the text, exchanges it and checks the reply. Reads then
 * compare the data length with the count before decoding, while writes need only a successful
 * reply. The station number comes from the shared option record at the time of each request.
 */
#include "protocol/fatek/fatek.h"

#include <fmt/format.h>

#include "net/link.h"

namespace corvane::protocol::fatek {

namespace {

// There is no separate command for 32-bit registers: they use the register commands too, and the
// operand's form tells the two widths apart.
constexpr std::string_view kReadStatus = "44";
constexpr std::string_view kWriteStatus = "45";
constexpr std::string_view kReadRegisters = "46";
constexpr std::string_view kWriteRegisters = "47";

// A supplied option is kept as it is; only a missing one is created with the serial-line defaults.
std::shared_ptr<Option> Completed(std::shared_ptr<Option> o) {
  if (!o) {
    o = std::make_shared<Option>();
    serialline::SetDefaults(*o);
  }
  return o;
}

// Counts as the request writes them: two hex digits up to 255, more beyond.
std::string Count(size_t n) { return fmt::format("{:02X}", n); }

// A reply carries exactly what was asked for: a reply to another request (one that came late)
// is refused rather than decoded into the wrong points.
Result<> DataLength(const Response& r, size_t expected) {
  if (r.data.size() != expected) return Failf("invalid response data length: expected {}, got {}", expected, r.data.size());
  return {};
}

}  // namespace

// Adds up the character codes and keeps the low byte as two upper-case digits: "AB" is 0x41 +
// 0x42, giving "83". The case matters because parseResponse compares the text directly.
std::string checksum(std::string_view text) {
  unsigned sum = 0;
  for (char c : text) sum += static_cast<unsigned char>(c);
  return fmt::format("{:02X}", sum & 0xFF);
}

std::string buildMessage(uint8_t station, std::string_view command, std::string_view data) {
  std::string m;
  // The 8 is the fixed part: start character, two station digits, two command characters, two
  // checksum digits and end character.
  m.reserve(8 + data.size());
  m.push_back(kSTX);
  m += fmt::format("{:02X}", station);
  m += command;
  m += data;
  // The checksum covers what is in m so far, start character included, so it must be added after
  // the data and before the end character.
  m += checksum(m);
  m.push_back(kETX);
  return m;
}

Result<Response> parseResponse(std::string_view reply) {
  const size_t n = reply.size();
  // A successful reply without data takes nine characters: start, station (2), command (2),
  // status, checksum (2) and end. With status '0' in only eight, the data length n - 3 - 6 below
  // would wrap round.
  if (n < 8 || (n == 8 && reply[5] == '0')) return Failf("invalid response length: {}", n);
  if (reply[0] != kSTX) return Failf("invalid response format: {}", net::Printable(reply));
  const std::string expected = checksum(reply.substr(0, n - 3));
  const std::string_view got = reply.substr(n - 3, 2);
  if (expected != got) return Failf("checksum mismatch: expected {}, got {}", expected, net::Printable(got));
  // The status is judged only after the checksum has matched, so a damaged character is not
  // reported as an error code from the PLC.
  if (reply[5] != '0') return Failf("response with error code: {}", net::Printable(reply.substr(5, 1)));
  // Data lies between the status at index 5 and the checksum at n - 3: a reply of 13 characters
  // carries four.
  return Response{std::string(reply.substr(1, 2)), std::string(reply.substr(3, 2)),
                  std::string(reply.substr(6, n - 3 - 6))};
}

// The length of the area code selects the number of digits, padded with zeros. As Words, "R" with
// start 12 gives "R00012"; as DWords, "DR" gives "DR00012". A length that does not suit the kind
// leaves the switch and ends in the common error, before anything is sent.
Result<std::string> operand(Operand kind, std::string_view area, uint16_t start) {
  switch (kind) {
    case Operand::Status:
      if (area.size() == 1) return fmt::format("{}{:04d}", area, start);
      break;
    case Operand::Words:
      if (area.size() == 1) return fmt::format("{}{:05d}", area, start);
      if (area.size() == 2) return fmt::format("{}{:04d}", area, start);
      break;
    case Operand::DWords:
      if (area.size() == 3) return fmt::format("{}{:04d}", area, start);
      if (area.size() == 2) return fmt::format("{}{:05d}", area, start);
      break;
  }
  return Failf("invalid area code: {}", area);
}

// The option must not be null, since request dereferences it; the factory functions ensure this
// through Completed.
Handler::Handler(std::unique_ptr<serialline::Client> client, std::shared_ptr<Option> option)
    : client_(std::move(client)), option_(std::move(option)) {}

Result<Response> Handler::request(std::string_view command, std::string_view data, bool write) {
  // Held in a local so that the reply is compared with the station actually sent, even if the
  // option is changed during the exchange.
  const uint8_t station = option_->Station;
  const std::string message = buildMessage(station, command, data);
  // The write flag affects only the error text; framing and checks are the same for both
  // directions.
  auto reply = client_->Exchange(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
                                 write ? "failed to send write request" : "failed to send read request");
  if (!reply) return Fail(reply.error());
  auto r = parseResponse(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
  if (!r) return Fail(r.error());
  if (r->station != fmt::format("{:02X}", station)) return Failf("invalid station: {}", net::Printable(r->station));
  if (r->command != command)
    return Failf("invalid response from server: commond error {}", net::Printable(r->command));
  return r;
}

Result<std::vector<bool>> Handler::ReadStatus(std::string_view area, uint16_t start, uint16_t count) {
  auto op = operand(Operand::Status, area, start);
  if (!op) return Fail(op.error());
  // Three points of area "X" from 10 are requested as "03X0010", the count ahead of the operand.
  auto r = request(kReadStatus, Count(count) + *op, false);
  if (!r) return Fail(r.error());
  if (auto n = DataLength(*r, count); !n) return Fail(n.error());
  std::vector<bool> flags;
  flags.reserve(r->data.size());
  // One character per point; anything other than '1' counts as off.
  for (char c : r->data) flags.push_back(c == '1');
  return flags;
}

Result<> Handler::WriteStatus(std::string_view area, uint16_t start, const std::vector<bool>& flags) {
  auto op = operand(Operand::Status, area, start);
  if (!op) return Fail(op.error());
  // The count is taken from the vector itself, so it agrees with the number of characters appended
  // below.
  std::string data = Count(flags.size()) + *op;
  for (bool f : flags) data.push_back(f ? '1' : '0');
  auto r = request(kWriteStatus, data, true);
  if (!r) return Fail(r.error());
  return {};
}

Result<Bytes> Handler::ReadWords(std::string_view area, uint16_t start, uint16_t count) {
  auto op = operand(Operand::Words, area, start);
  if (!op) return Fail(op.error());
  auto r = request(kReadRegisters, Count(count) + *op, false);
  if (!r) return Fail(r.error());
  // A 16-bit register takes four hex digits, so two registers must bring eight digits, which
  // decode to four bytes.
  if (auto n = DataLength(*r, size_t{count} * 4); !n) return Fail(n.error());
  return serialline::DecodeHex(r->data);
}

Result<> Handler::WriteWords(std::string_view area, uint16_t start, std::span<const uint8_t> bytes) {
  // Registers are two bytes wide. An odd length would be rounded down in the count below while all
  // its digits were still sent.
  if (bytes.size() % 2 != 0) return Failf("invalid length of values: {}", bytes.size());
  auto op = operand(Operand::Words, area, start);
  if (!op) return Fail(op.error());
  auto r = request(kWriteRegisters, Count(bytes.size() / 2) + *op + net::HexUpper(bytes), true);
  if (!r) return Fail(r.error());
  return {};
}

Result<Bytes> Handler::ReadDWords(std::string_view area, uint16_t start, uint16_t count) {
  auto op = operand(Operand::DWords, area, start);
  if (!op) return Fail(op.error());
  auto r = request(kReadRegisters, Count(count) + *op, false);
  if (!r) return Fail(r.error());
  // Eight hex digits per 32-bit register: a count of 2 expects 16 digits and yields eight bytes.
  if (auto n = DataLength(*r, size_t{count} * 8); !n) return Fail(n.error());
  return serialline::DecodeHex(r->data);
}

Result<> Handler::WriteDWords(std::string_view area, uint16_t start, std::span<const uint8_t> bytes) {
  // Only whole 32-bit registers are accepted: eight bytes give a count of 2, while six are refused
  // although they would make three 16-bit registers.
  if (bytes.size() % 4 != 0) return Failf("invalid length of values: {}", bytes.size());
  auto op = operand(Operand::DWords, area, start);
  if (!op) return Fail(op.error());
  // The count is of 32-bit registers, eight digits each: a PLC refuses a count of 16-bit halves.
  auto r = request(kWriteRegisters, Count(bytes.size() / 4) + *op + net::HexUpper(bytes), true);
  if (!r) return Fail(r.error());
  return {};
}

std::unique_ptr<Handler> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  // The option is copied into this call and moved only on the next line, so link and handler both
  // receive a valid pointer.
  auto client = serialline::NewTCPClient(host, port, serialline::Replies::ETX, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

std::unique_ptr<Handler> NewSerialClient(net::SerialConfig config, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  auto client = serialline::NewSerialClient(std::move(config), serialline::Replies::ETX, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

std::unique_ptr<Handler> NewDTUClient(std::string dtu_id, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  auto client = serialline::NewDTUClient(std::move(dtu_id), serialline::Replies::ETX, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

}  // namespace corvane::protocol::fatek
