// The PLC collector template: the protocol-free half of a polling collector.
//
// Pieces, each usable on its own:
//   - PointTable: the records a driver makes of its points' addresses (the driver owns them; the
//     measure point carries none);
//   - Frame and PackRuns: read requests of one station, one area and one interval at consecutive
//     addresses, and the due rule;
//   - Slaver: a station's online state, its time-out count and the idle back-off;
//   - Poller: the running flag, the stop signal and the due-time pass loop;
//   - Publish, PublishItems, PublishStates: decoded values into the point pipeline;
//   - ParseOnOff and Unscale: the value texts of writes;
//   - NumberWidth, NumberValue, NumberBytes, OrderedText: values in a PLC's memory;
//   - Collector: all of the above with a main and a backup link, failover, time-out and
//     disconnect handling, Start and Stop, the write guards and the decoding of a frame's points
//     (in the channel's task: handing a frame's points to other tasks costs more than decoding).
//
// A protocol derives from Collector and supplies a few operations (see "What the protocol
// supplies" below): make its links, parse a point's addresses, plan the frames, read a frame and
// decode it into the frame's points, and encode a write.
//
// Concurrency: Start and everything it calls run in the channel's task. The collector's lock keeps
// the link to one request at a time: a frame read holds it for the drain (after a failed
// exchange), the station selection, the request and the decoding; writes hold it for their whole
// length. Stop may come from any task: it clears the running flag, ends every wait and waits up to
// 10 s for Start to end.
#pragma once
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "driver/base_collector.h"
#include "driver/measure_point.h"
#include "iot/iot.h"
#include "log/log.h"
#include "models/data_channel.h"
#include "models/options_common.h"
#include "net/dtu.h"
#include "net/link.h"
#include "net/serial.h"
#include "util/error.h"
#include "util/value.h"

namespace corvane::driver::plc {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// ---- points ----------------------------------------------------------------------------------

// A point of the channel with the record its driver made of the point's addresses. The device
// map owns the point; a table lives as long as the map it was loaded with.
template <typename Address>
struct Entry {
  MeasurePoint* point = nullptr;
  Address addr{};
  Device* device = nullptr;  // the point's device (same map), when the driver gave it
};

// The driver's records, in load order, with a look-up by point. Entries keep their place while
// the table grows.
//
// A point's entry is found through the slot the point carries (its place in the first table
// that took it), so a table keeps no index per point. Only a point that already has a slot from
// another table, or a second entry of its own, goes into the small index, which is looked at
// first.
template <typename Address>
class PointTable {
 public:
  using Item = Entry<Address>;
  Item& Add(MeasurePoint& point, Address addr, Device* device = nullptr) {
    const size_t place = entries_.size();
    Item& e = entries_.emplace_back(Item{&point, std::move(addr), device});
    if (point.TableSlot == MeasurePoint::kNoSlot && place < MeasurePoint::kNoSlot)
      point.TableSlot = static_cast<uint32_t>(place);
    else if (point.TableSlot != place)
      index_[&point] = &e;
    return e;
  }
  // The point's entry, or nullptr when the driver made no record of it.
  Item* Find(const MeasurePoint& point) const {
    if (!index_.empty())
      if (auto it = index_.find(&point); it != index_.end()) return it->second;
    const size_t slot = point.TableSlot;
    if (slot < entries_.size() && entries_[slot].point == &point)
      return const_cast<Item*>(&entries_[slot]);  // writable, as the driver's own record
    return nullptr;
  }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::deque<Item> entries_;
  std::unordered_map<const MeasurePoint*, Item*> index_;
};

// ---- stations --------------------------------------------------------------------------------

// One station (a slave address, a PLC station number) with at least one polled point.
struct Slaver {
  std::string devAddr;        // device address text of the first point seen
  int64_t slaverAddr = 0;     // the station's key
  int64_t idleTimeout = 20;   // seconds between attempts while not online
  int64_t readTimeoutTimes = 20;
  bool State = false;         // online
  SteadyTime LastStateChangeTime{};  // zero: never changed
  SteadyTime LastRequestTime{};      // zero: never requested
  int64_t ReadTimeoutCount = 0;

  // Sets the state; true when it changed (the first call always reports a change).
  bool StateChanged(bool state, SteadyTime now = SteadyClock::now());
};

using SlaverMap = std::map<int64_t, std::shared_ptr<Slaver>>;

// Station settings from the channel options.
struct SlaverDefaults {
  int64_t idleTimeout = 20;       // DeviceIdleTimeout, 20 when below 1
  int64_t readTimeoutTimes = 20;  // ReadTimeoutTimes, 20 when below 1
};

// The station's record, made with the defaults when the key is new.
Slaver& StationFor(SlaverMap& slavers, int64_t key, std::string_view dev_addr, const SlaverDefaults& d);

// ---- frames ----------------------------------------------------------------------------------

// One read request: points of one station and one area (a function code, a device code)
// with one update interval, covering the addresses Start to End.
template <typename Address, typename Area>
struct Frame {
  int64_t Station = 0;
  Area area{};
  uint32_t Start = 0;  // first and last address covered
  uint32_t End = 0;
  int64_t Interval = 0;  // milliseconds
  SteadyTime Time{};     // when the last read began; zero before the first
  std::vector<Entry<Address>*> points;  // ascending address order

  // Due for a read at now: a negative interval becomes 0 and is due once, 0 is never due,
  // otherwise due when never read or Interval has passed since Time.
  bool isOK(SteadyTime now = SteadyClock::now()) {
    if (Interval < 0) {
      Interval = 0;
      return true;
    }
    if (Interval == 0) return false;
    return Time == SteadyTime{} || Time + std::chrono::milliseconds(Interval) <= now;
  }
};

// Packs items sorted by address into runs: an item opens a run when there is none, when it starts
// before the run, or when its end would take the run past `limit` units; otherwise it joins and
// the run's end grows to cover it. A single item longer than the limit gets a run of its own.
// open(item, start, end) begins a run, grow(item, end) adds an item to the current one.
template <typename T, typename AddrOf, typename ExtentOf, typename Open, typename Grow>
void PackRuns(std::span<T> sorted, uint32_t limit, AddrOf addr_of, ExtentOf extent_of, Open open, Grow grow) {
  bool current = false;
  uint32_t start = 0, end = 0;
  for (auto& item : sorted) {
    const uint32_t addr = addr_of(item);
    const uint32_t extent = std::max<uint32_t>(extent_of(item), 1);
    if (!current || addr < start || addr + extent - start > limit) {
      current = true;
      start = addr;
      end = addr + extent - 1;
      open(item, start, end);
    } else {
      end = std::max(end, addr + extent - 1);
      grow(item, end);
    }
  }
}

// ---- the running task ------------------------------------------------------------------------

// The running flag, the stop signal and the pass loop of a collector's task.
class Poller {
 public:
  // The loop's pacing: a pass begins kPassPause after the last one at the soonest (a frame is read
  // at most that late after its due time), and no later than kMaxPassPause even when no frame
  // has a due time.
  static constexpr std::chrono::milliseconds kPassPause{1};
  static constexpr std::chrono::seconds kMaxPassPause{1};

  bool Running() const { return running_.load(); }
  // Clears the running flag and ends every wait; true when it was running.
  bool RequestStop();
  std::stop_token Token() const { return stop_.get_token(); }
  // Sleeps for d, or until RequestStop; true when stopped.
  bool Pause(std::chrono::nanoseconds d);

  // Start's task: Began when it starts, Ended on every way out; WaitEnded waits for that (when
  // it began) at most d.
  void Began() { began_ = true; }
  void Ended();
  void WaitEnded(std::chrono::nanoseconds d);

  // Passes while running: visit(i) for every frame i in order (stopping when the flag clears),
  // hand_off() after a pass in which a visit sent a request (points change only through a
  // request, its reply or its time-out), then a pause until the earliest due(i) — nullopt for a
  // frame that is never due — but at least kPassPause and at most kMaxPassPause.
  template <typename Visit, typename Due, typename HandOff>
  void Run(size_t frames, Visit&& visit, Due&& due, HandOff&& hand_off) {
    while (Running()) {
      bool requested = false;
      for (size_t i = 0; i < frames; ++i) {
        if (!Running()) return;
        if (visit(i)) requested = true;
      }
      if (requested) hand_off();
      const auto now = SteadyClock::now();
      auto next = SteadyTime::max();
      for (size_t i = 0; i < frames; ++i)
        if (std::optional<SteadyTime> d = due(i, now)) next = std::min(next, *d);
      auto d = next == SteadyTime::max() ? SteadyClock::duration(kMaxPassPause) : next - now;
      Pause(std::clamp<SteadyClock::duration>(d, kPassPause, kMaxPassPause));
    }
  }

 private:
  std::atomic<bool> running_{true};
  std::stop_source stop_;
  // 0 while running, 1 once stopped: the word Pause sleeps on (a futex), so a pause is one call
  // with no lock or condition variable around it, and RequestStop ends it at once.
  std::atomic<uint32_t> stopped_{0};
  std::atomic<bool> began_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// ---- decoded values into points --------------------------------------------------------------

// A good read's raw value through the point pipeline. A point that was offline is good again with
// its first value after the read, and handed on even when its value did not change. A value the
// pipeline refuses is logged at debug level ("update point value error: %v").
void Publish(MeasurePoint& p, const Value& raw, const log::Log& logger);
// The elements a read decoded of a list point (index, raw value) through the pipeline one by
// one; a point without a value first gets count zero elements. The whole list is then handed on
// as with Publish.
void PublishItems(MeasurePoint& p, size_t count, std::span<const std::pair<size_t, Value>> items,
                  const log::Log& logger);
// A list of states read whole (coil and input arrays): stored as it is and marked changed when it
// differs from the point's list (a point without a list of that length gets one of false values
// first), else handed on as with Publish.
void PublishStates(MeasurePoint& p, const ValueList& states, const log::Log& logger);

// ---- write values ----------------------------------------------------------------------------

inline constexpr std::string_view kEmptyOutput = "无法执行控制输出，输出值为空";

// An on/off text: "1", "t", "T", "TRUE", "true", "True" are on, "0", "f", "F", "FALSE", "false",
// "False" off; an empty text fails with kEmptyOutput, any other with "invalid boolean value: %s".
Result<bool> ParseOnOff(std::string_view text);

// A number text to write into a scaled point: "true" 1, "false" 0, an empty text kEmptyOutput,
// otherwise a decimal number from which the point's base value is subtracted and which is divided
// by its factor (when not 0), with the pipeline's exact decimal arithmetic rounded to 16 decimal
// places: the inverse of the pipeline's scaling.
Result<double> Unscale(const MeasurePoint& point, std::string_view text);
// The same with the base value and factor given.
Result<double> Unscale(std::string_view text, double base, double factor);

// ---- values in a PLC's memory -----------------------------------------------------------------

// The bytes of a number value type: 1 int8/uint8, 2 int16/uint16, 4 int32/uint32/float32,
// 8 int64/uint64/float64; 0 for any other.
size_t NumberWidth(std::string_view valueType);
// A number of that value type from the first NumberWidth bytes in the given byte order; nothing
// for another value type or too few bytes.
std::optional<Value> NumberValue(std::string_view valueType, std::span<const uint8_t> bytes, std::endian order);
// The bytes of a decimal text written as that value type in the given byte order. A value
// outside the type is refused ("strconv.ParseInt: parsing \"%s\": value out of range"), never
// truncated; another value type fails with "unknown type".
Result<std::vector<uint8_t>> NumberBytes(std::string_view text, std::string_view valueType, std::endian order);
// The text of a string point's bytes by its order: "L" (or none) as they stand, "H" reversed,
// "D" the bytes at odd positions (the second of each word), "E" those at even positions.
std::string OrderedText(std::span<const uint8_t> bytes, std::string_view order);

// The serial port of a channel's serial options; the port name is used as given.
net::SerialConfig SerialSettings(const models::SerialOption& o);

// ---- the collector template ------------------------------------------------------------------

// The messages of a protocol ("{}" placeholders).
struct Texts {
  std::string_view connect_failed;  // a connection attempt failed: the address, the error
  std::string_view to_backup;       // the backup link is tried
  std::string_view to_main;         // the main link is tried again
  std::string_view offline;         // a station went offline by time-outs: its key
  std::string_view not_running;     // a write after Stop: the address
  std::string_view not_connected;   // a write without a link: the address
};

// Timing the protocol sets in Init.
struct Timing {
  // Drain after a failed exchange (a time-out or a reply that made no sense), before the next read,
  // so a late reply is never taken for the next one; 0: none. A good exchange leaves nothing to
  // drain: the reply was read whole.
  std::chrono::milliseconds frameInterval{10};
  std::chrono::seconds linkIdleTimeout{180};    // without a good read this long, a backup takes over; 0: never
  // A station goes offline at readTimeoutTimes consecutive time-outs, or with this at the one
  // after them (readTimeoutTimes + 1).
  bool offlineBeyondLimit = false;
  // The pause after a refused connect or a lost link.
  std::chrono::milliseconds reconnectPause{std::chrono::seconds(3)};
};

// What a frame looked like when planned (tests).
template <typename Area>
struct FrameInfo {
  int64_t Station;
  Area area;
  uint32_t Start, End;
  int64_t Interval;
  size_t Points;
};

// Record is the protocol's record of a point address, Area what a frame's points share besides
// their station, Link the protocol's link: Result<> Connect(), Result<> Close(), void Abandon(duration),
// and optionally std::string Target(): then a switch between links logs the texts with the new
// link's target and makes it the channel's address.
template <typename Derived, typename Record, typename Area, typename Link>
class Collector : public BaseCollector {
 public:
  using Entry = plc::Entry<Record>;
  using Table = PointTable<Record>;
  using Frame = plc::Frame<Record, Area>;

  static constexpr auto kNoFrameTick = std::chrono::seconds(10);    // "no device available" while idle
  static constexpr auto kStopWait = std::chrono::seconds(10);       // Stop waits this long for Start
  static constexpr auto kErrorDrain = std::chrono::milliseconds(10);  // after a reply that made no sense

  explicit Collector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {}
  ~Collector() override {
    if (poller_.RequestStop()) poller_.WaitEnded(kStopWait);
    StopStateTimer();
  }

  Result<> Start() override;
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return poller_.Running(); }
  std::string Address() const override {
    std::lock_guard lk(addr_mu_);
    return address_;
  }

  // The point callback of InitPoints: the protocol's record of the point (a failure is returned
  // and the point keeps no record).
  Result<> AddPoint(Device& device, MeasurePoint& point) {
    auto a = self().Parse(device, point);
    if (!a) return Fail(a.error());
    loading_.Add(point, std::move(*a), &device);
    return {};
  }

  // For tests: the frames of the running poll (their shapes), the station states, the links.
  std::vector<FrameInfo<Area>> Frames() const {
    std::lock_guard lk(frames_mu_);
    return frameInfo_;
  }
  bool SlaveOnline(int64_t station) const {
    std::lock_guard lk(mu_);
    auto it = slaverMap_.find(station);
    return it != slaverMap_.end() && it->second->State;
  }
  bool LinkConnected() const { return connected_.load(); }
  // The link in use: 1 main, 2 backup, 0 none yet.
  int HandlerInUse() const {
    std::lock_guard lk(mu_);
    if (!link_) return 0;
    return link_ == main_ ? 1 : 2;
  }

 protected:
  // ---- What the protocol supplies (Derived), in the channel's task unless noted ----
  //   static constexpr Texts kTexts;
  //   bool HasOptions() const;          the row carries the protocol's options
  //   Result<> Init();                  defaults, SetTiming, SetLinks (a failure ends Start)
  //   Result<Record> Parse(Device&, MeasurePoint&);       a point's record (AddPoint)
  //   std::vector<Frame> Plan(Table&, SlaverMap&);          frames and their stations
  //   int64_t StationOf(const Record&) const;             whose offline marks the point
  //   Result<> Read(Link&, Frame&);     under the lock: select the station, request, DecodePoints
  //   Result<> Write(Link&, MeasurePoint&, const Record*, std::string_view text);   under the lock
  //   Result<> WriteDevice(Link&, Device&, const std::map<std::string, std::string>& values);  same
  //   void Release(Link&);              optional: the end of Start (default: Close, logged)

  Derived& self() { return static_cast<Derived&>(*this); }
  const Derived& self() const { return static_cast<const Derived&>(*this); }

  void SetTiming(Timing t) { timing_ = t; }
  const Timing& timing() const { return timing_; }
  // The main link and an optional backup; the first connection attempt uses the main one.
  void SetLinks(std::shared_ptr<Link> main, std::shared_ptr<Link> backup = nullptr) {
    std::lock_guard lk(mu_);
    main_ = std::move(main);
    backup_ = std::move(backup);
    link_.reset();
  }
  // The channel's address (messages, the web API).
  void SetAddress(std::string address) {
    {
      std::lock_guard lk(addr_mu_);
      address_ = address;
    }
    GetDataChannel()->Address = std::move(address);
  }
  // The point table of the running poll: read it under the lock, or in Start's task.
  const Table& Points() const { return table_; }

  // Decodes each point of the frame with fn(entry), in this task; a fault stays inside its point
  // (logged on `faults` as "[Recovery] panic recovered: %v") and the other points still decode.
  template <typename F>
  void DecodePoints(Frame& frame, F&& fn, const log::Log& faults) {
    // A point is touched once a poll, so it is out of the caches by then: the points two ahead
    // (and the entries four ahead, which lead to them) are fetched while this one decodes,
    // instead of one miss after the other.
    constexpr size_t kAhead = 2;
    const auto& points = frame.points;
    const size_t n = points.size();
    for (size_t i = 0; i < 2 * kAhead && i < n; ++i) __builtin_prefetch(points[i], 0);
    for (size_t i = 0; i < kAhead && i < n; ++i) Prefetch(*points[i]->point);
    for (size_t i = 0; i < n; ++i) {
      Entry* e = points[i];
      if (i + 2 * kAhead < n) __builtin_prefetch(points[i + 2 * kAhead], 0);
      if (i + kAhead < n) Prefetch(*points[i + kAhead]->point);
      try {
        fn(*e);
      } catch (const std::exception& ex) {
        faults.Error("[Recovery] panic recovered: {}", ex.what());
      } catch (...) {
        faults.Error("[Recovery] panic recovered: unknown fault");
      }
    }
  }

  void Release(Link& link) {
    if (auto r = link.Close(); !r) Logger().Error("close connection error: {}", r.error().What());
  }

  // Every cache line of a point, for writing.
  static void Prefetch(const MeasurePoint& point) {
    constexpr uintptr_t kLine = 64;
    const auto first = reinterpret_cast<uintptr_t>(&point) & ~(kLine - 1);
    const auto last = reinterpret_cast<uintptr_t>(&point) + sizeof(MeasurePoint) - 1;
    for (uintptr_t at = first; at <= last; at += kLine) __builtin_prefetch(reinterpret_cast<const void*>(at), 1);
  }

  // A batch write of one device's values, point by point through the protocol's Write (virtual
  // points through the pipeline), under the lock: the first failure ends it, is logged as
  // "batch set value failure: %v" and returned; a point the device lacks fails with
  // "无法执行控制输出, 测点不存在:%s".
  Result<> WriteEach(Link& link, Device& device, const std::map<std::string, std::string>& values) {
    for (const auto& [pid, text] : values) {
      auto p = device.PointMap.Find(pid);
      if (!p) return Failf("无法执行控制输出, 测点不存在:{}", pid);
      if (p->DevicePoint.Virtual) {
        if (auto r = p->UpdateValue(corvane::Value(text)); !r) return r;
        continue;
      }
      const Entry* e = table_.Find(*p);
      if (auto r = self().Write(link, *p, e ? &e->addr : nullptr, text); !r) {
        Logger().Info("batch set value failure: {}", r.error().What());
        return r;
      }
    }
    return {};
  }

  template <typename... A>
  static std::string Text(std::string_view f, A&&... a) {
    return fmt::format(fmt::runtime(f), std::forward<A>(a)...);
  }

  mutable std::mutex mu_;  // the collector's lock: one request on the link at a time

 private:
  void connect(std::stop_token st);
  bool readData(Frame& frame, std::stop_token st);
  void handleTimeout(Slaver& slave);
  void handleDisconnect();
  void releaseLinks();
  // The devices a pass may have changed, and their hand-off (the only devices whose points can
  // have changed: points change through a read, its reply or its time-out).
  void touch(const Entry& e);
  void touch(const Frame& f);
  void handOff(const std::vector<Device*>& always);
  Result<> write(const std::function<Result<>(Link&)>& op, std::string_view failed_as);

  Poller poller_;
  Timing timing_;
  bool drain_ = false;  // the last exchange failed: drain before the next read (under mu_)
  std::vector<Device*> touched_;  // devices whose points a read of this pass may have changed
  bool touch_all_ = false;        // a changed point without its device: hand every device on
  Table loading_;  // filled by AddPoint during InitPoints (Start's task only)
  Table table_;    // under mu_
  SlaverMap slaverMap_;  // under mu_
  std::shared_ptr<Link> main_, backup_, link_;  // under mu_ when swapped
  std::atomic<bool> connected_{false};
  SteadyTime lastActive_{};
  mutable std::mutex addr_mu_;
  std::string address_;
  mutable std::mutex frames_mu_;
  std::vector<FrameInfo<Area>> frameInfo_;
};

// Text of the fault being handled and the task's stack, for "panic:" lines.
std::string FaultText();
std::string StackText();

// ---- template definitions --------------------------------------------------------------------

template <typename D, typename A, typename R, typename L>
Result<> Collector<D, A, R, L>::Start() {
  poller_.Began();
  const log::Log& logger = Logger();
  Result<> result;
  bool link_held = false;
  try {
    if (!self().HasOptions()) {
      logger.Error("channel communication option not set");
      result = Fail("channel communication option not set");
    } else if (auto r = self().Init(); !r) {
      logger.Error("init error:{}", r.error().What());
      result = Fail(r.error());
    } else if (poller_.Running()) {
      logger.Info("channel start");
      link_held = true;
      std::stop_token st = poller_.Token();
      connect(st);

      loading_ = Table();
      {
        std::lock_guard lk(mu_);
        slaverMap_.clear();
      }
      if (auto r = InitPoints([this](Device& d, MeasurePoint& p) { return AddPoint(d, p); }); !r)
        logger.Warn("init device error: {}", r.error().What());
      {
        std::lock_guard lk(mu_);
        table_ = std::move(loading_);
      }
      loading_ = Table();
      // Only this task changes the table, so planning reads it without the lock; the frames
      // point into it until the next start.
      SlaverMap slavers;
      std::vector<Frame> frames = self().Plan(table_, slavers);
      {
        std::lock_guard lk(mu_);
        slaverMap_ = slavers;
      }
      {
        std::lock_guard lk(frames_mu_);
        frameInfo_.clear();
        for (const auto& f : frames) frameInfo_.push_back({f.Station, f.area, f.Start, f.End, f.Interval, f.points.size()});
      }
      logger.Info("channel inited, device count: {}, frames count: {}", DeviceCount(), frames.size());
      // Devices with virtual points are handed on every pass (their points are due by time).
      std::vector<Device*> virtual_devices;
      if (auto devices = GetDeviceMap())
        for (const auto& [id, dev] : *devices)
          if (dev->PointMap.HasVirtual()) virtual_devices.push_back(dev.get());

      if (!frames.empty()) {
        lastActive_ = SteadyClock::now();
        poller_.Run(
            frames.size(),
            [&](size_t i) {
              if (!connected_) connect(st);
              return connected_ && readData(frames[i], st);
            },
            [&](size_t i, SteadyTime now) -> std::optional<SteadyTime> {
              const Frame& f = frames[i];
              if (f.Interval == 0) return std::nullopt;
              SteadyTime due =
                  f.Interval < 0 || f.Time == SteadyTime{} ? now : f.Time + std::chrono::milliseconds(f.Interval);
              // A station that is not online is tried again after its idle time.
              auto s = slavers.find(f.Station);
              if (s != slavers.end() && !s->second->State && s->second->LastRequestTime != SteadyTime{})
                due = std::max(due, s->second->LastRequestTime + std::chrono::seconds(s->second->idleTimeout));
              return due;
            },
            [&] { handOff(virtual_devices); });
      } else {
        while (!Wait(st, kNoFrameTick)) logger.Info("no device available or no points available");
      }
    }
  } catch (...) {
    std::string fault = FaultText();
    logger.Error("panic: {}", fault);
    logger.Error("panic: {}", StackText());
    result = Fail("panic: " + fault);
  }
  if (link_held) {
    try {
      releaseLinks();
    } catch (...) {
      logger.Error("panic: {}", FaultText());
    }
  }
  poller_.Ended();
  return result;
}

template <typename D, typename A, typename R, typename L>
void Collector<D, A, R, L>::touch(const Entry& e) {
  if (e.device) {
    touched_.push_back(e.device);
  } else {
    touch_all_ = true;
  }
}

template <typename D, typename A, typename R, typename L>
void Collector<D, A, R, L>::touch(const Frame& f) {
  for (const Entry* e : f.points) touch(*e);
}

template <typename D, typename A, typename R, typename L>
void Collector<D, A, R, L>::handOff(const std::vector<Device*>& always) {
  if (touch_all_) {
    HandleData();
  } else {
    touched_.insert(touched_.end(), always.begin(), always.end());
    std::sort(touched_.begin(), touched_.end());
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    HandleData(touched_);
  }
  touched_.clear();
  touch_all_ = false;
}

template <typename D, typename A, typename R, typename L>
void Collector<D, A, R, L>::releaseLinks() {
  std::shared_ptr<L> in_use, main, backup;
  {
    std::lock_guard lk(mu_);
    in_use = link_;
    main = main_;
    backup = backup_;
  }
  if (in_use) self().Release(*in_use);
  for (const auto& l : {main, backup})
    if (l && l != in_use) self().Release(*l);
  connected_ = false;
}

template <typename D, typename A, typename R, typename L>
Result<> Collector<D, A, R, L>::Stop() {
  Logger().Info("stop channel");
  if (poller_.RequestStop()) poller_.WaitEnded(kStopWait);
  StopStateTimer();
  Logger().Info("channel stoped");
  return {};
}

template <typename D, typename A, typename R, typename L>
void Collector<D, A, R, L>::connect(std::stop_token st) {
  if (connected_) return;
  std::shared_ptr<L> l;
  {
    std::lock_guard lk(mu_);
    if (!link_) {
      link_ = main_;
    } else if (backup_) {
      const bool to_backup = link_ == main_;
      link_ = to_backup ? backup_ : main_;
      if constexpr (requires(const L& x) { x.Target(); }) {
        Logger().Info("{}", Text(to_backup ? D::kTexts.to_backup : D::kTexts.to_main, link_->Target()));
        SetAddress(link_->Target());
      } else {
        Logger().Info("{}", to_backup ? D::kTexts.to_backup : D::kTexts.to_main);
      }
    }
    l = link_;
  }
  if (!l) return;
  auto r = l->Connect();
  if (!r) {
    Logger().Info("{}", Text(D::kTexts.connect_failed, Address(), r.error().What()));
    connected_ = false;
    Disconnected();
    // A time-out has taken its time already.
    if (!net::IsTimeout(r.error()) && !net::IsSerialTimeout(r.error())) Wait(st, timing_.reconnectPause);
    return;
  }
  connected_ = true;
  Connected();
}

template <typename D, typename A, typename R, typename L>
bool Collector<D, A, R, L>::readData(Frame& frame, std::stop_token st) {
  const auto now = SteadyClock::now();
  if (!frame.isOK(now)) return false;
  std::shared_ptr<Slaver> slave;
  {
    std::lock_guard lk(mu_);
    auto it = slaverMap_.find(frame.Station);
    if (it != slaverMap_.end()) slave = it->second;
  }
  if (!slave) return false;
  if (!slave->State && slave->LastRequestTime != SteadyTime{} &&
      now - slave->LastRequestTime < std::chrono::seconds(slave->idleTimeout))
    return false;
  slave->LastRequestTime = now;

  Result<> r;
  {
    std::lock_guard lk(mu_);
    try {
      if (drain_ && timing_.frameInterval > std::chrono::milliseconds::zero()) link_->Abandon(timing_.frameInterval);
      drain_ = false;
      r = self().Read(*link_, frame);
      if (!r) drain_ = true;
    } catch (...) {
      drain_ = true;
      r = Fail("[Recovery] panic recovered: " + FaultText());
    }
  }
  // A request that failed before it was sent still waits its interval, so a frame that cannot be
  // read is not tried again at every pass.
  if (frame.Time < now) frame.Time = now;
  if (r) {
    touch(frame);
    lastActive_ = SteadyClock::now();
    Connected();
    std::lock_guard lk(mu_);
    slave->ReadTimeoutCount = 0;
    if (!slave->State) slave->StateChanged(true);
    return true;
  }

  const Error& e = r.error();
  Logger().Warn("read data error: {}", e.What());
  if (net::IsTimeout(e) || net::IsSerialTimeout(e)) {
    handleTimeout(*slave);
  } else if (net::IsNetworkError(e) || e.Is(net::kCodeDtuNotConnected)) {
    handleDisconnect();
    Wait(st, timing_.reconnectPause);
  } else {
    std::lock_guard lk(mu_);
    link_->Abandon(kErrorDrain);
  }

  if (connected_ && backup_ && timing_.linkIdleTimeout > std::chrono::seconds::zero() &&
      SteadyClock::now() - lastActive_ > timing_.linkIdleTimeout) {
    lastActive_ = SteadyClock::now();
    handleDisconnect();
    Wait(st, timing_.reconnectPause);
  }
  return true;
}

template <typename D, typename A, typename R, typename L>
void Collector<D, A, R, L>::handleTimeout(Slaver& slave) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    const int64_t count = slave.ReadTimeoutCount + 1;
    slave.ReadTimeoutCount = count;
    if (count >= slave.readTimeoutTimes + (timing_.offlineBeyondLimit ? 1 : 0)) {
      slave.ReadTimeoutCount = slave.readTimeoutTimes;
      changed = slave.StateChanged(false);
    }
  }
  if (!changed) return;
  Logger().Info("{}", Text(D::kTexts.offline, slave.slaverAddr));
  const Time now = Time::Now();
  for (const Entry& e : table_) {  // this task is the only one that changes the table
    if (self().StationOf(e.addr) != slave.slaverAddr) continue;
    touch(e);
    std::lock_guard pl(*e.point);
    e.point->Quality = kOfflineQuality;
    e.point->Changed = true;
    e.point->LastUpdate = now;
  }
}

template <typename D, typename A, typename R, typename L>
void Collector<D, A, R, L>::handleDisconnect() {
  if (!connected_) return;
  Logger().Warn("connection disconnected");
  std::shared_ptr<L> l;
  {
    std::lock_guard lk(mu_);
    for (auto& [addr, s] : slaverMap_) s->StateChanged(false);
    l = link_;
  }
  DeviceOffline();
  // The points count as offline until their next good read, which publishes them again.
  if (auto devices = GetDeviceMap())
    for (const auto& [id, dev] : *devices)
      for (const auto& [pid, p] : dev->PointMap) {
        if (p->DevicePoint.Virtual) continue;
        std::lock_guard pl(*p);
        if (!p->Value.IsNull()) p->Quality = kOfflineQuality;
      }
  if (l) (void)l->Close();
  Disconnected();
  connected_ = false;
}

template <typename D, typename A, typename R, typename L>
Result<> Collector<D, A, R, L>::write(const std::function<Result<>(L&)>& op, std::string_view failed_as) {
  Result<> r;
  try {
    r = [&]() -> Result<> {
      if (!poller_.Running()) return Fail(Text(D::kTexts.not_running, Address()));
      if (!IsConnected()) return Fail(Text(D::kTexts.not_connected, Address()));
      std::lock_guard lk(mu_);
      if (!poller_.Running()) return Fail(Text(D::kTexts.not_running, Address()));
      if (!link_ || !connected_) return Fail(Text(D::kTexts.not_connected, Address()));
      auto w = op(*link_);
      if (!w) drain_ = true;
      return w;
    }();
  } catch (...) {
    r = Fail("[Recovery] panic recovered: " + FaultText());
  }
  if (!r) Logger().Error("{}{}", failed_as, r.error().What());
  return r;
}

template <typename D, typename A, typename R, typename L>
Result<> Collector<D, A, R, L>::SetValue(const iot::SetValueRequest& req) {
  return write(
      [&](L& link) -> Result<> {
        auto dev = GetDevice(req.DeviceID);
        if (!dev) return Failf("无法执行控制输出, 设备不存在:{}", req.DeviceID);
        auto p = dev->PointMap.Find(req.PointID);
        if (!p) return Failf("无法执行控制输出, 测点不存在:{}", req.PointID);
        if (p->DevicePoint.Virtual) return p->UpdateValue(corvane::Value(req.Value));
        const Entry* e = table_.Find(*p);
        auto r = self().Write(link, *p, e ? &e->addr : nullptr, req.Value);
        if (!r) Logger().Error("execute set value failure: {}", r.error().What());
        return r;
      },
      "execute set value panic: ");
}

template <typename D, typename A, typename R, typename L>
Result<> Collector<D, A, R, L>::BatchSetValue(const iot::BatchSetValueRequest& req) {
  return write(
      [&](L& link) -> Result<> {
        for (const auto& [device_id, values] : req.Devices) {
          auto dev = GetDevice(device_id);
          if (!dev) continue;
          if (auto r = self().WriteDevice(link, *dev, values); !r) return r;
        }
        return {};
      },
      "execute batch set value panic: ");
}

}  // namespace corvane::driver::plc
