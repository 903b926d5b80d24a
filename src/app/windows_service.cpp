// The Windows service manager behind ServiceManager: whether the process was started by the
// service control manager, and the dispatcher that runs a ServiceHandler as the service. The
// handler's request queue is fed by the control handler, its status queue is drained into
// SetServiceStatus. Built for Windows only (mingw-w64 or MSVC); link with advapi32.
#ifndef _WIN32
#error "windows_service.cpp is the Windows service manager"
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/service.h"

namespace corvane::app {

namespace {

// The source length is passed explicitly because a string_view need not end in a null, so n counts
// no terminator: the two UTF-8 bytes of "é" give n = 1. Empty input returns early, since the API
// treats a length of 0 as an error.
std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w) {
  if (!w) return {};
  // With length -1 the count includes the terminator: "abc" gives n = 4 and a string of 3, and the
  // second call writes its null onto the string's own. An n of 0 is a failure and 1 an empty text;
  // both return empty.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string LastError(const char* what) { return std::string(what) + ": error " + std::to_string(GetLastError()); }

DWORD ToWin(ServiceState s) {
  switch (s) {
    case ServiceState::StartPending: return SERVICE_START_PENDING;
    case ServiceState::StopPending: return SERVICE_STOP_PENDING;
    case ServiceState::Running: return SERVICE_RUNNING;
    case ServiceState::Stopped: break;
  }
  return SERVICE_STOPPED;
}

// States without a counterpart in ServiceState, such as paused, come back as Stopped.
ServiceState FromWin(DWORD s) {
  switch (s) {
    case SERVICE_START_PENDING: return ServiceState::StartPending;
    case SERVICE_STOP_PENDING: return ServiceState::StopPending;
    case SERVICE_RUNNING: return ServiceState::Running;
    default: return ServiceState::Stopped;
  }
}

DWORD AcceptsToWin(uint32_t a) {
  DWORD w = 0;
  if (a & kAcceptStop) w |= SERVICE_ACCEPT_STOP;
  if (a & kAcceptShutdown) w |= SERVICE_ACCEPT_SHUTDOWN;
  return w;
}

uint32_t AcceptsFromWin(DWORD w) {
  uint32_t a = kAcceptNone;
  if (w & SERVICE_ACCEPT_STOP) a |= kAcceptStop;
  if (w & SERVICE_ACCEPT_SHUTDOWN) a |= kAcceptShutdown;
  return a;
}

// The one service this process runs: the dispatcher's callbacks carry no context of ours.
struct Running {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  std::mutex mu;
  SERVICE_STATUS status{};  // the last one reported
  Queue<ControlRequest> requests;
  Queue<ServiceStatus> statuses;
  DWORD checkpoint = 0;
};
// Set by Dispatch before the dispatcher can call ServiceMain, which receives only arguments and
// finds its state here. ControlHandler gets the same object through its context pointer.
Running* g_service = nullptr;

void Report(Running& r, const ServiceStatus& s, DWORD exit_code = NO_ERROR) {
  std::lock_guard lk(r.mu);
  r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  r.status.dwCurrentState = ToWin(s.state);
  r.status.dwControlsAccepted = AcceptsToWin(s.accepts);
  r.status.dwWin32ExitCode = exit_code;
  r.status.dwServiceSpecificExitCode = 0;
  const bool pending = s.state == ServiceState::StartPending || s.state == ServiceState::StopPending;
  // The counter is not reset between phases: start pending, running, stop pending report 1, 0, 2.
  // A pending state also promises the next report within 3000 ms.
  r.status.dwCheckPoint = pending ? ++r.checkpoint : 0;
  r.status.dwWaitHint = pending ? 3000 : 0;
  SetServiceStatus(r.status_handle, &r.status);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* r = static_cast<Running*>(context);
  ControlRequest req;
  req.command = control;
  {
    // Report may be rewriting the status on another thread, so both fields are copied under the
    // lock to form a matching pair.
    std::lock_guard lk(r->mu);
    req.current.state = FromWin(r->status.dwCurrentState);
    req.current.accepts = AcceptsFromWin(r->status.dwControlsAccepted);
  }
  r->requests.Push(req);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Running& r = *g_service;
  r.status_handle = RegisterServiceCtrlHandlerExW(r.name.c_str(), ControlHandler, &r);
  // Without a handle no status can be reported, so the handler is never started.
  if (!r.status_handle) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
  // Status reports of the handler go to the manager in their order.
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    while (true) {
      ServiceStatus s = r.statuses.Pop();
      // A Stopped popped before done is set is reported like any other status; afterwards it ends
      // the loop.
      if (done && s.state == ServiceState::Stopped) break;
      Report(r, s);
    }
  });
  auto [has_specific, code] = r.handler->Execute(args, r.requests, r.statuses);
  done = true;
  // Wakes a reporter blocked in Pop. done must be set first, or this entry would be reported and
  // the join would wait forever.
  r.statuses.Push({ServiceState::Stopped, kAcceptNone});
  // Joining before the final report keeps an older queued status from following it, and joining
  // before taking the lock avoids a deadlock with Report.
  reporter.join();
  std::lock_guard lk(r.mu);
  r.status.dwCurrentState = SERVICE_STOPPED;
  r.status.dwControlsAccepted = 0;
  // Execute returning {true, 3} reports ERROR_SERVICE_SPECIFIC_ERROR with specific code 3; {false,
  // 5} reports 5 as the Win32 code and 0 as the specific one.
  r.status.dwWin32ExitCode = has_specific ? ERROR_SERVICE_SPECIFIC_ERROR : code;
  r.status.dwServiceSpecificExitCode = has_specific ? code : 0;
  SetServiceStatus(r.status_handle, &r.status);
}

class WindowsServiceManager final : public ServiceManager {
 public:
  // Started by the service control manager: the parent process is services.exe, which runs in
  // session 0 like the services it starts.
  Result<bool> IsService() override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return Fail(LastError("ProcessIdToSessionId"));
    if (session != 0) return false;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return Fail(LastError("CreateToolhelp32Snapshot"));
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    DWORD self = GetCurrentProcessId(), parent = 0;
    // Two passes are needed because the parent's entry may precede this process's own in the
    // snapshot.
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
      if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
    }
    bool from_manager = false;
    e.dwSize = sizeof e;
    // A parent of 0 means none was found; the loop is skipped and the answer is false.
    for (BOOL ok = Process32FirstW(snap, &e); ok && parent; ok = Process32NextW(snap, &e)) {
      if (e.th32ProcessID == parent) from_manager = _wcsicmp(e.szExeFile, L"services.exe") == 0;
    }
    CloseHandle(snap);
    return from_manager;
  }

  Result<> Dispatch(std::string_view name, ServiceHandler& handler) override {
    // Static, so the pointers held by g_service and the control handler stay valid after Dispatch
    // returns.
    static Running running;
    running.name = Wide(name);
    running.handler = &handler;
    g_service = &running;
    // The null entry ends the table.
    SERVICE_TABLE_ENTRYW table[] = {{running.name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return Fail(LastError("StartServiceCtrlDispatcher"));
    return {};
  }
};

}  // namespace

ServiceManager& SystemServiceManager() {
  static WindowsServiceManager m;
  return m;
}

}  // namespace corvane::app
