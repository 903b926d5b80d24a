/*
 * Converts between instants, calendar dates, text and Unix counts. A Time holds Unix seconds,
 * nanoseconds and the zone offset it was made with; the nanoseconds count forward from the second,
 * also before 1970, and comparison and arithmetic build on that. DaysFromDate leads from calendar
 * fields to seconds and Civil leads back through DateFromDays. Local times take their offset from
 * LocalOffset, which follows the process-wide zone, so SetLocalZone belongs before the first local
 * time: existing Time values keep their old offset.
 */
#include "util/time.h"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace corvane {
namespace {

namespace chr = std::chrono;

constexpr int64_t kCycleYears = 400;
constexpr int64_t kCycleDays = 146097;  // the Gregorian calendar repeats every 400 years
constexpr int64_t kDaySeconds = 86400;

// Rounds down where C++ division rounds toward zero: -1 / 86400 is 0, but the remainder is nonzero
// and the signs differ, so the result is -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

std::mutex& ZoneMutex() {
  static std::mutex m;
  return m;
}

// Reads exactly n digits and leaves out untouched on failure. The bounds check comes first, so
// callers may pass a position near or past the end.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// For years as parsed from four digits.
bool ValidDate(int y, int mo, int d) {
  // ok() also checks the month's upper bound and its length in that year, so 2023-02-29 fails and
  // 2024-02-29 passes.
  return mo >= 1 && d >= 1 &&
         chr::year_month_day{chr::year{y}, chr::month{static_cast<unsigned>(mo)}, chr::day{static_cast<unsigned>(d)}}.ok();
}

}  // namespace

CivilDate DateFromDays(int64_t days) {
  // Within 10 million days of 1970 (years -25409 to 29349) std::chrono's year holds the date itself.
  constexpr int64_t kDirect = 10'000'000;
  // Outside the direct range, whole cycles are taken off and given back as 400 years each. Day
  // 14609700 is 100 cycles with 0 days left: 1970-01-01 plus 40000 years, so 41970-01-01.
  const int64_t cycles = days >= -kDirect && days <= kDirect ? 0 : FloorDiv(days, kCycleDays);
  const chr::year_month_day ymd{chr::sys_days{chr::days{days - cycles * kCycleDays}}};
  return {static_cast<int>(ymd.year()) + cycles * kCycleYears, static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

int64_t DaysFromDate(int64_t year, unsigned month, int64_t day) {
  // Brings the year into 0 to 399, which std::chrono can hold. For 1970-01-01, cycles is 4 and the
  // year 370; its day number -584388 plus 4 * 146097 gives 0.
  const int64_t cycles = FloorDiv(year, kCycleYears);
  const chr::year_month_day first{chr::year{static_cast<int>(year - cycles * kCycleYears)}, chr::month{month},
                                  chr::day{1}};
  return chr::sys_days{first}.time_since_epoch().count() + cycles * kCycleDays + day - 1;
}

void SetLocalZone(const std::string& name) {
  std::lock_guard lk(ZoneMutex());
  std::string zone = name;
  // Without the tz database, keep the gateway's fixed zone.
  if (name == "Asia/Shanghai" && std::getenv("TZDIR") == nullptr) {
    if (FILE* f = std::fopen("/usr/share/zoneinfo/Asia/Shanghai", "rb")) {
      std::fclose(f);
    } else {
      // POSIX counts zone offsets west of Greenwich as positive, so CST-8 is eight hours ahead of
      // UTC.
      zone = "CST-8";
    }
  }
  setenv("TZ", zone.c_str(), 1);
  // localtime_r is not required to look at TZ itself, so the new zone is loaded here.
  tzset();
}

int32_t LocalOffset(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  // A second whose year does not fit struct tm has no local offset and is treated as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::FromUnix(int64_t sec, int32_t nsec) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // The remainder keeps the sign of nsec. FromUnix(0, -1) becomes second -1 with 999999999 ns, and
  // the offset is then looked up for the corrected second.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return Time(sec, nsec, LocalOffset(sec));
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

Time Time::FromUnixMilli(int64_t ms) {
  int64_t sec = ms / 1000;
  int64_t rem = ms % 1000;
  // -1 ms gives second -1 and a remainder of 999, so the nanoseconds still count forward.
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  return FromUnix(sec, static_cast<int32_t>(rem * 1000000));
}

Time Time::FromUnixNano(int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return FromUnix(sec, static_cast<int32_t>(rem));
}

Time Time::Utc(int year, int month, int day, int hour, int min, int sec, int32_t nsec) {
  int64_t s = DaysFromDate(year, static_cast<unsigned>(month), day) * kDaySeconds + hour * 3600 + min * 60 + sec;
  return Time(s, nsec, 0);
}

Time Time::Local(int year, int month, int day, int hour, int min, int sec, int32_t nsec) {
  // The first lookup treats the wall clock as UTC and can land beyond a zone change. In Berlin,
  // 2024-03-31 01:30 first gets 7200, the summer offset; the second lookup, at 23:30 UTC the day
  // before, gives the correct 3600.
  int64_t wall = DaysFromDate(year, static_cast<unsigned>(month), day) * kDaySeconds + hour * 3600 + min * 60 + sec;
  // Two passes settle the offset around zone changes.
  int32_t off = LocalOffset(wall);
  off = LocalOffset(wall - off);
  return Time(wall - off, nsec, off);
}

// Rounds toward the past also before 1970, because nsec_ counts forward from sec_: second -1 with
// 999000000 ns gives -1.
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
// Fits int64_t only from about the year 1677 to 2262; the zero time lies outside.
int64_t Time::UnixNano() const { return sec_ * 1000000000 + nsec_; }

std::chrono::system_clock::time_point Time::Sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

CivilTime Time::Civil() const {
  const int64_t wall = sec_ + offset_;
  // Rounding down keeps rem in 0 to 86399. Wall second -1 is day -1 with rem 86399, so 1969-12-31
  // 23:59:59.
  const int64_t days = FloorDiv(wall, kDaySeconds);
  const auto rem = static_cast<unsigned>(wall - days * kDaySeconds);
  return {DateFromDays(days), rem / 3600, rem / 60 % 60, rem % 60};
}

Time Time::InUtc() const { return Time(sec_, nsec_, 0); }
Time Time::InLocal() const { return Time(sec_, nsec_, LocalOffset(sec_)); }

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  int64_t sec = sec_ + n / 1000000000;
  // Both parts are smaller than one second in size, so a single carry or borrow below is enough.
  // 100 ms plus -200 ms gives -100 ms, which becomes 900 ms of the second before.
  int64_t nsec = nsec_ + n % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  } else if (nsec >= 1000000000) {
    nsec -= 1000000000;
    ++sec;
  }
  Time t(sec, static_cast<int32_t>(nsec), offset_);
  // The sum may lie across a zone change, so a nonzero offset is looked up anew in the local zone;
  // offset 0 stays.
  return offset_ == 0 ? t : t.InLocal();
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::nanoseconds((sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_));
}

Time Time::Truncate(std::chrono::seconds unit) const {
  int64_t u = unit.count();
  if (u <= 0) return *this;
  // Rounds on the wall clock, so a unit of one day ends at midnight in this time's zone. Second 0
  // at +08:00 has wall 28800 and goes back to -28800, which is 00:00 there.
  int64_t wall = sec_ + offset_;
  int64_t r = wall % u;
  if (r < 0) r += u;
  return Time(sec_ - r, 0, offset_);
}

std::string Time::Rfc3339Nano() const {
  const CivilTime c = Civil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.date.year, c.date.month, c.date.day, c.hour,
                                c.minute, c.second);
  if (nsec_ != 0) {
    // Nine padded digits keep the leading zeros: 120000000 ns ends as ".12" and 5000 ns as
    // ".000005".
    std::string frac = fmt::format("{:09}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, as division would leave a minus in both fields: -19800 gives
    // "-05:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

std::string Time::Rfc3339() const {
  Time t(sec_, 0, offset_);
  return t.Rfc3339Nano();
}

std::string Time::Format(std::string_view pattern) const {
  const CivilTime c = Civil();
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char ch = pattern[i];
    // A lone % at the end is copied as it is, and an unknown letter below keeps its %, so no part
    // of the pattern is lost.
    if (ch != '%' || i + 1 == pattern.size()) {
      out += ch;
      continue;
    }
    char f = pattern[++i];
    switch (f) {
      case 'Y': out += fmt::format("{:04}", c.date.year); break;
      case 'm': out += fmt::format("{:02}", c.date.month); break;
      case 'd': out += fmt::format("{:02}", c.date.day); break;
      case 'H': out += fmt::format("{:02}", c.hour); break;
      case 'M': out += fmt::format("{:02}", c.minute); break;
      case 'S': out += fmt::format("{:02}", c.second); break;
      case 'L': out += fmt::format("{:03}", nsec_ / 1000000); break;
      case 'z': {
        int32_t off = offset_;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        out += fmt::format("{}{:02}{:02}", sign, off / 3600, off / 60 % 60);
        break;
      }
      case '%': out += '%'; break;
      default: out += '%'; out += f; break;
    }
  }
  return out;
}

Result<Time> Time::ParseRfc3339(std::string_view s) {
  auto bad = [&]() { return Failf("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", s); };
  int y, mo, d, h, mi, se;
  // The size check stands before the first index into s. 20 is the shortest valid text: 19
  // characters of date and time plus "Z".
  if (!ParseDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, se))
    return bad();
  if (!ValidDate(y, mo, d) || h > 23 || mi > 59 || se > 59) return Failf("parsing time \"{}\": out of range", s);
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    int64_t v = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so v stays below 1000000000 and fits int32_t.
      if (digits < 9) {
        v = v * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    while (digits < 9) {
      v *= 10;
      ++digits;
    }
    nsec = static_cast<int32_t>(v);
  }
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !ParseDigits(s, pos + 4, 2, om))
      return bad();
    if (oh > 23 || om > 59) return Failf("parsing time \"{}\": time zone offset out of range", s);
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return Failf("parsing time \"{}\": extra text: \"{}\"", s, s.substr(pos));
  int64_t wall = DaysFromDate(y, static_cast<unsigned>(mo), d) * kDaySeconds + h * 3600 + mi * 60 + se;
  // The text gives the wall clock of its own zone, so an offset of +08:00 takes 28800 seconds off
  // to reach the Unix second.
  int64_t sec = wall - offset;
  // A parsed offset equal to the local one is the local zone; any other is kept as a fixed offset.
  return Time(sec, nsec, offset);
}

Result<Time> Time::ParseDateTime(std::string_view s, bool local) {
  int y, mo, d, h, mi, se;
  // The exact length is checked first, so the fixed positions after it lie inside s.
  if (s.size() != 19 || !ParseDigits(s, 0, 4, y) || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d) || s[10] != ' ' || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, se) || !ValidDate(y, mo, d) || h > 23 ||
      mi > 59 || se > 59)
    return Failf("parsing time \"{}\" as \"2006-01-02 15:04:05\": cannot parse", s);
  return local ? Local(y, mo, d, h, mi, se) : Utc(y, mo, d, h, mi, se);
}

}  // namespace corvane
