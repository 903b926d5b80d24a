// Child processes of the tests: peers (socat, pymodbus, node, python fixtures) whose merged output
// is read line by line, and the program under test with its own environment, its stdout and
// stderr apart and its exit status. Every child gets SIGKILL when the test process dies, so a
// crashed or killed test never leaves a peer or a program running; Stop and the destructors end
// and reap it in the normal case.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace corvane::testing {

// Forks and executes argv[0] (a path) with stdin on /dev/null, stdout on out_fd and stderr on
// err_fd; envp null keeps this process's environment. The child is killed when the thread that
// started it ends (the tests start children from the test's thread). -1 when fork fails.
inline pid_t SpawnChild(const std::vector<std::string>& argv, char* const* envp, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the request took effect
  int in = ::open("/dev/null", O_RDONLY);
  if (in >= 0) ::dup2(in, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(args[0], args.data(), envp != nullptr ? envp : environ);
  ::_exit(127);
}

// Ends pid: SIGTERM, up to 2 s for it to exit, then SIGKILL; always reaped.
inline void EndChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// A peer: stdout and stderr on one pipe, read line by line with a deadline.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Starts argv[0] (a path). False when it cannot start.
  bool Start(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = SpawnChild(argv, nullptr, fds[1], fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return false;
    }
    pid_ = pid;
    out_ = fds[0];
    return true;
  }

  // The next output line, or nullopt at the deadline or end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        all_ += line + "\n";
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        continue;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Reads lines until one starts with prefix; returns the rest of that line.
  std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = ReadLine(left);
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
  }

  // Output read so far (for failure messages).
  const std::string& Output() const { return all_; }
  pid_t Pid() const { return pid_; }

  void Stop() {
    EndChild(pid_);
    pid_ = -1;
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_, all_;
};

struct Exit {
  int code = -1;   // exit status, or -1 when killed by a signal / still running
  int signal = 0;  // the signal that ended it
};

// The program under test: only the given environment (plus PATH and the sanitizer options),
// stdout and stderr collected apart, the exit status kept.
class Child {
 public:
  Child(const std::string& binary, const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep); v && !env.contains(keep)) env[keep] = v;
    }
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = SpawnChild(argv, envp.data(), out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) {
    if (pid_ > 0 && !done_) ::kill(pid_, sig);
  }

  // Reads output until `ready(stderr)` holds or the timeout passes; false on timeout or exit.
  bool WaitFor(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!ready(err_)) {
      if (out_fd_ < 0 && err_fd_ < 0) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      Pump(static_cast<int>(left.count()));
    }
    return true;
  }

  // Waits for the process to end (killed after the timeout) and drains its output.
  Exit Wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid_, SIGKILL);
        break;
      }
      Pump(static_cast<int>(left.count()));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    done_ = true;
    Exit e;
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    return e;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void Pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0 || ::poll(fds, static_cast<nfds_t>(n), std::min(timeout_ms, 100)) <= 0) return;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
      std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool done_ = false;
  std::string out_, err_;
};

inline bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A pty pair from socat: writes to A arrive at B and back. False from Start when socat is missing.
class PtyPair {
 public:
  bool Start() {
    if (!Executable("/usr/bin/socat") || dir_.path().empty()) return false;
    a_ = (dir_ / "ttyA").string();
    b_ = (dir_ / "ttyB").string();
    if (!proc_.Start({"/usr/bin/socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_})) return false;
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(a_) && std::filesystem::exists(b_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

 private:
  TempDir dir_{"pty"};
  ChildProcess proc_;
  std::string a_, b_;
};

}  // namespace corvane::testing
