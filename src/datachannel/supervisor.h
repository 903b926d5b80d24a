// The channel supervisor: one collector per running data channel, kept in a registry by
// channel ID; start-all, stop-all, single stops and restarts, OPC server listing and browsing.
//
// Start, stop and restart requests for one channel ID are serialised: a start replaces a
// registered collector only after stopping it, and a stop waits (bounded) for the collector's
// task to end before it removes exactly that collector's entry, so one channel ID never has
// two collectors running. Run and Stop (start-all and stop-all) exclude each other; Stop also
// waits for the starts that Run launched.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datachannel/tasks.h"
#include "driver/collector.h"
#include "models/data_channel.h"
#include "util/error.h"
#include "util/json.h"

namespace corvane::datachannel {

using CollectorPtr = std::shared_ptr<driver::Collector>;
using ChannelPtr = std::shared_ptr<models::DataChannel>;
// Builds a collector bound to the row (never none).
using Constructor = std::function<CollectorPtr(ChannelPtr)>;

// Where the supervisor reads rows and finds constructors, and its waits; tests replace them.
struct Sources {
  // All channel rows ordered by name (empty when the query fails); default: the channel service.
  std::function<std::vector<models::DataChannel>()> FindAll;
  // One row, none when absent or when the query fails; default: the channel service.
  std::function<std::optional<models::DataChannel>(std::string_view)> FindByID;
  // The constructor registered for a protocol key, or none; default: the protocol table.
  std::function<Constructor(std::string_view)> FindConstructor;
  // The collector of simulated rows; default: the simulator collector.
  Constructor Simulator;

  std::chrono::milliseconds RestartPause{1000};  // between stop and start of a restart
  std::chrono::milliseconds RestartDelay{5000};  // of RestartDataChannelLater
  std::chrono::milliseconds StopWait{10000};     // for a stopped collector's task to end
};

// The running collectors: channel ID -> collector, safe for concurrent use.
class RunningCollectors {
 public:
  struct Entry {
    CollectorPtr collector;
    std::shared_ptr<Task> task;  // set and read under the channel's lock
  };
  using EntryPtr = std::shared_ptr<Entry>;

  EntryPtr Get(std::string_view id) const;
  // Puts the entry, replacing any other; returns the replaced one.
  EntryPtr Put(const std::string& id, EntryPtr e);
  // Removes the entry of `id` when it is `e`.
  bool RemoveIf(std::string_view id, const EntryPtr& e);
  // A copy of all entries.
  std::vector<std::pair<std::string, EntryPtr>> Snapshot() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, EntryPtr, std::less<>> entries_;
};

class Supervisor {
 public:
  explicit Supervisor(Sources sources = {});
  // Cancels pending restarts, stops every collector and joins every task.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts every configured channel, each in a task of its own; does not wait for them.
  // Always returns no error.
  Result<> Run();
  // Stops every registered collector in parallel and returns when all have stopped.
  void Stop();
  // Stops and unregisters the channel's collector, if one is registered.
  void StopDataChannel(std::string_view id);
  // Stops the channel, waits RestartPause, reads the row again and starts it when it exists.
  // Runs in the caller's task.
  void RestartDataChannel(std::string_view id);
  // The same restart RestartDelay later, replacing a pending one of that channel; returns at once.
  void RestartDataChannelLater(std::string_view id);
  // Server names through the channel's running OPC DA collector; an empty list otherwise.
  Result<std::vector<std::string>> GetOPCServers(std::string_view id);
  // The browse result of the channel's running OPC DA or OPC UA collector; none when nothing is
  // registered; "not supported" for any other collector.
  Result<std::optional<OrderedJson>> Browse(std::string_view id);
  CollectorPtr GetCollector(std::string_view id) const;
  // Calls fn with each registered collector (a copy of the registry: fn may call back).
  void RangeCollector(const std::function<void(const CollectorPtr&)>& fn) const;

  // The start of one channel (disabled, simulate, options and protocol rules), in the caller's task.
  void StartDataChannel(const models::DataChannel& row);
  // Number of pending delayed restarts.
  size_t PendingRestarts() const;

 private:
  struct Pending;

  void StartLocked(const models::DataChannel& row);
  void StopLocked(std::string_view id, const RunningCollectors::EntryPtr& e);
  void DelayedRestart(const std::string& id, const std::shared_ptr<Pending>& self, std::stop_token st);
  bool Pause(std::stop_token st, std::chrono::milliseconds d);

  Sources src_;
  RunningCollectors running_;
  KeyedMutex channel_locks_;
  std::mutex run_mu_;  // Run and Stop

  mutable std::mutex pending_mu_;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;

  TaskGroup starts_;     // starts launched by Run
  TaskGroup timers_;     // delayed restarts
  TaskGroup leftovers_;  // collector tasks that outlived their stop wait
};

// The process-wide supervisor (channel service, collector registry, simulator); never destroyed.
Supervisor& Default();

// The operations of Default().
Result<> Run();
void Stop();
void StopDataChannel(std::string_view id);
void RestartDataChannel(std::string_view id);
void RestartDataChannelLater(std::string_view id);
Result<std::vector<std::string>> GetOPCServers(std::string_view id);
Result<std::optional<OrderedJson>> Browse(std::string_view id);
CollectorPtr GetCollector(std::string_view id);
void RangeCollector(const std::function<void(const CollectorPtr&)>& fn);

}  // namespace corvane::datachannel
