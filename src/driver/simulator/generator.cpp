/*
 * Turns a generator text into one of four value generators and computes their values. ParseFunc
 * picks the generator by prefix, splits the rest at commas, reads the numbers and returns a filled
 * object, whose Next is then called with the current time. Next asks Pace::Due, which both decides
 * and records the time, so a generator's state moves only when a value is due. That state has no
 * lock of its own: calls on one generator must not overlap.
 */
#include "driver/simulator/generator.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <random>

#include "driver/decimal.h"

namespace corvane::driver::simulator {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The pieces are views into s, so its text must outlive them. There is at least one piece, even
// for an empty text, and a trailing comma adds an empty last one: "5, a," gives "5", "a" and "".
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(',');
    out.push_back(Trim(s.substr(0, p)));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes no leading plus, so it is removed by hand; the next test then refuses "+-5",
  // which would otherwise read as -5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && s.front() == '+')) return Failf("invalid integer \"{}\"", s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Failf("integer out of range \"{}\"", s);
  // from_chars stops at the first character it can't use, so the end position is checked too:
  // "12ms" is refused instead of read as 12.
  if (ec != std::errc{} || p != digits.data() + digits.size()) return Failf("invalid integer \"{}\"", s);
  return v;
}

// A finite decimal floating-point number; NaN and infinities are refused.
Result<double> ParseNumber(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && s.front() == '+')) return Failf("invalid number \"{}\"", s);
  double v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Failf("number out of range \"{}\"", s);
  if (ec != std::errc{} || p != digits.data() + digits.size()) return Failf("invalid number \"{}\"", s);
  // from_chars accepts the words "inf" and "nan", so they get this far and are refused here.
  if (!std::isfinite(v)) return Failf("invalid number \"{}\"", s);
  return v;
}

// Decimal operations with a fallback to double arithmetic (only reached when a result leaves
// the range of doubles, which the generators' own ranges rule out).
double Add(double a, double b) { return decimal::Add(a, b).value_or(a + b); }
double Sub(double a, double b) { return decimal::Sub(a, b).value_or(a - b); }
double Mul(double a, double b) { return decimal::Mul(a, b).value_or(a * b); }
// A quotient such as 1/3 has no finite decimal form, hence the rounding that the other three
// operations do without.
double Div(double a, double b) { return decimal::DivRound16(a, b).value_or(a / b); }

// One engine per thread, seeded at the thread's first draw, so drawing needs no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

// A true result also moves last_ to t, so ask once per value. A refusal leaves last_ alone, and
// the wait keeps counting from the last value produced.
bool Pace::Due(const Time& t) {
  // A time outside the nanosecond range (years 1678 to 2262) counts as never, like the zero time.
  int64_t now = kNever;
  if (t.IsZero() || __builtin_mul_overflow(t.Unix(), int64_t{1000000000}, &now) ||
      __builtin_add_overflow(now, int64_t{t.Nanosecond()}, &now))
    now = kNever;
  int64_t since = 0;
  // Elapsed time counts in whole milliseconds: with Interval 1000, 999.9 ms after the last value
  // is too early and 1000 ms is due. A difference that overflows counts as long enough.
  if (last_ != kNever && Interval > 0 && !__builtin_sub_overflow(now, last_, &since) && since / 1000000 < Interval)
    return false;
  last_ = now;
  return true;
}

std::optional<corvane::Value> Ramp::Next(const Time& t) {
  if (!Due(t)) return std::nullopt;
  // Decimal addition keeps small steps from drifting: 0.1 + 0.2 gives 0.3, where doubles give
  // 0.30000000000000004.
  double v = Add(Value, Step);
  if (Step >= 0) {
    // Max itself is still produced, and the wrap drops the overshoot: with min 0, max 10, step 3
    // the values run 3, 6, 9, 0, 3. A negative step mirrors this from Max down.
    if (v > Max) v = Min;
  } else if (v < Min) {
    v = Max;
  }
  Value = v;
  return corvane::Value(v);
}

std::optional<corvane::Value> Random::Next(const Time& t) {
  if (!Due(t)) return std::nullopt;
  double r = std::uniform_real_distribution<double>(0.0, 1.0)(Rng());
  // Scales r from [0, 1) to the range: for 10 to 20, r = 0.25 gives 12.5.
  Value = Add(Min, Mul(Sub(Max, Min), r));
  return corvane::Value(Value);
}

std::optional<corvane::Value> Sin::Next(const Time& t) {
  if (!Due(t)) return std::nullopt;
  // The first due call fixes the start of the period and yields 0; the wave is computed from the
  // second one on.
  if (Zero.IsZero()) {
    Zero = t;
    Value = 0;
    return corvane::Value(Value);
  }
  // The period in milliseconds; 0.5 periods per second give 2000.
  double period = Div(1000, Freq);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(t.Sub(Zero)).count();
  // The share of the period that has passed. With range 0 to 10, phase 0 and a period of 2000, 500
  // ms give e = 0.25, x = pi/2, a sine of 1 and so the value 10.
  double e = Div(static_cast<double>(elapsed), period);
  double two_pi = Mul(2, kPi);
  double x = Add(Mul(e, two_pi), Mul(Div(Phase, 360), two_pi));
  Value = Add(Mul(Mul(Sub(Max, Min), 0.5), Add(std::sin(x), 1)), Min);
  // Moves the start by one period at most per call. After a long gap e stays above 1 for some
  // calls, which does no harm because the sine repeats.
  if (e >= 1) Zero = Zero.Add(std::chrono::milliseconds(static_cast<int64_t>(period)));
  return corvane::Value(Value);
}

std::optional<corvane::Value> User::Next(const Time& t) {
  if (Values.empty() || !Due(t)) return std::nullopt;
  // The cursor moves before the read, so a, b, c come out as b, c, a. A single text is repeated.
  Cursor = Cursor + 1 >= Values.size() ? 0 : Cursor + 1;
  return corvane::Value(Values[Cursor]);
}

Result<std::unique_ptr<SimulateFunc>> ParseFunc(std::string_view text) {
  enum class Form { Ramp, Random, Sine, User };
  struct Prefix {
    std::string_view text;
    Form form;
  };
  static constexpr Prefix kPrefixes[] = {
      {"RAMP(", Form::Ramp}, {"RANDOM(", Form::Random}, {"SINE(", Form::Sine}, {"USER(", Form::User}};
  const Prefix* match = nullptr;
  for (const auto& p : kPrefixes) {
    if (text.starts_with(p.text)) {
      match = &p;
      break;
    }
  }
  if (!match) return Failf("parse simulator address error: {}, not supported", text);
  // A bare "RAMP(" leaves no character for the closing parenthesis, and the length computed below
  // would wrap around.
  if (text.size() <= match->text.size()) return Fail("parse simulator address error");
  // The last character stands for the closing parenthesis, whatever it is.
  auto fields = Split(text.substr(match->text.size(), text.size() - match->text.size() - 1));

  // The counts include the interval. Split returns at least one piece, so fields[0] exists for
  // every form.
  auto count_ok = [&] {
    switch (match->form) {
      case Form::Ramp: return fields.size() == 4;
      case Form::Random: return fields.size() == 3;
      case Form::Sine: return fields.size() >= 4;
      case Form::User: return fields.size() >= 1;
    }
    return false;
  };
  if (!count_ok()) return Fail("parse simulator address error");

  auto number_error = [&](const Error& e) {
    return Failf("parse simulator address error: {}: {}", text, e.What());
  };
  auto interval = ParseInt(fields[0]);
  if (!interval) return number_error(interval.error());
  std::vector<double> nums;
  // The end index of the fields read as numbers, with the interval at 0. USER texts are not
  // parsed, SINE reads up to its optional phase, and further SINE fields are ignored.
  size_t numeric = match->form == Form::User ? 1 : std::min<size_t>(fields.size(), match->form == Form::Sine ? 5 : 4);
  for (size_t i = 1; i < numeric; ++i) {
    auto v = ParseNumber(fields[i]);
    if (!v) return number_error(v.error());
    nums.push_back(*v);
  }

  switch (match->form) {
    case Form::Ramp: {
      auto g = std::make_unique<Ramp>();
      g->Interval = *interval;
      g->Min = nums[0];
      g->Max = nums[1];
      g->Step = nums[2];
      // Next adds Step before it returns, so this start value is not produced first: with 0, 10, 2
      // the first value is 2, with step -2 it is 8.
      g->Value = g->Step >= 0 ? g->Min : g->Max;
      return g;
    }
    case Form::Random: {
      auto g = std::make_unique<Random>();
      g->Interval = *interval;
      g->Min = nums[0];
      g->Max = nums[1];
      return g;
    }
    case Form::Sine: {
      // A frequency of 0 has no period; it would fail at every tick.
      if (nums[2] == 0) return Fail("parse simulator address error");
      auto g = std::make_unique<Sin>();
      g->Interval = *interval;
      g->Min = nums[0];
      g->Max = nums[1];
      g->Freq = nums[2];
      g->Phase = nums.size() > 3 ? nums[3] : 0;
      return g;
    }
    case Form::User: {
      auto g = std::make_unique<User>();
      g->Interval = *interval;
      // Copies each text into a string, because the fields are views into the caller's text.
      for (size_t i = 1; i < fields.size(); ++i) g->Values.emplace_back(fields[i]);
      return g;
    }
  }
  return Fail("parse simulator address error");
}

}  // namespace corvane::driver::simulator
