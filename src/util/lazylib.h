// A library linked lazily: the program calls its functions by their own names, but the library is
// opened only at the first call of one of them. Its entry points are generated from the library's
// exports (cmake/LazyStubs.cmake, corvane_lazy_library in cmake/CorvaneTargets.cmake): each is a
// jump through a slot that the first call fills. Unlike util/dynlib.h this needs no change at the
// call sites, so it also serves code we do not write (Asio's TLS layer, the C++ MQTT client).
//
// A library that cannot be opened when a call needs it ends the process with "<what> library not
// available (...)": the call has no way to report it, and before this the program did not start.
#pragma once
#include <atomic>
#include <mutex>

namespace corvane::util {

class LazyLibrary {
 public:
  // names holds every function's name, each ending in a NUL, at offsets[0..count); slots are the
  // entry points' addresses, zero until bound.
  constexpr LazyLibrary(const char* what, const char* open, const char* names, const unsigned* offsets,
                        unsigned count, void** slots)
      : what_(what), open_(open), names_(names), offsets_(offsets), count_(count), slots_(slots) {}

  // Opens the library once, binds function `index` and returns its address.
  void* Bind(unsigned index) noexcept;

 private:
  [[noreturn]] void Die(const char* why, const char* name) const noexcept;

  const char* what_;
  const char* open_;
  const char* names_;
  const unsigned* offsets_;
  unsigned count_;
  void** slots_;
  std::mutex mu_;
  std::atomic<void*> handle_{nullptr};
};

}  // namespace corvane::util
