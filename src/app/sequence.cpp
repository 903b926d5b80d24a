/*
 * Starts and stops the gateway's subsystems in a fixed order. Run parses the flags, sets up
 * logging and calls StartAll, which takes each subsystem from its slot and starts it either on the
 * calling thread or in a task of a Launcher. Two launchers differ in what an error does: one hands
 * it to the error handler given to the gateway, the other logs it. Stop goes through StopAll and
 * then leaves through the logger's exit. Slots must be registered before Run, since a step uses
 * what its slot holds at that moment.
 */
#include "app/sequence.h"

#include <cstdio>
#include <exception>

#include "config/flag.h"
#include "eventbus/logbus.h"
#include "log/filerotator.h"
#include "log/init.h"
#include "log/log.h"

namespace corvane::app {

namespace {

const log::Log& Main() {
  static const log::Log l = log::Module("main");
  return l;
}

// Fills an empty slot so the sequences can call Start and Stop without a null check; Start reports
// success at once.
class Placeholder final : public Subsystem {
 public:
  explicit Placeholder(Step s) : step_(s) {}
  std::string_view Name() const override { return StepName(step_); }
  Result<> Start() override { return {}; }
  void Stop(Deadline) override {}

 private:
  Step step_;
};

constexpr auto kWebStopGrace = std::chrono::seconds(5);
// Everything on the shared I/O context has stopped by then; this only bounds a straggler.
constexpr auto kIoStopGrace = std::chrono::seconds(2);

}  // namespace

std::string_view StepName(Step s) {
  switch (s) {
    case Step::HostMetrics: return "host metrics";
    case Step::Redis: return "redis client";
    case Step::ConfigDatabase: return "configuration database";
    case Step::Northbound: return "northbound forwarding";
    case Step::Huawei: return "huawei forwarding";
    case Step::DTUServer: return "dtu server";
    case Step::Channels: return "channels";
    case Step::TimeSeries: return "tsdb";
    case Step::WebServer: return "web server";
    case Step::Discovery: return "discovery";
    case Step::PluginProcesses: return "plugin processes";
    case Step::WorkerPool: return "worker pool";
  }
  return "unknown";
}

// Casts the index to a Step, so the enum has to stay contiguous from 0 and kStepCount has to equal
// its size.
Steps::Steps() {
  for (size_t i = 0; i < kStepCount; ++i) slots_[i] = std::make_shared<Placeholder>(static_cast<Step>(i));
}

// A null subsystem puts the placeholder back, so a slot is never null.
void Steps::Register(Step s, std::shared_ptr<Subsystem> sub) {
  std::lock_guard lk(mu_);
  slots_[static_cast<size_t>(s)] = sub ? std::move(sub) : std::make_shared<Placeholder>(s);
}

// Hands out a shared copy, so the caller's subsystem stays alive after the lock is released even
// if the slot is filled anew.
std::shared_ptr<Subsystem> Steps::Get(Step s) const {
  std::lock_guard lk(mu_);
  return slots_[static_cast<size_t>(s)];
}

Steps& ProcessSteps() {
  static Steps s;
  return s;
}

// ---- Launcher -------------------------------------------------------------------------------

Launcher::Launcher() : Launcher(OnError{}) {}

// An empty handler is replaced here, so the tasks can call on_error_ without testing it.
Launcher::Launcher(OnError on_error) : on_error_(std::move(on_error)) {
  if (!on_error_) on_error_ = [](const Error& e) { Main().Fatal("failed to start: {}", e.What()); };
}

// A task that ends takes mu_ to lower the count. The threads are therefore moved out under the
// lock and joined without it; joining while holding it would deadlock.
Launcher::~Launcher() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

// The count goes up before the thread exists, so Wait cannot see zero between the launch and the
// task's first instruction. Finished threads stay in the list until the destructor joins them.
void Launcher::Go(std::function<Result<>()> op) {
  std::lock_guard lk(mu_);
  ++running_;
  tasks_.emplace_back([this, op = std::move(op)] {
    Result<> r;
    try {
      r = op();
    } catch (const std::exception& e) {
      r = Fail(std::string(e.what()));
    } catch (...) {
      r = Fail("unknown fault");
    }
    // Handled before the count is lowered, so when Wait returns true the error handlers have
    // returned too.
    if (!r) on_error_(r.error());
    std::lock_guard done(mu_);
    --running_;
    cv_.notify_all();
  });
}

bool Launcher::Wait(Deadline deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return running_ == 0; });
}

// ---- Sequences ------------------------------------------------------------------------------

Gateway::Gateway(Steps& steps, ConfigSource cfg, Launcher::OnError on_error, IoRuntime& io)
    : steps_(steps),
      cfg_(std::move(cfg)),
      io_(io),
      launcher_(std::move(on_error)),
      tasks_([](const Error& e) { Main().WithError(e).Error("forwarding stopped"); }) {}

// The Redis and database steps run on the calling thread, so later steps begin after they have
// returned. The others capture the shared pointer, which keeps the subsystem alive while its Start
// runs.
void Gateway::StartStep(Step s) {
  auto sub = steps_.Get(s);
  Main().Debug("starting {}", sub->Name());
  switch (s) {
    case Step::Redis:
      if (auto r = sub->Start(); !r) {
        std::fprintf(stderr, "%s\n", r.error().What().c_str());
        log::Std().Exit(1);
      }
      break;
    case Step::ConfigDatabase:
      if (auto r = sub->Start(); !r) Main().Fatal("database init error: {}", r.error().What());
      break;
    case Step::Northbound:
    case Step::Huawei:
      tasks_.Go([sub] { return sub->Start(); });
      break;
    default:
      launcher_.Go([sub] { return sub->Start(); });
      break;
  }
}

void Gateway::StartAll() {
  auto cfg = cfg_();
  io_.Start();
  StartStep(Step::HostMetrics);
  if (cfg->Redis) StartStep(Step::Redis);
  StartStep(Step::ConfigDatabase);
  StartStep(Step::Northbound);
  StartStep(Step::Huawei);
  StartStep(Step::DTUServer);
  StartStep(Step::Channels);
  if (cfg->TSDB.Enabled) StartStep(Step::TimeSeries);
  else Main().Warn("tsdb not enabled");
  StartStep(Step::WebServer);
  StartStep(Step::Discovery);
}

// Exceptions from the subsystem's Stop end here, so StopAll goes on to the next step.
void Gateway::StopStep(Step s, Deadline deadline) {
  auto sub = steps_.Get(s);
  Main().Debug("stopping {}", sub->Name());
  try {
    sub->Stop(deadline);
  } catch (const std::exception& e) {
    Main().Error("stop {}: {}", sub->Name(), e.what());
  } catch (...) {
    Main().Error("stop {}: unknown fault", sub->Name());
  }
}

void Gateway::StopAll() {
  // Sets no time limit on a step; the web server and the I/O context get real deadlines instead.
  const auto forever = Deadline::max();
  StopStep(Step::WebServer, std::chrono::steady_clock::now() + kWebStopGrace);
  StopStep(Step::Channels, forever);
  StopStep(Step::Huawei, forever);
  StopStep(Step::Northbound, forever);
  StopStep(Step::ConfigDatabase, forever);
  if (cfg_()->TSDB.Enabled) StopStep(Step::TimeSeries, forever);
  StopStep(Step::Discovery, forever);
  StopStep(Step::PluginProcesses, forever);
  StopStep(Step::WorkerPool, forever);
  io_.Stop(std::chrono::steady_clock::now() + kIoStopGrace);
}

// Both waits are made before the results are combined, so the second is not skipped when the first
// times out. They share one absolute deadline rather than getting the full time each.
bool Gateway::Wait(Deadline deadline) {
  bool a = launcher_.Wait(deadline);
  bool b = tasks_.Wait(deadline);
  return a && b;
}

// ---- Process sequences ------------------------------------------------------------------------

void SetUpLogging(const config::Config& c) {
  // Hook order for an entry: hourly files (when LogFile is on), the log bus, the sink.
  if (c.LogFile) log::InstallHourlyFiles();
  log::Std().AddHook(eventbus::logbus::NewHook());
  log::InitLog(c.LogLevel, c.LogHook);
}

void Run(Gateway& gw, const std::vector<std::string>& args) {
  // Parsing comes before the record is read for logging. The help and error exits use _Exit, which
  // does not flush stdio, so buffered usage text is flushed by hand.
  switch (config::ParseCommandLine(args)) {
    case config::ParseOutcome::Ok: break;
    case config::ParseOutcome::Help: std::fflush(nullptr); std::_Exit(0);
    case config::ParseOutcome::Error: std::fflush(nullptr); std::_Exit(2);
  }
  SetUpLogging(*config::Get());
  gw.StartAll();
}

void Stop(Gateway& gw) {
  // Launched operations that are still running (the DTU server has no stop step) end with the
  // process; the exit handlers run whatever happened above.
  try {
    gw.StopAll();
  } catch (...) {
  }
  log::Std().Exit(0);
}

}  // namespace corvane::app
