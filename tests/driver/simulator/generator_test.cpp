/*
 * Checks that ParseFunc turns texts such as RAMP(1000,0,10,2) into generators and that Next yields
 * the right value, or nothing while the interval has not passed. Times are offsets from a fixed
 * base, so pacing is tested without sleeping. Generators remember their position and last
 * production, which makes the order and times of the Next calls part of each expectation. Texts
 * meant to be valid mostly go through Parse; the error cases call ParseFunc directly to see the
 * message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "driver/simulator/generator.h"

using namespace corvane;
using namespace corvane::driver::simulator;
using std::chrono::milliseconds;

namespace {

const Time kT0 = Time::FromUnixMilli(1'700'000'000'000);
Time At(int64_t ms) { return kT0.Add(milliseconds(ms)); }

// A text that does not parse is recorded as a failure and gives a null pointer.
std::shared_ptr<SimulateFunc> Parse(std::string_view text) {
  auto r = ParseFunc(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().What());
  return r ? std::move(*r) : nullptr;
}

// Values produced by calls at 0, step, 2 step, ... (nullopt where nothing was produced).
std::vector<std::optional<Value>> Produce(SimulateFunc& g, int n, int64_t step_ms) {
  std::vector<std::optional<Value>> out;
  for (int i = 0; i < n; ++i) out.push_back(g.Next(At(i * step_ms)));
  return out;
}

std::vector<double> Doubles(SimulateFunc& g, int n, int64_t step_ms) {
  std::vector<double> out;
  // A call without a value fails the test and is left out, so the result is shorter than n.
  for (auto& v : Produce(g, n, step_ms)) {
    EXPECT_TRUE(v.has_value());
    if (v) out.push_back(v->AsDouble());
  }
  return out;
}

}  // namespace

TEST(SimulatorRamp, WrapsAtTheFarEndAndKeepsDecimalSteps) {
  struct Case {
    const char* text;
    std::vector<double> want;
  };
  // The first value is already one step in. A negative step starts from the maximum, 10 - 2 = 8,
  // and returns to 10 after 0; a step of 0 stays at the minimum.
  const Case cases[] = {
      {"RAMP(1000,0,10,2)", {2, 4, 6, 8, 10, 0, 2}},
      {"RAMP(1000,0,10,-2)", {8, 6, 4, 2, 0, 10, 8}},
      {"RAMP(1000,0,1,0.1)", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1, 0, 0.1}},
      {"RAMP(1000, 0 , 3 , 0)", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto g = Parse(c.text);
    ASSERT_TRUE(g);
    auto got = Doubles(*g, static_cast<int>(c.want.size()), 1000);
    // Exact equality: each value is the double nearest its decimal text.
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(SimulatorPace, ProducesOncePerIntervalInWholeMilliseconds) {
  auto g = Parse("RAMP(1000,0,10,2)");
  ASSERT_TRUE(g);
  // The first call produces at once, with no interval to wait for.
  EXPECT_TRUE(g->Next(At(0)));
  EXPECT_FALSE(g->Next(At(999)));
  EXPECT_FALSE(g->Next(At(0).Add(std::chrono::microseconds(999'999))));  // truncated to 999 ms
  auto v = g->Next(At(1000));
  ASSERT_TRUE(v);
  // The ramp went from 2 to 4, so the two refused calls did not advance it.
  EXPECT_EQ(v->AsDouble(), 4);
  EXPECT_FALSE(g->Next(At(1900)));  // measured from the last production, not the schedule

  // Interval 0 (and below) produces at every call.
  for (const char* text : {"RAMP(0,0,100,1)", "RAMP(-5,0,100,1)"}) {
    auto z = Parse(text);
    ASSERT_TRUE(z);
    // The time never moves, so zero elapsed milliseconds must be enough.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(z->Next(At(0))) << text << " call " << i;
  }

  // A 250 ms generator on a 100 ms tick produces about every 300 ms.
  auto q = Parse("RAMP(250,0,100,1)");
  std::vector<int> produced;
  for (int i = 0; i < 10; ++i)
    if (q->Next(At(i * 100))) produced.push_back(i * 100);
  // After 0, the calls at 100 and 200 are too early and 300 is the first at 250 or more. The next
  // is due at 550, so 600 produces, and then 900 in the same way.
  EXPECT_EQ(produced, (std::vector<int>{0, 300, 600, 900}));
}

TEST(SimulatorSine, FollowsThePeriodAndMovesItsStart) {
  auto g = Parse("SINE(250,0,100,1)");
  ASSERT_TRUE(g);
  auto* s = dynamic_cast<Sin*>(g.get());
  ASSERT_TRUE(s);
  struct Step {
    int64_t at;
    double want;
  };
  // The period is 1 s, so each 250 ms step is a quarter turn around the middle 50: sin(90°) gives
  // 100, sin(180°) 50, sin(270°) 0. The first value is the exception, being 0 and not 50.
  for (Step st : {Step{0, 0}, Step{250, 100}, Step{500, 50}, Step{750, 0}, Step{1000, 50}}) {
    auto v = g->Next(At(st.at));
    ASSERT_TRUE(v) << st.at;
    EXPECT_NEAR(v->AsDouble(), st.want, 1e-9) << "at " << st.at;
  }
  // After a full period the start moves to 1000, so 1250 counts as 250 ms and gives the maximum
  // again.
  EXPECT_EQ(s->Zero, At(1000));
  auto v = g->Next(At(1250));
  ASSERT_TRUE(v);
  EXPECT_NEAR(v->AsDouble(), 100, 1e-9);

  // The first value is 0 even when 0 is outside [min, max]; the phase shifts later values.
  auto h = Parse("SINE(0,10,20,1,90)");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Next(At(0))->AsDouble(), 0);
  EXPECT_NEAR(h->Next(At(1))->AsDouble(), 20, 1e-3);  // sin(90.36°) ≈ 1 → max
  // The middle is 15 and the half-range 5, so -1 gives 10.
  EXPECT_NEAR(h->Next(At(500))->AsDouble(), 10, 1e-9);  // sin(270°) = -1 → min
}

TEST(SimulatorUserAndRandom, Sequences) {
  auto abc = Parse("USER(500,a,b,c)");
  std::vector<std::string> got;
  for (auto& v : Produce(*abc, 5, 500)) got.push_back(v ? v->AsString() : "-");
  // The index moves before the entry is read, so "b" comes first and "a" only after the wrap.
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c", "a", "b", "c"}));

  auto one = Parse("USER(500, a )");
  for (auto& v : Produce(*one, 3, 500)) {
    ASSERT_TRUE(v);
    EXPECT_EQ(v->AsString(), "a");
  }
  // A list without entries parses but never produces.
  auto none = Parse("USER(500)");
  for (auto& v : Produce(*none, 3, 500)) EXPECT_FALSE(v);

  auto five = Parse("RANDOM(1000,5,5)");
  for (double v : Doubles(*five, 4, 1000)) EXPECT_EQ(v, 5);
  auto r = Parse("RANDOM(0,-1,1)");
  // The range is half-open: -1 may occur, 1 may not.
  for (int i = 0; i < 200; ++i) {
    double v = r->Next(At(i))->AsDouble();
    EXPECT_GE(v, -1);
    EXPECT_LT(v, 1);
  }
}

TEST(SimulatorParse, Errors) {
  struct Case {
    const char* text;
    const char* want;  // whole error text
  };
  // There are three kinds of message: an unknown or wrongly cased name is "not supported", a wrong
  // number of fields gives the bare text, and a field that cannot be read is quoted.
  const Case cases[] = {
      {"ramp(1000,0,10,1)", "parse simulator address error: ramp(1000,0,10,1), not supported"},
      {"STEP(1)", "parse simulator address error: STEP(1), not supported"},
      {"", "parse simulator address error: , not supported"},
      {"RAMP(1000,0,10)", "parse simulator address error"},
      {"RAMP(1000,0,10,1,2)", "parse simulator address error"},
      {"RAMP(", "parse simulator address error"},
      {"RANDOM(1000,1)", "parse simulator address error"},
      {"SINE(1000,0,1)", "parse simulator address error"},
      {"SINE(1000,0,1,0)", "parse simulator address error"},  // no period
      {"RAMP(1000,0,x,1)", "parse simulator address error: RAMP(1000,0,x,1): invalid number \"x\""},
      {"RAMP(1.5,0,1,1)", "parse simulator address error: RAMP(1.5,0,1,1): invalid integer \"1.5\""},
      {"RAMP(1000,0,inf,1)", "parse simulator address error: RAMP(1000,0,inf,1): invalid number \"inf\""},
      {"RAMP(1000,0,NaN,1)", "parse simulator address error: RAMP(1000,0,NaN,1): invalid number \"NaN\""},
      {"USER(,a)", "parse simulator address error: USER(,a): invalid integer \"\""},
      // The closing character is taken as given: here the 2 is cut off, leaving an empty field.
      {"RAMP(1000,0,10,2", "parse simulator address error: RAMP(1000,0,10,2: invalid number \"\""},
  };
  for (const auto& c : cases) {
    auto r = ParseFunc(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().What(), c.want) << c.text;
  }
  // Accepted: any last character, extra SINE fields, signs and exponents.
  for (const char* ok : {"RAMP(1000,0,10,2]", "SINE(100,0,1,2,45,ignored,x)", "RAMP(+1000,-1e2,1E2,+0.5)", "USER(1,)"}) {
    // "USER(1,)" is accepted because its empty field is a list entry; in "USER(,a)" above the
    // empty field is the interval.
    EXPECT_TRUE(ParseFunc(ok)) << ok;
  }
  auto ramp = Parse("RAMP(+1000,-1e2,1E2,+0.5)");
  auto* rp = dynamic_cast<Ramp*>(ramp.get());
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->Interval, 1000);
  EXPECT_EQ(rp->Min, -100);
  EXPECT_EQ(rp->Max, 100);
  // The ramp rests on its minimum until the first Next, which would give -99.5.
  EXPECT_EQ(rp->Value, -100);
}
