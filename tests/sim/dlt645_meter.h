// The meter bus simulator (tests/sim/dlt645_meter.py) as a test peer: a child process serving TCP
// (a free port) or a serial device, its meters' values and behaviour set through its control port.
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

class MeterBus {
 public:
  static std::string Script() { return std::string(CORVANE_SOURCE_DIR) + "/tests/sim/dlt645_meter.py"; }

  // edition "2007" or "1997"; meters e.g. "112233445566,000000000002".
  bool StartTcp(const std::string& edition, const std::string& meters, int port = 0) {
    return Start({"tcp", "127.0.0.1", std::to_string(port), "--edition", edition, "--meters", meters});
  }
  bool StartSerial(const std::string& path, const std::string& edition, const std::string& meters) {
    return Start({"serial", path, "--edition", edition, "--meters", meters});
  }
  void Kill() { proc_.Stop(); }
  int Port() const { return port_; }
  const std::string& Output() const { return proc_.Output(); }

  // A value in the item's format of the standard: "1907.25", "-1.5", "2024-12-31T23:59:30".
  bool Set(const std::string& meter, const std::string& di, const std::string& value) {
    return Command("set " + meter + " " + di + " " + value) == "ok";
  }
  // Value bytes as they go on the wire, low byte first (before 33H is added).
  bool Raw(const std::string& meter, const std::string& di, const std::string& hex) {
    return Command("raw " + meter + " " + di + " " + hex) == "ok";
  }
  std::string Get(const std::string& meter, const std::string& di) { return Command("get " + meter + " " + di); }
  bool Silent(const std::string& meter, bool on) { return Command("silent " + meter + (on ? " 1" : " 0")) == "ok"; }
  bool Error(const std::string& meter, const std::string& di, bool on) {
    return Command("error " + meter + " " + di + (on ? " 1" : " 0")) == "ok";
  }
  // Replies of meter carry other's address ("-": its own again).
  bool ReplyAs(const std::string& meter, const std::string& other) { return Command("as " + meter + " " + other) == "ok"; }
  bool Password(const std::string& meter, const std::string& pass) {
    return Command("password " + meter + " " + pass) == "ok";
  }
  std::string Tripped(const std::string& meter) { return Command("tripped " + meter); }
  long Requests(const std::string& meter) {
    try {
      return std::stol(Command("requests " + meter));
    } catch (...) {
      return -1;
    }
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
