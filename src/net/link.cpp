/*
 * Holds what the transports share: deadlines, coded errors, text forms for traces, a one-thread
 * timer service and the Link base class. A public read or write takes mu_, checks the connection
 * and calls the derived class's Do method. Compound reads call ReadSome while holding mu_, so the
 * mutex has to be recursive. For the idle close, ArmIdle schedules a timer job, TouchIdle moves
 * the start time and StopIdle withdraws the job. The job ends in Fired on the timer thread, which
 * closes the link only if its arming is still current and the time has really run out.
 */
#include "net/link.h"

#include <cmath>

#include <fmt/format.h>

#include "net/timer.h"

namespace corvane::net {

// Zero or negative means no deadline here, not an immediate one. The comparison with the remaining
// range comes before the addition, so a huge duration cannot overflow the time point.
Deadline DeadlineAfter(Duration d) {
  if (d <= Duration::zero()) return kNoDeadline;
  auto now = Clock::now();
  if (d >= kNoDeadline - now) return kNoDeadline;
  return now + d;
}

namespace {
Error Coded(std::string text, std::string_view code) {
  Error e(std::move(text));
  e.WithCode(std::string(code));
  return e;
}
}  // namespace

Error TimeoutError(std::string text) { return Coded(std::move(text), kCodeTimeout); }
Error NetworkError(std::string text) { return Coded(std::move(text), kCodeNetwork); }
Error SerialTimeoutError(std::string text) { return Coded(std::move(text), kCodeSerialTimeout); }
Error SerialError(std::string text) { return Coded(std::move(text), kCodeSerial); }
Error NotConnectedError() { return NetworkError("use of closed network connection"); }

bool IsTimeout(const Error& e) { return e.Is(kCodeTimeout); }
// A time-out counts as a network error too, so callers that treat the two differently must ask
// IsTimeout first. The serial codes match neither test.
bool IsNetworkError(const Error& e) { return e.Is(kCodeTimeout) || e.Is(kCodeNetwork); }
bool IsSerialTimeout(const Error& e) { return e.Is(kCodeSerialTimeout); }

namespace {
// Reduces a read result to the failure kind; n is set on both paths, to 0 on failure.
IoFailure Sorted(const Result<size_t>& r, size_t& n) {
  if (r) {
    n = *r;
    return IoFailure::None;
  }
  n = 0;
  return IsTimeout(r.error()) || IsSerialTimeout(r.error()) ? IoFailure::Timeout : IoFailure::Other;
}
}  // namespace

IoFailure Conn::TryReadSome(std::span<uint8_t> buf, Deadline d, size_t& n) { return Sorted(ReadSome(buf, d), n); }

// The separator goes before every byte but the first, so 0a and ff give "0a ff" with no blank at
// the end.
std::string HexSpaced(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::string HexUpper(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Appends to out and does not roll back: "abz" leaves 0xab in out and then fails on 'z'. Callers
// must ignore what was added when an error is returned.
Result<> DecodeHex(std::string_view hex, Bytes& out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto invalid = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return Failf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
    return Failf("encoding/hex: invalid byte: U+{:04X}", u);
  };
  out.reserve(out.size() + hex.size() / 2);
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0) return invalid(hex[i]);
    if (lo < 0) return invalid(hex[i + 1]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // A leftover character is checked as a digit before the length is blamed, so "abz" reports the
  // invalid byte and "abc" the odd length.
  if (i < hex.size()) {
    if (digit(hex[i]) < 0) return invalid(hex[i]);
    return Fail("encoding/hex: odd length hex string");
  }
  return {};
}

std::string Printable(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t c : bytes) {
    // The backslash is escaped as well, as \x5c, so text that already contains "\x41" cannot be
    // mistaken for an escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string Printable(std::string_view text) {
  return Printable(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

namespace {
// Fraction digits of v / unit without trailing zeros ("" when none).
std::string Fraction(uint64_t v, uint64_t unit) {
  // Leading zeros matter and are kept: v 1050 with unit 1000 leaves 50, gives the digits "050" and
  // returns ".05".
  uint64_t frac = v % unit;
  if (frac == 0) return "";
  std::string digits;
  for (uint64_t u = unit / 10; u > 0; u /= 10) {
    digits.push_back(static_cast<char>('0' + (frac / u) % 10));
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}
}  // namespace

std::string DurationText(Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The most negative count has no positive counterpart, so 1 is added before negating and again
  // after the conversion to unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000ULL) {
      out = fmt::format("{}{}\u00b5s", u / 1000, Fraction(u, 1000));
    } else {
      out = fmt::format("{}{}ms", u / 1000000, Fraction(u, 1000000));
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    std::string sec_text = fmt::format("{}{}s", secs % 60, Fraction(u, 1000000000ULL));
    uint64_t mins = secs / 60;
    if (mins == 0) {
      out = sec_text;
    } else if (mins < 60) {
      out = fmt::format("{}m{}", mins, sec_text);
    } else {
      out = fmt::format("{}h{}m{}", mins / 60, mins % 60, sec_text);
    }
  }
  return neg ? "-" + out : out;
}

// ---- timer service ----

std::shared_ptr<TimerService> TimerService::Get() {
  // Each link's idle state holds its own reference, so the service outlives this static if links
  // still exist at exit.
  static std::shared_ptr<TimerService> holder = std::make_shared<TimerService>();
  return holder;
}

// Run may start before this constructor returns, so the members it uses must be constructed before
// worker_.
TimerService::TimerService() : worker_([this](std::stop_token st) { Run(st); }) {}

TimerService::~TimerService() {
  worker_.request_stop();
  cv_.notify_all();
  // The last owner can be a callback on the timer task itself (only at process exit).
  if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
}

// A job is entered twice, in due_ by time and in jobs_ by id, and both must change together under
// mu_. The notify lets Run notice a job earlier than the one it waits for.
uint64_t TimerService::After(Duration d, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  uint64_t id = next_id_++;
  Deadline when = DeadlineAfter(d);
  // DeadlineAfter would turn a non-positive delay into "never"; here it means run at once.
  if (d <= Duration::zero()) when = Clock::now();
  due_.emplace(when, id);
  jobs_.emplace(id, std::make_pair(when, std::move(fn)));
  cv_.notify_all();
  return id;
}

// Several jobs can share one time, so the range is searched for the id. A job that Run has already
// taken is no longer found and still runs, which is why Link also compares generations.
void TimerService::Cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  auto [lo, hi] = due_.equal_range(it->second.first);
  for (auto d = lo; d != hi; ++d) {
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  }
  jobs_.erase(it);
}

// Holds mu_ except while waiting or running a job. Jobs still queued when a stop is requested are
// not run.
void TimerService::Run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lk, st, [&] { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin();
    if (first->first > Clock::now()) {
      // The time is copied because a Cancel during the wait can erase the entry. The wait ends
      // early only for an earlier job or a stop; otherwise the loop looks at the queue afresh.
      Deadline when = first->first;
      cv_.wait_until(lk, st, when, [&] { return !due_.empty() && due_.begin()->first < when; });
      continue;
    }
    uint64_t id = first->second;
    due_.erase(first);
    auto job = jobs_.find(id);
    if (job == jobs_.end()) continue;
    auto fn = std::move(job->second.second);
    jobs_.erase(job);
    // Jobs run unlocked, so they can call After and Cancel themselves. A slow job delays all later
    // ones, as there is one thread.
    lk.unlock();
    fn();
    fn = nullptr;  // release what the job captured before taking the lock again
    lk.lock();
  }
}

// ---- Link ----

struct Link::Idle {
  std::shared_ptr<TimerService> timers = TimerService::Get();
  Duration timeout{};
  uint64_t timer = 0;       // 0: none armed
  uint64_t generation = 0;  // bumped by every arm, touch and stop
  Deadline since{};         // last arm or touch
};

Link::Link() : idle_(std::make_shared<Idle>()) {}

// Jobs hold only a weak pointer to the link, so one that is already running finds it gone and does
// nothing.
Link::~Link() {
  if (idle_->timer) idle_->timers->Cancel(idle_->timer);
}

Result<> Link::Connect() {
  Lock lk(mu_);
  return DoConnect();
}

// The idle timer is stopped before closing, so a job armed for this connection cannot close a
// later one.
Result<> Link::Close() {
  Lock lk(mu_);
  StopIdle();
  return DoClose();
}

bool Link::IsConnected() const {
  Lock lk(mu_);
  return DoIsConnected();
}

Result<> Link::Write(std::span<const uint8_t> data, Deadline d) {
  Lock lk(mu_);
  if (!DoIsConnected()) return Fail(NotConnectedError());
  return DoWrite(data, d);
}

Result<size_t> Link::ReadSome(std::span<uint8_t> buf, Deadline d) {
  Lock lk(mu_);
  if (!DoIsConnected()) return Fail(NotConnectedError());
  if (buf.empty()) return size_t{0};
  return DoReadSome(buf, d);
}

// The lock is held across all pieces, so no other exchange on this link gets in between, and they
// share one deadline. More than min may arrive: with min 4 and a buffer of 10, reads of 3 and 5
// return 8. On failure, got still tells how many bytes were stored.
Result<size_t> Link::ReadAtLeast(std::span<uint8_t> buf, size_t min, Deadline d, size_t* got) {
  Lock lk(mu_);
  size_t n = 0;
  if (got) *got = 0;
  if (min > buf.size()) return Fail(Error("short buffer"));
  while (n < min) {
    auto r = ReadSome(buf.subspan(n), d);
    if (!r) return Fail(r.error());
    n += *r;
    if (got) *got = n;
  }
  return n;
}

Result<> Link::ReadFull(std::span<uint8_t> buf, Deadline d, size_t* got) {
  auto r = ReadAtLeast(buf, buf.size(), d, got);
  if (!r) return Fail(r.error());
  return {};
}

// Discards input until one fixed deadline. A read that does not fill the scratch buffer is taken
// as the end: 256 bytes and then 40 give 296 and stop, without waiting out the deadline.
size_t Link::Abandon(Duration d) {
  Lock lk(mu_);
  if (!DoIsConnected()) return 0;
  Deadline deadline = Clock::now() + (d > Duration::zero() ? d : Duration::zero());
  uint8_t scratch[256];
  size_t total = 0;
  for (;;) {
    size_t n = 0;
    if (DoTryReadSome(scratch, deadline, n) != IoFailure::None || n == 0) break;
    total += n;
    if (Tracing()) Trace(fmt::format("abandon recv {}\n", HexSpaced({scratch, n})));
    if (n < sizeof scratch) break;
  }
  return total;
}

size_t Link::Drain(Deadline first_by, Duration quiet, Deadline last_by) {
  Lock lk(mu_);
  if (!DoIsConnected()) return 0;
  uint8_t scratch[256];
  size_t total = 0;
  // A read past its deadline still takes what is waiting, so bytes that came in before the call are
  // always discarded; a line that never stops talking ends the drain at kMaxDrain bytes.
  constexpr size_t kMaxDrain = 64 * 1024;
  // The total is tested before each read, so the last one can carry it up to 255 bytes past the
  // limit.
  while (total < kMaxDrain) {
    // Once something has arrived, each read waits only for the quiet time, cut to last_by: with
    // quiet at 20 ms and last_by 5 ms away, it waits 5 ms.
    Deadline d = total == 0 ? first_by : std::min(Clock::now() + quiet, last_by);
    size_t n = 0;
    if (DoTryReadSome(scratch, d, n) != IoFailure::None || n == 0) break;
    total += n;
    if (Tracing()) Trace(fmt::format("abandon recv {}\n", HexSpaced({scratch, n})));
  }
  return total;
}

void Link::SetIdleTimeout(Duration d) {
  Lock lk(mu_);
  // An armed timer is not rescheduled. It still fires at its old time, and Fired then works with
  // the new value.
  idle_->timeout = d;
}

Duration Link::IdleTimeout() const {
  Lock lk(mu_);
  return idle_->timeout;
}

bool Link::IdleArmed() const {
  Lock lk(mu_);
  return idle_->timer != 0;
}

void Link::ArmIdle() {
  Lock lk(mu_);
  // A non-positive time-out switches the idle close off. An armed timer is left as it is, start
  // time included.
  if (idle_->timeout <= Duration::zero() || idle_->timer != 0) return;
  Schedule();
}

void Link::TouchIdle() {
  Lock lk(mu_);
  if (idle_->timer == 0) return;
  // Only the time moves: the armed timer looks at it when it fires and waits for the rest (a
  // cancel and a new timer at every exchange would wake the timer task every time).
  idle_->since = Clock::now();
}

void Link::StopIdle() {
  Lock lk(mu_);
  if (idle_->timer) idle_->timers->Cancel(idle_->timer);
  idle_->timer = 0;
  // Cancel can come too late for a job that is already running; the new generation makes that job
  // return without closing.
  ++idle_->generation;
}

// Called with mu_ held. The job captures a weak pointer, so a pending timer does not keep the link
// alive.
void Link::Schedule() {
  uint64_t gen = ++idle_->generation;
  idle_->since = Clock::now();
  std::weak_ptr<Link> self = weak_from_this();
  if (self.expired()) return;  // not owned by a shared_ptr: no idle close
  idle_->timer = idle_->timers->After(idle_->timeout, [self, gen] {
    if (auto link = self.lock()) link->Fired(gen);
  });
}

// Runs on the timer thread, so it must not block. The retry's id is not stored and StopIdle cannot
// cancel it; the generation check below stops it instead.
void Link::Fired(uint64_t generation) {
  Lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) {
    // An exchange is running: come back when it is over rather than block the timer task.
    std::weak_ptr<Link> self = weak_from_this();
    uint64_t gen = generation;
    idle_->timers->After(std::chrono::milliseconds(5), [self, gen] {
      if (auto link = self.lock()) link->Fired(gen);
    });
    return;
  }
  if (generation != idle_->generation || idle_->timer == 0) return;  // re-armed or stopped since
  // With a time-out of 30 s and a touch at 20 s, the timer fires at 30 s, finds 20 s left and
  // waits again under the same generation.
  if (const Duration left = idle_->since + idle_->timeout - Clock::now(); left > Duration::zero()) {
    // Touched since it was armed: wait for the rest.
    std::weak_ptr<Link> self = weak_from_this();
    idle_->timer = idle_->timers->After(left, [self, generation] {
      if (auto link = self.lock()) link->Fired(generation);
    });
    return;
  }
  // The arming ends before OnIdle runs, so a later ArmIdle can schedule a new timer.
  idle_->timer = 0;
  ++idle_->generation;
  OnIdle();
}

IoFailure Link::DoTryReadSome(std::span<uint8_t> buf, Deadline d, size_t& n) { return Sorted(DoReadSome(buf, d), n); }

// Called by Fired with mu_ held, hence DoClose directly.
void Link::OnIdle() {
  if (Tracing()) Trace(fmt::format("closing connection due to idle timeout: {}", DurationText(idle_->timeout)));
  (void)DoClose();
}

Duration Link::IdleElapsed() const {
  Lock lk(mu_);
  // Meaningful only after a first arm, because since starts at the clock's epoch.
  return Clock::now() - idle_->since;
}

void Link::SetLogger(LineLogger logger, TraceGate gate) {
  Lock lk(mu_);
  logger_ = std::move(logger);
  gate_ = std::move(gate);
}

// Lets callers skip formatting when no one listens; without a gate, a logger alone turns tracing
// on.
bool Link::Tracing() const {
  Lock lk(mu_);
  return logger_ && (!gate_ || gate_());
}

// The gate is not asked here, so callers test Tracing first.
void Link::Trace(std::string_view line) const {
  Lock lk(mu_);
  if (logger_) logger_(line);
}

}  // namespace corvane::net
