#include "web/http/handler_threads.h"

#include <algorithm>

namespace corvane::web::http {

HandlerThreads::HandlerThreads(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_(std::max<std::size_t>(1, max_threads)), idle_exit_(idle_exit) {}

HandlerThreads::~HandlerThreads() { Join(); }

std::size_t HandlerThreads::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size() - finished_.size();
}

void HandlerThreads::ReapLocked() {
  // Threads that ended on idleness are joined here (they are done, so join returns at once).
  for (auto id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

void HandlerThreads::Submit(std::function<void()> job) {
  std::unique_lock lk(mu_);
  if (closing_) {
    lk.unlock();
    job();  // the pool is ending: run in the caller
    return;
  }
  ReapLocked();
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_.size() < max_) threads_.emplace_back([this] { Loop(); });
}

void HandlerThreads::Loop() {
  std::unique_lock lk(mu_);
  while (true) {
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
    if (closing_) return;
    ++idle_;
    bool woke = cv_.wait_for(lk, idle_exit_, [this] { return !jobs_.empty() || closing_; });
    --idle_;
    if (!woke) {
      // The thread's own id is removed by the next Submit or Join.
      finished_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

void HandlerThreads::Join() {
  std::list<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    finished_.clear();
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace corvane::web::http
