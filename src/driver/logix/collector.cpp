/*
 * Runs one Logix channel: Start connects, parses the point addresses, groups the points into
 * frames by update interval and then reads frame after frame until the run is stopped. Only the
 * first connection attempt can fail Start; a connection lost later is restored by connect between
 * frames. Writes arrive through SetValue and BatchSetValue and share client_ and records_ with the
 * loop under mu_. The address text and the published frames have locks of their own.
 */
#include "driver/logix/collector.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "driver/point_map.h"
#include "driver/protocol.h"
#include "net/link.h"
#include "recovery/recovery.h"

namespace corvane::driver::logix {

namespace cip = protocol::cip;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopWait = 10s;

// Call only from inside a catch block; elsewhere std::current_exception has nothing to describe.
std::string Fault() { return recovery::FaultText(std::current_exception()); }

}  // namespace

// The constructor does not report missing or unsuitable options. option_ just stays empty, and
// init turns that into an error.
Collector::Collector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {
  auto ch = GetDataChannel();
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<CIPChannel>())
    option_ = ch->Options->Get<CIPChannel>();
}

// The run is stopped first because its loop uses this object's members.
Collector::~Collector() {
  run_.Stop(kStopWait);
  StopStateTimer();
}

// Returns a copy, because init can switch between the two addresses while a write is formatting an
// error. Writers call this with mu_ held, so code holding addr_mu_ must not take mu_.
std::string Collector::Address() const {
  std::lock_guard lk(addr_mu_);
  return GetDataChannel()->Address;
}

void Collector::setAddress(std::string address) {
  std::lock_guard lk(addr_mu_);
  GetDataChannel()->Address = std::move(address);
}

// The shared copy lets read work without holding mu_ and keeps the client alive even if client_ is
// exchanged meanwhile.
std::shared_ptr<cip::Client> Collector::client() const {
  std::lock_guard lk(mu_);
  return client_;
}

// Builds a new client on each call and tries the first address, then the second if both IP2 and
// Port2 are set. The result is that of the last attempt.
Result<> Collector::init() {
  if (!option_) return Fail("channel communication option not set");
  // A reference, so the defaults filled in below stay in option_; Start relies on this when it
  // reads FrameInterval after init.
  CIPChannel& o = *option_;
  if (o.ConnectTimeout == 0) o.ConnectTimeout = 10;
  cip::Option co;
  co.Route = fmt::format("1,{}", o.Slot);
  co.Timeout = std::chrono::seconds(o.ConnectTimeout);
  // Reconnecting is left to connect, which also updates the channel and point states.
  co.AutoReconnect = false;
  const log::Log logger = Logger();
  co.Logger = [logger](std::string_view line) { logger.Debug("{}", line); };
  co.Gate = [logger] { return logger.Enabled(log::Level::Debug); };
  if (o.FrameInterval <= 0) o.FrameInterval = 10;
  Logger().Info("channel init");
  if (o.IP.empty() || o.Port == 0) return Fail("ip or port is empty");

  setAddress(fmt::format("{}:{}", o.IP, o.Port));
  co.Host = o.IP;
  co.Port = fmt::format(":{}", o.Port);
  auto fresh = std::make_shared<cip::Client>(co);
  auto r = fresh->Connect();
  if (!r && !o.IP2.empty() && o.Port2 > 0) {
    // Logged before setAddress, so that the message names the address that failed.
    Logger().Info("failed to connect to PLC({}): {}", Address(), r.error().What());
    setAddress(fmt::format("{}:{}", o.IP2, o.Port2));
    co.Host = o.IP2;
    co.Port = fmt::format(":{}", o.Port2);
    fresh = std::make_shared<cip::Client>(co);
    r = fresh->Connect();
  }
  std::shared_ptr<cip::Client> old;
  {
    // The new client is stored even when its connection failed. Only the exchange happens under
    // the lock; the old client is disconnected after it, so writers do not wait for that.
    std::lock_guard lk(mu_);
    old = std::exchange(client_, fresh);
  }
  if (old) (void)old->Disconnect();
  return r;
}

// Blocks until a connection stands or the run is stopped, trying once at once and then after each
// kRetry wait. It returns nothing, so the caller has to check run_.Running() before reading.
void Collector::connect() {
  if (connected_) return;
  auto r = init();
  if (r) {
    connected_ = true;
    Connected();
    return;
  }
  Logger().Info("failed to connect to PLC({}): {}", Address(), r.error().What());
  // Down for a retry interval at least: the points go offline now (the debounce would skip them
  // once they are marked).
  DeviceOffline();
  Disconnected();
  plc::MarkPointsOffline(*this);
  while (run_.Running()) {
    if (Wait(run_.Token(), kRetry)) return;
    if (!run_.Running()) return;
    r = init();
    if (r) {
      connected_ = true;
      Connected();
      return;
    }
    Logger().Info("failed to connect to PLC({}): {}", Address(), r.error().What());
  }
}

// Called by InitPoints for the points. Virtual points and those without an address succeed but get
// no record, which later keeps them out of the frames. The key is the point's own address, so a
// record is of use only while that point exists.
Result<> Collector::AddPoint(Device&, MeasurePoint& point) {
  if (point.DevicePoint.Virtual || point.DevicePoint.Addr.empty()) return {};
  auto rec = parseAddress(point.DevicePoint.Addr, point.DevicePoint.IsArray, point.DevicePoint.PointID);
  if (!rec) return Failf("parse address error: {}", rec.error().What());
  std::lock_guard lk(mu_);
  records_[&point] = *rec;
  return {};
}

Result<> Collector::Start() {
  run_.Began();
  const log::Log& logger = Logger();
  Result<> result;
  try {
    if (auto r = init(); !r) {
      logger.Error("init error: {}", r.error().What());
      result = Fail(r.error());
    } else {
      connected_ = true;
      Connected();
      logger.Info("channel start");
      if (run_.Running()) {
        {
          // Old records are dropped before the points are added again. The lock ends with this
          // block because AddPoint takes mu_ itself.
          std::lock_guard lk(mu_);
          records_.clear();
        }
        if (auto r = InitPoints([this](Device& d, MeasurePoint& p) { return AddPoint(d, p); }); !r)
          logger.Warn("init device error: {}", r.error().What());

        // The ordered map puts shorter intervals first: points at 1000, 500 and 1000 ms make two
        // frames, the 500 ms one ahead.
        std::map<int64_t, Frame> byInterval;
        if (auto devices = GetDeviceMap()) {
          std::lock_guard lk(mu_);
          for (const auto& [id, dev] : *devices)
            for (const auto& [pid, p] : dev->PointMap) {
              if (p->DevicePoint.Virtual) continue;
              auto it = records_.find(p.get());
              if (it == records_.end() || it->second.Addr.empty()) continue;
              if (p->DevicePoint.UpdateInterval <= 0) p->DevicePoint.UpdateInterval = 1000;
              Frame& f = byInterval[p->DevicePoint.UpdateInterval];
              f.Interval = p->DevicePoint.UpdateInterval;
              f.Points.emplace_back(p.get(), it->second);
            }
        }
        std::vector<Frame> frames;
        for (auto& [interval, f] : byInterval) frames.push_back(std::move(f));
        {
          std::lock_guard lk(frames_mu_);
          // A copy is published, so Frames() never touches the list the loop is working on.
          frames_ = frames;
        }
        const auto pauseEach = std::chrono::milliseconds(option_->FrameInterval);
        if (frames.empty()) {
          while (!Wait(run_.Token(), 10s)) logger.Info("no device available or no points available");
        } else {
          while (run_.Running()) {
            for (auto& f : frames) {
              // Checked before each frame and not once per pass, because the previous read may
              // have dropped the connection.
              connect();
              if (!run_.Running()) break;
              read(f);
              run_.Pause(pauseEach);
            }
            if (!run_.Running()) break;
            // Runs once per full pass, after all frames have been read.
            HandleData();
          }
        }
      }
    }
  } catch (...) {
    logger.Error("panic: {}", Fault());
    result = Fail("panic: " + Fault());
  }
  // Also when Stop came before the loop: the connection of init is not kept.
  if (auto c = client(); c && c->IsConnected()) (void)c->Disconnect();
  // Reached after a failed init, a normal stop and an exception alike. Ended comes last, so the
  // run is reported over only once the connection has been closed.
  connected_ = false;
  run_.Ended();
  return result;
}

// Reads one frame in a single ReadTags call and spreads the results over its points. Two int16
// scalars on tag "Speed" share one entry in reads, while a float32 point on the same tag gets a
// second.
void Collector::read(Frame& frame) {
  // One read per distinct tag and kind: points that share them share the value.
  std::vector<cip::TagRead> reads;
  std::vector<std::pair<MeasurePoint*, size_t>> points;
  std::map<std::tuple<std::string, cip::Kind, uint16_t>, size_t> index;
  for (auto& [point, rec] : frame.Points) {
    auto kind = ReadKind(point->DevicePoint.ValueType);
    if (!kind) continue;
    // 0 marks a scalar. parseAddress limits array counts to 65535, so the cast loses nothing.
    const uint16_t count = point->DevicePoint.IsArray ? static_cast<uint16_t>(rec.ArraySize) : 0;
    // reads.size() is the position the new entry will take, so the push has to follow directly
    // whenever the key is new.
    auto [it, fresh] = index.try_emplace({rec.Addr, *kind, count}, reads.size());
    if (fresh) reads.push_back({rec.Addr, *kind, count});
    points.emplace_back(point, it->second);
  }
  if (reads.empty()) return;
  auto c = client();
  if (!c) return;
  auto got = c->ReadTags(reads);
  if (!got) {
    const Error& e = got.error();
    // A timeout or an error that is not a network error keeps the connection, and the points keep
    // their values until a later pass. Other network errors close it and clear connected_, which
    // makes the next connect() call reconnect.
    if (!net::IsNetworkError(e) || net::IsTimeout(e)) return;
    if (c->IsConnected())
      if (auto r = c->Disconnect(); !r) Logger().Info("close connection error: {}", r.error().What());
    connected_ = false;
    Disconnected();
    return;
  }
  // A tag that fails (unknown to the controller, of another type) is logged once until it reads
  // again; the frame's other tags keep their reads.
  for (size_t i = 0; i < reads.size(); ++i) {
    // Results are matched to requests by position, here and in the loop below.
    const auto& r = (*got)[i];
    if (r) {
      failing_.erase(reads[i].Tag);
    } else if (failing_.insert(reads[i].Tag).second) {
      Logger().Warn("read tag {} error: {}", reads[i].Tag, r.error().What());
    }
  }
  for (auto& [point, i] : points) {
    const auto& r = (*got)[i];
    if (!r) continue;
    bool was_offline;
    {
      // Sampled before UpdateValue, so that the state from before this read decides whether the
      // point has come back.
      std::lock_guard pl(*point);
      was_offline = point->Quality == kOfflineQuality;
    }
    if (auto u = point->UpdateValue(*r); !u) {
      Logger().Warn("update value error: {}", u.error().What());
    } else if (was_offline) {
      // Published offline while the controller was away: good again, even when unchanged.
      std::lock_guard pl(*point);
      point->Quality = 0;
      point->Changed = true;
    }
  }
}

Result<> Collector::Stop() { return plc::StopChannel(*this, run_, kStopWait); }

// One point's write under the collector's lock.
Result<> Collector::writeOne(MeasurePoint& point, std::string_view text) {
  // A virtual point has no tag on the controller; the text is stored in the point itself as a
  // string.
  if (point.DevicePoint.Virtual) return point.UpdateValue(corvane::Value(std::string(text)));
  auto it = records_.find(&point);
  if (it == records_.end() || it->second.Addr.empty())
    return Failf("无法执行控制输出, 测点地址为空:{}", point.DevicePoint.PointID);
  auto v = ParseWriteValue(point.DevicePoint.ValueType, text, point.DevicePoint.PointID);
  if (!v) return Fail(v.error());
  // client_ is used directly because the caller already holds mu_, which client() would lock
  // again.
  if (!client_) return Failf("PLC not connected: {}", Address());
  return client_->WriteTag(it->second.Addr, *v);
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  Result<> r;
  try {
    if (!run_.Running()) {
      r = Failf("logix collector not running: {}", Address());
    } else {
      // Held until the write returns, so init cannot exchange the client and Start cannot clear
      // the records in between.
      std::lock_guard lk(mu_);
      auto p = GetPoint(req.DeviceID, req.PointID);
      r = p ? writeOne(*p, req.Value) : Failf("无法执行控制输出, 测点不存在:{}", req.PointID);
    }
  } catch (...) {
    r = Fail("[Recovery] panic recovered: " + Fault());
  }
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

// Collects all values first and sends them in one WriteTags call. An unknown point or bad text
// ends the collecting, and then nothing goes to the controller, not even the values already
// accepted. Virtual points are updated on the way, so those handled before the error keep their
// new value.
Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  Result<> r;
  try {
    if (!run_.Running()) {
      r = Failf("logix collector not running: {}", Address());
    } else {
      std::lock_guard lk(mu_);
      std::vector<std::pair<std::string, corvane::Value>> values;
      for (const auto& [device_id, points] : req.Devices) {
        for (const auto& [point_id, text] : points) {
          auto p = GetPoint(device_id, point_id);
          if (!p) {
            std::printf("point not found:%s\n", point_id.c_str());
            std::fflush(stdout);
            r = Failf("无法执行控制输出, 测点不存在:{}", point_id);
            break;
          }
          if (p->DevicePoint.Virtual) {
            r = p->UpdateValue(corvane::Value(text));
            if (!r) break;
            continue;
          }
          auto it = records_.find(p.get());
          if (it == records_.end() || it->second.Addr.empty()) continue;
          auto v = ParseWriteValue(p->DevicePoint.ValueType, text, point_id);
          if (!v) {
            r = Fail(v.error());
            break;
          }
          values.emplace_back(it->second.Addr, std::move(*v));
        }
        // The breaks above leave only the inner loop; this one ends the device loop too.
        if (!r) break;
      }
      // A batch of virtual points alone leaves values empty and succeeds without a client.
      if (r && !values.empty()) {
        if (!client_) {
          r = Failf("PLC not connected: {}", Address());
        } else {
          r = client_->WriteTags(values);
        }
      }
    }
  } catch (...) {
    r = Fail("[Recovery] panic recovered: " + Fault());
  }
  if (!r) Logger().Info("{}", r.error().What());
  return r;
}

// The copied frames hold plain pointers to the points and do not keep them alive.
std::vector<Frame> Collector::Frames() const {
  std::lock_guard lk(frames_mu_);
  return frames_;
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::logix
