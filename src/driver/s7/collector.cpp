/*
 * Runs one PLC channel: Start parses the point addresses, packs them into frames and stays in the
 * poll loop until the run is stopped. Each pass connects if needed, reads the due frames and
 * decodes their points. The outcome of a read decides whether the PLC counts as online and whether
 * the link is closed, after which the next connect uses the other handler if there is one. Writes
 * share the link with the poll through mu_.
 */
#include "driver/s7/collector.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "driver/protocol.h"
#include "driver/s7/decode.h"
#include "driver/s7/writes.h"
#include "driver/worker_pool.h"
#include "net/link.h"
#include "recovery/recovery.h"

namespace corvane::driver::s7 {

namespace ps7 = protocol::s7;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 3s;
constexpr auto kNoFrameTick = 10s;
constexpr auto kStopWait = 10s;
// Caps the pause between passes. As poll calls connect before it looks at what is due, a lost link
// is retried about once a second even when the next frame is due in a minute, unless FrameInterval
// is longer.
constexpr auto kMaxPassPause = 1s;
constexpr size_t kReadBuffer = 255;

// Call it only inside a catch block; elsewhere there is no current exception.
std::string Fault() { return recovery::FaultText(std::current_exception()); }

}  // namespace

bool Slaver::StateChanged(bool state, SteadyTime now) {
  // A zero LastStateChangeTime marks a state never set, so the first call counts as a change even
  // when it sets the offline state a new Slaver already has.
  if (state == State && LastStateChangeTime != SteadyTime{}) return false;
  LastStateChangeTime = now;
  State = state;
  return true;
}

Collector::Collector(std::shared_ptr<models::DataChannel> row, TaskRunner runner)
    : BaseCollector(std::move(row)), runner_(std::move(runner)) {
  auto ch = GetDataChannel();
  // Defaults must be filled before the two limits are copied into slaver_. Without the record
  // option_ stays null, which Start turns into an error.
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<S7Channel>()) {
    option_ = ch->Options->Get<S7Channel>();
    slaver_.idleTimeout = option_->DeviceIdleTimeout;
    slaver_.readTimeoutTimes = option_->ReadTimeoutTimes;
  }
  if (!runner_) {
    runner_ = [this](size_t n, const std::function<void(size_t)>& task) { SharedPool().RunAll(n, task, Logger()); };
  }
}

Collector::~Collector() {
  // The running Start uses these members, so the run is stopped and waited for, up to kStopWait,
  // before they are destroyed.
  run_.Stop(kStopWait);
  StopStateTimer();
}

std::string Collector::Address() const { return GetDataChannel()->Address; }

// Needs option_ to be set, which Start checks first. The handlers are only built here; connect
// opens them.
Result<> Collector::init() {
  auto& o = *option_;
  // The limits are corrected in the record itself: FrameInterval 0 becomes 10 ms and ReadTimeout
  // 50 becomes 100 ms. A LinkIdleTimeout of 0 leaves the record alone and gives 180 s.
  if (o.FrameInterval <= 0) o.FrameInterval = 10;
  if (o.ReadTimeout <= 100) o.ReadTimeout = 100;
  linkIdleTimeout_ = o.LinkIdleTimeout > 0 ? std::chrono::seconds(o.LinkIdleTimeout) : std::chrono::seconds(180);
  frameInterval_ = std::chrono::milliseconds(o.FrameInterval);
  Logger().Info("channel init");
  if (o.IP.empty() || o.Port == 0) return Fail("ip or port is empty");
  const log::Log& logger = Logger();
  auto make = [&](const std::string& ip, int64_t port) {
    auto h = ps7::NewTCPClientHandler(fmt::format("{}:{}", ip, port), static_cast<int>(o.Rack), static_cast<int>(o.Slot));
    h->SetConnectTimeout(kConnectTimeout);
    h->SetTimeout(std::chrono::milliseconds(o.ReadTimeout));
    h->SetIdleTimeout(linkIdleTimeout_);
    h->SetLogger([logger](std::string_view line) {
      while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      logger.Debug("{}", line);
    });
    return h;
  };
  handler1_ = make(o.IP, o.Port);
  if (!o.IP2.empty() && o.Port2 > 0) handler2_ = make(o.IP2, o.Port2);
  return {};
}

Result<> Collector::AddPoint(Device&, MeasurePoint& point) {
  // Success is returned for a bad address too: having no record is what keeps a point out of the
  // frames and makes writeOne refuse it.
  if (point.DevicePoint.Virtual || point.DevicePoint.Addr.empty()) return {};
  auto rec = parseS7Address(point);
  if (!rec) {
    Logger().Info("parse address error: {}", rec.error().What());
    return {};
  }
  std::lock_guard lk(mu_);
  records_[&point] = *rec;
  return {};
}

Result<> Collector::Start() {
  run_.Began();
  const log::Log& logger = Logger();
  Result<> result;
  bool link_held = false;
  try {
    if (!option_) {
      logger.Error("channel communication option not set");
      result = Fail("channel communication option not set");
    } else {
      logger.Info("channel start");
      if (auto r = init(); !r) {
        result = Fail(r.error());
      } else if (run_.Running()) {
        // Set before connect, so that the cleanup below also closes the link after an exception. A
        // run stopped during init skips this branch and returns success.
        link_held = true;
        connect();
        {
          std::lock_guard lk(mu_);
          // Records are keyed by point pointer, so those of an earlier run must go before
          // InitPoints adds new ones.
          records_.clear();
        }
        if (auto r = InitPoints([this](Device& d, MeasurePoint& p) { return AddPoint(d, p); }); !r)
          logger.Warn("init device error: {}", r.error().What());

        // Frames carry bare point pointers, so the points must stay alive as long as poll runs.
        std::vector<FramePoint> points;
        if (auto devices = GetDeviceMap()) {
          std::lock_guard lk(mu_);
          for (const auto& [id, dev] : *devices)
            for (const auto& [pid, p] : dev->PointMap)
              if (auto it = records_.find(p.get()); it != records_.end()) points.push_back({p.get(), it->second});
        }
        FramePlan plan = initFrames(points);
        for (const auto& fp : plan.refused)
          logger.Warn("point longer than one frame ({} > {} bytes), not polled: deviceID={} pointID={}", fp.rec.ByteLen,
                      kFrameLimit, fp.point->DevicePoint.DeviceID, fp.point->DevicePoint.PointID);
        {
          // A separate lock lets Frames() answer while a read holds mu_ for a whole exchange.
          std::lock_guard lk(frames_mu_);
          frameInfo_.clear();
          for (const auto& f : plan.frames)
            frameInfo_.push_back({f.RegType, f.DBIndex, f.Start, f.End, f.Interval, f.points.size()});
        }
        logger.Info("channel started, device count: {}, frame count:{}", DeviceCount(), plan.frames.size());
        if (!plan.frames.empty()) {
          // Starts the link's idle clock. Left at zero, the first read timeout could already look
          // longer than linkIdleTimeout_ and drop the link.
          lastActive_ = SteadyClock::now();
          poll(plan.frames);
        } else {
          while (!Wait(run_.Token(), kNoFrameTick)) logger.Info("no device available or no points available");
        }
      }
    }
  } catch (...) {
    logger.Error("panic: {}", Fault());
    result = Fail("panic: " + Fault());
  }
  if (link_held) {
    std::lock_guard lk(mu_);
    if (handler_) (void)handler_->Close();
    connected_ = false;
  }
  logger.Debug("channel finished");
  // Comes after the link is closed, because a waiting Stop or destructor may go on from here.
  run_.Ended();
  return result;
}

void Collector::connect() {
  std::lock_guard lk(mu_);
  if (connected_) return;
  // The first attempt takes the master. With a backup, each later attempt swaps handlers, whether
  // the last one failed or its link was lost, so a dead master gives master, backup, master and so
  // on until one connects. Without a backup the same handler connects again.
  if (!handler_) {
    handler_ = handler1_;
    client_ = ps7::NewClient(handler_);
  } else if (handler2_) {
    if (handler_ == handler1_) {
      Logger().Info("change to slave channel");
      handler_ = handler2_;
    } else {
      Logger().Info("change to master channel");
      handler_ = handler1_;
    }
    client_ = ps7::NewClient(handler_);
  }
  if (!handler_) return;
  if (auto r = handler_->Connect(); !r) {
    Logger().Info("failed to connect to plc: {}", r.error().What());
    connected_ = false;
    // Runs with mu_ held, as Connected does below, so neither may call a method that locks mu_.
    Disconnected();
    return;
  }
  connected_ = true;
  Connected();
}

void Collector::poll(std::vector<Frame>& frames) {
  while (run_.Running()) {
    bool read_any = false;
    for (auto& f : frames) {
      connect();
      // connect can block until its timeout, so a stop is looked for again before the read.
      if (!run_.Running()) return;
      const auto now = SteadyClock::now();
      if (!f.due(now)) continue;
      SteadyTime previous;
      {
        std::lock_guard lk(mu_);
        // An offline PLC gets one read per idle time, from the first due frame. With idleTimeout
        // 20 and the last request at second 100, frames are skipped until second 120. A zero
        // LastRequestTime means nothing was asked yet, so the first read goes out at once.
        if (!slaver_.State && slaver_.LastRequestTime != SteadyTime{} &&
            slaver_.LastRequestTime + std::chrono::seconds(slaver_.idleTimeout) > now)
          continue;
        previous = slaver_.LastRequestTime;
        slaver_.LastRequestTime = now;
      }
      read_any = true;
      const ReadOutcome outcome = readData(f);
      if (outcome == ReadOutcome::Ok) run_.Pause(frameInterval_);
      if (outcome == ReadOutcome::Refused) {
        // The PLC answered: a refused item must not use up the one attempt an offline PLC gets
        // per idle time, or a bad address that sorts first would keep every other frame unread.
        std::lock_guard lk(mu_);
        if (slaver_.LastRequestTime == now) slaver_.LastRequestTime = previous;
      }
      if (!run_.Running()) return;
    }
    // Points change only through a read, so a pass without one has nothing to hand on.
    if (read_any) HandleData();
    // The next pass begins FrameInterval on, or later when nothing is due before: passes in
    // between would read nothing.
    const auto now = SteadyClock::now();
    // Finds the earliest time at which a frame may be read. A frame never read counts as due now,
    // but nothing is due before offline_until: a frame due in 2 s with 15 s of idle time left
    // gives 15 s, which the clamp below cuts to 1 s.
    auto next = SteadyTime::max();
    SteadyTime offline_until{};
    {
      std::lock_guard lk(mu_);
      if (!slaver_.State && slaver_.LastRequestTime != SteadyTime{})
        offline_until = slaver_.LastRequestTime + std::chrono::seconds(slaver_.idleTimeout);
    }
    for (const auto& f : frames) {
      SteadyTime due = f.Time == SteadyTime{} ? now : f.Time + std::chrono::milliseconds(f.Interval);
      next = std::min(next, std::max(due, offline_until));
    }
    auto d = next == SteadyTime::max() ? SteadyClock::duration(kMaxPassPause) : next - now;
    // An overdue frame makes d negative, which is raised to lo. The upper bound is at least lo
    // because std::clamp needs ordered bounds, and FrameInterval may exceed a second.
    const SteadyClock::duration lo = frameInterval_;
    run_.Pause(std::clamp<SteadyClock::duration>(d, lo, std::max<SteadyClock::duration>(lo, kMaxPassPause)));
  }
}

Result<> Collector::read(Frame& frame) {
  if (frame.End < frame.Start) return Failf("frame start or end address invalid: {} ~ {}", frame.Start, frame.End);
  // Both ends belong to the frame: 10 ~ 13 gives 4.
  const int64_t n = frame.End - frame.Start + 1;
  Logger().Info("read {} reg: start={} len:{}", frame.RegType, frame.Start, n);
  // Set before the exchange, so a frame that fails also waits out its interval, counted from the
  // request and not from the reply.
  frame.Time = SteadyClock::now();
  uint8_t buf[kReadBuffer] = {};
  const int start = static_cast<int>(frame.Start);
  const int len = static_cast<int>(n);
  Result<> r;
  if (!client_) return Failf("Connection to address {} is null", handler1_->Address());
  if (frame.RegType == "V") {
    r = client_->AGReadDB(static_cast<int>(frame.DBIndex), start, len, buf);
  } else if (frame.RegType == "M") {
    r = client_->AGReadMB(start, len, buf);
  } else if (frame.RegType == "I") {
    r = client_->AGReadEB(start, len, buf);
  } else if (frame.RegType == "Q") {
    r = client_->AGReadAB(start, len, buf);
  } else if (frame.RegType == "T") {
    r = client_->AGReadTM(start, len, buf);
  } else if (frame.RegType == "C") {
    r = client_->AGReadCT(start, len, buf);
  } else {
    return Failf("frame fc invalid, fc:{}", frame.RegType);
  }
  if (!r) return r;
  std::span<const uint8_t> bytes(buf, static_cast<size_t>(n));
  const log::Log& logger = Logger();
  // The tasks use buf and other locals by reference, so the runner must not return before all of
  // them have run.
  runner_(frame.points.size(), [&](size_t i) {
    const FramePoint& fp = frame.points[i];
    if (fp.point->DevicePoint.Virtual) return;
    // A fault stays inside its point: the others are still decoded.
    try {
      decodePointValue(frame.RegType, frame.DBIndex, frame.Start, bytes, *fp.point, fp.rec);
    } catch (...) {
      logger.Error("[Recovery] panic recovered: {}", Fault());
    }
  });
  return {};
}

Collector::ReadOutcome Collector::readData(Frame& frame) {
  Result<> r;
  {
    // The caller must not hold mu_; it is taken here for the exchange and the decoding together.
    // An exception becomes an error and is sorted below like a failed read, so it does not end
    // Start.
    std::lock_guard lk(mu_);
    try {
      r = read(frame);
    } catch (...) {
      r = Fail("[Recovery] panic recovered: " + Fault());
    }
  }
  if (r) {
    lastActive_ = SteadyClock::now();
    bool online = false;
    {
      std::lock_guard lk(mu_);
      // Only a successful read clears the count; a refused item leaves it as it is.
      slaver_.ReadTimeoutCount = 0;
      if (!slaver_.State) online = slaver_.StateChanged(true);
    }
    if (online) Connected();
    return ReadOutcome::Ok;
  }

  const Error& e = r.error();
  Logger().Info("read data error: {}", e.What());
  // Refusals are sorted out first because the link still works: online state, timeout count and
  // connection stay untouched.
  const auto code = ps7::AsCommError(e);
  if (code && *code > 0x100000 && *code != 0x800000) return ReadOutcome::Refused;  // the PLC refused the item
  if (net::IsTimeout(e)) {
    bool offline = false;
    {
      std::lock_guard lk(mu_);
      slaver_.ReadTimeoutCount += 1;
      // With readTimeoutTimes 3, three timeouts are tolerated and the fourth sets the PLC offline.
      // Setting the count back to 3 stops it growing while further timeouts still pass this test;
      // StateChanged then returns false, so the offline steps run once.
      if (slaver_.ReadTimeoutCount > slaver_.readTimeoutTimes) {
        slaver_.ReadTimeoutCount = slaver_.readTimeoutTimes;
        offline = slaver_.StateChanged(false);
      }
    }
    if (offline) {
      Logger().Info("device offline: {}", Address());
      DeviceOffline();
      plc::MarkPointsOffline(*this);
    }
    if (handler2_ && connected_ && SteadyClock::now() - lastActive_ > linkIdleTimeout_) {
      // No read has succeeded for linkIdleTimeout_, so the link is dropped and the next connect
      // takes the other handler. Restarting the clock gives that link the full time before it is
      // given up in turn.
      lastActive_ = SteadyClock::now();
      {
        std::lock_guard lk(mu_);
        if (handler_) (void)handler_->Close();
        connected_ = false;
      }
      Disconnected();
    }
    return ReadOutcome::Failed;
  }
  linkLost();
  return ReadOutcome::Failed;
}

void Collector::linkLost() {
  {
    // Being offline also holds back reads: even if the next connect succeeds at once, poll waits
    // until idleTimeout seconds after the failed request.
    std::lock_guard lk(mu_);
    (void)slaver_.StateChanged(false);
  }
  // Unlike the timeout path, these run on the first error and on every loss, even when the PLC was
  // already offline.
  DeviceOffline();
  plc::MarkPointsOffline(*this);
  {
    std::lock_guard lk(mu_);
    if (handler_)
      if (auto c = handler_->Close(); !c) Logger().Info("close connection error: {}", c.error().What());
    connected_ = false;
  }
  Disconnected();
}

Result<> Collector::Stop() { return plc::StopChannel(*this, run_, kStopWait); }

// One point's write under the collector's lock.
Result<> Collector::writeOne(MeasurePoint& point, std::string_view text) {
  // A virtual point takes the text as its value directly and needs neither a record nor a link.
  if (point.DevicePoint.Virtual) return point.UpdateValue(corvane::Value(std::string(text)));
  auto it = records_.find(&point);
  const std::string reg = it == records_.end() ? std::string() : it->second.RegType;
  // T and C points are polled but cannot be written. A point without a record has an empty reg and
  // also ends here, before it->second is used.
  if (reg != "Q" && reg != "V" && reg != "I" && reg != "M") return Failf("reg type not supported:{}", reg);
  if (!client_) return Failf("Connection to address {} is null", handler1_ ? handler1_->Address() : Address());
  auto r = writePoint(*client_, it->second, point.DevicePoint.ValueType, text);
  if (!r) {
    Logger().Warn("set data error: {}", r.error().What());
    // A broken connection: the next frame read fails and takes the link-loss path.
    if (net::IsNetworkError(r.error()) && !net::IsTimeout(r.error())) {
      if (handler_) (void)handler_->Close();
      Disconnected();
    }
  }
  return r;
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  Result<> r;
  try {
    // Checked before taking mu_, so a write to a stopped collector does not wait for the lock.
    if (!run_.Running()) {
      r = Failf("s7 collector not running: {}", Address());
    } else {
      std::lock_guard lk(mu_);
      auto dev = GetDevice(req.DeviceID);
      auto p = dev ? dev->PointMap.Find(req.PointID) : nullptr;
      r = p ? writeOne(*p, req.Value) : Failf("无法执行控制输出, 测点不存在:{}", req.PointID);
    }
  } catch (...) {
    r = Fail("[Recovery] panic recovered: " + Fault());
  }
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  Result<> r;
  try {
    if (!run_.Running()) {
      r = Failf("s7 collector not running: {}", Address());
    } else {
      // One lock covers the batch, so no frame is read between its writes. The first failure ends
      // it, but values already written stay written; an empty request succeeds.
      std::lock_guard lk(mu_);
      for (const auto& [device_id, values] : req.Devices) {
        auto dev = GetDevice(device_id);
        for (const auto& [point_id, text] : values) {
          auto p = dev ? dev->PointMap.Find(point_id) : nullptr;
          if (!p) {
            std::printf("point not found:%s\n", point_id.c_str());
            r = Failf("无法执行控制输出, 测点不存在:{}", point_id);
            break;
          }
          r = writeOne(*p, text);
          if (!r) break;
        }
        // The breaks above leave only the inner loop; this one stops the remaining devices.
        if (!r) break;
      }
    }
  } catch (...) {
    r = Fail("[Recovery] panic recovered: " + Fault());
  }
  if (!r) Logger().Info("{}", r.error().What());
  return r;
}

std::vector<Collector::FrameInfo> Collector::Frames() const {
  std::lock_guard lk(frames_mu_);
  return frameInfo_;
}

bool Collector::PlcOnline() const {
  // May wait for an exchange in progress. The result can be false while LinkConnected is true, for
  // instance after repeated read timeouts.
  std::lock_guard lk(mu_);
  return slaver_.State;
}

int Collector::HandlerInUse() const {
  std::lock_guard lk(mu_);
  if (!handler_) return 0;
  return handler_ == handler1_ ? 1 : 2;
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  // A row without its options record still gets a collector; the failure shows when Start is
  // called.
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::s7
