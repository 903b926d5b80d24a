// A device simulator of tests/sim as a test peer: started as a child process (it prints
// "READY <port> <control port>"), its memory read and set through the line protocol of its
// control port ("get AREA START N" -> "v v v", "set AREA START v..." -> "ok", and the
// simulator's own commands).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace corvane::testing {

class SimPeer {
 public:
  // argv[0] is the simulator's binary.
  bool StartProcess(std::vector<std::string> argv) {
    if (!proc_.Start(argv)) return false;
    auto ready = proc_.WaitFor("READY ", std::chrono::seconds(10));
    if (!ready) return false;
    std::istringstream in(*ready);
    in >> port_ >> control_;
    return control_ > 0;
  }
  void Kill() { proc_.Stop(); }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Output() const { return proc_.Output(); }

  std::vector<long> Get(const std::string& area, long start, long n = 1) {
    std::istringstream in(Command("get " + area + " " + std::to_string(start) + " " + std::to_string(n)));
    std::vector<long> out;
    long v;
    while (in >> v) out.push_back(v);
    return out;
  }
  bool Set(const std::string& area, long start, const std::vector<long>& values) {
    std::string line = "set " + area + " " + std::to_string(start);
    for (long v : values) line += " " + std::to_string(v);
    return Command(line) == "ok";
  }

  // One line to the control port; its answer without the newline ("" when unreachable).
  std::string Command(const std::string& line) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(control_));
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = line + "\n";
      if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        ssize_t n;
        while (out.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  ChildProcess proc_;
  int port_ = 0, control_ = 0;
};

}  // namespace corvane::testing
