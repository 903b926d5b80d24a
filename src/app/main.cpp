#include "app/service.h"
#include "app/wiring.h"

int main(int argc, char** argv) {
  corvane::app::RegisterSubsystems();
  return corvane::app::Main(argc, argv);
}
