/*
 * Spreads numbered tasks over a few threads through shared batches. RunAll queues a batch, wakes
 * workers and then claims indices itself; workers pick up the same batch in Loop, and both sides
 * run Work, where an atomic counter hands out each index once. The pool's mutex guards the queue
 * and the stop flag, while each batch has its own mutex and condition variable for the caller's
 * final wait.
 */
#include "driver/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>


namespace corvane::driver {

struct WorkerPool::Batch {
  // Both pointers refer to objects of the RunAll caller; a worker that comes late draws an index
  // of n or more and returns without touching them.
  const std::function<void(size_t)>* task = nullptr;
  const log::Log* faults = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mu;
  std::condition_variable cv;
};

WorkerPool::WorkerPool(size_t threads, size_t max_batches) : max_batches_(std::max<size_t>(1, max_batches)) {
  if (threads == 0) threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this](std::stop_token st) { Loop(st); });
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Shutdown() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

void WorkerPool::Work(Batch& b) {
  for (;;) {
    size_t i = b.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= b.n) return;
    try {
      (*b.task)(i);
    } catch (const std::exception& e) {
      b.faults->Error("[Recovery] panic recovered: {}", e.what());
    } catch (...) {
      b.faults->Error("[Recovery] panic recovered: unknown fault");
    }
    if (b.done.fetch_add(1, std::memory_order_acq_rel) + 1 == b.n) {
      // Taking the mutex before notifying keeps the signal from falling between the waiter's check
      // of done and its sleep.
      std::lock_guard lk(b.mu);
      b.cv.notify_all();
    }
  }
}

void WorkerPool::Loop(std::stop_token st) {
  for (;;) {
    std::shared_ptr<Batch> b;
    {
      std::unique_lock lk(mu_);
      // A stop request also ends this wait; tasks still unclaimed are then run by their caller.
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      if (st.stop_requested()) return;
      b = queue_.front();
      // The batch stays queued while it has unclaimed tasks, so several workers share it.
      if (b->next.load(std::memory_order_relaxed) + 1 >= b->n) queue_.pop_front();
    }
    Work(*b);
  }
}

void WorkerPool::RunAll(size_t n, const std::function<void(size_t)>& task, const log::Log& faults) {
  if (n == 0) return;
  auto b = std::make_shared<Batch>();
  b->task = &task;
  b->faults = &faults;
  b->n = n;
  bool queued = false;
  if (n > 1) {
    std::lock_guard lk(mu_);
    if (!stopped_ && queue_.size() < max_batches_ && !workers_.empty()) {
      queue_.push_back(b);
      queued = true;
    }
  }
  if (queued) {
    // The caller takes a share itself, so n = 3 wakes at most two workers.
    size_t wake = std::min(n - 1, workers_.size());
    for (size_t i = 0; i < wake; ++i) cv_.notify_one();
  }
  Work(*b);
  if (queued) {
    // Drop the batch from the queue when the caller claimed its last task first.
    {
      std::lock_guard lk(mu_);
      auto it = std::find(queue_.begin(), queue_.end(), b);
      if (it != queue_.end()) queue_.erase(it);
    }
    std::unique_lock lk(b->mu);
    b->cv.wait(lk, [&] { return b->done.load(std::memory_order_acquire) == b->n; });
  }
}

WorkerPool& SharedPool() {
  static WorkerPool pool;
  return pool;
}

}  // namespace corvane::driver
