// The process-wide pool on which collectors decode a frame's points: a caller hands over n tasks
// at once and waits until all of them ran. The caller works on its own batch too, so the tasks
// finish even when every worker is busy or the pool refuses the batch. A fault inside one task
// stays in it.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"

namespace corvane::driver {

class WorkerPool {
 public:
  // threads: 0 picks min(4, hardware threads); max_batches bounds the queue.
  explicit WorkerPool(size_t threads = 0, size_t max_batches = 256);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task(0) .. task(n-1), concurrently on the workers and the calling thread, and returns
  // when all are done. A task that throws is logged on `faults` ("[Recovery] panic recovered:")
  // and counted as done.
  void RunAll(size_t n, const std::function<void(size_t)>& task, const log::Log& faults);

  size_t Threads() const { return workers_.size(); }
  // Stops the workers; later RunAll calls run on the caller alone.
  void Shutdown();

 private:
  struct Batch;
  static void Work(Batch& b);
  void Loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Batch>> queue_;
  size_t max_batches_;
  bool stopped_ = false;
  std::vector<std::jthread> workers_;
};

// The pool of every collector (process-wide, made on first use).
WorkerPool& SharedPool();

}  // namespace corvane::driver
