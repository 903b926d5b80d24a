/*
 * Stop clears the running flag first, so a later call returns at once; it then wakes Pause through
 * pause_cv_ and waits on done_cv_ for the flag that Ended sets under done_mu_. StopChannel runs
 * all this before it stops the state timer.
 */
#include "driver/plc/run_state.h"

#include "driver/point_map.h"

namespace corvane::driver::plc {

void RunState::Ended() {
  {
    std::lock_guard lk(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

void RunState::Pause(std::chrono::nanoseconds d) {
  std::unique_lock lk(pause_mu_);
  pause_cv_.wait_for(lk, d, [&] { return !running_.load(); });
}

void RunState::Stop(std::chrono::nanoseconds wait) {
  if (!running_.exchange(false)) return;
  stop_.request_stop();
  {
    // A pause between its check and its wait sees the flag cleared before the wake-up.
    std::lock_guard lk(pause_mu_);
  }
  pause_cv_.notify_all();
  if (started_) {
    std::unique_lock lk(done_mu_);
    // The predicate covers an Ended that came first: done_ stays true, so the wait returns at
    // once. When the time runs out, Stop returns without an error.
    done_cv_.wait_for(lk, wait, [&] { return done_; });
  }
}

void MarkPointsOffline(const BaseCollector& collector) {
  auto devices = collector.GetDeviceMap();
  if (!devices) return;
  for (const auto& [id, dev] : *devices)
    for (const auto& [pid, p] : dev->PointMap) {
      if (p->DevicePoint.Virtual) continue;
      std::lock_guard pl(*p);
      if (!p->Value.IsNull()) p->Quality = kOfflineQuality;
    }
}

Result<> StopChannel(BaseCollector& collector, RunState& run, std::chrono::nanoseconds wait) {
  collector.Logger().Info("channel stop");
  run.Stop(wait);
  collector.StopStateTimer();
  collector.Logger().Info("channel stoped");
  return {};
}

}  // namespace corvane::driver::plc
