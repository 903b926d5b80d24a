// Exact decimal arithmetic over doubles: each operand is taken as its shortest decimal text
// (the shortest digits that read back to the same double or float), the operation is exact,
// and the exact result is rounded once to the nearest double.
//
// So Mul(0.1, 3) is 0.3 and Add(0.1, 0.2) is 0.3, where binary arithmetic gives
// 0.30000000000000004. Values that are not finite numbers are refused with an error.
// No operation allocates.
#pragma once
#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace corvane::driver::decimal {

// A finite decimal ±Digits × 10^Exp with at most 17 significant digits.
struct Shortest {
  bool Negative = false;
  uint64_t Digits = 0;  // 0 for zero
  int Exp = 0;
};

// The shortest decimal of a double or of a float; an error for NaN and infinities.
Result<Shortest> FromDouble(double d);
Result<Shortest> FromFloat(float f);

// The double nearest to the decimal.
double ToDouble(const Shortest& s);

// The double nearest to the shortest decimal of the float: 1.1f gives 1.1, not 1.100000023841858.
// An error for NaN and infinities.
Result<double> FloatToDouble(float f);

// a × b, a + b and a − b, exact, rounded once to the nearest double. An error when an operand
// is not finite or the result is outside the range of doubles.
Result<double> Mul(double a, double b);
Result<double> Add(double a, double b);
Result<double> Sub(double a, double b);

// Pre-parsed operands for repeated use with the same constant (a point's factor or base value).
Result<double> Mul(double a, const Shortest& b);
Result<double> Add(double a, const Shortest& b);

// a / b over the shortest decimals of both, rounded half away from zero to 16 decimal places,
// then to the nearest double (exact while the scaled quotient fits 128 bits, else binary
// division). An error when b is 0 or an operand is not finite.
Result<double> DivRound16(double a, double b);

// A decimal number text read exactly: an optional sign, digits with an optional fraction, an
// optional exponent ("e" or "E", optional sign, digits up to 400); at most 400 characters.
// Significant digits past the 19th are rounded half away from zero. An error for any other text.
Result<Shortest> Parse(std::string_view text);

// The inverse of the point pipeline's scaling: (x − base) / factor exactly, rounded half away
// from zero to 16 decimal places, then to the nearest double; with factor 0, x − base rounded
// to the nearest double. Operands too far apart for 128-bit arithmetic fall back to binary
// arithmetic. An error when the result is outside the range of doubles.
Result<double> Unscale(const Shortest& x, const Shortest& base, const Shortest& factor);

}  // namespace corvane::driver::decimal
