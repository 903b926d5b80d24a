/*
 * Speaks ADS Read and Write over one TCP connection and parses the AMS addresses that the requests
 * carry. Read and Write encode their parameters and call exchange, which holds mu_ while it builds
 * the message, sends it (dialling first if needed) and waits for the reply with the same invoke
 * ID. The reply keeps its 6-byte prefix and 32-byte AMS header, so the fixed offsets used below
 * count from the start of the whole message. Errors that leave the byte stream at an unknown
 * position close the link, and the next request dials again.
 */
#include "protocol/ads/ads.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "net/tcp.h"

namespace corvane::protocol::ads {

namespace {

// Low byte first: 0x1234 is appended as 34 12.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// Does no bounds check: the caller must have made sure that at + 4 bytes are there. Each byte is
// widened to uint32_t before its shift, so a high top byte is not shifted into the sign of an int.
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

Error Coded(std::string text, std::string_view code) {
  Error e(std::move(text));
  e.WithCode(std::string(code));
  return e;
}

// Accepts a number only if it uses up the whole text; an empty text, a trailing character or a
// value beyond 64 bits gives nullopt.
std::optional<uint64_t> Decimal(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The default dump lines: standard output, each line after the local time of day to the microsecond.
void StdoutLine(std::string_view line) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  // The view need not end in a null byte, so its length is passed as the precision.
  std::printf("%02d:%02d:%02d.%06lld %.*s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us),
              static_cast<int>(line.size()), line.data());
  // Without the flush, lines would sit in the buffer when standard output is a pipe or a file.
  std::fflush(stdout);
}

}  // namespace

namespace ams {

std::string Addr::String() const {
  return fmt::format("{}.{}.{}.{}.{}.{}:{}", NetID[0], NetID[1], NetID[2], NetID[3], NetID[4], NetID[5], Port);
}

// The pattern fixes the shape and Decimal then checks the ranges, so digit runs of any length are
// handled without overflow. For example 1.2.3.4.5.256:851 fails as an invalid address, and
// 1.2.3.4.5.6:70000 as an invalid port.
Result<Addr> ParseAddr(std::string_view text) {
  static const std::regex re(R"(^(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+):(\d+)$)");
  // The matches in m point into this copy, so it has to live as long as they are used.
  const std::string s(text);
  std::smatch m;
  if (!std::regex_match(s, m, re)) return Failf("invalid address: {}", text);
  Addr a;
  for (size_t i = 0; i < 6; ++i) {
    auto v = Decimal(m[i + 1].str());
    if (!v || *v > 255) return Failf("invalid address: {}", text);
    a.NetID[i] = static_cast<uint8_t>(*v);
  }
  auto port = Decimal(m[7].str());
  if (!port || *port > 65535) return Failf("invalid port: {}", text);
  a.Port = static_cast<uint16_t>(*port);
  return a;
}

}  // namespace ams

Handler::Handler(std::string tcpAddr, std::shared_ptr<Option> option, ams::Addr target, ams::Addr sender)
    : tcpAddr_(std::move(tcpAddr)), option_(std::move(option)), target_(target), sender_(sender) {}

Handler::~Handler() { (void)Close(); }

Bytes Handler::BuildMessage(uint16_t command, std::span<const uint8_t> adsData) {
  const uint32_t invoke = ++nextInvokeID_;  // the first request carries 1; wraps to 0
  const uint32_t n = static_cast<uint32_t>(adsData.size());
  Bytes b;
  b.reserve(kAmsTcpHeader + kAmsHeader + n);
  put16(b, 0);
  // Counts the AMS header and the data but not the 6-byte prefix. A write of 4 bytes has 12 + 4 =
  // 16 bytes of ADS data, so 48 goes here and the message is 54 bytes long.
  put32(b, static_cast<uint32_t>(kAmsHeader) + n);
  b.insert(b.end(), target_.NetID.begin(), target_.NetID.end());
  put16(b, target_.Port);
  b.insert(b.end(), sender_.NetID.begin(), sender_.NetID.end());
  put16(b, sender_.Port);
  put16(b, command);
  put16(b, 0x0004);  // ADS command, request
  put32(b, n);
  put32(b, 0);
  // Lands at offset 34 (6 + 28), where exchange and recv read it back.
  put32(b, invoke);
  b.insert(b.end(), adsData.begin(), adsData.end());
  return b;
}

// The caller holds mu_, which is not recursive, so methods already under the lock use this and not
// Connect. The link object is kept across reconnects, and the option's timeouts and logger are
// applied again before each dial.
Result<> Handler::connect() {
  if (link_ && link_->IsConnected()) return {};
  const Option& o = *option_;
  if (!link_) link_ = net::TcpLink::Create(tcpAddr_);
  link_->SetConnectTimeout(o.ConnectTimeout > Duration::zero() ? o.ConnectTimeout : std::chrono::seconds(3));
  link_->SetIdleTimeout(o.IdleTimeout);
  link_->SetLogger(o.Logger);
  if (auto r = link_->Connect(); !r) return r;
  link_->ArmIdle();
  return {};
}

Result<> Handler::Connect() {
  std::lock_guard lk(mu_);
  return connect();
}

// Closing a link that is not connected succeeds and only stops its idle timer. Like the other
// public calls that take mu_, this waits until a running exchange is over.
Result<> Handler::Close() {
  std::lock_guard lk(mu_);
  if (!link_ || !link_->IsConnected()) {
    if (link_) link_->StopIdle();
    return {};
  }
  return link_->Close();
}

void Handler::Abandon(Duration d) {
  std::lock_guard lk(mu_);
  if (link_) link_->Abandon(d);
}

bool Handler::IsConnected() {
  std::lock_guard lk(mu_);
  return link_ && link_->IsConnected();
}

// The write gets its own deadline of ReadTimeout; recv starts a fresh one afterwards.
Result<> Handler::send(std::span<const uint8_t> msg) {
  if (auto r = connect(); !r) return r;
  if (link_->Tracing()) link_->Trace("send " + net::HexSpaced(msg));
  return link_->Write(msg, net::DeadlineAfter(option_->ReadTimeout));
}

Result<Bytes> Handler::recv(uint32_t invokeID) {
  if (!link_ || !link_->IsConnected()) return Fail(net::NotConnectedError());
  // Set once, outside the loop, so skipping late replies uses up the same time and cannot extend
  // the wait.
  const net::Deadline d = net::DeadlineAfter(option_->ReadTimeout);
  for (;;) {
    Bytes msg(kAmsTcpHeader);
    size_t got = 0;
    // If not a single byte came, the stream is still at a message boundary and the link stays
    // open; the late reply is then recognised by its invoke ID and skipped by a later request.
    if (auto r = link_->ReadFull(msg, d, &got); !r) {
      if (got > 0) {
        link_->TouchIdle();
        if (link_->Tracing()) link_->Trace("recv " + net::HexSpaced(std::span(msg).first(got)) + "\n");
        // Part of a reply is consumed: the stream can no longer be delimited.
        (void)link_->Close();
      }
      return Fail(r.error());
    }
    const uint32_t length = get32(msg, 2);
    if (length > kMaxAmsLength) {
      if (link_->Tracing()) link_->Trace("recv " + net::HexSpaced(msg) + "\n");
      // The stream can no longer be delimited.
      (void)link_->Close();
      return Fail(Coded(fmt::format("reply length {} exceeds {}", length, kMaxAmsLength), kCodeMalformed));
    }
    msg.resize(kAmsTcpHeader + length);
    // Taken after the resize, which may move the buffer and would leave an earlier span dangling.
    auto body = std::span(msg).subspan(kAmsTcpHeader);
    got = 0;
    auto r = link_->ReadFull(body, d, &got);
    if (got > 0 || length == 0) link_->TouchIdle();
    if (link_->Tracing())
      link_->Trace("recv " + net::HexSpaced(std::span(msg).first(kAmsTcpHeader)) + " " +
                   net::HexSpaced(body.first(r ? body.size() : got)) + " \n");
    if (!r) {
      (void)link_->Close();  // part of a reply is consumed
      return Fail(r.error());
    }
    // A reply to an earlier request (one that timed out) is skipped.
    if (length >= kAmsHeader && get32(msg, 34) != invokeID) continue;
    // A message too short to hold an invoke ID also gets here; it is under 38 bytes, so exchange
    // refuses it as malformed.
    return msg;
  }
}

Result<Bytes> Handler::exchange(uint16_t command, std::span<const uint8_t> adsData, std::string_view sendFailed) {
  std::lock_guard lk(mu_);
  const Bytes msg = BuildMessage(command, adsData);
  // Read back from the message and not from nextInvokeID_, because BuildMessage is public and
  // another call may have advanced the counter since.
  const uint32_t invoke = get32(msg, 34);
  if (auto r = send(msg); !r) return Fail(Error(std::string(sendFailed), r.error()));
  auto reply = recv(invoke);
  if (!reply) return reply;
  // 42 is the 6-byte prefix, the 32-byte header and the 4-byte result; the check must precede the
  // read at offset 38.
  if (reply->size() < 42)
    return Fail(Coded(fmt::format("short reply: {} bytes, no ADS result", reply->size()), kCodeMalformed));
  if (const uint32_t result = get32(*reply, 38); result != 0)
    return Fail(Coded(fmt::format("invalid response from server: error code {}", result), kCodeAdsError));
  return reply;
}

Result<Bytes> Handler::Read(uint32_t group, uint32_t offset, uint32_t length) {
  Bytes data;
  put32(data, group);
  put32(data, offset);
  put32(data, length);
  auto reply = exchange(kCommandRead, data, "failed to send read request");
  if (!reply) return Fail(reply.error());
  if (reply->size() < 46)
    return Fail(Coded(fmt::format("short reply: {} bytes, no read data length", reply->size()), kCodeMalformed));
  // The data starts after the result and the 4-byte length: a reply with 4 data bytes is 50 bytes
  // long, and the last 4 are returned.
  return Bytes(reply->begin() + 46, reply->end());
}

Result<> Handler::Write(uint32_t group, uint32_t offset, std::span<const uint8_t> data) {
  Bytes ads;
  ads.reserve(12 + data.size());
  put32(ads, group);
  put32(ads, offset);
  put32(ads, static_cast<uint32_t>(data.size()));
  ads.insert(ads.end(), data.begin(), data.end());
  auto reply = exchange(kCommandWrite, ads, "failed to send write request");
  if (!reply) return Fail(reply.error());
  return {};
}

Result<std::shared_ptr<Handler>> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option) {
  if (!option) {
    option = std::make_shared<Option>();
    option->Logger = StdoutLine;
  }
  auto target = ams::ParseAddr(option->Target);
  if (!target) return Fail(Error(fmt::format("parse target address {} error", option->Target), target.error()));
  auto sender = ams::ParseAddr(option->Sender);
  if (!sender) return Fail(Error(fmt::format("parse sender address {} error", option->Sender), sender.error()));
  // A host with a colon is taken as an IPv6 literal and bracketed, so that its colons stay apart
  // from the port's: ::1 and 851 give [::1]:851.
  const std::string addr = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                                     : fmt::format("{}:{}", host, port);
  return std::make_shared<Handler>(addr, std::move(option), *target, *sender);
}

}  // namespace corvane::protocol::ads
