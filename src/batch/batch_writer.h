// Turns a stream of single items into batches for a slow sink: a batch is cut when it reaches the
// batch size or when the batch timer ticks. A sink slower than its producers blocks them; nothing
// is dropped.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::batch {

namespace detail {
// Log lines of the writer (module "batch"), kept out of the template.
void LogBufferStarted();
void LogBufferFinished();
void LogWriteStarted();
void LogWriteStopped();
void LogWaitingFlush();
void LogClosed();
}  // namespace detail

// Items wait in three places: the buffer (up to the batch size), the batch queue (one batch) and
// the batch in the write function. At most 3 x batch size items are held, plus the items of
// producers blocked in AppendData. Items reach the write function in the order they were appended.
//
// Two tasks of its own: the buffer task runs the batch timer, the write task calls the write
// function, one batch at a time. A producer whose item fills the buffer hands the batch over itself.
template <typename T>
class BatchWriter {
 public:
  // Receives each batch as a fresh list of exactly the batch's length; it owns the list. It is
  // called by the write task only and must not throw.
  using WriteFunc = std::function<void(std::vector<T>)>;

  static constexpr std::chrono::nanoseconds kMinInterval = std::chrono::seconds(1);

  // An interval below 1 s is raised to 1 s; a batch size of 0 or less writes each item alone.
  BatchWriter(int64_t batch_size, std::chrono::nanoseconds interval, WriteFunc write)
      : size_(batch_size > 0 ? static_cast<size_t>(batch_size) : 1),
        interval_(std::max(interval, kMinInterval)),
        write_(std::move(write)) {
    buf_.reserve(size_ + 1);
    write_task_ = std::jthread([this] { WriteProc(); });
    buffer_task_ = std::jthread([this] { BufferProc(); });
  }

  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  ~BatchWriter() {
    bool closed;
    {
      std::lock_guard lk(mu_);
      closed = closed_;
    }
    if (!closed) Close();
  }

  size_t BatchSize() const { return size_; }
  std::chrono::nanoseconds Interval() const { return interval_; }

  // Queues one item; blocks while the buffer is full and the batch queue holds a batch that the
  // write function has not taken yet. Returns false (and drops the item) once Close has begun.
  bool AppendData(T item) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    ++in_append_;
    // A full buffer means a hand-over is waiting for the batch queue; wait behind it, so order holds.
    space_cv_.wait(lk, [&] { return buf_.size() < size_; });
    buf_.push_back(std::move(item));
    if (buf_.size() >= size_) HandOver(lk);
    --in_append_;
    if (closed_) slot_cv_.notify_all();
    return true;
  }

  // Hands the pending items to the write task now and waits until the batch queue is empty
  // (the batch being written may still be in progress when it returns).
  void Flush() {
    std::unique_lock lk(mu_);
    HandOver(lk);
    WaitQueueEmpty(lk);
  }

  // Stops taking items, hands over everything appended before (including items of producers
  // still blocked in AppendData), waits until the write function has written all of it and joins
  // both tasks. Logs "batch writer closed"; a second Close only logs.
  void Close() {
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      detail::LogClosed();
      return;
    }
    closed_ = true;
    for (;;) {
      HandOver(lk);
      if (in_append_ == 0 && buf_.empty() && !queued_) break;
      slot_cv_.wait(lk);
    }
    stop_ = true;
    lk.unlock();
    tick_cv_.notify_all();
    batch_cv_.notify_all();
    if (buffer_task_.joinable()) buffer_task_.join();
    // The write task ends after the batch it holds has been written.
    if (write_task_.joinable()) write_task_.join();
    detail::LogClosed();
  }

 private:
  // Moves the buffer into the batch queue as a list of exactly its length, waiting while the
  // queue holds a batch. Called with the lock held; nothing to do when the buffer is empty.
  void HandOver(std::unique_lock<std::mutex>& lk) {
    if (buf_.empty()) return;
    slot_cv_.wait(lk, [&] { return !queued_; });
    if (buf_.empty()) return;  // another hand-over took it while this one waited
    queue_ = std::vector<T>(std::make_move_iterator(buf_.begin()), std::make_move_iterator(buf_.end()));
    queued_ = true;
    buf_.clear();
    batch_cv_.notify_one();
    space_cv_.notify_all();
  }

  void WaitQueueEmpty(std::unique_lock<std::mutex>& lk) {
    if (!queued_) return;
    lk.unlock();
    detail::LogWaitingFlush();
    lk.lock();
    slot_cv_.wait(lk, [&] { return !queued_; });
  }

  // The batch timer: every interval, hands over whatever the buffer holds. Hand-overs by size do
  // not reset it, so a tick may follow a full batch closely; a tick with an empty buffer does nothing.
  void BufferProc() {
    detail::LogBufferStarted();
    {
      std::unique_lock lk(mu_);
      auto next = std::chrono::steady_clock::now() + interval_;
      while (!stop_) {
        if (tick_cv_.wait_until(lk, next, [&] { return stop_; })) break;
        auto now = std::chrono::steady_clock::now();
        next += interval_;
        if (next <= now) next = now + interval_;  // ticks missed while blocked are dropped
        HandOver(lk);
      }
    }
    detail::LogBufferFinished();
  }

  void WriteProc() {
    detail::LogWriteStarted();
    std::unique_lock lk(mu_);
    for (;;) {
      batch_cv_.wait(lk, [&] { return queued_ || stop_; });
      if (!queued_) break;  // stopped and nothing left
      std::vector<T> batch = std::move(queue_);
      queue_ = {};
      queued_ = false;
      slot_cv_.notify_all();
      lk.unlock();
      write_(std::move(batch));
      lk.lock();
    }
    lk.unlock();
    detail::LogWriteStopped();
  }

  const size_t size_;
  const std::chrono::nanoseconds interval_;
  const WriteFunc write_;

  std::mutex mu_;
  std::condition_variable space_cv_;  // room in the buffer
  std::condition_variable slot_cv_;   // the batch queue was emptied, or a producer left during Close
  std::condition_variable batch_cv_;  // a batch was queued, or stop
  std::condition_variable tick_cv_;   // stop for the buffer task
  std::vector<T> buf_;                // pending items, storage reused
  std::vector<T> queue_;              // the batch queue (capacity 1)
  bool queued_ = false;
  bool closed_ = false;
  bool stop_ = false;
  int in_append_ = 0;  // producers inside AppendData (some may be waiting)
  // Declared last: started after, and joined (by Close) before, the state they use.
  std::jthread write_task_;
  std::jthread buffer_task_;
};

// Creates a writer whose two tasks are already running.
template <typename T>
std::unique_ptr<BatchWriter<T>> NewBatchWriter(int64_t batch_size, std::chrono::nanoseconds interval,
                                               typename BatchWriter<T>::WriteFunc write) {
  return std::make_unique<BatchWriter<T>>(batch_size, interval, std::move(write));
}

}  // namespace corvane::batch
