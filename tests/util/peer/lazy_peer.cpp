/*
 * Defines the lazy peer's functions so that a lost or swapped argument changes the result.
 */
#include "lazy_peer.h"

#include <cstdarg>
#include <stdexcept>

extern "C" {
int lazy_peer_add(int a, int b) { return a + b; }

// Each argument has its own weight, so a misplaced one shows in the sum.
double lazy_peer_mix(int a, long b, char c, short d, long long e, unsigned f, int g, double x0, double x1, double x2,
                     double x3, double x4, double x5, double x6, double x7, double x8) {
  return a + 10.0 * b + 100.0 * c + 1000.0 * d + 1e4 * e + 1e5 * f + 1e6 * g + x0 + 2 * x1 + 3 * x2 + 4 * x3 +
         5 * x4 + 6 * x5 + 7 * x6 + 8 * x7 + 9 * x8;
}

double lazy_peer_sum(int n, ...) {
  va_list ap;
  va_start(ap, n);
  double s = 0;
  // Reads n doubles, so the caller must pass that many: 3, 1.0, 2.0, 4.0 gives 17.
  for (int i = 0; i < n; ++i) s += va_arg(ap, double) * (i + 1);
  va_end(ap);
  return s;
}

LazyPeerBig lazy_peer_big(long seed) {
  LazyPeerBig b{};
  for (int i = 0; i < 8; ++i) b.v[i] = seed * (i + 1);
  return b;
}
}

namespace lazypeer {
std::string Greet(const std::string& who) { return "hello, " + who; }
void Throw(const std::string& what) { throw std::runtime_error(what); }
}  // namespace lazypeer
