/*
 * Rows read through Sources go to StartLocked, which picks a constructor, registers the new
 * collector and runs its Start in a task; StopLocked undoes this. Both need the channel's lock
 * held by their caller, so operations on one ID take turns while other channels go on. The
 * registry's own mutex covers just the map access, so a lookup does not wait for a slow stop. Stop
 * holds run_mu_ while its threads take channel locks, so code that holds a channel lock must not
 * call it.
 */
#include "datachannel/supervisor.h"

#include <execinfo.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <thread>

#include "log/log.h"
#include "recovery/recovery.h"
#include "driver/protocol.h"
#include "driver/simulator/simulator.h"
#include "service/data_channels_store.h"

namespace corvane::datachannel {
namespace {

const log::Log& Logger() {
  static const log::Log l = log::Module("datachannel");
  return l;
}

// The stack of the calling task, one frame a line.
std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  if (char** syms = ::backtrace_symbols(frames, n)) {
    for (int i = 1; i < n; ++i) {
      out += syms[i];
      out += '\n';
    }
    std::free(syms);
  }
  return out;
}

Sources WithDefaults(Sources s) {
  if (!s.FindAll) s.FindAll = [] { return service::DatachannelService{}.FindAll(); };
  if (!s.FindByID) s.FindByID = [](std::string_view id) { return service::DatachannelService{}.FindByID(id); };
  if (!s.FindConstructor) {
    s.FindConstructor = [](std::string_view key) -> Constructor { return driver::FindCollectorFactory(key); };
  }
  if (!s.Simulator) s.Simulator = driver::simulator::NewCollector;
  return s;
}

}  // namespace

// ---- registry ----------------------------------------------------------------------------------

RunningCollectors::EntryPtr RunningCollectors::Get(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

// The replaced entry goes to the caller, so that dropping it, which may join its task, happens
// after mu_ is released.
RunningCollectors::EntryPtr RunningCollectors::Put(const std::string& id, EntryPtr e) {
  std::lock_guard lk(mu_);
  auto& slot = entries_[id];
  auto old = std::move(slot);
  slot = std::move(e);
  return old;
}

// Compares the entry by identity: a stop that still holds an old entry cannot remove the collector
// that replaced it.
bool RunningCollectors::RemoveIf(std::string_view id, const EntryPtr& e) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second != e) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::pair<std::string, RunningCollectors::EntryPtr>> RunningCollectors::Snapshot() const {
  std::lock_guard lk(mu_);
  return {entries_.begin(), entries_.end()};
}

size_t RunningCollectors::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// ---- supervisor --------------------------------------------------------------------------------

// A delayed restart: cancelled only while it has not fired.
struct Supervisor::Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  bool cancelled = false;
  bool fired = false;
};

Supervisor::Supervisor(Sources sources) : src_(WithDefaults(std::move(sources))) {}

Supervisor::~Supervisor() {
  {
    std::lock_guard lk(pending_mu_);
    for (auto& [id, p] : pending_) {
      std::lock_guard plk(p->mu);
      p->cancelled = true;
      p->cv.notify_all();
    }
  }
  // Timers end first: a delayed restart still running could otherwise start a collector after Stop
  // has emptied the registry. Leftovers are joined last, since Stop may add to them.
  timers_.JoinAll();
  Stop();
  starts_.JoinAll();
  leftovers_.JoinAll();
}

Result<> Supervisor::Run() {
  Logger().Info("start datachannel service");
  std::lock_guard lk(run_mu_);
  for (auto& row : src_.FindAll()) {
    if (!row.Options) {
      Logger().Warn("datachannel options is nil: {}", row.Name);
      continue;
    }
    // The task owns its row, because the list from FindAll is gone once Run returns.
    starts_.Go([this, row = std::move(row)](std::stop_token) { StartDataChannel(row); });
  }
  return {};
}

void Supervisor::Stop() {
  Logger().Info("stop datachannel service");
  std::lock_guard lk(run_mu_);
  starts_.WaitAll();  // starts of the last Run register before anything is stopped
  // Declared after the lock, so its threads are joined before run_mu_ is released; this join is
  // what makes Stop wait.
  std::vector<std::jthread> stops;
  for (auto& [id, e] : running_.Snapshot()) {
    // Whatever runs under the ID once its lock is free: a restart that held it may have
    // replaced the collector seen here.
    stops.emplace_back([this, id = id] {
      auto g = channel_locks_.Lock(id);
      if (auto cur = running_.Get(id)) StopLocked(id, cur);
    });
  }
}

void Supervisor::StopDataChannel(std::string_view id) {
  auto g = channel_locks_.Lock(id);
  if (auto e = running_.Get(id)) StopLocked(id, e);
}

// The channel's lock is held through the pause, so no other start or stop of the ID slips in
// between. The row is read after the pause: edits made meanwhile count, and a deleted channel just
// stays stopped.
void Supervisor::RestartDataChannel(std::string_view id) {
  auto g = channel_locks_.Lock(id);
  if (auto e = running_.Get(id)) StopLocked(id, e);
  std::this_thread::sleep_for(src_.RestartPause);
  if (auto row = src_.FindByID(id)) StartLocked(*row);
}

// The newest request wins: with the default 5 s delay, calls at 0 s and 3 s give one restart, at
// about 8 s, because the second cancels the first while it still waits.
void Supervisor::RestartDataChannelLater(std::string_view id) {
  auto p = std::make_shared<Pending>();
  std::shared_ptr<Pending> old;
  {
    std::lock_guard lk(pending_mu_);
    auto& slot = pending_[std::string(id)];
    old = std::move(slot);
    slot = p;
  }
  if (old) {
    std::lock_guard lk(old->mu);
    old->cancelled = true;  // no effect once it has fired
    old->cv.notify_all();
  }
  timers_.Go([this, id = std::string(id), p](std::stop_token st) { DelayedRestart(id, p, st); });
}

void Supervisor::DelayedRestart(const std::string& id, const std::shared_ptr<Pending>& self, std::stop_token st) {
  {
    std::unique_lock lk(self->mu);
    auto deadline = std::chrono::steady_clock::now() + src_.RestartDelay;
    self->cv.wait_until(lk, st, deadline, [&] { return self->cancelled; });
    if (self->cancelled || st.stop_requested()) return;
    self->fired = true;
  }
  // Looked up before the stop, unlike in RestartDataChannel: when the row is gone or the query
  // fails, the running collector is left as it is.
  if (src_.FindByID(id)) {
    auto g = channel_locks_.Lock(id);
    if (auto e = running_.Get(id)) StopLocked(id, e);
    // A stop request during the pause ends the restart with the channel stopped.
    if (Pause(st, src_.RestartPause)) {
      if (auto row = src_.FindByID(id)) StartLocked(*row);
    }
  }
  std::lock_guard lk(pending_mu_);
  auto it = pending_.find(id);
  // A newer request may own the slot by now; erasing it without this check would leave that
  // request impossible to replace.
  if (it != pending_.end() && it->second == self) pending_.erase(it);
}

// True when the full time passed. Nobody notifies the local condition variable, so the wait ends
// by time or stop request alone.
bool Supervisor::Pause(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

size_t Supervisor::PendingRestarts() const {
  std::lock_guard lk(pending_mu_);
  return pending_.size();
}

void Supervisor::StartDataChannel(const models::DataChannel& row) {
  auto g = channel_locks_.Lock(row.ID);
  StartLocked(row);
}

// Needs the channel's lock. Each early return leaves a collector already registered under the ID
// untouched; a restart has stopped it before, so restarting a disabled channel leaves it stopped.
void Supervisor::StartLocked(const models::DataChannel& row) {
  if (row.Disabled) return;
  Constructor make;
  if (row.Simulate) {
    make = src_.Simulator;
  } else {
    if (!row.Options) return;
    // The start rule of the row's protocol key, from the protocol table.
    using driver::StartRule;
    auto p = driver::FindProtocol(row.Protocol);
    const StartRule rule = p ? p->start : StartRule{};
    if (rule.kind == StartRule::Kind::NeedsRecord && !row.Options->Has(p->record)) {
      switch (rule.missing) {
        case StartRule::Missing::Silent: break;
        case StartRule::Missing::WarnName: Logger().Warn(fmt::runtime(rule.message), row.Name); break;
        case StartRule::Missing::Error: Logger().Error("{}", rule.message); break;
      }
      return;
    }
    if (rule.kind != StartRule::Kind::Unsupported) make = src_.FindConstructor(row.Protocol);
    if (!make) {
      Logger().Warn("protocols not supported: {}", row.Protocol);
      return;
    }
  }
  auto collector = make(std::make_shared<models::DataChannel>(row));
  if (!collector) return;

  // One collector per channel ID: a registered one is stopped before it is replaced.
  if (auto old = running_.Get(row.ID)) StopLocked(row.ID, old);
  auto e = std::make_shared<RunningCollectors::Entry>();
  e->collector = collector;
  // Registered before Start runs, so lookups can reach a collector whose Start has not returned.
  // It stays registered after Start returns, with or without an error, until it is stopped.
  running_.Put(row.ID, e);
  e->task = std::make_shared<Task>([collector](std::stop_token) {
    try {
      if (auto r = collector->Start(); !r) Logger().WithError(r.error()).Error("collector start error");
    } catch (...) {
      // An exception that left the task function would end the whole process.
      Logger().Error("channel panic: {}, {}", recovery::FaultText(std::current_exception()), StackTrace());
    }
  });
}

void Supervisor::StopLocked(std::string_view id, const RunningCollectors::EntryPtr& e) {
  (void)e->collector->Stop();
  // A collector that stops its own channel from its Start task must not wait for itself here.
  if (e->task && !e->task->IsCurrent() &&
      !e->task->WaitUntil(std::chrono::steady_clock::now() + src_.StopWait)) {
    Logger().Warn("collector of channel {} still running {} ms after stop", id, src_.StopWait.count());
    // Without this second owner, dropping the entry could destroy the task, whose destructor joins
    // with no time limit.
    leftovers_.Adopt(e->task);
  }
  running_.RemoveIf(id, e);
}

// Collectors of other protocols answer an empty list themselves.
Result<std::vector<std::string>> Supervisor::GetOPCServers(std::string_view id) {
  // The shared pointer keeps the collector alive through the call even if the channel is stopped
  // meanwhile; no channel lock is taken.
  auto c = GetCollector(id);
  if (!c) return std::vector<std::string>{};
  return c->GetOPCServers();
}

Result<std::optional<OrderedJson>> Supervisor::Browse(std::string_view id) {
  auto c = GetCollector(id);
  if (!c) return std::optional<OrderedJson>{};
  auto tree = c->Browse();
  if (!tree) return std::unexpected(tree.error());
  return std::optional<OrderedJson>(std::move(*tree));
}

CollectorPtr Supervisor::GetCollector(std::string_view id) const {
  auto e = running_.Get(id);
  return e ? e->collector : nullptr;
}

void Supervisor::RangeCollector(const std::function<void(const CollectorPtr&)>& fn) const {
  for (auto& [id, e] : running_.Snapshot()) fn(e->collector);
}

// ---- process-wide ------------------------------------------------------------------------------

Supervisor& Default() {
  // Built on first use. Its destructor does not run at process exit, so stopping the collectors
  // takes an explicit Stop.
  static Supervisor* s = new Supervisor();
  return *s;
}

Result<> Run() { return Default().Run(); }
void Stop() { Default().Stop(); }
void StopDataChannel(std::string_view id) { Default().StopDataChannel(id); }
void RestartDataChannel(std::string_view id) { Default().RestartDataChannel(id); }
void RestartDataChannelLater(std::string_view id) { Default().RestartDataChannelLater(id); }
Result<std::vector<std::string>> GetOPCServers(std::string_view id) { return Default().GetOPCServers(id); }
Result<std::optional<OrderedJson>> Browse(std::string_view id) { return Default().Browse(id); }
CollectorPtr GetCollector(std::string_view id) { return Default().GetCollector(id); }
void RangeCollector(const std::function<void(const CollectorPtr&)>& fn) { Default().RangeCollector(fn); }

}  // namespace corvane::datachannel
