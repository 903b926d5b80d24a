// The MC simulator (tests/sim/mc_sim.cpp) as a test peer: started as a child process on a free
// port (or a serial line), its memory read and set through its control port.
#pragma once
#include <string>
#include <vector>

#include "sim/sim_peer.h"

namespace corvane::testing {

class McSim : public SimPeer {
 public:
  // args: e.g. {"--frame", "3E"}; the port is added unless given.
  bool Start(std::vector<std::string> args) {
    std::vector<std::string> argv{MC_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProcess(std::move(argv));
  }
};

}  // namespace corvane::testing
