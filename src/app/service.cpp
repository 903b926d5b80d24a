/*
 * Runs the gateway either as a console program or under a service manager. Main loads the
 * configuration, collects the arguments and passes a run and a stop function to MainOperation,
 * which asks the manager which case applies. A console run starts the gateway and then sleeps in
 * sigwait until a stop signal comes; a service run leaves both functions to DaemonService, which
 * acts on control requests. Stop signals have to be blocked before other threads are created.
 */
#include "app/service.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "app/sequence.h"
#include "config/config.h"
#include "log/log.h"
#include "util/time.h"

namespace corvane::app {

namespace {

class ConsoleOnly final : public ServiceManager {
 public:
  Result<bool> IsService() override { return false; }
  Result<> Dispatch(std::string_view, ServiceHandler&) override { return Fail("not a service"); }
};

// Shared by the blocking and the waiting code, so both work on the same signals.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

#ifndef _WIN32
// Windows has its own in windows_service.cpp.
ServiceManager& SystemServiceManager() {
  static ConsoleOnly m;
  return m;
}
#endif

void PrintStartupComplete() {
  std::string line = Time::Now().Format("%Y/%m/%d %H:%M:%S") + " Startup complete\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::pair<bool, uint32_t> DaemonService::Execute(const std::vector<std::string>&, Queue<ControlRequest>& requests,
                                                 Queue<ServiceStatus>& status) {
  status.Push({ServiceState::StartPending, kAcceptNone});
  // Runs on its own thread so the loop below can answer requests during start-up. Leaving the
  // function joins it.
  std::jthread runner(run_);
  status.Push({ServiceState::Running, kAcceptStop | kAcceptShutdown});
  PrintStartupComplete();
  while (true) {
    ControlRequest r = requests.Pop();
    switch (r.command) {
      case static_cast<uint32_t>(ServiceCommand::Interrogate):
        status.Push(r.current);
        break;
      case static_cast<uint32_t>(ServiceCommand::Stop):
      case static_cast<uint32_t>(ServiceCommand::Shutdown):
        stop_();
        return {false, 0};
      default:
        std::printf("Unexpected services control request #%u\n", r.command);
        std::fflush(stdout);
        break;
    }
  }
}

void BlockStopSignals() {
  sigset_t set = StopSignals();
  // The mask applies to the calling thread and is inherited by threads it creates later. With
  // SIGPIPE ignored, writing to a closed connection returns an error instead of ending the
  // process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void MainOperation(ServiceManager& sm, std::function<void()> run, std::function<void()> stop) {
  auto is_service = sm.IsService();
  if (!is_service) log::Log().Fatal("failed to determine if we are running in service: {}", is_service.error().What());
  if (*is_service) {
    DaemonService handler(run, stop);
    if (auto r = sm.Dispatch(kServiceName, handler); !r) log::Module("main").WithError(r.error()).Error("service dispatch");
    return;
  }
  log::Module("main").Debug("not a service: running as a console program");
  run();
  PrintStartupComplete();
  sigset_t set = StopSignals();
  int sig = 0;
  // Relies on the signals being blocked; otherwise their default action could end the process
  // before stop runs. A non-zero return is an error, not a signal, so the wait is repeated.
  while (sigwait(&set, &sig) != 0) {
  }
  log::Module("main").Info("Shutdown Server ...");
  stop();
}

int Main(int argc, char** argv) {
  BlockStopSignals();
  std::string argv0 = argc > 0 && argv[0] ? argv[0] : "corvane";
  config::Load(argv0);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Lives until the process ends: launched tasks refer to it.
  static Gateway* gw = new Gateway(ProcessSteps());
  // The lambdas may hold args by reference because MainOperation uses them before it returns.
  MainOperation(
      SystemServiceManager(), [&] { Run(*gw, args); }, [&] { Stop(*gw); });
  return 0;
}

}  // namespace corvane::app
