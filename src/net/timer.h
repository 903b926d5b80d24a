// One process-wide timer task for idle closes and other short delayed jobs.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "net/link.h"

namespace corvane::net {

class TimerService {
 public:
  // The shared service; holders keep it alive (links hold it so it outlives them).
  static std::shared_ptr<TimerService> Get();
  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn once, d from now, on the timer task; fn must be short. Returns an id (never 0).
  uint64_t After(Duration d, std::function<void()> fn);
  // Forgets a timer that has not fired yet; a callback already running is not waited for.
  void Cancel(uint64_t id);

 private:
  void Run(std::stop_token st);
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t next_id_ = 1;
  std::multimap<Deadline, uint64_t> due_;
  std::map<uint64_t, std::pair<Deadline, std::function<void()>>> jobs_;
  std::jthread worker_;
};

}  // namespace corvane::net
