// The MEWTOCOL simulator (tests/sim/mewtocol_sim.py) as a test peer: a child process serving TCP (a free
// port) or a serial device, its memory set and read through its control port.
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

class MewtocolSim {
 public:
  static std::string Script() { return std::string(CORVANE_SOURCE_DIR) + "/tests/sim/mewtocol_sim.py"; }

  // Listens on 127.0.0.1 (port 0: a free one); stations e.g. "1,2".
  bool StartTcp(int port = 0, const std::string& stations = "1") {
    return Start({"tcp", "127.0.0.1", std::to_string(port), "--stations", stations});
  }
  // Serves the serial device at path (one end of a pty pair).
  bool StartSerial(const std::string& path, const std::string& stations = "1") {
    return Start({"serial", path, "--stations", stations});
  }
  void Kill() { proc_.Stop(); }
  int Port() const { return port_; }
  const std::string& Output() const { return proc_.Output(); }

  // Area e.g. "DT" or "DT@2" (station 2); contact areas take contact numbers (word * 16 + bit).
  bool Set(const std::string& area, int start, const std::vector<long>& values) {
    std::string line = "set " + area + " " + std::to_string(start);
    for (long v : values) line += " " + std::to_string(v);
    return Command(line) == "ok";
  }
  std::vector<long> Get(const std::string& area, int start, int n = 1) {
    std::istringstream in(Command("get " + area + " " + std::to_string(start) + " " + std::to_string(n)));
    std::vector<long> out;
    long v;
    while (in >> v) out.push_back(v);
    return out;
  }
  // The next `count` replies of the station go out `ms` late.
  bool Delay(int station, int ms, int count = 1) {
    return Command("delay " + std::to_string(station) + " " + std::to_string(ms) + " " + std::to_string(count)) == "ok";
  }
  bool Silent(int station, bool on) {
    return Command("silent " + std::to_string(station) + (on ? " 1" : " 0")) == "ok";
  }
  // The command frames received from index `from` on, without CR ("%01#RDD0010000101" and its
  // BCC, say).
  std::vector<std::string> Received(size_t from = 0) {
    std::istringstream in(Command("received " + std::to_string(from)));
    std::vector<std::string> out;
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
  }

 private:
  bool Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", Script()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!proc_.Start(argv)) return false;
    auto ready = proc_.WaitFor("READY ", std::chrono::seconds(10));
    if (!ready) return false;
    std::istringstream in(*ready);
    in >> port_ >> control_;
    return control_ > 0;
  }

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
        while (out.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
          out.append(buf, static_cast<size_t>(n));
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
