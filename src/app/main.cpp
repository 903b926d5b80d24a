#include "app/service.h"
#include "app/wiring.h"
#include "perf/perf.h"

int main(int argc, char** argv) {
  corvane::perf::LimitHeapArenas();
  // Before any task exists, so every thread inherits the blocked stop signals.
  corvane::app::BlockStopSignals();
  corvane::app::RegisterSubsystems();
  return corvane::app::Main(argc, argv);
}
