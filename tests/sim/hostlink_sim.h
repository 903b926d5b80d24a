// The Host Link simulator (tests/sim/hostlink_sim.py) as a test peer. Areas in set and get: R L H
// C D J (words) and G (completion flags), "@UNIT" appended for another unit ("D@1"). Received
// frames come without "*" CR ("@00RD0010000155").
#pragma once
#include "sim/serial_plc_sim.h"

namespace corvane::testing {

class HostLinkSim : public SerialPlcSim {
 public:
  HostLinkSim() : SerialPlcSim("hostlink_sim.py", "--units") {}
  bool StartTcp(int port = 0, const std::string& units = "0") { return SerialPlcSim::StartTcp(port, units); }
  bool StartSerial(const std::string& path, const std::string& units = "0") {
    return SerialPlcSim::StartSerial(path, units);
  }
};

}  // namespace corvane::testing
