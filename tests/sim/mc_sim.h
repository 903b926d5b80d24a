// The MC simulator (tests/sim/mc_sim.cpp) as a test peer: started as a child process on a free
// port (or a serial line), its memory read and set through its control port.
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

class McSim {
 public:
  // args: e.g. {"--frame", "3E"}; the port is added unless given.
  bool Start(std::vector<std::string> args) {
    std::vector<std::string> argv{MC_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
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

  // "get D 100 3" -> {v, v, v}; empty on failure.
  std::vector<long> Get(const std::string& device, long start, long n = 1) {
    std::istringstream in(Command("get " + device + " " + std::to_string(start) + " " + std::to_string(n)));
    std::vector<long> out;
    long v;
    while (in >> v) out.push_back(v);
    return out;
  }
  bool Set(const std::string& device, long start, const std::vector<long>& values) {
    std::string line = "set " + device + " " + std::to_string(start);
    for (long v : values) line += " " + std::to_string(v);
    return Command(line) == "ok";
  }

 private:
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

  ChildProcess proc_;
  int port_ = 0, control_ = 0;
};

}  // namespace corvane::testing
