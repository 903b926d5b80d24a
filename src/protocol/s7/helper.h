// Value accessors for the S7 date and time formats, on a byte buffer and a position. All read
// big-endian; every accessor fails when the buffer holds too few bytes at the position.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "util/error.h"
#include "util/time.h"

namespace corvane::protocol::s7 {

// A UTC time from civil fields; out-of-range fields carry into the next larger unit.
Time NormalisedUtc(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                   int64_t nanosecond);

struct Helper {
  // Reads the target's fixed-size value big-endian; with too few bytes prints that the read failed
  // on standard output and leaves the target unchanged. → read.
  template <typename T>
    requires std::is_arithmetic_v<T>
  static bool GetValueAt(std::span<const uint8_t> buffer, size_t pos, T& target) {
    if (pos > buffer.size() || buffer.size() - pos < sizeof(T)) {
      PrintReadFailed();
      return false;
    }
    uint8_t raw[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
      raw[i] = std::endian::native == std::endian::big ? buffer[pos + i] : buffer[pos + sizeof(T) - 1 - i];
    std::memcpy(&target, raw, sizeof(T));
    return true;
  }

  // DATE: signed 16-bit day count since 1990-01-01.
  static Result<Time> GetDateAt(std::span<const uint8_t> buffer, size_t pos);
  // TIME_OF_DAY: signed 32-bit milliseconds since 1970-01-01.
  static Result<Time> GetTODAt(std::span<const uint8_t> buffer, size_t pos);
  // LTOD and LDT: signed 64-bit nanoseconds since 1970-01-01.
  static Result<Time> GetLTODAt(std::span<const uint8_t> buffer, size_t pos);
  static Result<Time> GetLDTAt(std::span<const uint8_t> buffer, size_t pos);
  // DTL (12 bytes): year(2) month day weekday hour minute second nanoseconds(4).
  static Result<Time> GetDTLAt(std::span<const uint8_t> buffer, size_t pos);
  // DATE_AND_TIME (8 BCD bytes, not validated): years below 90 are 20xx.
  static Result<Time> GetDateTimeAt(std::span<const uint8_t> buffer, size_t pos);
  // Writes DATE_AND_TIME from the time's fields in its own zone (weekday 0 Sunday … 6 Saturday).
  static Result<> SetDateTimeAt(std::span<uint8_t> buffer, size_t pos, const Time& t);

 private:
  static void PrintReadFailed();
};

}  // namespace corvane::protocol::s7
