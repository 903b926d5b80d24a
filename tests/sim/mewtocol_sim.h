// The MEWTOCOL-COM simulator (tests/sim/mewtocol_sim.py) as a test peer. Areas in set and get:
// DT LD FL (words) and X Y R L T C (contacts, by contact number word * 16 + bit), "@STATION"
// appended for another station ("DT@2"). Received frames come without CR ("%01#RDD0010000101"
// and its BCC).
#pragma once
#include "sim/serial_plc_sim.h"

namespace corvane::testing {

class MewtocolSim : public SerialPlcSim {
 public:
  MewtocolSim() : SerialPlcSim("mewtocol_sim.py", "--stations") {}
  bool StartTcp(int port = 0, const std::string& stations = "1") { return SerialPlcSim::StartTcp(port, stations); }
  bool StartSerial(const std::string& path, const std::string& stations = "1") {
    return SerialPlcSim::StartSerial(path, stations);
  }
};

}  // namespace corvane::testing
