#include <cstdio>

#include "log/log.h"
#include "util/time.h"

int main() {
  corvane::SetLocalZone("Asia/Shanghai");
  corvane::log::Module("system").Info("corvane {}", CORVANE_VERSION);
  std::printf("corvane %s\n", CORVANE_VERSION);
  return 0;
}
