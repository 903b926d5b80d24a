// Points in time with nanosecond resolution and a zone offset, RFC 3339 text and Unix milliseconds.
#pragma once
#include <chrono>
#include <climits>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane {

// A date of the proleptic Gregorian calendar, for any year (std::chrono's calendar types cover
// years -32767 to 32767; these helpers extend them by whole 400-year cycles).
struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};
// The date `days` days after 1970-01-01 (before it when negative).
CivilDate DateFromDays(int64_t days);
// Days from 1970-01-01 to the date. The month is 1..12; days past the month's end run on.
int64_t DaysFromDate(int64_t year, unsigned month, int64_t day);

// Wall-clock fields of a time in its own zone.
struct CivilTime {
  CivilDate date;
  unsigned hour = 0, minute = 0, second = 0;
};

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;
  static Time Now();                              // current time in the local zone
  static Time FromUnixMilli(int64_t ms);          // local zone
  static Time FromUnixNano(int64_t ns);           // local zone
  static Time FromUnix(int64_t sec, int32_t nsec);  // local zone
  static Time FromSys(std::chrono::system_clock::time_point tp);  // local zone
  // Civil date and time read in UTC (used by workbook time fixes and tests).
  static Time Utc(int year, int month, int day, int hour = 0, int min = 0, int sec = 0, int32_t nsec = 0);
  // Civil date and time read in the process's local zone.
  static Time Local(int year, int month, int day, int hour = 0, int min = 0, int sec = 0, int32_t nsec = 0);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  int32_t Offset() const { return offset_; }  // seconds east of UTC
  std::chrono::system_clock::time_point Sys() const;
  CivilTime Civil() const;  // date and time of day in this time's zone

  Time InUtc() const;
  Time InLocal() const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;
  Time Truncate(std::chrono::seconds unit) const;  // rounds down, keeps the zone

  // RFC 3339 with up to nine fraction digits, trailing zeros removed; "Z" for offset 0.
  std::string Rfc3339Nano() const;
  std::string Rfc3339() const;  // no fraction
  // strftime pattern over the wall clock of this time's zone; "%L" is replaced by milliseconds.
  std::string Format(std::string_view pattern) const;

  // RFC 3339 with an optional fraction; "T" (or "t") between date and time is required.
  static std::expected<Time, Error> ParseRfc3339(std::string_view text);
  // "2006-01-02 15:04:05" in the given zone (local when true, else UTC).
  static std::expected<Time, Error> ParseDateTime(std::string_view text, bool local);

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  friend class OptionalTime;
  Time(int64_t sec, int32_t nsec, int32_t offset) : sec_(sec), nsec_(nsec), offset_(offset) {}
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// std::optional<Time> in the 16 bytes of a Time (the optional takes 24): "none" is a nanosecond
// field no time has. For members that every running point carries.
class OptionalTime {
 public:
  OptionalTime() noexcept { t_.nsec_ = kNone; }
  OptionalTime(std::nullopt_t) noexcept : OptionalTime() {}     // NOLINT: like std::optional
  OptionalTime(const Time& t) noexcept : t_(t) {}                // NOLINT
  OptionalTime(const std::optional<Time>& t) noexcept : OptionalTime() {  // NOLINT
    if (t) t_ = *t;
  }
  OptionalTime& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  OptionalTime& operator=(const Time& t) noexcept {
    t_ = t;
    return *this;
  }

  bool has_value() const noexcept { return t_.nsec_ != kNone; }
  explicit operator bool() const noexcept { return has_value(); }
  const Time& operator*() const noexcept { return t_; }
  const Time* operator->() const noexcept { return &t_; }
  const Time& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return t_;
  }
  Time value_or(const Time& other) const noexcept { return has_value() ? t_ : other; }
  void reset() noexcept { t_ = Time(); t_.nsec_ = kNone; }
  operator std::optional<Time>() const {  // NOLINT: reads like the optional it stands for
    return has_value() ? std::optional<Time>(t_) : std::nullopt;
  }

  friend bool operator==(const OptionalTime& a, const OptionalTime& b) noexcept {
    return a.has_value() == b.has_value() && (!a.has_value() || a.t_ == b.t_);
  }
  friend bool operator==(const OptionalTime& a, const Time& b) noexcept { return a.has_value() && a.t_ == b; }
  friend bool operator==(const OptionalTime& a, std::nullopt_t) noexcept { return !a.has_value(); }

 private:
  static constexpr int32_t kNone = INT32_MIN;
  Time t_;
};

// Sets the process's local zone (TZ + tzset). "Asia/Shanghai" is the gateway's zone.
void SetLocalZone(const std::string& name);
// Offset of the local zone at the given Unix second.
int32_t LocalOffset(int64_t unix_sec);

}  // namespace corvane
