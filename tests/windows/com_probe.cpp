// Links tarnbridge's Windows access layer into a program: lists the OPC DA servers of this host.
#include <cstdio>

#include "tarnbridge/access.h"
#include "tarnbridge/platform.h"

int main() {
  namespace tb = corvane::tarnbridge;
  auto access = tb::NewPlatformAccess([](const std::string& line) { std::fprintf(stderr, "OPC %s\n", line.c_str()); });
  for (const auto& s : access->ListServers("localhost")) std::printf("%s\n", s.c_str());
  std::printf("folder %s\n", tb::ExecutableFolder().c_str());
  return 0;
}
