// The FINS/TCP simulator (tests/sim/fins_sim.cpp) as a test peer.
#pragma once
#include <string>
#include <vector>

#include "sim/sim_peer.h"

namespace corvane::testing {

class FinsSim : public SimPeer {
 public:
  bool Start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{FINS_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProcess(std::move(argv));
  }
};

}  // namespace corvane::testing
