// The ADS (AMS/TCP) simulator (tests/sim/ads_sim.cpp) as a test peer.
#pragma once
#include <string>
#include <vector>

#include "sim/sim_peer.h"

namespace corvane::testing {

class AdsSim : public SimPeer {
 public:
  bool Start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{ADS_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProcess(std::move(argv));
  }
};

}  // namespace corvane::testing
