/*
 * Runs a simulator channel: loads its points, then generates, converts and hands on values at each
 * tick until it is stopped. AddPoint fills loading_, and LoadPoints installs it together with the
 * per-device index that Tick walks. Start stays in the poller's loop, while Stop and the write
 * methods come in from outside; mu_ keeps writes and ticks apart. The poller holds the running
 * flag that Stop clears and the write methods check.
 */
#include "driver/simulator/simulator.h"

#include <cstdio>
#include <exception>

#include "log/log.h"
#include "recovery/recovery.h"

namespace corvane::driver::simulator {
namespace {

const log::Log& Module() {
  static const log::Log l = log::Module("simulator");
  return l;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Collector::Collector(std::shared_ptr<models::DataChannel> channel) : BaseCollector(std::move(channel)) {}

// Covers a collector that is destroyed without a Stop.
Collector::~Collector() { StopStateTimer(); }

Result<> Collector::AddPoint(Device&, MeasurePoint& point) {
  if (point.DevicePoint.Virtual) return {};
  auto text = Trim(point.DevicePoint.Generator);
  if (text.empty()) return {};
  // The slot is added before the text is parsed, so a bad text leaves a slot whose Fn is null.
  // That is why LoadPoints and Write test Fn as well as the slot.
  auto& slot = loading_.Add(point, SimulatePoint{});
  auto fn = ParseFunc(text);
  if (!fn) return Failf("parse address error: {}", fn.error().What());
  slot.addr.Fn = std::move(*fn);
  return {};
}

// Parses without the lock and takes mu_ just to install the result. The outcome of InitPoints is
// returned last, so points that did parse are in place even when it is an error.
Result<> Collector::LoadPoints() {
  loading_ = Table();
  auto r = InitPoints([this](Device& d, MeasurePoint& p) { return AddPoint(d, p); });
  // Each device's generated points, for the ticks (write-only points are never generated).
  std::map<const Device*, std::vector<Table::Item*>> generated;
  if (auto devices = GetDeviceMap())
    for (const auto& [id, device] : *devices)
      for (const auto& [pid, p] : device->PointMap)
        if (auto* e = loading_.Find(*p); e && e->addr.Fn && p->DevicePoint.AccessMode != "w") generated[device.get()].push_back(e);
  std::lock_guard lk(mu_);
  // The index points into the table's items, so both are replaced under one lock and a tick can't
  // pair one with the other's predecessor. This relies on the move keeping the items' addresses.
  table_ = std::move(loading_);
  generated_ = std::move(generated);
  loading_ = Table();
  return r;
}

// The lock covers the lookup but not the use of the returned pointer, which refers into table_.
const SimulatePoint* Collector::Generator(const MeasurePoint& point) const {
  std::lock_guard lk(mu_);
  auto* e = table_.Find(point);
  return e ? &e->addr : nullptr;
}

// An exception ends the channel with log lines and a success result; a load error is returned as
// an error.
Result<> Collector::Start() {
  try {
    return Run();
  } catch (...) {
    Logger().Info("panic when channel start: {}", recovery::FaultText(std::current_exception()));
    Module().Info("simulator collector disconnected: {}", Name());
    return {};
  }
}

Result<> Collector::Run() {
  Logger().Info("channel start");
  if (auto r = LoadPoints(); !r) {
    Logger().Warn("init device error: {}\n", r.error().What());
    Logger().Error("start failed:{}", r.error().What());
    return r;
  }
  // Stop may have come during loading; leaving here keeps a stopped channel from being reported as
  // connected.
  if (!IsRunning()) return {};
  Module().Info("simulator collector {} device count: {}", Name(), DeviceCount());
  Connected();

  // One frame for the whole channel, due every tick; the first tick comes one period after the
  // start. A tick that took longer than the period drops the ticks it missed.
  plc::Frame<SimulatePoint, int> tick;
  tick.Interval = kTick.count();
  tick.Time = plc::SteadyClock::now();
  poller_.Run(
      1,
      [&](size_t) {
        const auto now = plc::SteadyClock::now();
        if (!tick.isOK(now)) return false;
        // Counts from the actual time, not the planned one: a tick due at 100 ms that starts at
        // 250 ms puts the next at 350 ms.
        tick.Time = now;
        // The schedule runs on the steady clock, so setting the wall clock doesn't shift it;
        // generators and hand-off get wall time.
        Tick(Time::Now());
        return false;  // the tick hands its values on itself
      },
      [&](size_t, plc::SteadyTime) -> std::optional<plc::SteadyTime> { return tick.Time + kTick; }, [] {});
  return {};
}

// Holds mu_ throughout, because Next changes generator state and Write changes the same points.
void Collector::Tick(const Time& t) {
  std::lock_guard lk(mu_);
  auto devices = GetDeviceMap();
  if (!devices) return;
  const auto& logger = Logger();
  for (const auto& [device_id, device] : *devices) {
    if (auto gen = generated_.find(device.get()); gen != generated_.end()) {
      for (auto* e : gen->second) {
        auto& point = *e->point;
        auto v = e->addr.Fn->Next(t);
        if (!v) continue;
        // Stays empty when the conversion fails; the point then keeps its old value and the tick
        // goes on with the next one.
        std::optional<corvane::Value> converted;
        switch (point.PointKind()) {
          case PointType::Int:
            if (auto i = point.ConvertIntValue(*v)) converted.emplace(static_cast<int64_t>(*i));
            break;
          case PointType::Bool:
            if (auto b = point.ConvertBoolValue(*v)) converted.emplace(*b);
            break;
          case PointType::Float:
          case PointType::Double:
            if (auto d = point.ConvertFloatValue(*v)) converted.emplace(*d);
            break;
          case PointType::String:
            if (auto s = point.ConvertStringValue(*v)) converted.emplace(std::move(*s));
            break;
          default:
            logger.Info("point type not supported: deviceID={} pointID={} type={}", device_id,
                        point.DevicePoint.PointID, point.DevicePoint.Type);
            continue;
        }
        if (!converted) continue;
        // The point's own lock is taken inside mu_. Code that took them in the opposite order
        // could deadlock with a tick.
        std::lock_guard plk(point);
        point.Value = std::move(*converted);
        point.Changed = true;
      }
    }
    if (logger.Enabled(log::Level::Debug)) {
      for (const auto& [point_id, p] : device->PointMap) {
        if (p->Changed) logger.Debug("{}.{} = {}", device_id, point_id, p->Value);
      }
    }
    // Runs for each device, with or without generated points, and after all its new values are
    // set, so one hand-off covers the device's whole tick.
    device->PointMap.HandleData(*device, t, logger);
  }
}

// Takes no mu_, so a tick in progress doesn't hold it up and may still finish after Stop returns.
Result<> Collector::Stop() {
  Module().Info("stop simulator collector: {}", Name());
  poller_.RequestStop();
  StopStateTimer();
  Module().Info("simulator collector finished: {}", Name());
  return {};
}

// Callers hold mu_, which is not recursive, so it must not be locked here. A point whose generator
// text failed to parse has no Fn and still takes writes.
Result<> Collector::Write(const std::string& device_id, MeasurePoint& point, const std::string& value) {
  if (auto* e = table_.Find(point); e && e->addr.Fn) return {};  // generated points ignore writes
  Logger().Info("execute set value: {}.{} = {}", device_id, point.DevicePoint.PointID, value);
  return point.UpdateValue(corvane::Value(value));
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  // The lambda gathers the failure exits, so a single line below logs them all.
  auto r = [&]() -> Result<> {
    if (!IsRunning()) return Failf("simulator collector not running: {}", Name());
    std::lock_guard lk(mu_);
    auto point = GetPoint(req.DeviceID, req.PointID);
    if (!point) return Failf("point not found:{}", req.PointID);
    return Write(req.DeviceID, *point, req.Value);
  }();
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

// One lock spans the batch, so no tick falls between its writes. The first failure ends it, and
// values written before that stay.
Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!IsRunning()) return Failf("simulator collector not running: {}", Name());
  std::lock_guard lk(mu_);
  for (const auto& [device_id, points] : req.Devices) {
    for (const auto& [point_id, value] : points) {
      auto point = GetPoint(device_id, point_id);
      if (!point) {
        std::fprintf(stdout, "point not found: %s\n", point_id.c_str());
        std::fflush(stdout);
        return Failf("无法执行控制输出, 测点不存在:{}", point_id);
      }
      if (auto r = Write(device_id, *point, value); !r) return r;
    }
  }
  return {};
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> channel) {
  return std::make_shared<Collector>(std::move(channel));
}

}  // namespace corvane::driver::simulator
