// A collector that runs until stopped and counts what happens to it, and supervisor sources
// over rows held in memory.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/drivers.h"
#include "datachannel/supervisor.h"
#include "driver/collector.h"

namespace corvane::datachannel::testing {

// Per channel ID: collectors built, started, stopped, and the most that ran at one time.
struct Counters {
  // Guards everything below. Changes to started, stopped and running notify cv; built and
  // protocols change silently, so a wait on those alone may not wake until the timeout.
  std::mutex mu;
  std::condition_variable cv;
  // running goes up and down while max_running keeps its peak: two overlapping starts of one
  // channel leave 2 there even after both have ended.
  std::map<std::string, int> built, started, stopped, running, max_running;
  std::vector<std::string> protocols;  // constructor used, in order

  // An ID not seen before is added with 0. Takes mu, so it must not be called from a WaitFor
  // predicate.
  int Get(std::map<std::string, int>& m, const std::string& id) {
    std::lock_guard lk(mu);
    return m[id];
  }
  // Waits until pred holds (true) or 5 s passed (false).
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    // pred runs with mu held and reads the maps directly.
    return cv.wait_for(lk, std::chrono::seconds(5), pred);
  }
};

// Start blocks its thread until another thread calls Stop. mu_ guards the collector's own state
// and c_.mu the shared counts; the two are never held together. The Counters object must outlive
// the collector.
class FakeCollector : public driver::Collector {
 public:
  enum class Mode { RunUntilStop, FailStart, ThrowInStart };
  FakeCollector(std::shared_ptr<models::DataChannel> row, Counters& c, Mode mode)
      : row_(std::move(row)), c_(c), mode_(mode) {
    std::lock_guard lk(c_.mu);
    ++c_.built[row_->ID];
  }

  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override {
    std::lock_guard lk(mu_);
    batches.push_back(req);
    if (write_error) return Fail(*write_error);
    return {};
  }
  Result<> SetValue(const iot::SetValueRequest& req) override {
    // Thrown before the request is recorded, whereas write_error is returned after it: a throwing
    // write leaves no entry in writes, a failing one does.
    if (throw_on_write) throw std::runtime_error("write fault");
    std::lock_guard lk(mu_);
    writes.push_back(req);
    if (write_error) return Fail(*write_error);
    return {};
  }
  int DeviceCount() const override { return 0; }
  std::shared_ptr<models::DataChannel> GetDataChannel() const override { return row_; }
  std::shared_ptr<const driver::DeviceMap> GetDeviceMap() const override {
    return std::make_shared<const driver::DeviceMap>();
  }
  // True from construction until Stop, even before Start or after a failed one.
  bool IsRunning() const override { return !stop_.load(); }
  std::string Protocol() const override { return row_->Protocol; }

  Result<> Start() override {
    const auto& id = row_->ID;
    {
      std::lock_guard lk(c_.mu);
      ++c_.started[id];
      int n = ++c_.running[id];
      // Raised under the same lock as running, so no overlap between two starts is missed.
      if (n > c_.max_running[id]) c_.max_running[id] = n;
      c_.cv.notify_all();
    }
    Result<> r;
    if (mode_ == Mode::FailStart) r = Fail("cannot connect");
    if (mode_ == Mode::ThrowInStart) {
      // The throw skips the Leave at the end, and without this call the channel would count as
      // running for good.
      Leave();
      throw std::runtime_error("boom");
    }
    if (mode_ == Mode::RunUntilStop) {
      std::unique_lock lk(mu_);
      // Bounded, so a collector left running fails the test instead of hanging it.
      cv_.wait_for(lk, std::chrono::seconds(20), [&] { return stop_.load(); });
    }
    Leave();
    return r;
  }
  Result<> Stop() override {
    // Runs with no lock held and before stop_ is set, so the hook may block or write to this
    // collector while it still counts as running.
    if (on_stop) on_stop();
    {
      std::lock_guard lk(mu_);
      // Set under mu_ although atomic: otherwise the notify could fall between Start's check and
      // its sleep, and Start would wait out the full 20 s.
      stop_ = true;
      cv_.notify_all();
    }
    std::lock_guard lk(c_.mu);
    ++c_.stopped[row_->ID];
    c_.cv.notify_all();
    return Fail("stop errors are ignored");
  }

  Result<OrderedJson> Browse() override {
    std::lock_guard lk(mu_);
    if (browse) return *browse;
    return driver::Collector::Browse();
  }
  Result<std::vector<std::string>> GetOPCServers() override {
    std::lock_guard lk(mu_);
    if (servers) return *servers;
    return driver::Collector::GetOPCServers();
  }

  // Read without a lock, like throw_on_write, so set both before other threads use the collector.
  std::function<void()> on_stop;
  std::optional<Result<OrderedJson>> browse;  // none: the contract's answer
  std::optional<Result<std::vector<std::string>>> servers;  // none: the contract's answer
  std::optional<std::string> write_error;
  bool throw_on_write = false;
  std::mutex mu_;
  std::vector<iot::SetValueRequest> writes;
  std::vector<iot::BatchSetValueRequest> batches;

 private:
  // Takes c_.mu itself, so the caller must not hold it.
  void Leave() {
    std::lock_guard lk(c_.mu);
    --c_.running[row_->ID];
    c_.cv.notify_all();
  }
  std::shared_ptr<models::DataChannel> row_;
  Counters& c_;
  Mode mode_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
};

// Channel rows in memory, with constructors for every key of the protocol table except
// "SNMP" (a key of the table without a collector in this build).
struct World {
  World() { app::RegisterDrivers(); }  // the start rules come from the drivers' descriptors

  Counters counters;
  std::mutex mu;
  std::map<std::string, models::DataChannel> rows;
  std::map<std::string, FakeCollector::Mode> modes;  // by channel ID (default RunUntilStop)
  std::function<void()> on_build;                     // runs in every constructor
  // In build order. Holding them here keeps each fake readable after its other owners drop it.
  std::vector<std::shared_ptr<FakeCollector>> collectors;

  void Put(models::DataChannel row) {
    std::lock_guard lk(mu);
    rows[row.ID] = std::move(row);
  }
  void Erase(const std::string& id) {
    std::lock_guard lk(mu);
    rows.erase(id);
  }
  std::shared_ptr<FakeCollector> Last(const std::string& id) {
    std::lock_guard lk(mu);
    // Searches from the newest, so after a restart this gives the replacement, not the first
    // collector.
    for (auto it = collectors.rbegin(); it != collectors.rend(); ++it)
      if ((*it)->GetDataChannel()->ID == id) return *it;
    return nullptr;
  }

  Constructor Make(std::string name) {
    return [this, name](ChannelPtr row) -> CollectorPtr {
      // Called before mu is taken, so the hook can use Put, Erase or Last without a deadlock.
      if (on_build) on_build();
      std::lock_guard lk(mu);
      // The mode is fixed at build time; a later change in modes affects only the channel's next
      // collector.
      auto mode = modes.contains(row->ID) ? modes[row->ID] : FakeCollector::Mode::RunUntilStop;
      auto c = std::make_shared<FakeCollector>(row, counters, mode);
      collectors.push_back(c);
      // Locked only now because the FakeCollector constructor takes the same mutex. The order is
      // mu, then counters.mu.
      std::lock_guard clk(counters.mu);
      counters.protocols.push_back(name + ":" + row->ID);
      return c;
    };
  }

  // The functions capture this, so the World must outlive whatever uses them. Rows are handed out
  // as copies, and a later Put shows only at the next lookup.
  Sources MakeSources(std::chrono::milliseconds pause = std::chrono::milliseconds(50),
                      std::chrono::milliseconds delay = std::chrono::milliseconds(400)) {
    Sources s;
    s.FindAll = [this] {
      std::lock_guard lk(mu);
      std::vector<models::DataChannel> out;
      for (auto& [id, r] : rows) out.push_back(r);
      // The map is ordered by ID, the answer by name.
      std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
      return out;
    };
    s.FindByID = [this](std::string_view id) -> std::optional<models::DataChannel> {
      std::lock_guard lk(mu);
      auto it = rows.find(std::string(id));
      if (it == rows.end()) return std::nullopt;
      return it->second;
    };
    s.FindConstructor = [this](std::string_view key) -> Constructor {
      // An empty constructor stands for a protocol that has no collector.
      if (key == "SNMP") return {};
      return Make(std::string(key));
    };
    s.Simulator = Make("simulator");
    s.RestartPause = pause;
    s.RestartDelay = delay;
    return s;
  }
};

inline models::DataChannel Row(std::string id, std::string protocol, bool with_options = true) {
  models::DataChannel r;
  r.ID = id;
  // id is copied above, not moved, because it is needed again here: "c1" gets the name "name-c1".
  r.Name = "name-" + id;
  r.Protocol = std::move(protocol);
  if (with_options) r.Options.emplace();
  return r;
}

}  // namespace corvane::datachannel::testing
