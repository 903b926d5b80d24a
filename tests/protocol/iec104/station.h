// The controlled-station simulator (tests/sim/iec104_station.py) as a child process: started on
// loopback, its event lines awaited, its control port driven with JSON lines.
#pragma once
#include <string>
#include <vector>

#include "support/process.h"
#include "net/tcp.h"

#ifndef CORVANE_SOURCE_DIR
#error "CORVANE_SOURCE_DIR must name the source tree"
#endif

namespace corvane::testing {

class Station {
 public:
  // Extra simulator arguments; port 0 picks a free one.
  bool Start(std::vector<std::string> args, int port = 0) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-u", std::string(CORVANE_SOURCE_DIR) + "/tests/sim/iec104_station.py",
                                     "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!proc_.Start(argv)) return false;
    auto c = proc_.WaitFor("CONTROL port=", std::chrono::seconds(10));
    auto r = proc_.WaitFor("READY port=", std::chrono::seconds(10));
    if (!c || !r) return false;
    control_port_ = std::stoi(*c);
    port_ = std::stoi(*r);
    return true;
  }
  void Stop() {
    control_.reset();
    proc_.Stop();
  }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The rest of the next line that starts with prefix.
  std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return proc_.WaitFor(prefix, timeout);
  }
  const std::string& Output() const { return proc_.Output(); }

  // Sends one control line; returns the reply line.
  std::string Control(const std::string& json) {
    if (!control_) {
      auto c = net::TcpConn::Dial("127.0.0.1:" + std::to_string(control_port_), net::DeadlineAfter(std::chrono::seconds(5)));
      if (!c) return "error dial " + c.error().What();
      control_ = *c;
    }
    std::string line = json + "\n";
    auto d = net::DeadlineAfter(std::chrono::seconds(10));
    if (!control_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()), d)) {
      return "error write";
    }
    std::string reply;
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        reply = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return reply;
      }
      uint8_t buf[512];
      auto n = control_->ReadSome(buf, d);
      if (!n) return "error read " + n.error().What();
      pending_.append(reinterpret_cast<char*>(buf), *n);
    }
  }

 private:
  ChildProcess proc_;
  int port_ = 0, control_port_ = 0;
  std::shared_ptr<net::TcpConn> control_;
  std::string pending_;
};

}  // namespace corvane::testing
