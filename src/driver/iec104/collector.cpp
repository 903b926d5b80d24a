/*
 * Runs one IEC 104 client connection for a channel and carries values both ways between the
 * station and the channel's points. Start builds the point tables and the client through init,
 * then loops once a second over hand-off and periodic commands until Stop clears running_ and
 * signals stop_. Received units enter through Handler and reach HandleASDU, which has Decode
 * translate them and apply store the results. Writes take the tables and the client together under
 * mu_ and leave through WriteCommand. done_ tells a waiting Stop that Start has ended.
 */
#include "driver/iec104/collector.h"

#include <cstdio>

#include <fmt/format.h>

#include "driver/protocol.h"
#include "log/log.h"

namespace corvane::driver::iec104 {

namespace {
constexpr auto kStopWait = std::chrono::seconds(10);
const log::Log& PackageLog() {
  static const log::Log l = log::Module("iec104");
  return l;
}
// Has to name the same types as the normalized case in Decode; HandleASDU uses it to choose which
// updates get a log line of their own.
bool IsNormalized(asdu::TypeID t) {
  return t == asdu::M_ME_NA_1 || t == asdu::M_ME_TA_1 || t == asdu::M_ME_ND_1 || t == asdu::M_ME_TD_1;
}
}  // namespace

// Received units go to the collector; the confirmations of system commands are dropped.
class Collector::Handler final : public cs104::ClientHandlerInterface {
 public:
  explicit Handler(Collector* c) : c_(c) {}
  Result<> ASDUHandler(asdu::Connect&, asdu::ASDU& a) override {
    c_->HandleASDU(a);
    return {};
  }
  Result<> ClockSyncHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> CounterInterrogationHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> DelayAcquisitionHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> InterrogationHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> ReadHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> ResetProcessHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> TestCommandHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }

 private:
  Collector* c_;  // the collector owns the client, which joins its tasks before it goes
};

// The client's lines into the channel log: critical and error at error level, warn at warning,
// debug at debug (formatted only when the channel logs debug lines).
class Collector::LogBridge final : public protocol::iec104::clog::LogProvider {
 public:
  explicit LogBridge(const log::Log& l) : l_(l) {}
  void Critical(std::string_view m) override { l_.Error("{}", m); }
  void Debug(std::string_view m) override { l_.Debug("{}", m); }
  void Error(std::string_view m) override { l_.Error("{}", m); }
  void Warn(std::string_view m) override { l_.Warn("{}", m); }
  bool DebugOn() const override { return l_.Enabled(log::Level::Debug); }

 private:
  // Held by reference, so the logger has to outlive the client that holds this bridge.
  const log::Log& l_;
};

// option_ points into the row's own options rather than at a copy, so it is valid only while that
// record stays in place. It stays null when the record is absent or cannot be prepared, and Start
// tests for that.
Collector::Collector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {
  auto ch = GetDataChannel();
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<IEC104Channel>()) {
    option_ = ch->Options->Get<IEC104Channel>();
  }
}

// Stop comes first so that the Start loop can end. The client is then moved out under mu_ but
// released after the lock is dropped: releasing it joins its tasks, and one of them may be in
// HandleASDU waiting for mu_ in tables(), which would deadlock if the lock were still held.
Collector::~Collector() {
  (void)Stop();
  std::shared_ptr<cs104::Client> c;
  {
    std::lock_guard lk(mu_);
    c = std::move(client_);
  }
  c.reset();  // joins the client's tasks while the collector is whole
}

std::string Collector::Address() const { return address_; }

std::shared_ptr<const Collector::Tables> Collector::tables() const {
  std::lock_guard lk(mu_);
  return tables_;
}

// Fills both maps for one point. When two points share a key, byKey keeps the later one, while
// byPoint keeps both, so the earlier one gets no received values but can still be written.
Result<> Collector::addPoint(Tables& t, MeasurePoint& point) {
  if (point.DevicePoint.Addr.empty() || point.DevicePoint.Virtual) return {};
  auto a = ParseAddress(point.DevicePoint.Addr, point.DevicePoint.Type);
  if (!a) return Failf("parse point address error: {}", a.error().What());
  // Reads *a before the next line moves it into byPoint; the two lines cannot be swapped.
  t.byKey[PointKey(a->TypeID, a->InfoAddr)] = &point;
  t.byPoint[&point] = std::move(*a);
  return {};
}

Result<> Collector::init() {
  const auto& o = *option_;
  address_ = fmt::format("{}:{}", o.IP, o.Port);
  GetDataChannel()->Address = address_;
  auto t = std::make_shared<Tables>();
  // An error here is logged and does not stop the channel, which goes on with the points already
  // in the tables.
  if (auto r = InitPoints([&](Device&, MeasurePoint& p) { return addPoint(*t, p); }); !r) {
    Logger().Warn("init device error: {}", r.error().What());
  }
  t->devices = GetDeviceMap();

  auto opt = cs104::ClientOption::NewOption();
  if (auto r = opt.AddRemoteServer(address_); !r) return Wrap("addRemoteServer error", r.error());
  using std::chrono::seconds;
  // The values go in by position, with K ahead of T1 and W ahead of T2, which is not the order of
  // the option record.
  opt.SetConfig(cs104::Config{seconds(o.ConnectTimeout), o.K, seconds(o.T1), o.W, seconds(o.T2), seconds(o.T3)});
  // Exactly 2 selects the wide parameters; other values, an unset 0 included, select the narrow
  // ones.
  opt.SetParams(o.CauseSize == 2 ? asdu::WideParams : asdu::NarrowParams);
  Logger().Info("channel init");

  auto client = std::make_shared<cs104::Client>(std::make_shared<Handler>(this), opt);
  client->LogMode(true);
  client->SetLogProvider(std::make_shared<LogBridge>(Logger()));
  // Runs on the client's side, while the Schedule is a local of Start. The new connection is
  // therefore passed on through the atomic flag, which the loop picks up on its next tick.
  client->SetOnConnectHandler([this](cs104::Client& c) {
    Connected();
    reconnected_ = true;
    c.SendStartDt();
  });
  client->SetConnectionLostHandler([this](cs104::Client&) {
    // Stop clears running_ before the loop closes the client, so a deliberate close is not
    // reported as a lost connection.
    if (running_) Disconnected();
  });
  {
    std::lock_guard lk(mu_);
    tables_ = std::move(t);
    client_ = client;
  }
  return client->Start();
}

Result<> Collector::Start() {
  {
    std::lock_guard lk(done_mu_);
    started_ = true;
  }
  // Each return from Start goes through finish, otherwise a Stop that saw started_ would sit out
  // its full wait. done_ is set under done_mu_ so that the notification cannot fall between the
  // waiter's test and its sleep.
  auto finish = [this](Result<> r) {
    {
      std::lock_guard lk(done_mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    return r;
  };
  if (!option_) {
    Logger().Error("channel communication option not set");
    return finish(Fail("channel communication option not set"));
  }
  // Stop was called before Start: end with success and create no client.
  if (!running_) return finish({});
  Logger().Info("channel start");
  if (auto r = init(); !r) {
    Logger().Error("failed to start: {}", r.error().What());
    return finish(Fail(r.error()));
  }
  auto client = [this] {
    std::lock_guard lk(mu_);
    return client_;
  }();
  const auto ca = static_cast<asdu::CommonAddr>(option_->CommonAddress);
  Schedule schedule(option_->GIInterval, option_->CIInterval, option_->TimeSyncInterval);
  const asdu::CauseOfTransmission act{false, false, asdu::Activation};
  auto st = stop_.get_token();
  // The data tick and the command tick share one second.
  while (running_ && !st.stop_requested()) {
    if (Wait(st, std::chrono::seconds(1))) break;
    HandleData();
    // A new connection starts with a general interrogation, so points marked offline while the
    // station was away get their values back without waiting a whole interval.
    if (reconnected_.exchange(false)) schedule.InterrogateNow();
    auto now = Schedule::Clock::now();
    // At most one command goes out per tick. The time taken before the switch is used both for the
    // due test and for recording the send.
    switch (auto req = schedule.Due(now)) {
      case Schedule::Request::Interrogation: {
        auto r = client->InterrogationCmd(act, ca, asdu::QOIStation);
        if (!r) Logger().Error("iec104 InterrogationCmd error: {}", r.error().What());
        schedule.Sent(req, now, r.has_value());
        break;
      }
      case Schedule::Request::CounterInterrogation: {
        auto r = client->CounterInterrogationCmd(act, ca, {asdu::QCCTotal, asdu::QCCFrzRead});
        if (!r) Logger().Error("iec104 CounterInterrogationCmd error: {}", r.error().What());
        schedule.Sent(req, now, r.has_value());
        break;
      }
      case Schedule::Request::ClockSync: {
        auto r = client->ClockSynchronizationCmd(act, ca, Time::Now());
        if (!r) Logger().Error("iec104 ClockSynchronizationCmd error: {}", r.error().What());
        schedule.Sent(req, now, r.has_value());
        break;
      }
      case Schedule::Request::None: break;
    }
  }
  (void)client->Close();
  // Reached after Close, so a Stop that is still waiting returns only once the client has been
  // told to close.
  return finish({});
}

// The exchange lets just the first call signal and wait; later calls, such as the destructor's,
// skip that part. started_ avoids waiting for a Start that never ran. If the wait times out, Stop
// carries on and still returns success.
Result<> Collector::Stop() {
  PackageLog().Info("stop iec104 collector: {}", address_);
  if (running_.exchange(false)) {
    stop_.request_stop();
    std::unique_lock lk(done_mu_);
    if (started_) done_cv_.wait_for(lk, kStopWait, [&] { return done_; });
  }
  StopStateTimer();
  PackageLog().Info("iec104 collector finished: {}", address_);
  return {};
}

// Value and quality change under one hold of the point's lock, so another holder of that lock does
// not see a new value with the old quality. Bool wins over Val, and an update with neither changes
// at most the quality.
void Collector::apply(MeasurePoint& point, const Update& u) {
  std::lock_guard lk(point);
  if (u.Bool) {
    point.UpdateBoolValue(*u.Bool);
  } else if (u.Val) {
    (void)point.UpdateValue(*u.Val);
  }
  if (u.Quality) point.SetQuality(*u.Quality);
}

void Collector::HandleASDU(asdu::ASDU& a) {
  const auto& log = Logger();
  // One snapshot serves the whole unit: the keys Decode finds in it are the ones looked up again
  // below, so the at() calls cannot miss.
  auto t = tables();
  if (!t) return;
  auto r = Decode(a, [&](const std::string& key) -> std::optional<PointView> {
    auto it = t->byKey.find(key);
    if (it == t->byKey.end()) return std::nullopt;
    const auto& rec = t->byPoint.at(it->second);
    return PointView{it->second->PointKind(), rec.SubType, rec.BitOffset};
  });
  // An unsupported unit changes no point; it is logged, with a second line if it is a negative
  // confirmation.
  if (!r.Supported) {
    log.Info("type id not supported: {}", asdu::String(a.Type));
    if (a.Coa.IsNegative) log.Warn("negative confirmation: {}", asdu::String(static_cast<const asdu::Identifier&>(a)));
    return;
  }
  if (!r.FamilyLine.empty()) log.Info("{}", r.FamilyLine);
  if (r.EmptyNormalized) log.Info("遥测规一化值为空");
  for (const auto& key : r.Missing) log.Info("未找到测点:{}", key);
  const bool normalized = IsNormalized(a.Type);
  for (const auto& u : r.Updates) {
    MeasurePoint& p = *t->byKey.at(u.Key);
    apply(p, u);
    if (normalized && u.Val && u.Val->IsFloat()) {
      log.Info("更新数据: {}.{}={}", p.DevicePoint.DeviceID, p.DevicePoint.PointID, u.Val->AsDouble());
    }
  }
}

// A virtual point takes the text as its own value and sends nothing. For other points the tables
// and the client are copied under one lock, so the pair belongs together and the command is issued
// without holding mu_.
Result<> Collector::setValue(MeasurePoint& point, std::string_view text) {
  if (point.DevicePoint.Virtual) return point.UpdateValue(Value(std::string(text)));
  std::shared_ptr<const Tables> t;
  std::shared_ptr<cs104::Client> client;
  {
    std::lock_guard lk(mu_);
    t = tables_;
    client = client_;
  }
  if (!t || !client) return Fail(cs104::ErrUseClosedConnection());  // still starting
  auto it = t->byPoint.find(&point);
  // Points without an address, or whose address failed to parse, are not in the table; writing
  // them succeeds and sends nothing.
  if (it == t->byPoint.end()) return {};
  return WriteCommand(*client, it->second, text, static_cast<asdu::CommonAddr>(option_->CommonAddress), Time::Now());
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  // The lambda gathers the failure paths so that each one is logged once, below.
  auto run = [&]() -> Result<> {
    if (!running_) {
      Logger().Info("channel not started");
      return Failf("iec104 collector not running: {}", Name());
    }
    auto p = GetPoint(req.DeviceID, req.PointID);
    if (!p) return Failf("point not found:{}", req.PointID);
    return setValue(*p, req.Value);
  };
  auto r = run();
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

// Unknown devices are skipped, but an unknown point or a failed write ends the batch with an
// error. Commands issued before that are not taken back.
Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!running_) return Failf("iec104 collector not running: {}", Name());
  for (const auto& [device_id, points] : req.Devices) {
    auto dev = GetDevice(device_id);
    if (!dev) continue;
    for (const auto& [point_id, value] : points) {
      auto p = GetPoint(device_id, point_id);
      if (!p) {
        std::printf("point not found:%s\n", point_id.c_str());
        return Failf("无法执行控制输出, 测点不存在:{}", point_id);
      }
      if (auto r = setValue(*p, value); !r) return r;
    }
  }
  return {};
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::iec104
