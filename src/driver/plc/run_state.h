// The run state of a collector that keeps its own poll loop (not on the template): the running
// flag (set from construction), the stop request, the pauses between frames that Stop cuts
// short, and the end of Start that Stop waits for. Stop may come from any task.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "driver/base_collector.h"

namespace corvane::driver::plc {

class RunState {
 public:
  bool Running() const { return running_.load(); }
  std::stop_token Token() const { return stop_.get_token(); }

  // At the beginning of Start: from now on a stop waits for Ended.
  void Began() { started_ = true; }
  // At the end of Start.
  void Ended();
  // Waits d, or less once stopped.
  void Pause(std::chrono::nanoseconds d);
  // Clears the running flag, requests the stop and wakes the pauses; once Start began, waits up to
  // `wait` for its end. Only the first call does anything.
  void Stop(std::chrono::nanoseconds wait);

 private:
  std::atomic<bool> running_{true};
  std::atomic<bool> started_{false};
  std::stop_source stop_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
};

// The collector's points (but virtual ones) that hold a value are published offline: they count
// as offline until their next good read publishes them again.
void MarkPointsOffline(const BaseCollector& collector);

// The collector's Stop: logged at its beginning and end, the run stopped (waiting up to `wait`
// for Start's end), then the state timer.
Result<> StopChannel(BaseCollector& collector, RunState& run, std::chrono::nanoseconds wait);

}  // namespace corvane::driver::plc
