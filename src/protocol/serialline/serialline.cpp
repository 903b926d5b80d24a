#include "protocol/serialline/serialline.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "net/dtu.h"
#include "net/tcp.h"

namespace corvane::protocol::serialline {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kETX = 0x03;
constexpr uint8_t kCR = 0x0D;
// Longest text reply taken: the link's 4096-byte reader.
constexpr size_t kMaxTextReply = 4096;
// Quiet that ends the drain of a late reply, and the pause of a drain the caller asks for.
constexpr Duration kQuiet = 10ms;

// DL/T 645 requests that carry the meter password.
constexpr uint8_t kMeterWrite = 0x14;
constexpr uint8_t kMeterTrip = 0x1C;

// DL/T 645 frames: 0x68, six address bytes, 0x68, the control code, the data length L; then L data
// bytes, the check sum and 0x16.
class MeterFrame final : public link::Framing {
 public:
  static constexpr size_t kHeader = 10;
  MeterFrame() : Framing(link::TraceStyle::Hex) {}

  // The meter password of a write (0x14) or trip (0x1C) request is shown as "**" per byte.
  Result<> Write(net::Link& link, std::span<const uint8_t> request, net::Deadline d) override {
    if (link.Tracing()) link.Trace("send " + Masked(request));
    return link.Write(request, d);
  }

  static std::string Masked(std::span<const uint8_t> request) {
    size_t from = 0;
    if (request.size() > 9) {
      if (request[8] == kMeterWrite) from = kHeader + 5;       // identifier (4), privilege (1)
      else if (request[8] == kMeterTrip) from = kHeader + 1;   // privilege (1)
    }
    if (from == 0 || request.size() < from + 3 + 2) return net::HexSpaced(request);
    std::string s = net::HexSpaced(request.first(from));
    s += " ** ** ** ";
    s += net::HexSpaced(request.subspan(from + 3));
    return s;
  }

  Result<Bytes> Read(link::Input& in, std::span<const uint8_t>, net::Deadline d) override {
    // Wake-up bytes and noise before the first 0x68 are skipped.
    uint8_t chunk[64];
    for (;;) {
      auto r = in.ReadAtLeast(chunk, 1, d);
      if (!r) return Fail(r.error());
      std::span<const uint8_t> got(chunk, *r);
      auto at = std::find(got.begin(), got.end(), 0x68);
      if (at != got.end()) {
        in.Unread(got.subspan(static_cast<size_t>(at - got.begin())));
        break;
      }
    }
    Bytes header;
    while (header.size() < kHeader) {
      uint8_t part[kHeader];
      auto r = in.ReadAtLeast(std::span(part, kHeader - header.size()), 1, d);
      if (!r) {
        if (!header.empty()) TraceLine(in.Link(), fmt::format("recv {}\n", net::HexSpaced(header)));
        return Fail(r.error());
      }
      header.insert(header.end(), part, part + *r);
    }
    Bytes body(size_t{header[9]} + 2);
    if (auto r = in.ReadFull(body, d); !r) return Fail(r.error());
    TraceLine(in.Link(), fmt::format("recv {} {} \n", net::HexSpaced(header), net::HexSpaced(body)));
    header.insert(header.end(), body.begin(), body.end());
    return header;
  }

 private:
  static void TraceLine(net::Link& link, const std::string& line) {
    if (link.Tracing()) link.Trace(line);
  }
};

// A serial port whose idle close names the idle time-out, as the other links do.
class IdleSerialLink final : public net::SerialLink {
 public:
  using SerialLink::SerialLink;

 protected:
  void OnIdle() override { Link::OnIdle(); }
};

std::shared_ptr<Option> Completed(std::shared_ptr<Option> o) {
  if (!o) {
    o = std::make_shared<Option>();
    SetDefaults(*o);
  }
  return o;
}

void Configure(net::Link& link, const Option& o) {
  link.SetIdleTimeout(o.IdleTimeout);
  link.SetLogger(o.Logger);
}

Duration ReplyTimeout(const Option& o) { return o.ReadTimeout > Duration::zero() ? o.ReadTimeout : Duration(1s); }

}  // namespace

net::LineLogger StdoutLogger() {
  return [](std::string_view line) {
    static std::mutex mu;
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    ::localtime_r(&tv.tv_sec, &tm);
    std::lock_guard lk(mu);
    fmt::print(stdout, "{:02}:{:02}:{:02}.{:06} {}{}", tm.tm_hour, tm.tm_min, tm.tm_sec, tv.tv_usec, line,
               !line.empty() && line.back() == '\n' ? "" : "\n");
    std::fflush(stdout);
  };
}

void SetDefaults(Option& o) {
  o.ReadTimeout = 1s;
  o.ConnectTimeout = 3s;
  o.IdleTimeout = 180s;
  o.Logger = StdoutLogger();
}

std::unique_ptr<link::Framing> MakeFraming(Replies replies) {
  switch (replies) {
    case Replies::ETX: return std::make_unique<link::Terminator>(kETX, kMaxTextReply, link::TraceStyle::Printable);
    case Replies::CR: return std::make_unique<link::Terminator>(kCR, kMaxTextReply, link::TraceStyle::Printable);
    case Replies::Meter: break;
  }
  return std::make_unique<MeterFrame>();
}

Client::Client(Kind kind, std::shared_ptr<net::Link> link, Replies replies, std::shared_ptr<Option> option)
    : kind_(kind),
      option_(std::move(option)),
      exchanger_(std::move(link), MakeFraming(replies),
                 link::Policy{.idle = link::Policy::Idle::ArmOnConnect,
                              .touch_idle_on_reply = true,
                              .drain = kQuiet,
                              .drain_after_reply = false,
                              .discard_stale = true,
                              .late_window = ReplyTimeout(*option_)}) {
  Configure(exchanger_.Link(), *option_);
}

Result<> Client::Connect() { return exchanger_.Connect(); }
Result<> Client::Close() { return exchanger_.Close(); }
bool Client::IsConnected() const { return exchanger_.IsConnected(); }
void Client::Abandon(Duration d) { exchanger_.Abandon(d); }
void Client::StopIdle() { exchanger_.Link().StopIdle(); }

Result<Bytes> Client::Exchange(std::span<const uint8_t> request, std::string_view send_failed) {
  auto lk = exchanger_.Link().Hold();
  const Duration timeout = ReplyTimeout(*option_);
  exchanger_.SetLateWindow(timeout);
  // ReadTimeout bounds the wait for this reply: the drain of an earlier one comes first.
  exchanger_.Settle();
  bool sent = false;
  auto reply = exchanger_.Exchange(request, net::DeadlineAfter(timeout), Duration::zero(), &sent);
  if (!reply && !sent) return Wrap(std::string(send_failed), reply.error());
  return reply;
}

std::unique_ptr<Client> NewTCPClient(std::string_view host, int port, Replies replies, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  const bool v6 = host.find(':') != std::string_view::npos;
  auto link = net::TcpLink::Create(v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port));
  link->SetConnectTimeout(option->ConnectTimeout);
  return std::make_unique<Client>(Kind::TCP, std::move(link), replies, std::move(option));
}

std::unique_ptr<Client> NewSerialClient(net::SerialConfig config, Replies replies, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  return std::make_unique<Client>(Kind::Serial, std::make_shared<IdleSerialLink>(std::move(config)), replies,
                                  std::move(option));
}

std::unique_ptr<Client> NewDTUClient(std::string dtu_id, Replies replies, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  option->DTUID = dtu_id;
  // A connection is taken when none is held; giving it up hands it back to the server.
  auto link = net::DtuLink::Create(std::move(dtu_id), option->DTUServer, false);
  return std::make_unique<Client>(Kind::DTU, std::move(link), replies, std::move(option));
}

Result<Bytes> DecodeHex(std::string_view hex) {
  Bytes out;
  if (auto r = net::DecodeHex(hex, out); !r) return Fail(r.error());
  return out;
}

}  // namespace corvane::protocol::serialline
