/*
 * Runs an HJ 212 server for one channel and turns its uploads into point updates. init fills the
 * lookup from MN and name to point before it creates the server; Start then serves on a second
 * thread while its own loop calls HandleData. mu_ guards the lookup and server_mu_ only the server
 * pointer, so Stop and the destructor reach the server without taking mu_. Stopping is final for
 * an object: nothing here sets running_ back to true.
 */
#include "driver/hj212/collector.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "driver/protocol.h"
#include "log/log.h"

namespace corvane::driver::hj212 {

namespace ph = protocol::hj212;
using namespace std::chrono_literals;

namespace {

constexpr auto kPass = 1s;
constexpr std::string_view kDataTime = "DataTime";

// HJ 212 has no write to a data logger: a write to one of its points never reports success.
std::unexpected<Error> NoWrite(std::string_view point_id) {
  return Failf("not supported: point {} is read from its data logger, only virtual points take writes", point_id);
}

}  // namespace

bool SecretEqual(std::string_view given, std::string_view secret) {
  // Runs over the whole secret whatever the given text holds; only the secret's length shows.
  unsigned diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) {
    // Past the end of a shorter text a 0 stands in, which keeps the read in bounds. The size test
    // has already set diff, so "ab" against "abc" fails whatever the bytes are, and so does
    // "abcd".
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0;
}

std::optional<Time> ParseDataTime(std::string_view s) {
  if (s.size() != 14) return std::nullopt;
  // The 14 characters are cut as 4, 2, 2, 2, 2 and 2 and joined with separators. The length test
  // comes first because substr throws when its start lies past the end; characters that are not
  // digits are left to the parser.
  const std::string text = fmt::format("{}-{}-{} {}:{}:{}", s.substr(0, 4), s.substr(4, 2), s.substr(6, 2),
                                       s.substr(8, 2), s.substr(10, 2), s.substr(12, 2));
  auto t = Time::ParseDateTime(text, true);
  if (!t) return std::nullopt;
  return *t;
}

Collector::Collector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {
  auto ch = GetDataChannel();
  // option_ borrows the record inside the row's Options and does not own it. It stays null when
  // preparing fails or the record is absent, and Start tests for that before init uses it.
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options) option_ = ch->Options->Get<HJ212Channel>();
}

Collector::~Collector() {
  // The server holds a plain pointer to this object as its handler, so it is stopped before the
  // members go.
  if (auto s = server()) s->Stop();
  StopStateTimer();
}

std::string Collector::Address() const { return GetDataChannel()->Address; }

// Hands out a shared pointer, so the caller can use the server after the lock is released and it
// stays alive meanwhile.
std::shared_ptr<ph::Server> Collector::server() const {
  std::lock_guard lk(server_mu_);
  return server_;
}

int Collector::ListenPort() const {
  auto s = server();
  return s && s->Running() ? s->Port() : 0;
}

Result<> Collector::AddPoint(Device& device, MeasurePoint& point) {
  const auto& row = point.DevicePoint;
  // A point left out is no error: virtual points and points without both addresses simply get no
  // uploads.
  if (row.Virtual || row.DevAddr.empty() || row.Addr.empty()) return {};
  auto p = device.PointMap.Find(row.PointID);
  if (!p) return {};
  std::lock_guard lk(mu_);
  // When two points share a device address and an address, the later one replaces the earlier, so
  // one name feeds one point.
  pointAddrMap_[row.DevAddr].insert_or_assign(row.Addr, std::move(p));
  return {};
}

Result<> Collector::init() {
  const auto& o = *option_;
  if (o.Port == 0) return Failf("invalid server port: {}", o.Port);
  {
    std::lock_guard lk(mu_);
    pointAddrMap_.clear();
  }
  // A failure here is only logged, and the server is still created for the points that were
  // entered.
  if (auto r = InitPoints([this](Device& d, MeasurePoint& p) { return AddPoint(d, p); }); !r) {
    Logger().Warn("init device error: {}", r.error().What());
  }
  Logger().Info("channel init");
  // The sessions' lines ("recv", "send", ...) go into the channel's log at debug level, with
  // every password masked by the library.
  const log::Log logger = Logger();
  ph::ServerOptions so;
  // Both lambdas hold their own copy of the logger because they are called after init has
  // returned.
  so.Logger = [logger](std::string_view line) { logger.Debug("{}", line); };
  so.Tracing = [logger] { return logger.Enabled(log::Level::Debug); };
  auto s = ph::Server::NewServer(o.IP, static_cast<int>(o.Port), this, std::move(so));
  if (!s) {
    Disconnected();
    return Fail(s.error());
  }
  {
    std::lock_guard lk(server_mu_);
    server_ = std::move(*s);
  }
  Connected();
  return {};
}

Result<> Collector::Start() {
  if (!option_) {
    constexpr std::string_view msg = "channel communication option not set";
    Logger().Error("{}", msg);
    return Fail(std::string(msg));
  }
  Logger().Info("channel start");
  if (auto r = init(); !r) {
    Logger().Error("failed to start: {}", r.error().What());
    return r;
  }
  auto s = server();
  // Stop may come while init runs. It clears running_ before it looks for the server, and init
  // stores the server before this test, so at least one of the two sides stops it.
  if (running_) {
    // The thread is joined at the end of this block, so the server has to be stopped first or the
    // join would wait for a Serve that is still running.
    std::jthread serve([s] { (void)s->Serve(); });
    // The token cuts the wait short, so Stop need not sit out the rest of a pass.
    const auto st = cancel_.get_token();
    while (running_ && !Wait(st, kPass)) HandleData();
    s->Stop();
  } else {
    s->Stop();
  }
  return {};
}

Result<> Collector::Stop() {
  Logger().Info("stop hj212 collector: {}", Address());
  running_ = false;
  cancel_.request_stop();
  // Open sessions end with the channel, not at their idle close.
  if (auto s = server()) s->Stop();
  StopStateTimer();
  Logger().Info("hj212 collector finished: {}", Address());
  return {};
}

void Collector::OnDataUpload(const ph::ProtocolDataUnit& p) {
  std::lock_guard lk(mu_);
  auto meter = pointAddrMap_.find(p.MN);
  // An unknown MN is dropped before the password is looked at.
  if (meter == pointAddrMap_.end()) {
    Logger().Info("meter not found: {}", p.MN);
    return;
  }
  if (!option_->AccessPassword.empty() && !SecretEqual(p.PW, option_->AccessPassword)) {
    Logger().Warn("upload of data logger {} dropped: wrong access password", p.MN);
    return;
  }
  const auto cp = p.CP.ToMap();
  // The arrival time is used when DataTime is missing or does not parse.
  Time at = Time::Now();
  if (auto dt = cp.find(std::string(kDataTime)); dt != cp.end()) {
    if (auto t = ParseDataTime(dt->second)) at = *t;
  }
  for (const auto& [name, value] : cp) {
    if (name == kDataTime) continue;
    if (!running_) return;
    auto it = meter->second.find(name);
    if (it == meter->second.end()) continue;
    MeasurePoint& point = *it->second;
    // A refused value is logged and its point is not marked here; the names after it are still
    // handled.
    if (auto r = point.UpdateValue(corvane::Value(value)); !r) {
      Logger().Error("update point value({}):  {}", name, r.error().What());
      continue;
    }
    // The flag and both times change under one hold of the point's lock, so another holder sees
    // them together.
    std::lock_guard plk(point);
    point.Changed = true;
    point.LastUpdate = at;
    point.SourceTime = at;
  }
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  // The lambda gathers every refusal, so each one passes the single log line below.
  auto r = [&]() -> Result<> {
    if (!running_) {
      Logger().Info("channel not started");
      return Fail("channel not running");
    }
    auto point = GetPoint(req.DeviceID, req.PointID);
    if (!point) return Failf("point not found:{}", req.PointID);
    if (!point->DevicePoint.Virtual) return NoWrite(req.PointID);
    return point->UpdateValue(corvane::Value(req.Value));
  }();
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

// Values are set one by one and not undone. An unknown device is skipped, but an unknown or real
// point ends the batch: if the second of three fails, the first keeps its new value and the third
// is not tried.
Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!running_) return Failf("hj212 collector not running: {}", Name());
  for (const auto& [device_id, points] : req.Devices) {
    auto device = GetDevice(device_id);
    if (!device) continue;
    for (const auto& [point_id, value] : points) {
      auto point = device->PointMap.Find(point_id);
      if (!point) {
        std::fprintf(stdout, "point not found: %s\n", point_id.c_str());
        std::fflush(stdout);
        return Failf("无法执行控制输出, 测点不存在:{}", point_id);
      }
      if (!point->DevicePoint.Virtual) return NoWrite(point_id);
      if (auto r = point->UpdateValue(corvane::Value(value)); !r) return r;
    }
  }
  return {};
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::hj212
