// The Logix tag server (tests/sim/cip_sim.cpp) as a test peer.
#pragma once
#include <string>
#include <vector>

#include "sim/sim_peer.h"

namespace corvane::testing {

class CipSim : public SimPeer {
 public:
  bool Start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{CIP_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProcess(std::move(argv));
  }
  // The tag's elements as the simulator prints them ("get NAME").
  std::string Tag(const std::string& name) { return Command("get " + name); }
  bool SetTag(const std::string& name, const std::string& values) { return Command("set " + name + " " + values) == "ok"; }
};

}  // namespace corvane::testing
