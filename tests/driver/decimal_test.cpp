#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/decimal.h"

using namespace corvane::driver;

TEST(Decimal, ShortestTextOperandsGiveExactResults) {
  struct Case {
    const char* op;
    double a, b, want;
  };
  const Case cases[] = {
      {"*", 0.1, 3, 0.3},
      {"*", 3, 0.1, 0.3},
      {"*", 1.1, 1.1, 1.21},
      {"*", 0.07, 100, 7},
      {"*", -2.5, 0.1, -0.25},
      {"*", 123456.789, 0.001, 123.456789},
      {"*", 1e-200, 1e-200, 0},  // underflow reads as zero
      {"*", 0, -5, 0},
      {"+", 0.1, 0.2, 0.3},
      {"+", 0.3, -0.1, 0.2},
      {"+", 1.005, -1, 0.005},
      {"+", -0.1, 0.1, 0},
      {"+", 1e300, 1e-300, 1e300},
      {"+", 2.675, 0.005, 2.68},
      {"-", 0.3, 0.1, 0.2},
      {"-", 1, 0.9, 0.1},
  };
  for (const auto& c : cases) {
    auto r = c.op[0] == '*' ? decimal::Mul(c.a, c.b) : c.op[0] == '+' ? decimal::Add(c.a, c.b) : decimal::Sub(c.a, c.b);
    ASSERT_TRUE(r) << c.a << c.op << c.b << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.a << c.op << c.b;
    EXPECT_FALSE(std::signbit(*r) && *r == 0) << "negative zero from " << c.a << c.op << c.b;
  }
  // Binary arithmetic gets these wrong; the decimal steps must not.
  ASSERT_NE(0.1 * 3, 0.3);
  ASSERT_NE(0.1 + 0.2, 0.3);
}

TEST(Decimal, RoundsOnceAtTiesAndPastThe128BitRange) {
  // The shortest text of a is exactly the midpoint between a and the next double: the sign of
  // a tiny addend decides the rounding, so dropping the small operand (or rounding twice) gives
  // a wrong result. 1e-5 takes the 128-bit path, 1e-300 the digit-string path.
  const double a = 0x1.0000000000042p+60;  // 1.152921504606864e+18
  const double above = 0x1.0000000000043p+60;
  struct Case { double b, want; };
  for (const Case& c : {Case{1e-5, above}, Case{-1e-5, a}, Case{1e-300, above}, Case{-1e-300, a}}) {
    auto r = decimal::Add(a, c.b);
    ASSERT_TRUE(r) << c.b;
    EXPECT_EQ(*r, c.want) << c.b;
  }
  // 2^53 + 1.0000001: past the exact-double fast path, rounds up.
  auto up = decimal::Add(9007199254740992.0, 1.0000001);
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, 9007199254740994.0);
  // 16-digit by 16-digit products use all 32 digits before the one rounding.
  auto p = decimal::Mul(12345678901234567.0, 0.98765432109876543);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 1.219326311370218e+16);
}

TEST(Decimal, FloatInputsTakeTheirShortestText) {
  auto d = decimal::FloatToDouble(1.1f);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 1.1);
  EXPECT_NE(static_cast<double>(1.1f), 1.1);
  auto s = decimal::FromFloat(0.3f);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Digits, 3u);
  EXPECT_EQ(s->Exp, -1);
}

TEST(Decimal, RefusesNonFiniteOperandsAndResults) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {nan, inf, -inf}) {
    EXPECT_FALSE(decimal::Mul(bad, 2));
    EXPECT_FALSE(decimal::Mul(2, bad));
    EXPECT_FALSE(decimal::Add(bad, 0.5));
    EXPECT_FALSE(decimal::Sub(0.5, bad));
    EXPECT_FALSE(decimal::FromDouble(bad));
  }
  EXPECT_FALSE(decimal::FloatToDouble(std::numeric_limits<float>::quiet_NaN()));
  auto r = decimal::Mul(1e308, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "decimal: result out of range");
  EXPECT_EQ(decimal::Mul(nan, 1).error().What(), "decimal: value is not a finite number: NaN");
}

TEST(Decimal, DivisionRoundsTo16Places) {
  struct Case {
    double a, b, want;
  };
  const Case cases[] = {
      {1000, 4, 250},        {1, 3, 0.3333333333333333}, {2, 3, 0.6666666666666667},
      {-1, 3, -0.3333333333333333}, {0.3, 0.1, 3},   {90, 360, 0.25},
      {1e-20, 1, 0},         {0, 5, 0},                   {1000, 0.3, 3333.3333333333333333},
  };
  for (const auto& c : cases) {
    auto r = decimal::DivRound16(c.a, c.b);
    ASSERT_TRUE(r) << c.a << "/" << c.b;
    EXPECT_EQ(*r, c.want) << c.a << "/" << c.b;
  }
  EXPECT_FALSE(decimal::DivRound16(1, 0));
  EXPECT_FALSE(decimal::DivRound16(std::nan(""), 1));
}

TEST(Decimal, ParsesNumberTextsExactly) {
  struct Case {
    const char* text;
    bool negative;
    uint64_t digits;
    int exp;
  } cases[] = {
      {"12.5", false, 125, -1},
      {"+4", false, 4, 0},
      {"-0.0250", true, 25, -3},
      {"1e3", false, 1, 3},
      {"1.5E-2", false, 15, -3},
      {"000120", false, 12, 1},
      {"-0.000", false, 0, 0},  // zero has no sign
      // 19 significant digits are kept; the 20th rounds half away from zero.
      {"1.23456789012345678949", false, 1234567890123456789, -18},
      {"1.23456789012345678950", false, 123456789012345679, -17},
      {"99999999999999999995", false, 1, 20},
  };
  for (const auto& c : cases) {
    auto r = decimal::Parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().What();
    EXPECT_EQ(r->Negative, c.negative) << c.text;
    EXPECT_EQ(r->Digits, c.digits) << c.text;
    EXPECT_EQ(r->Exp, c.exp) << c.text;
  }
  for (const char* bad : {"", ".", "-", "1e", "1e+", "1e401", "0x10", "1.2.3", " 1", "1 ", "inf", "nan"})
    EXPECT_EQ(decimal::Parse(bad).error().What(), std::string("can't convert ") + bad + " to decimal") << bad;
  EXPECT_FALSE(decimal::Parse(std::string(401, '1')));
}
