/*
 * Turns contact and word operations into MEWTOCOL frames and the replies back into states or
 * bytes. A Handler operation checks its count, formats a command and its data, and hands both to
 * request, which frames them, makes one exchange over the serial-line client and accepts the reply
 * only when frame, station and code all match. The operation then decodes what is left, the reads
 * after a check of its exact length. The station is read from the option record at each request,
 * so it must be set before the call.
 */
#include "protocol/mewtocol/mewtocol.h"

#include <fmt/format.h>

#include "net/link.h"

namespace corvane::protocol::mewtocol {

namespace {

constexpr char kCR = '\r';
constexpr size_t kContactsPerWord = 16;
// The most contacts one WCP writes.
constexpr size_t kMaxPlural = 8;
// The highest word number a contact address carries (three decimal digits before the bit digit
// in WCS and WCP, four in RCC).
constexpr uint32_t kMaxContactWord = 9999;

// Only a record created here gets the serial-line defaults; one supplied by the caller passes
// through with its values untouched.
std::shared_ptr<Option> Completed(std::shared_ptr<Option> o) {
  if (!o) {
    o = std::make_shared<Option>();
    serialline::SetDefaults(*o);
  }
  return o;
}

uint8_t Xor(std::string_view text) {
  uint8_t x = 0;
  for (char c : text) x ^= static_cast<uint8_t>(c);
  return x;
}

// The view borrows the bytes, so b must outlive it; parseResponse copies the parts it keeps into
// strings.
std::string_view Text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string Station(uint8_t s) { return s == 255 ? std::string("FF") : fmt::format("{:02d}", s); }

// One contact in WCS and WCP: the area code, its word (three digits) and its bit (a hex digit).
std::string Contact(ContactCode code, uint32_t n) {
  // Contact 31 of area X is word 1, bit 15, and becomes "X001F".
  return fmt::format("{}{:03d}{:X}", code, n / kContactsPerWord, n % kContactsPerWord);
}

std::unexpected<Error> DataLength(size_t expected, size_t got) {
  return Failf("invalid response data length: expected {}, got {}", expected, got);
}

}  // namespace

std::string bcc(std::string_view text) { return fmt::format("{:02X}", Xor(text)); }

std::string buildMessage(uint8_t station, std::string_view command, std::string_view data) {
  std::string m = "%" + Station(station);
  m += command;
  m += data;
  // The sum is taken before it is appended, so it covers everything from "%" to the last data
  // character. Station 1 reading words 0 and 1 of X gives "%01#RCCX00000001", whose sum is "0C".
  m += bcc(m);
  m.push_back(kCR);
  return m;
}

Result<Response> parseResponse(std::string_view reply) {
  const size_t n = reply.size();
  // Nine characters are "%", station (2), "$" or "!", code (2), BCC (2) and CR. The test also
  // keeps the fixed positions below in range and n - 3 - 6 from wrapping; a "$" reply of exactly
  // nine has empty data.
  if (n < 9) return Failf("invalid response length: {}", n);
  if (reply[0] == '%' && reply[n - 1] == kCR) {
    if (reply[3] == '$') {
      // The last three characters are the BCC and CR, so both stay out of the sum. The comparison
      // is of text: a BCC in lower-case hex letters does not match.
      const std::string expected = bcc(reply.substr(0, n - 3));
      const std::string_view got = reply.substr(n - 3, 2);
      if (expected != got) return Failf("checksum mismatch: expected {}, got {}", expected, net::Printable(got));
      return Response{std::string(reply.substr(1, 2)), std::string(reply.substr(4, 2)),
                      std::string(reply.substr(6, n - 3 - 6))};
    }
    if (reply[3] == '!') return Failf("response with error code: {}", net::Printable(reply.substr(4, 2)));
  }
  return Failf("invalid response format: {}", net::Printable(reply));
}

// Neither pointer may be null, as the methods use both without a test.
Handler::Handler(std::unique_ptr<serialline::Client> client, std::shared_ptr<Option> option)
    : client_(std::move(client)), option_(std::move(option)) {}

Result<Response> Handler::request(std::string_view command, std::string_view data, std::string_view expect,
                                  bool write) {
  // Held in a local because the exchange gets a view of it and the station check below reads it
  // again.
  const std::string message = buildMessage(option_->Station, command, data);
  auto reply = client_->Exchange(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
                                 write ? "failed to send write request" : "failed to send read request");
  if (!reply) return Fail(reply.error());
  auto r = parseResponse(Text(*reply));
  if (!r) return Fail(r.error());
  // Compared with the two characters actually sent, so "FF" needs no case of its own.
  if (r->station != message.substr(1, 2)) return Failf("invalid station: {}", net::Printable(r->station));
  if (r->code != expect) return Failf("invalid response from server: commond error {}", net::Printable(r->code));
  return r;
}

Result<std::vector<bool>> Handler::ReadStatus(ContactCode code, uint16_t start, uint16_t count) {
  if (count == 0) return Fail("invalid count of contacts: 0");
  const uint32_t first = start / kContactsPerWord;
  // Contacts 20 to 34 (start 20, count 15) lie in words 1 and 2, so the request carries "00010002"
  // and the reply must hold 8 hex digits.
  const uint32_t last = (uint32_t{start} + count - 1) / kContactsPerWord;
  if (last > kMaxContactWord) return Failf("invalid contact number: {}", uint32_t{start} + count - 1);
  auto r = request(fmt::format("#RCC{}", code), fmt::format("{:04d}{:04d}", first, last), "RC", false);
  if (!r) return Fail(r.error());
  const size_t words = last - first + 1;
  if (r->data.size() != words * 4) return DataLength(words * 4, r->data.size());
  auto bytes = serialline::DecodeHex(r->data);
  if (!bytes) return Fail(bytes.error());
  // Each word low byte first; bit b of a word is contact w * 16 + b.
  std::vector<bool> states;
  states.reserve(count);
  // The 32-bit counter lets a run pass contact 65535 without wrapping. With start 20, contact 28
  // is w 0, b 12, hence bit 4 of byte 1; contact 34 is w 1, b 2, hence bit 2 of byte 2.
  for (uint32_t n = start; n < uint32_t{start} + count; ++n) {
    const size_t w = n / kContactsPerWord - first, b = n % kContactsPerWord;
    states.push_back(((*bytes)[2 * w + b / 8] >> (b % 8) & 1) != 0);
  }
  return states;
}

Result<> Handler::WriteStatus(ContactCode code, uint16_t start, const std::vector<bool>& values) {
  if (values.empty() || values.size() > kMaxPlural) return Failf("invalid count of contacts: {}", values.size());
  // Contact writes three word digits, so 15999 (word 999, bit F) is the last contact that fits.
  // The empty case is refused above, which keeps size() - 1 from wrapping.
  if ((uint32_t{start} + values.size() - 1) / kContactsPerWord > 999)
    return Failf("invalid contact number: {}", uint32_t{start} + values.size() - 1);
  std::string command, data;
  if (values.size() == 1) {
    command = "#WCS";
    data = Contact(code, start) + (values[0] ? "1" : "0");
  } else {
    command = fmt::format("#WCP{}", values.size());
    // Each contact carries its own address and state, so a run may cross words: R contacts 15 and
    // 16 set to on and off give "R000F1R00100".
    for (size_t i = 0; i < values.size(); ++i) data += Contact(code, start + static_cast<uint32_t>(i)) + (values[i] ? "1" : "0");
  }
  // Both commands are answered with "WC", the first two letters they share.
  auto r = request(command, data, "WC", true);
  if (!r) return Fail(r.error());
  return {};
}

Result<Bytes> Handler::ReadData(DataCode code, uint16_t start, uint16_t count) {
  if (count == 0) return Fail("invalid count of words: 0");
  // The range names its last word, not a count: start 100 and count 3 send "0010000102" and expect
  // 12 hex digits, returned as 6 bytes.
  const auto last = static_cast<uint16_t>(start + count - 1);
  auto r = request(fmt::format("#RD{}", code), fmt::format("{:05d}{:05d}", start, last), "RD", false);
  if (!r) return Fail(r.error());
  if (r->data.size() != size_t{count} * 4) return DataLength(size_t{count} * 4, r->data.size());
  return serialline::DecodeHex(r->data);
}

Result<> Handler::WriteData(DataCode code, uint16_t start, std::span<const uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return Failf("invalid length of values: {}", bytes.size());
  if (bytes.empty()) return Fail("invalid length of values: 0");
  const auto last = static_cast<uint16_t>(start + bytes.size() / 2 - 1);
  // The bytes go out unswapped, so the caller supplies each word low byte first: 0x1234 for word
  // 10 is 34 12 and is sent as "00010000103412".
  auto r = request(fmt::format("#WD{}", code), fmt::format("{:05d}{:05d}{}", start, last, net::HexUpper(bytes)), "WD",
                   true);
  if (!r) return Fail(r.error());
  return {};
}

std::unique_ptr<Handler> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  // The client is made before option is moved into the handler, so both are given the same record.
  auto client = serialline::NewTCPClient(host, port, serialline::Replies::CR, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

std::unique_ptr<Handler> NewSerialClient(net::SerialConfig config, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  auto client = serialline::NewSerialClient(std::move(config), serialline::Replies::CR, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

std::unique_ptr<Handler> NewDTUClient(std::string dtu_id, std::shared_ptr<Option> option) {
  // An absent record must be created first, since the modem's id is stored in it.
  option = Completed(std::move(option));
  auto client = serialline::NewDTUClient(std::move(dtu_id), serialline::Replies::CR, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

}  // namespace corvane::protocol::mewtocol
