/*
 * Holds the non-template half of the polling collector: station records, the stop and pause
 * signal, the path of decoded values into points, parsing of write texts and fault reports. The
 * polling task pauses between passes on a futex word that a stop request from another task sets,
 * and reports its end through a condition variable the stopper waits on. Read values go through
 * the point's pipeline first; quality is restored afterwards, under the point's lock. Write texts
 * take the reverse way, with base and factor removed before encoding.
 */
#include "driver/plc/plc.h"

#include <execinfo.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "driver/decimal.h"
#include "recovery/recovery.h"

namespace corvane::driver::plc {

// ---- stations ----

bool Slaver::StateChanged(bool state, SteadyTime now) {
  // A new station already has State false, so the zero time is what lets its first change to false
  // count: a station that never answered still gets its points marked offline.
  if (state == State && LastStateChangeTime != SteadyTime{}) return false;
  LastStateChangeTime = now;
  State = state;
  return true;
}

Slaver& StationFor(SlaverMap& slavers, int64_t key, std::string_view dev_addr, const SlaverDefaults& d) {
  auto& slot = slavers[key];
  // Address text and settings are taken only when the key is new; later calls with the same key
  // leave them as they are.
  if (!slot) {
    slot = std::make_shared<Slaver>();
    slot->devAddr = std::string(dev_addr);
    slot->slaverAddr = key;
    slot->idleTimeout = d.idleTimeout < 1 ? 20 : d.idleTimeout;
    slot->readTimeoutTimes = d.readTimeoutTimes < 1 ? 20 : d.readTimeoutTimes;
  }
  return *slot;
}

// ---- the running task ----

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the stop word is a futex");

bool Poller::RequestStop() {
  // The exchange lets one caller alone get true, so a second stop returns at once and does not
  // wait for the task again.
  if (!running_.exchange(false)) return false;
  stop_.request_stop();
  // Stored before the wake: the kernel sleeps only while the word is still 0, so a stop arriving
  // between Pause's check and its sleep is not lost.
  stopped_.store(1);
  ::syscall(SYS_futex, &stopped_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  return true;
}

bool Poller::Pause(std::chrono::nanoseconds d) {
  // The wait takes the absolute CLOCK_MONOTONIC time (steady_clock's clock), so waking for any
  // other reason and sleeping again never stretches the pause.
  const auto until = std::chrono::duration_cast<std::chrono::nanoseconds>((SteadyClock::now() + d).time_since_epoch()).count();
  const timespec at{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
  while (stopped_.load() == 0) {
    const long r = ::syscall(SYS_futex, &stopped_, FUTEX_WAIT_BITSET_PRIVATE, 0u, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
    // An interrupted wait or a word that is no longer 0 also returns nonzero; those go round the
    // loop, which checks the word and the deadline again.
    if (r != 0 && errno == ETIMEDOUT) break;
    if (SteadyClock::now().time_since_epoch() >= std::chrono::nanoseconds(until)) break;
  }
  return !running_.load();
}

void Poller::Ended() {
  {
    // Setting the flag under the lock keeps the notify from falling between a waiter's check and
    // its sleep.
    std::lock_guard lk(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

void Poller::WaitEnded(std::chrono::nanoseconds d) {
  // Without this, stopping a collector whose task never began would wait the full time.
  if (!began_) return;
  std::unique_lock lk(done_mu_);
  done_cv_.wait_for(lk, d, [&] { return done_; });
}

// ---- decoded values into points ----

void Publish(MeasurePoint& p, const Value& raw, const log::Log& logger) {
  if (auto r = p.UpdateValue(raw); !r) {
    logger.Debug("update point value error: {}", r.error().What());
    return;
  }
  std::lock_guard lk(p);
  // A point still without a value keeps its quality.
  if (p.Quality != 0 && !p.Value.IsNull()) {
    p.Quality = 0;
    p.Changed = true;
  }
}

void PublishItems(MeasurePoint& p, size_t count, std::span<const std::pair<size_t, Value>> items,
                  const log::Log& logger) {
  p.InitArrayIfNil(count);
  for (const auto& [k, v] : items) p.UpdateArrayItem(k, v);
  Publish(p, p.Snapshot().Value, logger);
}

namespace {
void Store(MeasurePoint& p, Value v) {
  std::lock_guard lk(p);
  p.Value = std::move(v);
  p.Changed = true;
}
}  // namespace

void PublishStates(MeasurePoint& p, const ValueList& states, const log::Log& logger) {
  Value current = p.Snapshot().Value;
  // With 16 states for a list of 8, the point first gets 16 false values; if the states are all
  // false too, the comparison below finds them equal and Publish hands them on.
  if (!current.IsList() || current.AsList().size() != states.size()) {
    current = Value(ValueList(states.size(), Value(false)));
    Store(p, current);
  }
  if (current.AsList() != states) {
    Store(p, Value(states));
  } else {
    Publish(p, current, logger);
  }
}

// ---- write values ----

Result<bool> ParseOnOff(std::string_view t) {
  if (t.empty()) return Fail(std::string(kEmptyOutput));
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return Failf("invalid boolean value: {}", t);
}

Result<double> Unscale(std::string_view text, double base, double factor) {
  auto x = decimal::Parse(text);
  if (!x) return Fail(x.error());
  auto b = decimal::FromDouble(base);
  if (!b) return Fail(b.error());
  auto f = decimal::FromDouble(factor);
  if (!f) return Fail(f.error());
  // For example, text "25" with base 5 and factor 10 gives (25 - 5) / 10 = 2.
  auto r = decimal::Unscale(*x, *b, *f);
  if (!r) return Failf("value out of range: {}", text);
  return r;
}

Result<double> Unscale(const MeasurePoint& point, std::string_view text) {
  // On and off skip the scaling: with base 5 and factor 10, "true" still writes 1, not -0.4.
  if (text == "true") return 1.0;
  if (text == "false") return 0.0;
  if (text.empty()) return Fail(std::string(kEmptyOutput));
  return Unscale(text, point.DevicePoint.BasicValue, point.DevicePoint.Factor);
}

// ---- faults ----

std::string FaultText() { return recovery::FaultText(std::current_exception()); }

std::string StackText() {
  void* frames[48];
  int n = ::backtrace(frames, 48);
  std::string out;
  if (char** syms = ::backtrace_symbols(frames, n)) {
    // Frame 0 is this function itself, so the text begins with its caller.
    for (int i = 1; i < n; ++i) out += std::string(syms[i]) + "\n";
    // The array and its strings are one allocation, so a single free releases both.
    std::free(syms);
  }
  return out;
}

net::SerialConfig SerialSettings(const models::SerialOption& o) {
  net::SerialConfig cfg;
  cfg.address = o.SerialPort;
  cfg.baud_rate = static_cast<int>(o.Baudrate);
  cfg.data_bits = static_cast<int>(o.Databit);
  cfg.stop_bits = static_cast<int>(o.Stopbit);
  cfg.parity = o.Parity;
  return cfg;
}

}  // namespace corvane::driver::plc
