/*
 * Ignores SIGPIPE, so writing to a closed connection returns an error, then runs Main.
 */
#include <csignal>

#include "tarnbridge/program.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return corvane::tarnbridge::Main(argc, argv);
}
