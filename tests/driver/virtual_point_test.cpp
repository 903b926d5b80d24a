#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "print.h"
#include "driver/virtual_point.h"

using namespace corvane;
using namespace corvane::driver;
using std::chrono::seconds;

namespace {

std::unique_ptr<MeasurePoint> Virtual(const std::string& id, const std::string& expr, const std::string& type = "double") {
  models::DevicePoint row;
  row.DeviceID = "dev1";
  row.PointID = id;
  row.Type = type;
  row.Virtual = true;
  row.Addr = expr;
  auto p = std::make_unique<MeasurePoint>(std::move(row));
  EXPECT_TRUE(p->CompileVirtual()) << expr;
  return p;
}

// One due evaluation as the hand-off runs it.
Result<bool> Evaluate(MeasurePoint& p, ExpressionParams& params, const Time& now) {
  auto previous = p.LastUpdate;
  p.LastUpdate = now;
  auto r = p.HandleVirtualPoint(params, now, previous);
  p.Changed = false;
  return r;
}

bool Ran(const Result<bool>& r) {
  EXPECT_TRUE(r) << r.error().What();
  return r && *r;
}

class VirtualPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRealtimeLookup([this](std::string_view dev, std::string_view point) -> std::optional<Value> {
      auto it = cache.find(std::string(dev) + "|" + std::string(point));
      if (it == cache.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override { SetRealtimeLookup(nullptr); }

  std::map<std::string, Value> cache;  // "device|point" → value
  const Time t0 = Time::FromUnixMilli(1700000000000);
};

}  // namespace

TEST_F(VirtualPoint, ExpressionOverDevicePoints) {
  ExpressionParams params{{"a", Value(int64_t{2})}, {"b", Value(int64_t{3})}};
  auto p = Virtual("sum", "a + b", "int");
  ASSERT_TRUE(Ran(Evaluate(*p, params, t0)));
  EXPECT_EQ(p->Value, Value(int64_t{5}));
  // Later virtual points of the cycle see the new value.
  EXPECT_EQ(params.at("sum"), Value(int64_t{5}));
  auto q = Virtual("twice", "sum * 2", "int");
  ASSERT_TRUE(Evaluate(*q, params, t0));
  EXPECT_EQ(q->Value, Value(int64_t{10}));

  // The result passes the point's pipeline: factor, base value and limits.
  models::DevicePoint row;
  row.DeviceID = "dev1";
  row.PointID = "scaled";
  row.Type = "float";
  row.Virtual = true;
  row.Addr = "a * 0.1";
  row.Factor = 3;
  row.MaxValue = 100;
  MeasurePoint s(row);
  ASSERT_TRUE(s.CompileVirtual());
  ASSERT_TRUE(Evaluate(s, params, t0));
  EXPECT_EQ(s.Value, Value(0.6));  // 0.2 × 3 in decimal (binary gives 0.6000000000000001)
  params["a"] = Value(int64_t{1000});
  ASSERT_TRUE(Ran(Evaluate(s, params, t0)));  // out of limits: silently kept, still evaluated
  EXPECT_EQ(s.Value, Value(0.6));
}

TEST_F(VirtualPoint, GetValueReadsTheEnvironmentThenTheRealtimeCache) {
  cache["dev1|p1"] = Value(int64_t{7});
  cache["a.b|c"] = Value(1.5);
  cache["dev2|x-y"] = Value(int64_t{4});
  ExpressionParams params{{"local", Value(int64_t{1})}, {"with.dot", Value(int64_t{100})}, {"a-b", Value(int64_t{9})}};
  struct Case {
    const char* expr;
    Value want;
  };
  const Case cases[] = {
      {"GetValue(\"dev1.p1\")", Value(int64_t{7})},
      {"GetValue(\"a.b.c\")", Value(1.5)},  // split at the last "."
      {"GetValue('dev2.x-y')", Value(int64_t{4})},
      {"GetValue('local')", Value(int64_t{1})},
      {"GetValue('with.dot')", Value(int64_t{100})},  // the environment first
      {"GetValue('a-b')", Value(int64_t{9})},          // names that are no identifier
      {"GetValue('p9') == nil", Value(true)},          // not in the environment, no dot
      {"GetValue('.p1') == nil", Value(true)},         // the dot must follow the first character
      {"GetValue('dev9.p1') == nil", Value(true)},     // cache miss
  };
  for (const auto& c : cases) {
    auto p = Virtual("v", c.expr, "int");
    VirtualEnv env(*p, params, t0, std::nullopt);
    auto e = Expression::Compile(c.expr);
    ASSERT_TRUE(e);
    auto r = e->EvalValue(env);
    ASSERT_TRUE(r) << c.expr << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.expr;
  }
  // A cached list stays alive while its element is read.
  cache["dev3|arr"] = Value(ValueList{Value("first"), Value("second")});
  auto list = Virtual("v", "GetValue('dev3.arr')[1] + '!'", "string");
  ASSERT_TRUE(Evaluate(*list, params, t0));
  EXPECT_EQ(list->Value, Value("second!"));
}

TEST_F(VirtualPoint, DiffAndDiff2OfACounter) {
  ExpressionParams params;
  auto diff = Virtual("d", "Diff('counter')");
  auto diff2 = Virtual("d2", "Diff2('counter')");
  auto both = Virtual("both", "Diff('counter') * 1000 + Diff2('counter')");
  struct Step {
    int64_t counter;
    double diff, diff2, both;
  };
  const Step steps[] = {{10, 0, 0, 0}, {15, 5, 5, 5005}, {12, -3, 12, -2988}};
  Time t = t0;
  for (const auto& s : steps) {
    params["counter"] = Value(s.counter);
    ASSERT_TRUE(Evaluate(*diff, params, t));
    ASSERT_TRUE(Evaluate(*diff2, params, t));
    ASSERT_TRUE(Evaluate(*both, params, t));
    EXPECT_EQ(diff->Value, Value(s.diff)) << s.counter;
    EXPECT_EQ(diff2->Value, Value(s.diff2)) << s.counter;
    EXPECT_EQ(both->Value, Value(s.both)) << s.counter;  // separate previous values in one expression
    t = t.Add(seconds(1));
  }
  // Each virtual point keeps its own state: a new point starts from nothing.
  auto late = Virtual("late", "Diff('counter')");
  ASSERT_TRUE(Evaluate(*late, params, t));
  EXPECT_EQ(late->Value, Value(0.0));
  // A name without a value gives 0 and leaves the state alone.
  auto missing = Virtual("m", "Diff('gone')");
  ASSERT_TRUE(Evaluate(*missing, params, t));
  EXPECT_EQ(missing->Value, Value(0.0));
}

TEST_F(VirtualPoint, IntegrationAndDerivativeOverTime) {
  ExpressionParams params{{"flow", Value(int64_t{4})}};
  auto integ = Virtual("i", "Integration('flow')");
  Time t = t0;
  const double want_integ[] = {0, 8, 8, 8};
  for (double w : want_integ) {
    ASSERT_TRUE(Evaluate(*integ, params, t));
    EXPECT_EQ(integ->Value, Value(w));
    t = t.Add(seconds(2));
  }
  auto deriv = Virtual("r", "Derivative('level')");
  params["level"] = Value(int64_t{10});
  ASSERT_TRUE(Evaluate(*deriv, params, t0));
  EXPECT_EQ(deriv->Value, Value(0.0));
  params["level"] = Value(int64_t{16});
  ASSERT_TRUE(Evaluate(*deriv, params, t0.Add(seconds(3))));
  EXPECT_EQ(deriv->Value, Value(2.0));
  // No time between two evaluations: no derivative.
  params["level"] = Value(int64_t{20});
  ASSERT_TRUE(Evaluate(*deriv, params, t0.Add(seconds(3))));
  EXPECT_EQ(deriv->Value, Value(0.0));

  // A point restored with a cached time measures from that time at its first evaluation.
  auto restored = Virtual("i2", "Integration('flow')");
  restored->LastUpdate = t0;
  ASSERT_TRUE(Evaluate(*restored, params, t0.Add(seconds(5))));
  EXPECT_EQ(restored->Value, Value(0.0));  // no previous value yet
  ASSERT_TRUE(Evaluate(*restored, params, t0.Add(seconds(6))));
  EXPECT_EQ(restored->Value, Value(4.0));
}

TEST_F(VirtualPoint, MathTable) {
  ExpressionParams params{{"Math", Value(int64_t{99})}, {"x", Value(-2.5)}, {"n", Value(uint16_t{16})}};
  struct Case {
    const char* expr;
    double want;
  };
  const Case cases[] = {
      {"Math.ROUND(2.5)", 3},
      {"Math.ROUND(-2.5)", -3},
      {"Math.ROUND(x)", -3},
      {"Math.LOG10E", 0.4342944819032518},
      {"Math.LOG2E", 1.4426950408889634},
      {"Math.PI", 3.141592653589793},
      {"Math.E", 2.718281828459045},
      {"Math.LN2 + Math.LN10", 0.6931471805599453 + 2.302585092994046},
      {"Math.SQRT(n)", 4},
      {"Math.ROUND(Math.CBRT(-27))", -3},
      {"Math.ABS(x)", 2.5},
      {"Math.CEIL(x)", -2},
      {"Math.FLOOR(x)", -3},
      {"Math.TRUNC(x)", -2},
      {"Math.POW(2, 10)", 1024},
      {"Math.HYPOT(3, 4)", 5},
      {"Math.MAX(x, 1)", 1},
      {"Math.MIN(x, 1)", -2.5},
      {"Math.EXP2(3)", 8},
      {"Math.LOG2(8)", 3},
      {"Math.LOG10(1000)", 3},
      {"Math.LOG1p(0)", 0},
      {"Math.EXPM1(0)", 0},
      {"Math.SIN(0) + Math.COS(0) + Math.TAN(0)", 1},
      {"Math.ATANH(0) + Math.ASINH(0) + Math.ACOSH(1) + Math.SINH(0) + Math.TANH(0) + Math.COSH(0)", 1},
      {"Math.ASIN(1) * 2", 3.141592653589793},
      {"Math.ACOS(1) + Math.ATAN(0) + Math.LOG(1) + Math.EXP(0)", 1},
      {"Math['ROUND'](0.5)", 1},
      {"Math.SQRT(GetValue('nothing'))", 0},  // nil reads 0
  };
  for (const auto& c : cases) {
    auto p = Virtual("v", c.expr);
    ASSERT_TRUE(Evaluate(*p, params, t0)) << c.expr;
    EXPECT_EQ(p->Value, Value(c.want)) << c.expr;  // the table hides the point "Math"
  }
}

TEST_F(VirtualPoint, EvaluationErrors) {
  ExpressionParams params{{"txt", Value("abc")}, {"flag", Value(true)}, {"n", Value(int64_t{1})}};
  struct Case {
    const char* expr;
    const char* message;
  };
  const Case cases[] = {
      {"Diff('txt')", "invalid operation: float64(string)"},
      {"Integration('flag')", "invalid operation: float64(bool)"},
      {"Math.SQRT(txt)", "invalid operation: float64(string)"},
      {"Math.POW(2)", "Math.POW: wrong number of arguments: 1 given, 2 expected"},
      {"Math.NOPE(1)", "unknown member NOPE"},
      {"Diff(n)", "Diff: the argument must be a point name text, not int64"},
      {"GetValue()", "GetValue: wrong number of arguments: 0 given, 1 expected"},
      {"missing + 1", "unknown parameter missing"},
      {"Math.SQRT(-1)", "update point value panic: value is not a finite number: NaN"},
      {"Math.LOG(0)", "update point value panic: value is not a finite number: -Inf"},
  };
  for (const auto& c : cases) {
    auto p = Virtual("v", c.expr);
    p->Value = Value(1.0);
    auto r = Evaluate(*p, params, t0);
    ASSERT_FALSE(r) << c.expr;
    EXPECT_EQ(r.error().What(), c.message) << c.expr;
    EXPECT_EQ(p->Value, Value(1.0)) << c.expr;  // the value stays
  }
  // A result the point type cannot take is dropped silently; the evaluation counts as done.
  auto p = Virtual("v", "txt", "int");
  p->Value = Value(int64_t{3});
  ASSERT_TRUE(Ran(Evaluate(*p, params, t0)));
  EXPECT_EQ(p->Value, Value(int64_t{0}));  // "abc" reads 0 for an int point
  auto list = Virtual("v", "GetValue('nothing')", "int");
  list->Value = Value(int64_t{3});
  ASSERT_TRUE(Ran(Evaluate(*list, params, t0)));
  EXPECT_EQ(list->Value, Value(int64_t{3}));
  // Without an expression nothing is evaluated.
  models::DevicePoint row;
  row.Type = "int";
  row.Virtual = true;
  MeasurePoint empty(row);
  auto none = empty.HandleVirtualPoint(params, t0, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(VirtualPoint, ChangedResultsArePublishedAtOnce) {
  ExpressionParams params{{"a", Value(int64_t{1})}};
  auto p = Virtual("v", "a * 10", "int");
  std::vector<Value> published;
  const Time now = Time::Now();  // within the dead time, so an equal result is no change
  p->SetPublisher([&](MeasurePoint& mp) {
    published.push_back(mp.Value);
    mp.Changed = false;
    mp.LastUpdate = now;
  });
  ASSERT_TRUE(Evaluate(*p, params, now));
  ASSERT_TRUE(Evaluate(*p, params, now));  // unchanged: published once
  params["a"] = Value(int64_t{2});
  ASSERT_TRUE(Evaluate(*p, params, now));
  EXPECT_EQ(published, (std::vector<Value>{Value(int64_t{10}), Value(int64_t{20})}));
  // The environment still gets the new value although the publication cleared Changed.
  EXPECT_EQ(params.at("v"), Value(int64_t{20}));
}
