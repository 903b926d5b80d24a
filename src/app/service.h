// The service-manager layer and the main operation. Only Windows has a service manager; on other
// systems the process is never a service and runs as a console program.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::app {

inline constexpr std::string_view kServiceName = "Corvane";

enum class ServiceState : uint8_t { Stopped, StartPending, StopPending, Running };
enum Accepts : uint32_t { kAcceptNone = 0, kAcceptStop = 1, kAcceptShutdown = 4 };

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = kAcceptNone;
  bool operator==(const ServiceStatus&) const = default;
};

enum class ServiceCommand : uint32_t { Stop = 1, Interrogate = 4, Shutdown = 5 };

struct ControlRequest {
  uint32_t command = 0;           // a ServiceCommand, or any other code the manager sends
  ServiceStatus current;          // the status the manager holds
};

// A blocking queue between the service manager and the handler.
template <class T>
class Queue {
 public:
  void Push(T v) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  T Pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  bool Empty() const {
    std::lock_guard lk(mu_);
    return q_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Returns (service-specific exit code present, exit code).
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, Queue<ControlRequest>& requests,
                                            Queue<ServiceStatus>& status) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether the process was started by the service manager.
  virtual Result<bool> IsService() = 0;
  // Hands control to the service dispatcher; returns when the dispatcher does.
  virtual Result<> Dispatch(std::string_view name, ServiceHandler& handler) = 0;
};

// The manager of this system: on Linux never a service, Dispatch fails with "not a service".
ServiceManager& SystemServiceManager();

// The service handler: reports start pending, starts `run` in a task of its own, reports running
// (accepting stop and shutdown), prints "Startup complete", then serves requests; stop and shutdown
// call `stop` (which ends the process; Execute returns if it does not).
class DaemonService final : public ServiceHandler {
 public:
  DaemonService(std::function<void()> run, std::function<void()> stop) : run_(std::move(run)), stop_(std::move(stop)) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, Queue<ControlRequest>& requests,
                                    Queue<ServiceStatus>& status) override;

 private:
  std::function<void()> run_;
  std::function<void()> stop_;
};

// "2006/01/02 15:04:05 Startup complete" on standard error.
void PrintStartupComplete();

// The main operation: service or console mode. In console mode: run, print "Startup complete",
// wait for SIGINT or SIGTERM (blocked since BlockStopSignals), log "Shutdown Server ...", stop.
// Further signals stay blocked, so they change nothing while stopping.
void MainOperation(ServiceManager& sm, std::function<void()> run, std::function<void()> stop);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts later), and
// ignores SIGPIPE. Call first in main.
void BlockStopSignals();

// The program: load step, then the main operation over ProcessSteps().
int Main(int argc, char** argv);

}  // namespace corvane::app
