// Small task tools of the supervisor: tasks that can be awaited with a deadline, a group that
// joins finished tasks, and locks keyed by channel ID.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::datachannel {

// One task; Wait waits for its function to return, with a deadline.
class Task {
 public:
  explicit Task(std::function<void(std::stop_token)> fn);
  ~Task();  // requests stop and joins
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // True when the function returned before the deadline.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  bool Done() const;
  void RequestStop() { thread_.request_stop(); }
  bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::jthread thread_;  // last: starts after the state above exists
};

// Tasks that end by themselves; the finished ones are joined whenever a task is added, the
// rest by JoinAll.
class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }
  std::shared_ptr<Task> Go(std::function<void(std::stop_token)> fn);
  // Keeps a task that is still running until it ends.
  void Adopt(std::shared_ptr<Task> t);
  // Requests stop of every task and joins them (not the calling task itself).
  void JoinAll();
  // Joins every task, without a stop request.
  void WaitAll();
  size_t Size() const;

 private:
  std::list<std::shared_ptr<Task>> TakeFinished();
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;
};

// A mutex per key; entries live while someone holds or waits for them.
class KeyedMutex {
  struct Slot {
    std::mutex mu;
    int users = 0;
  };

 public:
  class Guard {
   public:
    Guard(KeyedMutex& km, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex& km_;
    std::string key_;
    Slot* slot_;
  };
  // Guaranteed copy elision: the guard is built in place.
  Guard Lock(std::string_view key) { return Guard(*this, std::string(key)); }
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Slot>, std::less<>> slots_;
};

}  // namespace corvane::datachannel
