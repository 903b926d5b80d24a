/*
 * Converts between S7 date and time bytes and Time values. A reader first checks that its bytes
 * exist, then decodes them big-endian or as BCD and passes a day count, nanoseconds or civil
 * fields on to FromNanos, directly or through NormalisedUtc. The writer runs the other way, from
 * local seconds to civil fields to BCD digits. No state is kept between calls.
 */
#include "protocol/s7/helper.h"

#include <cstdio>

#include "protocol/s7/s7.h"

namespace corvane::protocol::s7 {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDays1990 = 7305;  // 1970-01-01 to 1990-01-01

// Rounds towards negative infinity, where C++ division truncates towards zero. Times before 1970
// need it: -1 ms gives second -1 and, by FloorMod, 999 ms.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

Time FromNanos(int64_t seconds, int64_t nanos) {
  seconds += FloorDiv(nanos, kNanosPerSecond);
  nanos = FloorMod(nanos, kNanosPerSecond);
  return Time::FromUnix(seconds, static_cast<int32_t>(nanos)).InUtc();
}

// Subtracting after the position test avoids the wrap-around that pos + n could have.
Result<> Need(std::span<const uint8_t> buffer, size_t pos, size_t n) {
  if (pos > buffer.size() || buffer.size() - pos < n) return Fail(CommError(0x2100000));
  return {};
}

int64_t Be(std::span<const uint8_t> b, size_t pos, size_t n) {
  uint64_t v = 0;
  // The result is not sign-extended: FF FF yields 65535, and the caller's cast to int16_t makes it
  // -1.
  for (size_t i = 0; i < n; ++i) v = v << 8 | b[pos + i];
  return static_cast<int64_t>(v);
}

// Digits are not checked: 0x1A yields 20.
int Bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }
uint8_t ToBcd(int64_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

}  // namespace

Time NormalisedUtc(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                   int64_t nanosecond) {
  // Month 13 has m0 12 and becomes January of the next year; month 0 has m0 -1 and becomes
  // December of the year before.
  const int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  const int64_t days = DaysFromDate(year, static_cast<unsigned>(FloorMod(m0, 12) + 1), day);
  return FromNanos(days * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanosecond);
}

void Helper::PrintReadFailed() { std::fputs("binary.BigEndian read failed: unexpected EOF\n", stdout); }

Result<Time> Helper::GetDateAt(std::span<const uint8_t> buffer, size_t pos) {
  if (auto r = Need(buffer, pos, 2); !r) return Fail(r.error());
  const auto days = static_cast<int16_t>(Be(buffer, pos, 2));
  return FromNanos((kDays1990 + days) * kSecondsPerDay, 0);
}

Result<Time> Helper::GetTODAt(std::span<const uint8_t> buffer, size_t pos) {
  if (auto r = Need(buffer, pos, 4); !r) return Fail(r.error());
  const auto ms = static_cast<int32_t>(Be(buffer, pos, 4));
  return FromNanos(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1000000);
}

Result<Time> Helper::GetLTODAt(std::span<const uint8_t> buffer, size_t pos) {
  if (auto r = Need(buffer, pos, 8); !r) return Fail(r.error());
  return FromNanos(0, Be(buffer, pos, 8));
}

Result<Time> Helper::GetLDTAt(std::span<const uint8_t> buffer, size_t pos) { return GetLTODAt(buffer, pos); }

Result<Time> Helper::GetDTLAt(std::span<const uint8_t> buffer, size_t pos) {
  if (auto r = Need(buffer, pos, 12); !r) return Fail(r.error());
  const int64_t year = Be(buffer, pos, 2);
  const auto nanos = static_cast<int32_t>(Be(buffer, pos + 8, 4));
  return NormalisedUtc(year, buffer[pos + 2], buffer[pos + 3], buffer[pos + 5], buffer[pos + 6], buffer[pos + 7], nanos);
}

Result<Time> Helper::GetDateTimeAt(std::span<const uint8_t> buffer, size_t pos) {
  if (auto r = Need(buffer, pos, 8); !r) return Fail(r.error());
  const auto b = buffer.subspan(pos, 8);
  int year = Bcd(b[0]);
  year += year < 90 ? 2000 : 1900;
  // Three BCD digits: 0x12 and 0x34 yield 123 ms. The low digit of the last byte is the weekday
  // and is ignored.
  const int64_t ms = (b[6] >> 4) * 100 + (b[6] & 0x0F) * 10 + (b[7] >> 4);
  return NormalisedUtc(year, Bcd(b[1]), Bcd(b[2]), Bcd(b[3]), Bcd(b[4]), Bcd(b[5]), ms * 1000000);
}

Result<> Helper::SetDateTimeAt(std::span<uint8_t> buffer, size_t pos, const Time& t) {
  if (pos > buffer.size() || buffer.size() - pos < 8) return Fail(CommError(0x2200000));
  // Adding the offset makes the civil fields those of the time's own zone, not UTC.
  const int64_t local = t.Unix() + t.Offset();
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = FloorMod(local, kSecondsPerDay);
  const CivilDate c = DateFromDays(days);
  // Two BCD digits of the year cover 1990 … 2089.
  if (c.year < 1990 || c.year > 2089) return Fail(CommError(0x200000));
  const int64_t ms = t.Nanosecond() / 1000000;
  const int64_t weekday = FloorMod(days + 4, 7);  // 1970-01-01 was a Thursday
  // Nothing is written before this point, so a failed call leaves the buffer unchanged.
  auto b = buffer.subspan(pos, 8);
  b[0] = ToBcd(c.year >= 2000 ? c.year - 2000 : c.year - 1900);
  b[1] = ToBcd(c.month);
  b[2] = ToBcd(c.day);
  b[3] = ToBcd(secs / 3600);
  b[4] = ToBcd(secs / 60 % 60);
  b[5] = ToBcd(secs % 60);
  b[6] = ToBcd(ms / 10);
  b[7] = static_cast<uint8_t>((ms % 10) * 16 + weekday);
  return {};
}

}  // namespace corvane::protocol::s7
