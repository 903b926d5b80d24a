// A bounded queue between the receive path and a handler's task. Push waits while the queue is
// full and gives up once the queue is closed, so closing never leaves the receive path stuck.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace corvane::driver::mqtt {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is closed (the item is dropped).
  bool Push(T item) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The next item; nullopt once the queue is closed.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  // The next item within d: an item, or nullopt after d or once closed (Closed() tells which).
  std::optional<T> PopFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lk(mu_);
    if (!not_empty_.wait_for(lk, d, [&] { return closed_ || !items_.empty(); }) || closed_) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Items still queued are dropped.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    items_.clear();
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A rendezvous between a request that waits for its reply and the receive path that delivers it.
template <class Reply>
class ReplyToken {
 public:
  explicit ReplyToken(Reply timeout_response) : timeout_response_(std::move(timeout_response)) {}

  // The delivered reply, or the time-out reply after d.
  Reply WaitTimeout(std::chrono::steady_clock::duration d) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return response_.has_value(); })) return timeout_response_;
    Reply r = std::move(*response_);
    response_.reset();
    cv_.notify_all();
    return r;
  }

  // Offers the reply for up to 5 s; a reply already waiting holds the slot, after which it is dropped.
  void Complete(Reply reply) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return !response_.has_value(); })) return;
    response_ = std::move(reply);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reply> response_;
  Reply timeout_response_;
};

// The task of the handlers with their own dead-time pass: queued records as they come, and the
// pass (conn.HandleDeadtime()) once a second, until the queue is closed.
template <class T, class Conn, class F>
void DrainWithDeadtime(BoundedQueue<T>& queue, Conn& conn, F apply) {
  using namespace std::chrono_literals;
  auto next = std::chrono::steady_clock::now() + 1s;
  while (!queue.Closed()) {
    if (auto d = queue.PopFor(next - std::chrono::steady_clock::now())) apply(*d);
    if (std::chrono::steady_clock::now() >= next) {
      conn.HandleDeadtime();
      next += 1s;
    }
  }
}

// Closes the queue and waits for the handler's task (unless called from it).
template <class T>
void CloseTask(BoundedQueue<T>& queue, std::jthread& task) {
  queue.Close();
  if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
}

}  // namespace corvane::driver::mqtt
