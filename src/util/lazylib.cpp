#include "util/lazylib.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/dynlib.h"

namespace corvane::util {

void* LazyLibrary::Bind(unsigned index) noexcept {
  const char* name = index < count_ ? names_ + offsets_[index] : "?";
  if (index >= count_) Die("no such entry", name);
  void* lib = handle_.load(std::memory_order_acquire);
  if (!lib) {
    std::lock_guard lock(mu_);
    lib = handle_.load(std::memory_order_relaxed);
    if (!lib) {
      auto h = OpenLibrary(what_, {open_});
      if (!h) Die(h.error().What().c_str(), name);
      lib = *h;
      handle_.store(lib, std::memory_order_release);
    }
  }
  auto f = LibrarySymbol(lib, what_, name);
  if (!f) Die(f.error().What().c_str(), name);
  // Two threads binding at once store the same address.
  __atomic_store_n(&slots_[index], *f, __ATOMIC_RELEASE);
  return *f;
}

void LazyLibrary::Die(const char* why, const char* name) const noexcept {
  // The logger may itself be what is starting up; stderr reaches the service journal.
  const std::string line = std::string(program_invocation_short_name) + ": " + why + "; " + name + " cannot be called\n";
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::abort();
}

}  // namespace corvane::util
