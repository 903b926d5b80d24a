// The meter bus simulator (tests/sim/dlt645_meter.py) as a test peer: a child process serving TCP
// (a free port) or a serial device, its meters' values and behaviour set through its control port.
#pragma once
#include <string>
#include <vector>

#include "sim/sim_peer.h"

namespace corvane::testing {

class MeterBus : public SimPeer {
 public:
  static std::string Script() { return std::string(CORVANE_SOURCE_DIR) + "/tests/sim/dlt645_meter.py"; }

  // edition "2007" or "1997"; meters e.g. "112233445566,000000000002".
  bool StartTcp(const std::string& edition, const std::string& meters, int port = 0) {
    return Start({"tcp", "127.0.0.1", std::to_string(port), "--edition", edition, "--meters", meters});
  }
  bool StartSerial(const std::string& path, const std::string& edition, const std::string& meters) {
    return Start({"serial", path, "--edition", edition, "--meters", meters});
  }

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

 private:
  bool Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", Script()};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProcess(argv);
  }
};

}  // namespace corvane::testing
