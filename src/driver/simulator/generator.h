// Value generators of simulated points and the parser of their generator text.
//
//   RAMP(interval, min, max, step)          min + step, min + 2 step, ... wrapping at the far end
//   RANDOM(interval, min, max)              uniform in [min, max)
//   SINE(interval, min, max, freq[, phase]) freq periods per second, phase in degrees
//   USER(interval[, value, ...])            the texts in turn, starting at the second
//
// Each generator produces at most once per interval (milliseconds; 0 or less: every call).
// Ramp, Random and Sine compute in exact decimal arithmetic (divisions rounded to 16 decimal
// places); only the sine itself is taken in double arithmetic.
#pragma once
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::driver::simulator {

inline constexpr double kPi = 3.141592653589793;

// A value generator: Next gives a value, or none when nothing is due at t.
class SimulateFunc {
 public:
  virtual ~SimulateFunc() = default;
  virtual std::optional<corvane::Value> Next(const Time& t) = 0;
};

// The interval rule shared by every generator.
struct Pace {
  int64_t Interval = 0;  // milliseconds
  // True when a value is due at t; then t is the last value's time.
  bool Due(const Time& t);

 private:
  // The last value's time in Unix nanoseconds (a Time would take twice the room in each of a
  // channel's generators); kNever until the first value, and for the zero time.
  static constexpr int64_t kNever = INT64_MIN;
  int64_t last_ = kNever;
};

struct Ramp : SimulateFunc, Pace {
  double Min = 0, Max = 0, Step = 0;
  double Value = 0;  // current value; the first value produced is start + Step
  std::optional<corvane::Value> Next(const Time& t) override;
};

struct Random : SimulateFunc, Pace {
  double Min = 0, Max = 0;
  double Value = 0;  // last value
  std::optional<corvane::Value> Next(const Time& t) override;
};

struct Sin : SimulateFunc, Pace {
  double Freq = 0, Phase = 0, Min = 0, Max = 0;
  double Value = 0;
  Time Zero;  // start of the current period; zero until the first value
  std::optional<corvane::Value> Next(const Time& t) override;
};

struct User : SimulateFunc, Pace {
  std::vector<std::string> Values;
  size_t Cursor = 0;
  std::optional<corvane::Value> Next(const Time& t) override;
};

// Parses a generator text (already trimmed; prefixes are case-sensitive). Errors:
//   "parse simulator address error: <text>, not supported"  no known prefix
//   "parse simulator address error"                          wrong field count, prefix only,
//                                                            a SINE frequency of 0
//   "parse simulator address error: <text>: <cause>"         a number that does not parse
Result<std::unique_ptr<SimulateFunc>> ParseFunc(std::string_view text);

}  // namespace corvane::driver::simulator
