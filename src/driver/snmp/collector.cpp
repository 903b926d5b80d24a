/*
 * Runs one SNMP channel as a polling loop. Start opens the client, turns the devices' points into
 * a flat list of OIDs, then alternates gather passes with a once-a-second pass for reconnecting
 * and dead time until it is told to stop. Each gather picks the points that are due, send fetches
 * them and feeds the values to the points, and HandleData closes the pass. running_ and stop_
 * carry the request to end from Stop to Start, while done_mu_ guards the flags by which Stop
 * learns that Start has ended.
 */
#include "driver/snmp/collector.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "driver/protocol.h"
#include "log/log.h"

namespace corvane::driver::snmp {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr auto kGatherTick = std::chrono::milliseconds(100);
constexpr auto kStateTick = std::chrono::seconds(1);
constexpr auto kRetryConnect = std::chrono::seconds(10);

const log::Log& PackageLog() {
  static const log::Log l = log::Module("snmp");
  return l;
}

std::string Trim(std::string_view s) {
  const auto* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

// Writes the defaults back into the record because Address and gather read Port and MaxOids from
// there, not from the returned settings.
ClientSettings SettingsOf(SnmpChannel& o) {
  if (o.Port == 0) o.Port = 161;
  if (o.Transport.empty()) o.Transport = "udp";
  if (o.ReadTimeout < 3000) o.ReadTimeout = 3000;
  if (o.Retries < 0 || o.Retries > 20) o.Retries = 3;
  if (o.MaxOids <= 0) o.MaxOids = 60;
  ClientSettings s;
  s.target = o.Target;
  s.port = static_cast<uint16_t>(o.Port);
  s.transport = o.Transport;
  s.community = o.Community;
  s.version = o.Version == 1 ? 1 : o.Version == 3 ? 3 : 2;
  s.timeout = std::chrono::milliseconds(o.ReadTimeout);
  s.retries = static_cast<int>(o.Retries);
  return s;
}

// Steps by max_oids, which must therefore be above 0; the last slice is cut at the end of the
// list. Seven OIDs with max_oids 3 give slices of 3, 3 and 1, an empty list gives none.
std::vector<std::vector<std::string>> Batches(const std::vector<std::string>& oids, size_t max_oids) {
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < oids.size(); i += max_oids) {
    out.emplace_back(oids.begin() + static_cast<std::ptrdiff_t>(i),
                     oids.begin() + static_cast<std::ptrdiff_t>(std::min(oids.size(), i + max_oids)));
  }
  return out;
}

Collector::Collector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {
  auto ch = GetDataChannel();
  // option_ points into the row's options and stays null when they cannot be prepared or hold no
  // SNMP record; Start then ends with an error.
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<SnmpChannel>()) {
    option_ = ch->Options->Get<SnmpChannel>();
  }
}

Collector::~Collector() { (void)Stop(); }

std::string Collector::Address() const {
  return option_ ? fmt::format("{}:{}", option_->Target, option_->Port) : std::string();
}

// A single attempt for the running loop, which tries again at the next state tick and so is not
// held up by the 10 s pause of connect.
bool Collector::open() {
  if (auto r = client_->Open(); !r) {
    Logger().Info("connect failed({}): {}", Address(), r.error().What());
    return false;
  }
  connected_ = true;
  Connected();
  return true;
}

void Collector::connect(std::stop_token st) {
  if (connected_) return;
  auto r = client_->Open();
  while (!r) {
    Logger().Info("failed to connect({}): {}", Address(), r.error().What());
    Disconnected();
    // running_ is read on both sides of the wait, so a stop ends the retries without one more
    // attempt to open.
    if (!running_ || Wait(st, kRetryConnect) || !running_) return;
    r = client_->Open();
  }
  connected_ = true;
  Connected();
}

// oids and points run in parallel: points[i] takes the answer to oids[i].
void Collector::send(const std::vector<std::string>& oids, const std::vector<MeasurePoint*>& points) {
  if (oids.empty()) return;
  auto st = stop_.get_token();
  auto vars = client_->Get(oids, [&] { return st.stop_requested(); });
  if (!vars) {
    if (st.stop_requested()) return;
    Logger().Error("send request error: {}", vars.error().What());
    // Only a transport failure drops the connection, which the state tick then reopens. After a
    // time-out or an agent error the session stays open and the points are asked for again once
    // their interval has passed.
    if (vars.error().Is(kCodeNetwork)) {
      connected_ = false;
      client_->Close();
      Disconnected();
    }
    return;
  }
  for (const auto& v : *vars) {
    // Exact text match: an OID written with a leading dot never matches.
    for (size_t i = 0; i < oids.size(); ++i) {
      if (oids[i] != v.name) continue;
      if (!v.value) break;
      // An OCTET STRING is text to a string point; the pipeline reads no raw bytes as text.
      auto r = v.value->kind() == Kind::Bytes && points[i]->PointKind() == PointType::String
                   ? points[i]->UpdateValue(Value(v.value->AsString()))
                   : points[i]->UpdateValue(*v.value);
      if (!r) Logger().Info("{}", r.error().What());
      break;
    }
  }
}

void Collector::gather() {
  const auto now = Clock::now();
  const auto max = static_cast<size_t>(option_->MaxOids);
  std::vector<std::string> oids;
  std::vector<MeasurePoint*> points;
  for (auto& p : points_) {
    const auto interval = std::chrono::milliseconds(std::max<int64_t>(p.point->DevicePoint.UpdateInterval, 0));
    if (p.last_request && now - *p.last_request < interval) continue;
    // Set before the request goes out, so a point whose request fails also waits a full interval
    // for its next try.
    p.last_request = now;
    oids.push_back(p.oid);
    points.push_back(p.point);
    if (oids.size() >= max) {
      send(oids, points);
      oids.clear();
      points.clear();
    }
  }
  send(oids, points);
  HandleData();
}

Result<> Collector::Start() {
  {
    std::lock_guard lk(done_mu_);
    started_ = true;
  }
  auto finish = [this](Result<> r) {
    {
      std::lock_guard lk(done_mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    return r;
  };
  Logger().Info("channel start");
  if (!option_) {
    Logger().Error("failed to start: {}", "collector option is empty");
    return finish(Fail("collector option is empty"));
  }
  // Has to precede Address(): it fills in the default port, so an unset port shows as 161.
  client_ = std::make_unique<Client>(SettingsOf(*option_));
  GetDataChannel()->Address = Address();
  auto st = stop_.get_token();
  connect(st);
  if (!running_ || st.stop_requested()) {
    client_->Close();
    connected_ = false;
    return finish({});
  }
  try {
    points_.clear();
    auto r = InitPoints([this](Device&, MeasurePoint& p) -> Result<> {
      if (p.DevicePoint.Virtual || p.DevicePoint.Addr.empty()) return {};
      // The two parts are joined without a separator, so one of them must bring the dot:
      // "1.3.6.1.2.1" and ".1.3.0" give "1.3.6.1.2.1.1.3.0".
      std::string oid = Trim(p.DevicePoint.DevAddr) + Trim(p.DevicePoint.Addr);
      // A point whose OID cannot be asked for would fail every request it shares.
      if (auto o = ParseOid(oid); !o) return Fail(o.error());
      points_.push_back({&p, std::move(oid), std::nullopt});
      return {};
    });
    if (!r) Logger().Warn("init device error: {}", r.error().What());
    devices_ = GetDeviceMap();
    Logger().Info("snmp channel started, point count: {}", points_.size());
    auto next_gather = Clock::now();
    auto next_state = Clock::now() + kStateTick;
    while (running_ && !st.stop_requested()) {
      auto next = std::min(next_gather, next_state);
      auto now = Clock::now();
      if (next > now && Wait(st, next - now)) break;
      now = Clock::now();
      if (now >= next_gather) {
        next_gather += kGatherTick;
        // For example, a tick due at 100 ms but reached at 350 ms moves to 200, which is already
        // past, and so to 450.
        if (next_gather < now) next_gather = now + kGatherTick;  // a slow pass skips ticks
        gather();
      }
      if (now >= next_state && running_ && !st.stop_requested()) {
        next_state += kStateTick;
        if (next_state < now) next_state = now + kStateTick;
        if (connected_ || open()) HandleDeadtime();
      }
    }
  } catch (const std::exception& e) {
    Logger().Error("panic: {}", e.what());
  }
  client_->Close();
  connected_ = false;
  return finish({});
}

Result<> Collector::Stop() {
  PackageLog().Info("stop SNMP collector: {}", Name());
  // The exchange lets only the first call request the stop and wait; the destructor's call after
  // an explicit Stop passes straight through. Without started_, a collector that never ran would
  // hold its caller for the full 10 s.
  if (running_.exchange(false)) {
    stop_.request_stop();
    std::unique_lock lk(done_mu_);
    if (started_) done_cv_.wait_for(lk, kStopWait, [&] { return done_; });
  }
  StopStateTimer();
  PackageLog().Info("SNMP collector finished: {}", Name());
  return {};
}

Result<> Collector::write(const std::string& device_id, const std::string& point_id, const std::string& value) {
  auto p = GetPoint(device_id, point_id);
  if (!p) return Failf("point not found:{}", point_id);
  // The agent is only read: a write that would not reach it is refused.
  if (!p->DevicePoint.Virtual) return Failf("not supported: SNMP points are read only: {}", point_id);
  return p->UpdateValue(Value(value));
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  if (!running_) return Failf("snmp collector not running: {}", Name());
  auto r = write(req.DeviceID, req.PointID, req.Value);
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!running_) return Failf("snmp collector not running: {}", Name());
  for (const auto& [device_id, points] : req.Devices) {
    for (const auto& [point_id, value] : points) {
      // Stops at the first refused write; values written before it stay in place.
      if (auto r = write(device_id, point_id, value); !r) return r;
    }
  }
  return {};
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::snmp
