// Internal: the bounded queues between the client station's tasks, and the wake-up signal of its
// connection run.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace corvane::protocol::iec104::cs104::detail {

// Counts notifications; a waiter returns once the count moved past what it saw.
class Signal {
 public:
  void Notify() {
    {
      std::lock_guard lk(mu_);
      ++seq_;
    }
    cv_.notify_all();
  }
  uint64_t Seen() const {
    std::lock_guard lk(mu_);
    return seq_;
  }
  // True when notified after `seen`; false at the deadline or on a stop request.
  template <typename TimePoint>
  bool WaitUntil(uint64_t seen, TimePoint until, std::stop_token st) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, st, until, [&] { return seq_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t seq_ = 0;
};

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity, Signal* on_push = nullptr) : cap_(capacity), on_push_(on_push) {}

  // Adds without waiting; false when full.
  bool TryPush(T v) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    Pushed();
    return true;
  }
  // Waits while full; false when stopped first.
  bool Push(T v, std::stop_token st) {
    {
      std::unique_lock lk(mu_);
      if (!not_full_.wait(lk, st, [&] { return q_.size() < cap_; })) return false;
      q_.push_back(std::move(v));
    }
    Pushed();
    return true;
  }
  std::optional<T> TryPop() {
    std::optional<T> v;
    {
      std::lock_guard lk(mu_);
      if (q_.empty()) return std::nullopt;
      v.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    not_full_.notify_one();
    return v;
  }
  // Waits while empty; nothing when stopped first.
  std::optional<T> Pop(std::stop_token st) {
    std::optional<T> v;
    {
      std::unique_lock lk(mu_);
      if (!not_empty_.wait(lk, st, [&] { return !q_.empty(); })) return std::nullopt;
      v.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    not_full_.notify_one();
    return v;
  }
  bool Empty() const {
    std::lock_guard lk(mu_);
    return q_.empty();
  }
  void Clear() {
    {
      std::lock_guard lk(mu_);
      q_.clear();
    }
    not_full_.notify_all();
  }

 private:
  void Pushed() {
    not_empty_.notify_one();
    if (on_push_) on_push_->Notify();
  }
  mutable std::mutex mu_;
  std::condition_variable_any not_full_, not_empty_;
  std::deque<T> q_;
  size_t cap_;
  Signal* on_push_;
};

}  // namespace corvane::protocol::iec104::cs104::detail
