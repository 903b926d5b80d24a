// A library the util tests open lazily (util/lazylib.h): calls that use every way arguments and
// results travel, a C++ name and an exception.
#pragma once
#include <string>

extern "C" {
int lazy_peer_add(int a, int b);
// Six integer registers, eight vector registers, and one of each kind on the stack.
double lazy_peer_mix(int a, long b, char c, short d, long long e, unsigned f, int g, double x0, double x1, double x2,
                     double x3, double x4, double x5, double x6, double x7, double x8);
// Variadic: n doubles; the caller counts the vector registers it used in al.
double lazy_peer_sum(int n, ...);
struct LazyPeerBig {
  long v[8];
};
// Returned through a hidden pointer.
LazyPeerBig lazy_peer_big(long seed);
// In the library "libcorvane-absent.so.9", which does not exist.
int lazy_absent_fn(int);
// Declared for a library (zlib) that does not have it.
int lazy_other_fn(int);
}

namespace lazypeer {
std::string Greet(const std::string& who);
[[noreturn]] void Throw(const std::string& what);
}  // namespace lazypeer
