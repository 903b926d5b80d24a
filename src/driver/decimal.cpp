#include "driver/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace corvane::driver::decimal {
namespace {

using u128 = unsigned __int128;

// Powers of ten that doubles hold exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr uint64_t kTwo53 = uint64_t{1} << 53;

u128 Pow10U128(int n) {
  u128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

std::unexpected<Error> NotFinite(double d) {
  if (std::isnan(d)) return Fail("decimal: value is not a finite number: NaN");
  return Fail(d > 0 ? "decimal: value is not a finite number: +Inf" : "decimal: value is not a finite number: -Inf");
}

// Parses the scientific output of to_chars: [-]d[.ddd]e(+|-)xx.
Shortest ParseScientific(const char* p, const char* end) {
  Shortest s;
  if (p < end && *p == '-') {
    s.Negative = true;
    ++p;
  }
  int frac_digits = 0;
  bool in_frac = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      in_frac = true;
      continue;
    }
    s.Digits = s.Digits * 10 + static_cast<uint64_t>(*p - '0');
    if (in_frac) ++frac_digits;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  s.Exp = exp - frac_digits;
  if (s.Digits == 0) {
    s.Negative = false;
    s.Exp = 0;
  } else {
    while (s.Digits % 10 == 0) {
      s.Digits /= 10;
      ++s.Exp;
    }
  }
  return s;
}

// Writes the digits of v, most significant first; returns the end.
char* WriteU128(char* p, u128 v) {
  constexpr uint64_t k19 = 10000000000000000000ull;
  if (v <= std::numeric_limits<uint64_t>::max()) return std::to_chars(p, p + 20, static_cast<uint64_t>(v)).ptr;
  u128 hi = v / k19;
  auto lo = static_cast<uint64_t>(v % k19);
  p = WriteU128(p, hi);
  char tmp[20];
  char* e = std::to_chars(tmp, tmp + sizeof tmp, lo).ptr;
  size_t n = static_cast<size_t>(e - tmp);
  std::memset(p, '0', 19 - n);
  std::memcpy(p + (19 - n), tmp, n);
  return p + 19;
}

// The double nearest to ±digits × 10^exp, where buf[0, n) holds the digits (no sign, no
// leading zero) and buf has room for an exponent after them.
Result<double> RoundText(bool negative, char* buf, size_t n, int exp) {
  char* p = buf + n;
  *p++ = 'e';
  p = std::to_chars(p, p + 12, exp).ptr;
  double d = 0;
  auto r = std::from_chars(buf, p, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal exponent of the leading digit decides between overflow and underflow.
    if (static_cast<int64_t>(exp) + static_cast<int64_t>(n) - 1 > 0) return Fail("decimal: result out of range");
    return 0.0;
  }
  if (r.ec != std::errc()) return Fail("decimal: cannot convert result");
  if (!std::isfinite(d)) return Fail("decimal: result out of range");
  return negative ? -d : d;
}

// The double nearest to ±v × 10^exp.
Result<double> RoundU128(bool negative, u128 v, int exp) {
  if (v == 0) return 0.0;
  // Below 2^53 the digits are an exact double, and so is 10^22 and every smaller power of ten.
  if (v < kTwo53 && exp >= -22 && exp <= 22) {
    // Both operands exact: one correctly rounded operation.
    double m = static_cast<double>(static_cast<uint64_t>(v));
    double d = exp >= 0 ? m * kPow10[exp] : m / kPow10[-exp];
    return negative ? -d : d;
  }
  char buf[64];
  char* e = WriteU128(buf, v);
  return RoundText(negative, buf, static_cast<size_t>(e - buf), exp);
}

// Exact sum of two decimals whose exponents are too far apart for 128-bit integers: digit
// strings, aligned at the smaller exponent.
Result<double> AddWide(const Shortest& a, const Shortest& b) {
  // Longest aligned operand: 17 digits plus the exponent gap of two doubles (under 650).
  char da[24], db[24];
  size_t la = static_cast<size_t>(std::to_chars(da, da + sizeof da, a.Digits).ptr - da);
  size_t lb = static_cast<size_t>(std::to_chars(db, db + sizeof db, b.Digits).ptr - db);
  int e = std::min(a.Exp, b.Exp);
  size_t sa = static_cast<size_t>(a.Exp - e), sb = static_cast<size_t>(b.Exp - e);
  size_t na = la + sa, nb = lb + sb;
  size_t len = std::max(na, nb);
  char out[800];
  if (len + 1 + 16 > sizeof out) return Fail("decimal: operands out of range");
  // Digit i counted from the right (0 = least significant) of an aligned operand.
  auto digit = [](const char* d, size_t l, size_t shift, size_t i) -> int {
    if (i < shift || i >= shift + l) return 0;
    return d[l - 1 - (i - shift)] - '0';
  };
  bool negative;
  char rev[800];  // result digits, least significant first
  size_t rn = 0;
  if (a.Negative == b.Negative) {
    negative = a.Negative;
    int carry = 0;
    for (size_t i = 0; i < len; ++i) {
      int s = digit(da, la, sa, i) + digit(db, lb, sb, i) + carry;
      rev[rn++] = static_cast<char>('0' + s % 10);
      carry = s / 10;
    }
    if (carry) rev[rn++] = '1';
  } else {
    // Magnitude comparison of the aligned operands.
    int cmp = na < nb ? -1 : (na > nb ? 1 : 0);
    for (size_t i = len; cmp == 0 && i-- > 0;) {
      int x = digit(da, la, sa, i), y = digit(db, lb, sb, i);
      if (x != y) cmp = x < y ? -1 : 1;
    }
    if (cmp == 0) return 0.0;
    const char *bd = da, *sd = db;
    size_t bl = la, bs = sa, sl = lb, ss = sb;
    negative = a.Negative;
    if (cmp < 0) {
      std::swap(bd, sd), std::swap(bl, sl), std::swap(bs, ss);
      negative = b.Negative;
    }
    int borrow = 0;
    for (size_t i = 0; i < len; ++i) {
      int s = digit(bd, bl, bs, i) - digit(sd, sl, ss, i) - borrow;
      borrow = s < 0;
      if (s < 0) s += 10;
      rev[rn++] = static_cast<char>('0' + s);
    }
  }
  while (rn > 1 && rev[rn - 1] == '0') --rn;
  for (size_t i = 0; i < rn; ++i) out[i] = rev[rn - 1 - i];
  return RoundText(negative, out, rn, e);
}

}  // namespace

Result<Shortest> FromDouble(double d) {
  if (!std::isfinite(d)) return NotFinite(d);
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return ParseScientific(buf, r.ptr);
}

Result<Shortest> FromFloat(float f) {
  if (!std::isfinite(f)) return NotFinite(f);
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return ParseScientific(buf, r.ptr);
}

double ToDouble(const Shortest& s) {
  auto d = RoundU128(s.Negative, s.Digits, s.Exp);
  return d ? *d : 0.0;  // a shortest decimal of a double always fits
}

Result<double> FloatToDouble(float f) {
  auto s = FromFloat(f);
  if (!s) return Fail(s.error());
  return ToDouble(*s);
}

Result<double> Mul(double a, const Shortest& b) {
  auto sa = FromDouble(a);
  if (!sa) return Fail(sa.error());
  if (sa->Digits == 0 || b.Digits == 0) return 0.0;
  u128 p = static_cast<u128>(sa->Digits) * b.Digits;  // at most 34 digits
  return RoundU128(sa->Negative != b.Negative, p, sa->Exp + b.Exp);
}

Result<double> Add(double a, const Shortest& b) {
  auto sa = FromDouble(a);
  if (!sa) return Fail(sa.error());
  if (sa->Digits == 0) return ToDouble(b);
  if (b.Digits == 0) return ToDouble(*sa);
  int e = std::min(sa->Exp, b.Exp);
  int shift_a = sa->Exp - e, shift_b = b.Exp - e;
  // Digits stay below 10^17: shifted by at most 10^19 they stay below 10^36, inside 128 bits.
  if (shift_a > 19 || shift_b > 19) return AddWide(*sa, b);
  u128 x = sa->Digits * Pow10U128(shift_a);  // below 10^36
  u128 y = b.Digits * Pow10U128(shift_b);
  if (sa->Negative == b.Negative) return RoundU128(sa->Negative, x + y, e);
  if (x == y) return 0.0;
  return x > y ? RoundU128(sa->Negative, x - y, e) : RoundU128(b.Negative, y - x, e);
}

Result<double> Mul(double a, double b) {
  auto sb = FromDouble(b);
  if (!sb) return Fail(sb.error());
  return Mul(a, *sb);
}

Result<double> Add(double a, double b) {
  auto sb = FromDouble(b);
  if (!sb) return Fail(sb.error());
  return Add(a, *sb);
}

Result<double> Sub(double a, double b) {
  auto sb = FromDouble(b);
  if (!sb) return Fail(sb.error());
  if (sb->Digits != 0) sb->Negative = !sb->Negative;
  return Add(a, *sb);
}

Result<double> DivRound16(double a, double b) {
  auto da = FromDouble(a);
  if (!da) return std::unexpected(da.error());
  auto db = FromDouble(b);
  if (!db) return std::unexpected(db.error());
  if (db->Digits == 0) return Fail("division by zero");
  if (da->Digits == 0) return 0.0;
  // a / b × 10^16 = (Da / Db) × 10^k; computed exactly while both sides fit 127 bits
  // (digits stay below 10^17, so a scale of up to 10^21 fits).
  int k = da->Exp - db->Exp + 16;
  if (k > 21 || k < -21) return a / b;
  u128 num = da->Digits, den = db->Digits;
  if (k >= 0) {
    num *= Pow10U128(k);
  } else {
    den *= Pow10U128(-k);
  }
  u128 q = num / den, r = num % den;
  if (r * 2 >= den) ++q;  // half away from zero (the sign is applied afterwards)
  // q × 10^-16, read back through strtod for the correctly rounded double.
  char buf[64];
  char* e = buf + sizeof buf;
  *--e = '\0';
  for (const char* t = "61-e"; *t; ++t) *--e = *t;  // "e-16" written backwards
  if (q == 0) *--e = '0';
  while (q > 0) {
    *--e = static_cast<char>('0' + static_cast<int>(q % 10));
    q /= 10;
  }
  if (da->Negative != db->Negative) *--e = '-';
  return std::strtod(e, nullptr);
}

namespace {

constexpr size_t kMaxNumberText = 400;
constexpr int kMaxTextExponent = 400;
constexpr int kMaxDigits = 19;  // what a uint64_t always holds
constexpr int kQuotientPlaces = 16;
constexpr u128 kU128Max = ~u128{0};

}  // namespace

Result<Shortest> Parse(std::string_view s) {
  auto bad = [&] { return Failf("can't convert {} to decimal", s); };
  if (s.empty() || s.size() > kMaxNumberText) return bad();
  size_t i = 0;
  Shortest d;
  if (s[i] == '+' || s[i] == '-') d.Negative = s[i++] == '-';
  int kept = 0, dropped = 0, frac = 0;  // significant digits kept and past the 19th
  int round_digit = -1;                  // the first digit past the 19th
  bool seen_digit = false, seen_point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      seen_digit = true;
      if (seen_point) ++frac;
      if (kept == 0 && c == '0') continue;  // leading zero
      if (kept < kMaxDigits) {
        d.Digits = d.Digits * 10 + static_cast<uint64_t>(c - '0');
        ++kept;
      } else {
        if (round_digit < 0) round_digit = c - '0';
        ++dropped;
      }
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!seen_digit) return bad();
  int exp = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return bad();
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == s.size()) return bad();
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return bad();
      exp = exp * 10 + (s[i] - '0');
      if (exp > kMaxTextExponent) return bad();
    }
    if (eneg) exp = -exp;
  }
  d.Exp = exp - frac + dropped;
  if (round_digit >= 5) {
    if (++d.Digits == 10000000000000000000ull) {  // 10^19: one digit more than kept
      d.Digits /= 10;
      ++d.Exp;
    }
  }
  if (d.Digits == 0) return Shortest{};
  while (d.Digits % 10 == 0) {
    d.Digits /= 10;
    ++d.Exp;
  }
  return d;
}

Result<double> Unscale(const Shortest& x, const Shortest& base, const Shortest& factor) {
  auto binary = [&]() -> Result<double> {
    double v = ToDouble(x) - ToDouble(base);
    if (factor.Digits != 0) v /= ToDouble(factor);
    if (!std::isfinite(v)) return Fail("decimal: result out of range");
    return v;
  };
  // x − base, aligned at the smaller exponent (a zero has none): below 2 × 10^38 while the
  // shifts stay under 20.
  const int e = x.Digits == 0 ? base.Exp : base.Digits == 0 ? x.Exp : std::min(x.Exp, base.Exp);
  const int sx = x.Exp - e, sb = base.Exp - e;
  if ((x.Digits != 0 && sx > kMaxDigits) || (base.Digits != 0 && sb > kMaxDigits)) return binary();
  const u128 a = x.Digits == 0 ? 0 : x.Digits * Pow10U128(sx);
  const u128 b = base.Digits == 0 ? 0 : base.Digits * Pow10U128(sb);
  bool negative;
  u128 diff;
  if (x.Negative != base.Negative) {
    negative = x.Negative;
    diff = a + b;
  } else if (a >= b) {
    negative = x.Negative;
    diff = a - b;
  } else {
    negative = !x.Negative;
    diff = b - a;
  }
  if (diff == 0) return 0.0;
  if (factor.Digits == 0) return RoundU128(negative, diff, e);
  // diff / factor × 10^16 = diff × 10^k / factor.Digits, k = e + 16 − factor.Exp.
  const int k = e + kQuotientPlaces - factor.Exp;
  u128 num = diff, den = factor.Digits;
  if (k >= 0) {
    if (k > 38) return binary();  // 10^38 is the largest power of ten below 2^128
    const u128 p = Pow10U128(k);
    if (num > kU128Max / p) return binary();
    num *= p;
  } else {
    if (-k > 38) return binary();
    const u128 p = Pow10U128(-k);
    if (den > kU128Max / p) return binary();
    den *= p;
  }
  u128 q = num / den;
  const u128 r = num % den;
  if (r >= den - r) ++q;  // half away from zero; r < den, so den − r never wraps
  return RoundU128(negative != factor.Negative, q, -kQuotientPlaces);
}

}  // namespace corvane::driver::decimal
