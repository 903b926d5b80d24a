// The run sequence and the stop sequence of the gateway, over one slot per subsystem.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/io.h"
#include "config/config.h"
#include "util/error.h"

namespace corvane::app {

using Deadline = std::chrono::steady_clock::time_point;

// A long-running part of the gateway as start-up sees it.
class Subsystem {
 public:
  virtual ~Subsystem() = default;
  virtual std::string_view Name() const = 0;
  // Starts the subsystem in the task its step gives it. A launched step (see Step) may keep
  // running here until Stop; an error it returns at any time ends the process.
  virtual Result<> Start() = 0;
  // Stops it and releases what it holds; returns by `deadline` (the web server gets 5 s). Called
  // once, whether or not Start ran or finished.
  virtual void Stop(Deadline deadline) = 0;
};

// The slots, in run order. How each is started and stopped:
//   HostMetrics      launched                       (no stop step)
//   Redis            direct, when a Redis table exists; an error ends the process (stderr, 1)
//   ConfigDatabase   direct; an error is fatal "database init error: %+v"    stop step 5
//   Northbound       own task (errors are logged)                            stop step 4
//   Huawei           own task (errors are logged)                            stop step 3
//   DTUServer        launched (returns at once when not enabled)   (no stop step)
//   Channels         launched                                                stop step 2
//   TimeSeries       launched when TSDB.Enabled, else "tsdb not enabled"     stop step 6 when enabled
//   WebServer        launched                                                stop step 1 (5 s)
//   Discovery        launched                                                stop step 7
//   PluginProcesses  not started here                                        stop step 8 (kill children)
//   WorkerPool       not started here                                        stop step 9
// "launched": started through the task launcher; its error is fatal "failed to start: %+v".
// Around all of them, the shared I/O context (io.h) starts before HostMetrics and stops after
// WorkerPool.
enum class Step : uint8_t {
  HostMetrics,
  Redis,
  ConfigDatabase,
  Northbound,
  Huawei,
  DTUServer,
  Channels,
  TimeSeries,
  WebServer,
  Discovery,
  PluginProcesses,
  WorkerPool,
};
inline constexpr size_t kStepCount = 12;
std::string_view StepName(Step s);

// One subsystem per slot. A slot nobody filled holds a placeholder that does nothing.
class Steps {
 public:
  Steps();
  void Register(Step s, std::shared_ptr<Subsystem> sub);
  std::shared_ptr<Subsystem> Get(Step s) const;

 private:
  mutable std::mutex mu_;
  std::array<std::shared_ptr<Subsystem>, kStepCount> slots_;
};

// The process-wide slots that start-up wiring fills before the run sequence.
Steps& ProcessSteps();

// Starts operations in tasks of their own; an operation's error ends the process with
// "failed to start: %+v" at fatal level (exit code 1), whenever it comes.
class Launcher {
 public:
  // What happens to an error (the default logs it at fatal level, which ends the process).
  using OnError = std::function<void(const Error&)>;
  Launcher();
  explicit Launcher(OnError on_error);
  ~Launcher();
  void Go(std::function<Result<>()> op);
  // Waits until every launched operation has returned, or the deadline; true when all returned.
  bool Wait(Deadline deadline);

 private:
  OnError on_error_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::vector<std::jthread> tasks_;
};

// The two sequences over a set of slots. The record is read when each sequence runs.
class Gateway {
 public:
  using ConfigSource = std::function<std::shared_ptr<const config::Config>()>;
  explicit Gateway(Steps& steps, ConfigSource cfg = config::Get, Launcher::OnError on_error = {},
                   IoRuntime& io = Io());

  // Run sequence steps 3 to 12 (after the flags and logging), the shared I/O context first:
  // returns once everything is started.
  void StartAll();
  // Stop sequence steps 1 to 9, in order, then the shared I/O context; a step that throws is
  // logged and the next one runs.
  void StopAll();
  // Waits for the launched operations and the forwarding tasks to return, up to the deadline.
  bool Wait(Deadline deadline);

 private:
  void StartStep(Step s);
  void StopStep(Step s, Deadline deadline);
  Steps& steps_;
  ConfigSource cfg_;
  IoRuntime& io_;
  Launcher launcher_;
  Launcher tasks_;  // the two forwarding starts: errors are logged, not fatal
};

// Run sequence step 2: level and sinks of the process logger from the record.
void SetUpLogging(const config::Config& c);

// The whole run sequence: parse the flags (usage and exit 2 on an error, exit 0 for -h), set up
// logging, start every slot of ProcessSteps().
void Run(Gateway& gw, const std::vector<std::string>& args);
// The whole stop sequence: StopAll, then the logger's exit handlers and exit code 0.
[[noreturn]] void Stop(Gateway& gw);

}  // namespace corvane::app
