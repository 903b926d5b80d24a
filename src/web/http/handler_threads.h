// Threads for request handlers, which may block (database, devices, websocket sessions): a job
// goes to an idle thread, or to a new one while fewer than the maximum run; beyond that jobs
// queue. Idle threads end after a while. Join waits for every thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace corvane::web::http {

class HandlerThreads {
 public:
  explicit HandlerThreads(std::size_t max_threads = 4096,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~HandlerThreads();  // joins
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  void Submit(std::function<void()> job);
  // Stops taking jobs, runs the queued ones and waits for every thread.
  void Join();
  std::size_t Threads() const;

 private:
  void Loop();
  void ReapLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
  std::size_t idle_ = 0;
  std::size_t max_;
  std::chrono::milliseconds idle_exit_;
  bool closing_ = false;
};

}  // namespace corvane::web::http
