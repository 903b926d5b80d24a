#include <string_view>

#include "app/service.h"
#include "app/wiring.h"
#include "driver/opcua/client_cert.h"
#include "perf/perf.h"

int main(int argc, char** argv) {
  // A run that only makes the OPC UA client certificate for the gateway that started it.
  if (argc == 3 && std::string_view(argv[1]) == corvane::driver::opcua::kMakeClientCertArg)
    return corvane::driver::opcua::MakeClientCertMain(argv[2]);
  corvane::perf::LimitHeapArenas();
  // Before any task exists, so every thread inherits the blocked stop signals.
  corvane::app::BlockStopSignals();
  corvane::app::RegisterSubsystems();
  return corvane::app::Main(argc, argv);
}
