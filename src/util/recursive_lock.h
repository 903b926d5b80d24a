// A recursive mutex in 16 bytes, for objects that exist by the hundred thousand and each need a
// lock of their own (every running point): std::recursive_mutex takes 40. One futex word (0
// free, 1 held, 2 held with waiters: unlock wakes a waiter only then), the owning thread and the
// depth of its nested locks. Not fair; meets the Lockable requirements (std::lock_guard,
// std::unique_lock, std::scoped_lock).
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace corvane {

class RecursiveLock {
 public:
  RecursiveLock() noexcept = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() noexcept {
    const uintptr_t me = Self();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    uint32_t c = 0;
    if (!state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      // Held: mark it contended and sleep until the holder's unlock wakes us.
      if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
      while (c != 0) {
        state_.wait(2, std::memory_order_relaxed);
        c = state_.exchange(2, std::memory_order_acquire);
      }
    }
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }

  bool try_lock() noexcept {
    const uintptr_t me = Self();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return true;
    }
    uint32_t c = 0;
    if (!state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return false;
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }

  // Only by the owning thread.
  void unlock() noexcept {
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  // The calling thread: never 0 for a running thread, and only that thread ever stores it, so a
  // thread reading its own ID in owner_ holds the lock.
  static uintptr_t Self() noexcept { return static_cast<uintptr_t>(pthread_self()); }

  std::atomic<uint32_t> state_{0};
  uint32_t depth_ = 0;  // touched only by the owner
  std::atomic<uintptr_t> owner_{0};
};

}  // namespace corvane
