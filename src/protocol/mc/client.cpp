// The three connectors (TCP, serial port, DTU modem connection) and the eight constructors. A
// connector owns its link; every exchange is one protocol/link exchange: open the link when none
// is open, drain a late reply left by a failed exchange, write the request, read the reply the
// codec delimits, all before one deadline set afresh for that request.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "net/dtu.h"
#include "net/tcp.h"
#include "protocol/mc/mc.h"

namespace corvane::protocol::mc {

namespace {

// Reads one reply as the codec delimits it: its head, then the rest of the length the head
// announces, never more than the request's reply may hold.
class replyFraming final : public link::Framing {
 public:
  explicit replyFraming(const BasePackager& codec) : Framing(codec.Style()), codec_(codec) {}

  void Expect(Reply kind, uint16_t count) {
    kind_ = kind;
    count_ = count;
  }

  Result<Bytes> Read(link::Input& in, std::span<const uint8_t>, net::Deadline d) override {
    const size_t head = codec_.ReplyHead();
    const size_t max = std::max(codec_.ReplyMax(kind_, count_), head);
    Bytes frame(codec_.Greedy() ? max : head);
    auto first = in.ReadAtLeast(frame, head, d);
    if (!first) return Fail(first.error());
    size_t n = *first;
    const size_t total = codec_.ReplyLength(kind_, count_, std::span(frame).first(n));
    if (total > max) {
      TraceReply(in.Link(), std::span(frame).first(n));
      return Failf("reply of {} bytes is longer than the {} its request allows", total, max);
    }
    if (total > n) {
      frame.resize(std::max(frame.size(), total));
      if (auto r = in.ReadFull(std::span(frame).subspan(n, total - n), d); !r) {
        if (n > 0) TraceReply(in.Link(), std::span(frame).first(n));
        return Fail(r.error());
      }
      n = total;
    }
    frame.resize(n);
    TraceReply(in.Link(), frame);
    return frame;
  }

 private:
  const BasePackager& codec_;
  Reply kind_ = Reply::Write;
  uint16_t count_ = 0;
};

// A DTU request ends with one more byte: the 8-bit sum of all request bytes but the first.
class dtuSum final : public link::Framing {
 public:
  explicit dtuSum(std::unique_ptr<link::Framing> inner) : Framing(inner->Style()), inner_(std::move(inner)) {}

  Result<> Write(net::Link& link, std::span<const uint8_t> request, net::Deadline d) override {
    Bytes out(request.begin(), request.end());
    unsigned sum = 0;
    for (size_t i = 1; i < out.size(); ++i) sum += out[i];
    out.push_back(static_cast<uint8_t>(sum));
    if (link.Tracing()) {
      link.Trace("send " + Show(request));
      link.Trace("send " + net::HexSpaced(out));
    }
    return link.Write(out, d);
  }
  Result<Bytes> Read(link::Input& in, std::span<const uint8_t> request, net::Deadline d) override {
    return inner_->Read(in, request, d);
  }

 private:
  std::unique_ptr<link::Framing> inner_;
};

enum class Kind : uint8_t { TCP, Serial, DTU };

constexpr link::Policy kPolicy{.idle = link::Policy::Idle::ArmOnConnect,
                               .touch_idle_on_reply = false,
                               .touch_idle_on_drain = false,
                               .close_on_write_error = false,
                               .drain = kLateReplyDrain,
                               .drain_after_reply = false};

std::string hostPort(const Option& o) {
  if (o.IP.find(':') != std::string::npos) return fmt::format("[{}]:{}", o.IP, o.Port);
  return fmt::format("{}:{}", o.IP, o.Port);
}

class linkClient final : public Client {
 public:
  linkClient(Kind kind, std::shared_ptr<Option> option, std::unique_ptr<BasePackager> codec)
      : kind_(kind), option_(std::move(option)), codec_(std::move(codec)) {
    build();
  }

  void Abandon(Duration d) override {
    std::lock_guard lk(mu_);
    ex_->Abandon(d);  // every read of the drain ends by now + d, on a port as on a connection
  }

  Result<Bits> BitRead(std::string_view device, uint32_t start, uint16_t count) override {
    std::lock_guard lk(mu_);
    auto reply = exchange(codec_->BuildReadRequest(true, device, start, count), Reply::Bits, count);
    if (!reply) return Fail(reply.error());
    return settle(codec_->ReadBitResponse(*reply, count));
  }

  Result<> BitWrite(std::string_view device, uint32_t start, uint16_t count, const Bits& values) override {
    std::lock_guard lk(mu_);
    auto reply = exchange(codec_->BuildBitWriteRequest(device, start, count, values), Reply::Write, count);
    if (!reply) return Fail(reply.error());
    return settle(codec_->ReadWriteResponse(*reply));
  }

  Result<> Close() override {
    std::lock_guard lk(mu_);
    return ex_->Close();
  }

  Result<> Connect() override {
    std::lock_guard lk(mu_);
    return connect();
  }

  bool IsConnected() override {
    std::lock_guard lk(mu_);
    return ex_->IsConnected();
  }

  Result<Bytes> Read(std::string_view device, uint32_t start, uint16_t count) override {
    std::lock_guard lk(mu_);
    auto reply = exchange(codec_->BuildReadRequest(false, device, start, count), Reply::Words, count);
    if (!reply) return Fail(reply.error());
    return settle(codec_->ReadWordResponse(*reply, count));
  }

  Result<> Write(std::string_view device, uint32_t start, uint16_t count, std::span<const uint8_t> data) override {
    std::lock_guard lk(mu_);
    auto reply = exchange(codec_->BuildWordWriteRequest(device, start, count, data), Reply::Write, count);
    if (!reply) return Fail(reply.error());
    return settle(codec_->ReadWriteResponse(*reply));
  }

  const std::shared_ptr<Option>& Options() const override { return option_; }

  net::Link& Link() override {
    std::lock_guard lk(mu_);
    return ex_->Link();
  }

 private:
  // A new link for the options in force (the TCP target, the serial settings, the modem).
  void build() {
    const Option& o = *option_;
    std::shared_ptr<net::Link> link;
    switch (kind_) {
      case Kind::TCP: {
        target_ = hostPort(o);
        auto tcp = net::TcpLink::Create(target_);
        tcp->SetConnectTimeout(o.ConnectTimeout);
        link = tcp;
        break;
      }
      case Kind::Serial: link = net::SerialLink::Create(o.SerialConf); break;
      case Kind::DTU: link = net::DtuLink::Create(o.DTUID, o.DTUServer, false); break;
    }
    link->SetIdleTimeout(o.IdleTimeout);
    link->SetLogger(o.Logger);
    auto framing = std::make_unique<replyFraming>(*codec_);
    framing_ = framing.get();
    std::unique_ptr<link::Framing> outer = std::move(framing);
    if (kind_ == Kind::DTU) outer = std::make_unique<dtuSum>(std::move(outer));
    ex_ = std::make_unique<link::Exchanger>(std::move(link), std::move(outer), kPolicy);
  }

  // Before opening: a new target address (failover) or new port settings take effect.
  void prepare() {
    if (ex_->IsConnected()) return;
    Option& o = *option_;
    if (kind_ == Kind::TCP && hostPort(o) != target_) {
      (void)ex_->Close();
      build();
      return;
    }
    auto& link = ex_->Link();
    link.SetIdleTimeout(o.IdleTimeout);
    link.SetLogger(o.Logger);
    if (kind_ == Kind::TCP) static_cast<net::TcpLink&>(link).SetConnectTimeout(o.ConnectTimeout);
    if (kind_ == Kind::Serial) {
      if (o.ReadTimeout <= Duration::zero()) o.ReadTimeout = std::chrono::seconds(1);
      if (o.SerialTimeout <= Duration::zero()) o.SerialTimeout = o.ReadTimeout;
      static_cast<net::SerialLink&>(link).SetConfig(o.SerialConf);
    }
  }

  Result<> connect() {
    prepare();
    return ex_->Connect();
  }

  // The bound of one exchange: the read time-out (5 s when unset); on a serial line the port's
  // time-out plus the time the request and the longest reply take on the line.
  net::Deadline deadline(size_t request, Reply kind, uint16_t count) const {
    const Option& o = *option_;
    if (kind_ == Kind::Serial) {
      const int baud = o.SerialConf.baud_rate > 0 ? o.SerialConf.baud_rate : 19200;
      const size_t bytes = request + codec_->ReplyMax(kind, count);
      const auto line = std::chrono::microseconds(static_cast<int64_t>(bytes) * 11 * 1'000'000 / baud);
      const Duration port = o.SerialTimeout > Duration::zero() ? o.SerialTimeout : std::chrono::seconds(1);
      return net::Clock::now() + port + line;
    }
    return net::Clock::now() + (o.ReadTimeout > Duration::zero() ? o.ReadTimeout : kUnsetReadTimeout);
  }

  Result<Bytes> exchange(const Bytes& request, Reply kind, uint16_t count) {
    prepare();
    auto& link = ex_->Link();
    auto lk = link.Hold();
    framing_->Expect(kind, count);
    return ex_->Exchange(request, deadline(request.size(), kind, count));
  }

  // A reply the codec accepted restarts the idle time.
  template <typename T>
  T settle(T r) {
    if (r) ex_->Link().TouchIdle();
    return r;
  }

  Kind kind_;
  std::shared_ptr<Option> option_;
  std::unique_ptr<BasePackager> codec_;
  std::mutex mu_;
  std::string target_;
  std::unique_ptr<link::Exchanger> ex_;
  replyFraming* framing_ = nullptr;  // owned by ex_
};

template <typename Codec>
std::shared_ptr<Client> make(Kind kind, std::shared_ptr<Option> option) {
  if (!option) option = CreateDefaultOption();
  auto codec = std::make_unique<Codec>(option);
  return std::make_shared<linkClient>(kind, std::move(option), std::move(codec));
}

}  // namespace

std::shared_ptr<Option> CreateDefaultOption() { return std::make_shared<Option>(); }

std::shared_ptr<Client> NewClient3E(std::shared_ptr<Option> o) { return make<Frame3E>(Kind::TCP, std::move(o)); }
std::shared_ptr<Client> NewClient1E(std::shared_ptr<Option> o) { return make<Frame1E>(Kind::TCP, std::move(o)); }
std::shared_ptr<Client> NewClient3COverTCP(std::shared_ptr<Option> o) { return make<Frame3C>(Kind::TCP, std::move(o)); }
std::shared_ptr<Client> NewClient1COverTCP(std::shared_ptr<Option> o) { return make<Frame1C>(Kind::TCP, std::move(o)); }
std::shared_ptr<Client> NewClient3COverDTU(std::shared_ptr<Option> o) { return make<Frame3C>(Kind::DTU, std::move(o)); }
std::shared_ptr<Client> NewClient1COverDTU(std::shared_ptr<Option> o) { return make<Frame1C>(Kind::DTU, std::move(o)); }
std::shared_ptr<Client> NewClient3C(std::shared_ptr<Option> o) { return make<Frame3C>(Kind::Serial, std::move(o)); }
std::shared_ptr<Client> NewClient1C(std::shared_ptr<Option> o) { return make<Frame1C>(Kind::Serial, std::move(o)); }

}  // namespace corvane::protocol::mc
