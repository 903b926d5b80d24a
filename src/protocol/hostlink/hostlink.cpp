/*
 * Reads and writes words of a device's memory areas with ASCII frames: "@", unit, header, text, a
 * two-digit XOR checksum (FCS), "*" and CR. Read and Write format their text and go through
 * request, which builds the frame, exchanges it over a serialline client and checks the reply. A
 * long read may be answered in several frames; request fetches them one by one and joins them into
 * a single frame, so parseResponse handles both cases. The factories differ only in the client
 * they put under the Handler.
 */
#include "protocol/hostlink/hostlink.h"

#include <fmt/format.h>

#include "net/link.h"

namespace corvane::protocol::hostlink {

namespace {

constexpr char kCR = '\r';

// Run before the option is shared by client and Handler, since request dereferences it without a
// null check.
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

std::string_view Text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::span<const uint8_t> Raw(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A frame that ends with its FCS: the FCS over `covered` must be the two characters `got`.
Result<> CheckFcs(std::string_view covered, std::string_view got) {
  const uint8_t x = Xor(covered);
  // Compared as text, so lower-case hex digits are refused even when their value is right.
  if (fmt::format("{:02X}", x) != got) return Failf("checksum mismatch: expected 0x{:02X}, got 0x{}", x, net::Printable(got));
  return {};
}

}  // namespace

std::string fcs(std::string_view text) { return fmt::format("{:02X}", Xor(text)); }

// The FCS covers everything from "@" to the end of the text. Unit 0, "RD" and "00000001" give
// "@00RD00000001", whose characters XOR to 0x57, so the frame is "@00RD0000000157*" and CR.
std::string buildMessage(uint8_t unit, std::string_view header, std::string_view text) {
  std::string m = fmt::format("@{:02d}{}{}", unit, header, text);
  m += fmt::format("{}*\r", fcs(m));
  return m;
}

Result<Response> parseResponse(std::string_view reply) {
  const size_t n = reply.size();
  // The shortest reply has no data: "@", two characters each for unit, header, end code and FCS,
  // then "*" and CR make 11.
  if (n < 11) return Failf("invalid response length: {}", n);
  if (reply[0] != '@' || reply[n - 2] != '*' || reply[n - 1] != kCR)
    return Failf("invalid response format: {}", net::Printable(reply));
  if (auto r = CheckFcs(reply.substr(0, n - 4), reply.substr(n - 4, 2)); !r) return Fail(r.error());
  return Response{std::string(reply.substr(1, 2)), std::string(reply.substr(3, 2)), std::string(reply.substr(5, 2)),
                  std::string(reply.substr(7, n - 4 - 7))};
}

Handler::Handler(std::unique_ptr<serialline::Client> client, std::shared_ptr<Option> option)
    : client_(std::move(client)), option_(std::move(option)) {}

Result<Response> Handler::request(std::string_view header, std::string_view text, size_t data_chars) {
  // Zero expected characters marks a write, whose reply is never followed up with further frames.
  const bool write = data_chars == 0;
  const std::string message = buildMessage(option_->Station, header, text);
  auto reply = client_->Exchange(Raw(message), write ? "failed to send write request" : "failed to send read request");
  if (!reply) return Fail(reply.error());
  std::string first(Text(*reply));
  // The first frame of several ends with its FCS and CR only; the others follow one per CR sent,
  // each with its own FCS, the last with "*" CR.
  std::string more;
  bool last = first.size() >= 2 && first[first.size() - 2] == '*';
  // Only a good start of this read's response is followed up.
  if (!write && !last && first.size() >= 10 && first.front() == '@' && first.back() == kCR &&
      std::string_view(first).substr(1, 2) == std::string_view(message).substr(1, 2) &&
      std::string_view(first).substr(3, 2) == header && std::string_view(first).substr(5, 2) == "00") {
    const size_t n = first.size();
    if (auto r = CheckFcs(std::string_view(first).substr(0, n - 3), std::string_view(first).substr(n - 3, 2)); !r)
      return Fail(r.error());
    // Drops FCS and CR but keeps the seven characters before the data, which the size test below
    // subtracts. For 30 words, 120 characters are expected; a first frame with 100 leaves 107 here
    // and passes.
    first.resize(n - 3);
    while (!last) {
      // Frames beyond the data asked for are not a response to this read.
      if (first.size() - 7 + more.size() > data_chars)
        return Failf("invalid response data length: expected {}, got {}", data_chars, first.size() - 7 + more.size());
      auto next = client_->Exchange(Raw("\r"), "failed to send read request");
      if (!next) return Fail(next.error());
      std::string_view f = Text(*next);
      last = f.size() >= 4 && f[f.size() - 2] == '*';
      // FCS, "*" and CR on the last frame; FCS and CR on the others.
      const size_t tail = last ? 4 : 3;
      if (f.size() < tail || f.back() != kCR) return Failf("invalid response format: {}", net::Printable(f));
      if (auto r = CheckFcs(f.substr(0, f.size() - tail), f.substr(f.size() - tail, 2)); !r) return Fail(r.error());
      // Copied, because `f` only views `next`, which ends with this round.
      more += f.substr(0, f.size() - tail);
    }
    // The joined reply as one frame, so one parser judges it.
    first += more;
    // The frames' own checksums were verified and removed, so the joined text needs a new one to
    // pass parseResponse.
    first += fcs(first);
    first += "*\r";
  }
  auto r = parseResponse(first);
  if (!r) return Fail(r.error());
  if (r->unit != message.substr(1, 2)) return Failf("invalid station: {}", net::Printable(r->unit));
  if (r->header != header) return Failf("invalid response from server: commond error {}", net::Printable(r->header));
  if (r->end_code != "00") return Failf("response with error code: {}", net::Printable(r->end_code));
  return r;
}

Result<Bytes> Handler::Read(std::string_view area, uint16_t first, uint16_t count) {
  // Zero words would also make request take the read for a write.
  if (count == 0) return Fail("invalid count of words: 0");
  // The area must be one character, because the reply's header is compared as two. Each word comes
  // as four hex digits.
  auto r = request(fmt::format("R{}", area), fmt::format("{:04d}{:04d}", first, count), size_t{count} * 4);
  if (!r) return Fail(r.error());
  if (r->data.size() != size_t{count} * 4)
    return Failf("invalid response data length: expected {}, got {}", size_t{count} * 4, r->data.size());
  return serialline::DecodeHex(r->data);
}

Result<> Handler::Write(std::string_view area, uint16_t first, std::span<const uint8_t> bytes) {
  // A word is two bytes. The frame carries no count, so the length of the hex text alone tells how
  // many words are written.
  if (bytes.size() % 2 != 0) return Failf("invalid length of values: {}", bytes.size());
  auto r = request(fmt::format("W{}", area), fmt::format("{:04d}{}", first, net::HexUpper(bytes)), 0);
  if (!r) return Fail(r.error());
  return {};
}

std::unique_ptr<Handler> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option) {
  // The client is given the same Option as the Handler, which is why it is moved only in the last
  // step.
  option = Completed(std::move(option));
  auto client = serialline::NewTCPClient(host, port, serialline::Replies::CR, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

std::unique_ptr<Handler> NewSerialClient(net::SerialConfig config, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  auto client = serialline::NewSerialClient(std::move(config), serialline::Replies::CR, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

std::unique_ptr<Handler> NewDTUClient(std::string dtu_id, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  auto client = serialline::NewDTUClient(std::move(dtu_id), serialline::Replies::CR, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

}  // namespace corvane::protocol::hostlink
