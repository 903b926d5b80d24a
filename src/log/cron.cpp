/*
 * Turns five-field cron specs into bit sets and runs jobs on one background thread at the local
 * times those sets allow. A job's spec is parsed when it is added, and its next run time is stored
 * beside it. The thread picks out due jobs, moves their next times forward, runs them one after
 * another, then sleeps until the earliest time left. One mutex guards the job list, the change
 * counter and the thread handle, and it is released while jobs run.
 */
#include "log/cron.h"

#include <charconv>
#include <optional>
#include <string>

namespace corvane::log {
namespace {

// Empty pieces are kept, so "1,,2" gives three and an empty text gives one. The views point into
// s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The whole text must be a number: "5x" and an empty text both give nullopt.
std::optional<int> Number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Parses one field into bits [lo, hi]; star is set when the field begins with "*".
template <size_t N>
Result<> ParseField(std::string_view field, int lo, int hi, std::bitset<N>& bits, bool& star) {
  if (field.empty()) return Fail("empty cron field");
  star = field[0] == '*';
  for (auto item : Split(field, ',')) {
    int step = 1;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      auto s = Number(item.substr(slash + 1));
      if (!s || *s <= 0) return Failf("bad step in cron field: {}", item);
      step = *s;
      item = item.substr(0, slash);
    }
    int a, b;
    if (item == "*") {
      a = lo, b = hi;
    } else if (auto dash = item.find('-'); dash != std::string_view::npos) {
      auto x = Number(item.substr(0, dash));
      auto y = Number(item.substr(dash + 1));
      if (!x || !y) return Failf("bad range in cron field: {}", item);
      a = *x, b = *y;
    } else {
      auto x = Number(item);
      if (!x) return Failf("bad value in cron field: {}", item);
      a = *x;
      // A single value with a step runs to the end of the range: "5/15" in the minute field sets
      // 5, 20, 35 and 50.
      b = step > 1 ? hi : *x;
    }
    // Checked before any bit is set, because bitset::set throws on a position beyond its size.
    if (a < lo || b > hi || a > b) return Failf("cron value out of range ({}-{}): {}", lo, hi, item);
    for (int v = a; v <= b; v += step) bits.set(static_cast<size_t>(v));
  }
  return {};
}

}  // namespace

Result<CronSchedule> CronSchedule::Parse(std::string_view spec) {
  std::vector<std::string_view> fields;
  for (auto f : Split(spec, ' ')) {
    if (!f.empty()) fields.push_back(f);
  }
  if (fields.size() != 5) return Failf("expected exactly 5 fields, found {}: {}", fields.size(), spec);
  CronSchedule s;
  bool star;
  if (auto r = ParseField(fields[0], 0, 59, s.minute_, star); !r) return std::unexpected(r.error());
  if (auto r = ParseField(fields[1], 0, 23, s.hour_, star); !r) return std::unexpected(r.error());
  if (auto r = ParseField(fields[2], 1, 31, s.mday_, s.mday_star_); !r) return std::unexpected(r.error());
  if (auto r = ParseField(fields[3], 1, 12, s.month_, star); !r) return std::unexpected(r.error());
  if (auto r = ParseField(fields[4], 0, 6, s.wday_, s.wday_star_); !r) return std::unexpected(r.error());
  return s;
}

bool CronSchedule::DayMatches(int mday, int month, int wday) const {
  if (!month_.test(static_cast<size_t>(month))) return false;
  bool d = mday_.test(static_cast<size_t>(mday));
  bool w = wday_.test(static_cast<size_t>(wday));
  if (mday_star_ || wday_star_) return d && w;
  return d || w;
}

Time CronSchedule::Next(const Time& t) const {
  using namespace std::chrono;
  const Time local = t.InLocal();
  const int64_t wall = local.Unix() + local.Offset();
  // Rounds down for times before 1970: wall -1 gives day -1, where plain division would give 0.
  int64_t day = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  const int64_t first_minute = (wall - day * 86400) / 60;  // minute of the day holding t
  // Eight years of days: day of month and weekday match with OR, so the rarest schedule is
  // 29 February, which comes back within 8 years even across a skipped leap year (2096 -> 2104).
  for (int i = 0; i < 366 * 8; ++i, ++day) {
    const sys_days sd{days{day}};
    const year_month_day ymd{sd};
    const int wday = static_cast<int>(weekday{sd}.c_encoding());
    if (!DayMatches(static_cast<int>(static_cast<unsigned>(ymd.day())),
                    static_cast<int>(static_cast<unsigned>(ymd.month())), wday))
      continue;
    for (int h = 0; h < 24; ++h) {
      if (!hour_.test(static_cast<size_t>(h))) continue;
      for (int m = 0; m < 60; ++m) {
        if (!minute_.test(static_cast<size_t>(m))) continue;
        if (i == 0 && h * 60 + m < first_minute) continue;
        Time c = Time::Local(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                             static_cast<int>(static_cast<unsigned>(ymd.day())), h, m, 0);
        // Strictly later than t, so a job that fires at exactly 10:05:00 is not given that same
        // moment again.
        if (c > t) return c;
      }
    }
  }
  // The zero time means no match, as for 31 February; Run never treats such a job as due.
  return Time();
}

CronScheduler::CronScheduler() : CronScheduler(Options{}) {}
CronScheduler::CronScheduler(Options opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = [] { return Time::Now(); };
  if (opts_.max_wait <= std::chrono::milliseconds::zero()) opts_.max_wait = std::chrono::milliseconds(1);
}
CronScheduler::~CronScheduler() { Stop(); }

Result<> CronScheduler::Add(std::string_view spec, std::function<void()> job) {
  auto s = CronSchedule::Parse(spec);
  if (!s) return std::unexpected(s.error());
  Time next = s->Next(opts_.clock());
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(Job{*s, std::move(job), next});
    // Lets a sleeping Run notice the new job, which may be due before its current wake-up time.
    ++changes_;
  }
  cv_.notify_all();
  return {};
}

void CronScheduler::Start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) { Run(std::move(st)); });
}

void CronScheduler::Stop() {
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // A job may call Stop, but a thread cannot join itself; the handle stays for a later Stop from
    // another thread.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    t = std::move(thread_);
  }
  cv_.notify_all();
  // Joined without the lock, since Run needs mu_ to finish.
  t.join();
}

void CronScheduler::Run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    const Time now = opts_.clock();
    std::vector<std::function<void()>> due;
    Time earliest;
    for (auto& j : jobs_) {
      if (!j.next.IsZero() && j.next <= now) {
        due.push_back(j.fn);
        j.next = j.schedule.Next(now);
      }
      if (!j.next.IsZero() && (earliest.IsZero() || j.next < earliest)) earliest = j.next;
    }
    if (!due.empty()) {
      // Jobs are copied and run unlocked so that they can call Add or Stop without deadlock.
      lk.unlock();
      for (auto& fn : due) {
        if (st.stop_requested()) break;
        fn();
      }
      lk.lock();
      continue;
    }
    auto wait = opts_.max_wait;
    if (!earliest.IsZero()) {
      // The cast drops fractions of a millisecond; the extra one keeps the thread from waking just
      // before the job is due.
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(earliest.Sub(now)) +
                   std::chrono::milliseconds(1);
      if (until < wait) wait = until;
    }
    const uint64_t seen = changes_;
    cv_.wait_for(lk, st, wait, [&] { return changes_ != seen; });
  }
}

}  // namespace corvane::log
