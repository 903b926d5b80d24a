// Attributes for posix_spawn of a child of the gateway. The gateway blocks its stop signals in
// every thread and ignores SIGPIPE; a child would inherit both and then neither stop on SIGTERM
// nor end on a closed pipe. With these, no signal is blocked in the child and the stop signals,
// SIGHUP, SIGQUIT and SIGPIPE are back at their defaults.
#pragma once
#include <signal.h>
#include <spawn.h>

namespace corvane::util {

class ChildAttributes {
 public:
  ChildAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~ChildAttributes() { posix_spawnattr_destroy(&attr_); }
  ChildAttributes(const ChildAttributes&) = delete;
  ChildAttributes& operator=(const ChildAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace corvane::util
