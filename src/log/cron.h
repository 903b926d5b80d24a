// A small cron-style scheduler: five-field schedules ("5 1 * * *": minute, hour, day of month,
// month, day of week), matched in local time, jobs run in one task of their own.
#pragma once
#include <bitset>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace corvane::log {

class CronSchedule {
 public:
  // Fields: minute 0-59, hour 0-23, day of month 1-31, month 1-12, day of week 0-6 (0 = Sunday).
  // Each field is a list of "*", "n" or "a-b", each optionally followed by "/step".
  static Result<CronSchedule> Parse(std::string_view spec);
  // The first matching minute strictly after t, in local time; the zero time when none comes
  // within eight years. When both day fields are restricted, a day matching either one matches.
  Time Next(const Time& t) const;

 private:
  bool DayMatches(int mday, int month, int wday) const;
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> mday_;
  std::bitset<13> month_;
  std::bitset<7> wday_;
  bool mday_star_ = false;
  bool wday_star_ = false;
};

class CronScheduler {
 public:
  struct Options {
    std::function<Time()> clock;                   // default Time::Now
    std::chrono::milliseconds max_wait{60'000};    // longest sleep before the clock is read again
  };
  CronScheduler();
  explicit CronScheduler(Options opts);
  ~CronScheduler();  // stops
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Adds a job; it runs in the scheduler's task at each time its schedule matches.
  Result<> Add(std::string_view spec, std::function<void()> job);
  void Start();
  // Stops the task and waits for a running job to end. From inside a job it only asks the task to
  // stop (a task cannot wait for itself).
  void Stop();

 private:
  struct Job {
    CronSchedule schedule;
    std::function<void()> fn;
    Time next;
  };
  void Run(std::stop_token st);

  Options opts_;
  std::mutex mu_;  // guards jobs_ and the wake-up
  std::condition_variable_any cv_;
  std::vector<Job> jobs_;
  uint64_t changes_ = 0;  // bumped by Add, wakes the task
  std::jthread thread_;
};

}  // namespace corvane::log
