// A serial-line PLC simulator of tests/sim written in Python (the Host Link and MEWTOCOL-COM
// ones) as a test peer: served over TCP (a free port) or on a serial device (one end of a pty
// pair), with the control commands they share besides get and set.
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "sim/sim_peer.h"

namespace corvane::testing {

class SerialPlcSim : public SimPeer {
 public:
  // script: the simulator's file in tests/sim; station_flag: how it is told the stations it serves.
  SerialPlcSim(std::string script, std::string station_flag)
      : script_(std::string(CORVANE_SOURCE_DIR) + "/tests/sim/" + script), flag_(std::move(station_flag)) {}

  // Listens on 127.0.0.1 (port 0: a free one); stations e.g. "1,2".
  bool StartTcp(int port, const std::string& stations) {
    return StartProcess({"/usr/bin/python3", script_, "tcp", "127.0.0.1", std::to_string(port), flag_, stations});
  }
  bool StartSerial(const std::string& path, const std::string& stations) {
    return StartProcess({"/usr/bin/python3", script_, "serial", path, flag_, stations});
  }
  // The next `count` replies of the station go out `ms` late.
  bool Delay(int station, int ms, int count = 1) {
    return Command("delay " + std::to_string(station) + " " + std::to_string(ms) + " " + std::to_string(count)) == "ok";
  }
  bool Silent(int station, bool on) { return Command("silent " + std::to_string(station) + (on ? " 1" : " 0")) == "ok"; }
  // The command frames received from index `from` on, without their terminator.
  std::vector<std::string> Received(size_t from = 0) {
    std::istringstream in(Command("received " + std::to_string(from)));
    std::vector<std::string> out;
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
  }

 private:
  std::string script_, flag_;
};

}  // namespace corvane::testing
