/*
 * Loads a channel's points into devices and turns connection changes into debounced state updates.
 * InitPoints reads the rows, builds a new device map and swaps it in whole; readers take a
 * snapshot of that map and walk it without the lock. Connected and Disconnected only flip a flag
 * and arm a timer, and its expiry takes points offline if the link is down, stores the state and
 * publishes an event. The collector and the timer callback share one state block, which the
 * callback holds weakly. Once that block is marked stopped, the timer is not armed again.
 */
#include "driver/base_collector.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "cache/cache.h"
#include "eventbus/eventbus.h"
#include "iot/iot.h"
#include "service/data_channels_store.h"
#include "service/device_points_store.h"

namespace corvane::driver {

namespace detail {

// What the state timer reaches, through a weak reference.
struct BaseState {
  std::shared_ptr<models::DataChannel> channel;
  mutable std::mutex mu;  // guards channel->Connected, channel->Running, devices, stopped
  std::shared_ptr<const DeviceMap> devices = std::make_shared<const DeviceMap>();
  std::shared_ptr<ChannelLogger> logger;
  bool stopped = false;

  // The caller gets a snapshot: InitPoints replaces the pointer and never edits a published map,
  // so the caller can iterate after the lock is released. The Device objects inside are still
  // shared between snapshots.
  std::shared_ptr<const DeviceMap> Devices() const {
    std::lock_guard lk(mu);
    return devices;
  }
};

// A restartable one-shot timer. The timers of all collectors share one task (a task per channel
// only to wait for a rare debounce is a waste): arming it again while it waits restarts the wait;
// arming it while its callback runs makes it fire again. Callbacks run one at a time.
class StateTimer {
 public:
  explicit StateTimer(std::function<void()> fn) : core_(std::make_shared<Core>()) { core_->fn = std::move(fn); }

  ~StateTimer() { Stop(); }
  StateTimer(const StateTimer&) = delete;
  StateTimer& operator=(const StateTimer&) = delete;

  // Locks are taken in the order timer core, then hub. The hub releases its own lock before it
  // locks a core, which keeps the two orders from crossing.
  void Arm(std::chrono::nanoseconds d) {
    std::lock_guard lk(core_->mu);
    if (core_->stopped) return;
    core_->deadline = std::chrono::steady_clock::now() + d;
    core_->armed = true;
    Hub::Get().Schedule(core_, core_->deadline);
  }

  // Drops a pending expiry; waits for a callback that is running, unless called from it.
  void Stop() {
    std::unique_lock lk(core_->mu);
    core_->stopped = true;
    core_->armed = false;
    // On the shared task a wait could never end, since that task is the one that clears firing.
    // The test holds for the callback of another timer too, so there Stop also returns without
    // waiting.
    if (Hub::Get().OnTask()) return;
    core_->cv.wait(lk, [this] { return !core_->firing; });
  }

 private:
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false;
    bool stopped = false;
    bool firing = false;
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> fn;
  };

  // The shared task: expiries by deadline; an entry whose timer was re-armed, stopped or dropped
  // since is skipped.
  class Hub {
   public:
    static Hub& Get() {
      static Hub* h = new Hub;  // timers may fire until the process ends
      return *h;
    }
    void Schedule(const std::shared_ptr<Core>& c, std::chrono::steady_clock::time_point when) {
      std::lock_guard lk(mu_);
      // The worker starts with the first armed timer. Run begins by taking mu_, which is held
      // here, so id_ is set before any callback can run and OnTask can rely on it.
      if (!worker_.joinable()) {
        worker_ = std::jthread([this](std::stop_token st) { Run(st); });
        id_ = worker_.get_id();
      }
      // Re-arming adds an entry and leaves the old one in place; Fire tells them apart by
      // deadline. The map holds weak references, so a pending entry does not keep a dropped
      // timer's core alive.
      due_.emplace(when, c);
      cv_.notify_all();
    }
    bool OnTask() {
      std::lock_guard lk(mu_);
      return id_ == std::this_thread::get_id();
    }

   private:
    void Run(std::stop_token st) {
      std::unique_lock lk(mu_);
      while (!st.stop_requested()) {
        if (due_.empty()) {
          cv_.wait(lk, st, [&] { return !due_.empty(); });
          continue;
        }
        auto first = due_.begin();
        const auto when = first->first;
        if (when > std::chrono::steady_clock::now()) {
          // Wakes early only for a stop request or an entry due before this one. Either way the
          // loop starts again from the first entry, because the order may have changed during the
          // wait.
          cv_.wait_until(lk, st, when, [&] { return !due_.empty() && due_.begin()->first < when; });
          continue;
        }
        std::shared_ptr<Core> c = first->second.lock();
        due_.erase(first);
        if (!c) continue;
        // Callbacks run without the hub lock, so they and other tasks can arm timers meanwhile.
        // The strong reference c keeps the core and its function alive even if the timer is
        // destroyed during the call.
        lk.unlock();
        Fire(*c, when);
        // This may be the last reference, so the core and whatever its function captured are
        // destroyed before the hub lock is taken again.
        c.reset();
        lk.lock();
      }
    }
    static void Fire(Core& c, std::chrono::steady_clock::time_point when) {
      {
        std::lock_guard cl(c.mu);
        // The deadline identifies the latest arming. Armed for second 5 and re-armed at second 2
        // for second 7, the entry for 5 finds deadline 7 and is skipped; the entry for 7 fires.
        if (!c.armed || c.stopped || c.deadline != when) return;
        c.armed = false;
        c.firing = true;
      }
      // An exception leaving the thread function would end the process, so it is logged here.
      // Execution then still reaches the code that clears firing, which Stop may be waiting for.
      try {
        c.fn();
      } catch (const std::exception& e) {
        log::Log().Error("channel state change error: {}", e.what());
      } catch (...) {
        log::Log().Error("channel state change error: {}", "unknown fault");
      }
      {
        std::lock_guard cl(c.mu);
        c.firing = false;
      }
      c.cv.notify_all();
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Core>> due_;
    std::thread::id id_;
    std::jthread worker_;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace detail

namespace {

// A device's running points in one array (no heap block and count of their own). Each point's
// shared_ptr shares the array's count, so the array lives while any of its points is held.
class PointArray {
 public:
  explicit PointArray(size_t capacity)
      : points_(std::allocator<MeasurePoint>().allocate(capacity)), capacity_(capacity) {}
  PointArray(const PointArray&) = delete;
  PointArray& operator=(const PointArray&) = delete;
  ~PointArray() {
    while (size_ > 0) std::destroy_at(points_ + --size_);
    std::allocator<MeasurePoint>().deallocate(points_, capacity_);
  }
  // The next point, made from the row; nullptr when the array is full.
  MeasurePoint* Make(const models::DevicePoint& row, SharedText::Pool* pool) {
    if (size_ == capacity_) return nullptr;
    MeasurePoint* p = std::construct_at(points_ + size_, row, pool);
    // Counted only after construction succeeds, so if the constructor throws, the destructor does
    // not destroy an object that was never built.
    ++size_;
    return p;
  }

 private:
  MeasurePoint* points_;
  size_t capacity_;
  size_t size_ = 0;
};

}  // namespace

namespace {

using detail::BaseState;

// ---- configuration database --------------------------------------------------------------

Result<std::vector<models::DevicePoint>> ReadPointRows(std::string_view channel_id) {
  return service::DevicePointsService{}.FindByChannel(channel_id);
}

Result<> WriteChannelState(std::string_view channel_id, bool running, bool connected, const Time& t) {
  return service::DatachannelService{}.UpdateState(channel_id, running, connected, t);
}

struct Seams {
  std::mutex mu;
  std::shared_ptr<const PointRowsReader> rows;
  std::shared_ptr<const ChannelStateWriter> state;
};

Seams& S() {
  static Seams* s = new Seams;  // reached by late timer tasks until the process ends
  return *s;
}

Result<std::vector<models::DevicePoint>> PointRows(std::string_view channel_id) {
  // The hook is copied under the lock and called outside it. It can therefore take its time or
  // replace itself, and a hook replaced during the call lives until the call returns.
  std::shared_ptr<const PointRowsReader> f;
  {
    std::lock_guard lk(S().mu);
    f = S().rows;
  }
  return f && *f ? (*f)(channel_id) : ReadPointRows(channel_id);
}

Result<> StoreChannelState(std::string_view channel_id, bool running, bool connected, const Time& t) {
  std::shared_ptr<const ChannelStateWriter> f;
  {
    std::lock_guard lk(S().mu);
    f = S().state;
  }
  return f && *f ? (*f)(channel_id, running, connected, t) : WriteChannelState(channel_id, running, connected, t);
}

// Expiry of the state debounce, in the timer's task.
void StateChange(BaseState& st) {
  bool connected;
  {
    std::lock_guard lk(st.mu);
    if (st.stopped) return;
    connected = st.channel->Connected;
  }
  // Runs without st.mu held, since marking every point may take long and Connected or Disconnected
  // must not wait for it.
  if (!connected) AllDeviceOffline(*st.Devices(), Time::Now());

  iot::ChannelState cs;
  {
    std::lock_guard lk(st.mu);
    // The state is read again after the offline pass, so what is stored and published is the
    // newest, and a stop during that pass ends the work here.
    if (st.stopped) return;
    cs.ChannelID = st.channel->ID;
    cs.Running = st.channel->Running;
    cs.Connected = st.channel->Connected;
  }
  cs.Timestamp = Time::Now();
  // A failed store is only logged; the event still goes out. Publishing comes last because it
  // moves cs away.
  if (auto r = StoreChannelState(cs.ChannelID, cs.Running, cs.Connected, cs.Timestamp); !r) {
    log::Log().WithError(r.error()).Error("failed to update channel state");
  }
  eventbus::Publish(eventbus::DataChannelStateEvent(std::move(cs)));
}

}  // namespace

PointRowsReader SetPointRowsReader(PointRowsReader reader) {
  auto next = reader ? std::make_shared<const PointRowsReader>(std::move(reader)) : nullptr;
  // An empty reader brings back the database read. The first call returns an empty function, so
  // passing a returned value back in restores the earlier behaviour in every case.
  std::lock_guard lk(S().mu);
  auto prev = std::exchange(S().rows, std::move(next));
  return prev ? *prev : PointRowsReader{};
}

ChannelStateWriter SetChannelStateWriter(ChannelStateWriter writer) {
  auto next = writer ? std::make_shared<const ChannelStateWriter>(std::move(writer)) : nullptr;
  std::lock_guard lk(S().mu);
  auto prev = std::exchange(S().state, std::move(next));
  return prev ? *prev : ChannelStateWriter{};
}

// ---- BaseCollector ------------------------------------------------------------------------

BaseCollector::BaseCollector(std::shared_ptr<models::DataChannel> channel) : st_(std::make_shared<BaseState>()) {
  // A null channel is replaced by an empty one, so the other methods can use st_->channel without
  // a check.
  st_->channel = channel ? std::move(channel) : std::make_shared<models::DataChannel>();
  timer_ = std::make_unique<detail::StateTimer>([weak = std::weak_ptr<BaseState>(st_)] {
    if (auto st = weak.lock()) StateChange(*st);
  });
  InitLogger();
}

BaseCollector::~BaseCollector() {
  {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
  }
  // Destroying the timer waits for a running callback, and that callback locks st_->mu, so the
  // lock must be released first. With stopped already set, the callback gives up at its next
  // check.
  timer_.reset();
}

int BaseCollector::DeviceCount() const {
  auto d = st_->Devices();
  return d ? static_cast<int>(d->size()) : 0;
}

// Returns the live row, not a copy. Its Connected and Running fields are guarded by st_->mu;
// IsConnected and IsChannelRunning read them under that lock.
std::shared_ptr<models::DataChannel> BaseCollector::GetDataChannel() const { return st_->channel; }
std::shared_ptr<const DeviceMap> BaseCollector::GetDeviceMap() const { return st_->Devices(); }
std::string BaseCollector::Protocol() const { return st_->channel->Protocol; }
std::string BaseCollector::Name() const { return st_->channel->Name; }

std::shared_ptr<Device> BaseCollector::GetDevice(std::string_view device_id) const {
  auto d = st_->Devices();
  if (!d) return nullptr;
  auto it = d->find(device_id);
  return it == d->end() ? nullptr : it->second;
}

std::shared_ptr<MeasurePoint> BaseCollector::GetPoint(std::string_view device_id, std::string_view point_id) const {
  auto d = GetDevice(device_id);
  return d ? d->PointMap.Find(point_id) : nullptr;
}

std::string BaseCollector::Address() const { return {}; }
Result<corvane::Value> BaseCollector::CallData(const CallDataRequest&) { return corvane::Value(); }

Result<> BaseCollector::InitPoints(const AddPointFunc& add_point) {
  {
    std::lock_guard lk(st_->mu);
    // Emptied before the read, so a failed read leaves the channel with no devices instead of the
    // earlier ones.
    st_->devices = std::make_shared<const DeviceMap>();
  }
  auto rows = PointRows(st_->channel->ID);
  if (!rows) return Fail(rows.error());

  const log::Log& logger = Logger();
  auto devices = std::make_shared<DeviceMap>();
  SharedText::Pool texts;  // the points' equal texts share one copy
  // Each device's points go into one array, sized by the device's rows.
  struct Slots {
    size_t rows = 0;
    std::shared_ptr<PointArray> array;
  };
  // The keys are views into the rows' DeviceID strings, so rows must stay in place and unmodified
  // while slots is in use.
  std::map<std::string_view, Slots, std::less<>> slots;
  for (const auto& row : *rows)
    if (!row.DeviceID.empty() && !row.Type.empty()) ++slots[row.DeviceID].rows;
  for (auto& row : *rows) {
    // Must match the condition of the counting loop above. The array has exactly as many places as
    // rows counted, and a further point would get nullptr from Make.
    if (row.DeviceID.empty() || row.Type.empty()) continue;
    auto& device = (*devices)[row.DeviceID];
    if (!device) device = std::make_shared<Device>(row.DeviceID);

    Slots& s = slots[row.DeviceID];
    if (!s.array) s.array = std::make_shared<PointArray>(s.rows);
    std::shared_ptr<MeasurePoint> point(s.array, s.array->Make(row, &texts));
    const auto& dp = point->DevicePoint;
    if (dp.Virtual) {
      if (point->DevicePoint.UpdateInterval <= 0) point->DevicePoint.UpdateInterval = 1000;
      if (auto r = point->CompileVirtual(); !r) {
        logger.Warn("parase point error: {}", r.error().What());
        // The skipped point keeps its place in the array but is not in the map. With three rows
        // and one failure, the array holds three points and PointMap two; the device itself stays
        // even if all its points fail.
        continue;
      }
    }
    // Compiled before the restore below, so that a restored value passes the expression too.
    if (auto r = point->CompileExpression(); !r) {
      logger.Warn("parase point error: {}", r.error().What());
      continue;
    }
    if (dp.Virtual) {
      point->SetPublisher([](MeasurePoint& p) { PublishVirtualPoint(p); });
      // The last value from the realtime cache (not its quality); a miss or a cache error is
      // ignored.
      auto cached = cache::GetPointData(dp.DeviceID, dp.PointID);
      if (cached && *cached && !(*cached)->Value.IsNull()) {
        auto v = point->RestoreValue((*cached)->Value);
        if (!v) {
          logger.Warn("convert point value({}.{}) failed: {}", dp.DeviceID, dp.PointID, v.error().What());
        } else {
          std::lock_guard lk(*point);
          point->Value = std::move(*v);
          point->LastUpdate = (*cached)->Timestamp;
        }
      }
    }
    device->PointMap.Insert(point);
    if (add_point) {
      // A point that add_point refuses stays in PointMap and can still be found. During this call
      // GetDevice and GetPoint find nothing, because the new map is published only at the end;
      // add_point has to work with the references it is given.
      if (auto r = add_point(*device, *point); !r) logger.Warn("parase point error: {}", r.error().What());
    }
  }

  for (auto& [id, device] : *devices) device->PointMap.ShrinkToFit();
  std::lock_guard lk(st_->mu);
  st_->devices = std::move(devices);
  return {};
}

void BaseCollector::Connected() {
  std::lock_guard lk(st_->mu);
  if (st_->channel->Connected) return;
  st_->channel->Connected = true;
  // Only a real change arms the timer. If the link drops and returns within kStateDebounce, the
  // second arming replaces the first and the expiry sees Connected true, so the points are not
  // taken offline.
  if (!st_->stopped) timer_->Arm(kStateDebounce);
}

void BaseCollector::Disconnected() {
  std::lock_guard lk(st_->mu);
  if (!st_->channel->Connected) return;
  st_->channel->Connected = false;
  if (!st_->stopped) timer_->Arm(kStateDebounce);
}

bool BaseCollector::IsConnected() const {
  std::lock_guard lk(st_->mu);
  return st_->channel->Connected;
}

void BaseCollector::SetRunning(bool running) {
  std::lock_guard lk(st_->mu);
  // Does not arm the timer: the new value is stored and published only with the next connection
  // change that expires.
  st_->channel->Running = running;
}

bool BaseCollector::IsChannelRunning() const {
  std::lock_guard lk(st_->mu);
  return st_->channel->Running;
}

void BaseCollector::StopStateTimer() {
  {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
  }
  // Called with st_->mu released, for the same reason as in the destructor. The timer cannot be
  // armed again afterwards, though Connected and Disconnected still update the flag.
  timer_->Stop();
}

bool BaseCollector::Wait(std::stop_token st, std::chrono::nanoseconds d) {
  if (st.stop_requested()) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate is always false, so only the timeout or a stop request ends the wait, and
  // spurious wake-ups do not shorten it. The result is true when a stop was requested, false when
  // the time ran out.
  cv.wait_for(lk, st, d, [] { return false; });
  return st.stop_requested();
}

void BaseCollector::HandleData() {
  auto devices = st_->Devices();
  const Time now = Time::Now();
  const log::Log& logger = Logger();
  for (const auto& [id, device] : *devices) device->PointMap.HandleData(*device, now, logger);
}

// The pointers do not own the devices, so the caller must keep them alive during the call. One
// time stamp serves the whole span.
void BaseCollector::HandleData(std::span<Device* const> devices) {
  if (devices.empty()) return;
  const Time now = Time::Now();
  const log::Log& logger = Logger();
  for (Device* device : devices) device->PointMap.HandleData(*device, now, logger);
}

void BaseCollector::HandleDeadtime() {
  auto devices = st_->Devices();
  const Time now = Time::Now();
  for (const auto& [id, device] : *devices) device->PointMap.HandleDeadtime(id, now);
}

// Acts at once, without the debounce, and leaves the Connected flag as it is.
void BaseCollector::DeviceOffline() { AllDeviceOffline(*st_->Devices(), Time::Now()); }

void BaseCollector::InitLogger() {
  st_->logger = NewChannelLogger(st_->channel->ID, st_->channel->Protocol, st_->channel->Name);
}

const log::Log& BaseCollector::Logger() const { return st_->logger->entry; }

}  // namespace corvane::driver
