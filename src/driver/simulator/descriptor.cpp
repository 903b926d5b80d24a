/*
 * Ties the simulator's protocol key to NewCollector, the factory of its collectors, under the
 * start rule Always.
 */
#include "driver/protocol.h"
#include "driver/simulator/simulator.h"

namespace corvane::driver::simulator {

void Register() {
  RegisterProtocol({
      .package = "simulator",
      .keys = {{.key = kProtocol, .start = StartRule::Always(), .factory = NewCollector}},
  });
}

}  // namespace corvane::driver::simulator
