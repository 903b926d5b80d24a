#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "print.h"
#include "driver/measure_point.h"
#include "log/log.h"

using namespace corvane;
using namespace corvane::driver;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::unique_ptr<MeasurePoint> Point(const std::string& type, const std::function<void(models::DevicePoint&)>& cfg = {}) {
  models::DevicePoint row;
  row.DeviceID = "dev1";
  row.PointID = "p1";
  row.Name = "point";
  row.Type = type;
  row.AccessMode = "rw";
  if (cfg) cfg(row);
  auto p = std::make_unique<MeasurePoint>(std::move(row));
  EXPECT_TRUE(p->CompileExpression());
  return p;
}

// What the hand-off does to a point it passed on.
void HandOff(MeasurePoint& p, Time at = Time::Now()) {
  p.Changed = false;
  p.LastUpdate = at;
}

// Captures the process logger's console lines.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    log::Std().SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { log::Std().SetOutput({}); }
  bool Has(std::string_view text) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace

TEST(MeasurePoint, IntegerScalingRoundsHalvesAwayFromZero) {
  struct Case {
    double factor, base;
    Value in;
    std::optional<int64_t> want;  // none: rejected, no value stored
  };
  const Case cases[] = {
      {0.1, 0, Value(int64_t{25}), 3},
      {0.1, 0, Value(int64_t{-25}), -3},
      {0.1, 0, Value(int64_t{24}), 2},
      {0.5, 0, Value(int64_t{1}), 1},
      {0.5, 0, Value(int64_t{-1}), -1},
      {0, 0.5, Value(int64_t{2}), 3},
      {10, 0, Value(2.9), 20},  // the double is cut to 2 before scaling
      {10, 0, Value(-2.9), -20},
      {0, 0, Value(2.9f), 2},
      {0, 0, Value("abc"), 0},  // a text that is no integer reads 0
      {0, 0, Value("-42"), -42},
      {0, 0, Value("+42"), 42},
      {0, 0, Value("99999999999999999999"), std::numeric_limits<int64_t>::max()},
      {0, 0, Value::NumberText("12"), 12},
      {0, 0, Value::NumberText("12.5"), std::nullopt},  // JSON number that is no integer: rejected
      {0, 0, Value(uint64_t{18446744073709551615ull}), -1},  // reinterpreted
      {0, 0, Value(true), 1},
      {0, 0, Value(1e300), std::nullopt},  // beyond 64 bits: rejected
      {0, 0, Value(ValueList{}), std::nullopt},
      {0, 0, Value(), std::nullopt},
      {1e300, 0, Value(int64_t{1}), std::nullopt},  // scaled beyond 64 bits
  };
  for (const auto& c : cases) {
    auto p = Point("int", [&](auto& r) { r.Factor = c.factor; r.BasicValue = c.base; });
    ASSERT_TRUE(p->UpdateValue(c.in)) << c.in.ToText();
    if (c.want) {
      EXPECT_EQ(p->Value, Value(*c.want)) << c.in.ToText() << " factor " << c.factor;
      EXPECT_TRUE(p->Changed);
    } else {
      EXPECT_TRUE(p->Value.IsNull()) << c.in.ToText();
      EXPECT_FALSE(p->Changed);
    }
  }
}

TEST(MeasurePoint, IntegerLimitsApplyOnlyWithFactorOrBase) {
  auto plain = Point("int", [](auto& r) { r.MaxValue = 10.0; });
  ASSERT_TRUE(plain->UpdateValue(Value(int64_t{50})));
  EXPECT_EQ(plain->Value, Value(int64_t{50}));

  auto scaled = Point("int", [](auto& r) { r.MaxValue = 10.0; r.MinValue = -10.0; r.Factor = 1; });
  ASSERT_TRUE(scaled->UpdateValue(Value(int64_t{7})));
  HandOff(*scaled);
  ASSERT_TRUE(scaled->UpdateValue(Value(int64_t{50})));
  EXPECT_EQ(scaled->Value, Value(int64_t{7}));  // rejected, previous value stays
  EXPECT_FALSE(scaled->Changed);
  ASSERT_TRUE(scaled->UpdateValue(Value(int64_t{10})));  // the bound itself is accepted
  EXPECT_EQ(scaled->Value, Value(int64_t{10}));
  ASSERT_TRUE(scaled->UpdateValue(Value(int64_t{-11})));
  EXPECT_EQ(scaled->Value, Value(int64_t{10}));

  // The check runs after rounding: 10.4 rounds to 10 and passes a maximum of 10.
  auto rounded = Point("int", [](auto& r) { r.MaxValue = 10.0; r.Factor = 0.1; });
  EXPECT_EQ(rounded->CalcIntValue(104), std::optional<int64_t>(10));
  EXPECT_EQ(rounded->CalcIntValue(105), std::nullopt);
}

TEST(MeasurePoint, FloatScalingIsExactDecimal) {
  struct Case {
    double factor, base;
    std::optional<double> min;
    Value in;
    std::optional<double> want;
  };
  const Case cases[] = {
      {0.1, 0, {}, Value(int64_t{3}), 0.3},
      {0.1, 0.2, {}, Value(int64_t{1}), 0.3},  // 0.1 + 0.2 in binary is 0.30000000000000004
      {0, 0, {}, Value(1.1f), 1.1},            // the float's shortest text, not 1.100000023841858
      {0.01, 0, {}, Value(1.1f), 0.011},
      {3, 0, {}, Value(0.1f), 0.3},
      {0, 0, {}, Value(uint64_t{18446744073709551615ull}), 18446744073709551615.0},
      {0, 0, {}, Value("2.5e3"), 2500},
      {0, 0, {}, Value("x"), 0},  // a text that is no number reads 0
      {0, 0, {}, Value::NumberText("1.25"), 1.25},
      {0, 0, {}, Value::NumberText("x"), std::nullopt},
      {0, 0, {}, Value(false), 0},
      {0, 0, 0.0, Value(-0.5), std::nullopt},  // below the minimum
      {0, 0, 0.0, Value(0.0), 0},
      {0, 0, {}, Value(Time::FromUnixMilli(1)), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = Point("double", [&](auto& r) { r.Factor = c.factor; r.BasicValue = c.base; r.MinValue = c.min; });
    ASSERT_TRUE(p->UpdateValue(c.in)) << c.in.ToText();
    if (c.want) {
      EXPECT_EQ(p->Value, Value(*c.want)) << c.in.ToText();
    } else {
      EXPECT_TRUE(p->Value.IsNull()) << c.in.ToText();
    }
  }
  // A rejected value keeps the previous one.
  auto p = Point("float", [](auto& r) { r.MinValue = 0.0; });
  ASSERT_TRUE(p->UpdateValue(Value(1.5)));
  ASSERT_TRUE(p->UpdateValue(Value(-0.5)));
  EXPECT_EQ(p->Value, Value(1.5));
}

TEST(MeasurePoint, NonFiniteValuesAreRefusedEverywhere) {
  // With a factor the decimal step cannot take them; without one they are refused as well.
  for (double factor : {2.0, 0.0}) {
    for (const char* type : {"float", "double", "int", "bool", "string"}) {
      auto p = Point(type, [&](auto& r) { r.Factor = factor; });
      ASSERT_TRUE(p->UpdateValue(Value(int64_t{1})));
      for (Value bad : {Value(kNaN), Value(kInf), Value(-kInf), Value(std::numeric_limits<float>::quiet_NaN())}) {
        auto r = p->UpdateValue(bad);
        ASSERT_FALSE(r) << type << " " << bad.ToText();
        EXPECT_EQ(r.error().What().rfind("update point value panic: value is not a finite number: ", 0), 0u) << r.error().What();
        EXPECT_FALSE(p->Value.IsNull()) << type;
        EXPECT_NE(p->Value.ToText(), bad.ToText()) << type;
      }
    }
  }
  auto p = Point("float");
  EXPECT_EQ(p->UpdateValue(Value(kNaN)).error().What(), "update point value panic: value is not a finite number: NaN");
  EXPECT_FALSE(p->UpdateValue(Value("NaN")));   // texts that read as non-finite numbers too
  EXPECT_FALSE(p->UpdateValue(Value("1e999")));
  EXPECT_FALSE(p->UpdateValue(Value(ValueList{Value(1.0), Value(kNaN)})));
  EXPECT_TRUE(p->Value.IsNull());
  EXPECT_EQ(p->ConvertFloatValue(Value(kNaN)), std::nullopt);
  EXPECT_EQ(p->CalcFloatValue(kInf), std::nullopt);
  // A factor that is itself not finite cannot scale anything.
  auto broken = Point("float", [](auto& r) { r.Factor = kNaN; });
  EXPECT_FALSE(broken->UpdateValue(Value(1.0)));
  // Whole arrays holding a non-finite element are refused too.
  auto arr = Point("float", [](auto& r) { r.IsArray = true; });
  EXPECT_FALSE(arr->UpdateValue(Value(ValueList{Value(kInf)})));
  EXPECT_TRUE(arr->Value.IsNull());
}

TEST(MeasurePoint, BoolAndStringConversions) {
  struct Case {
    const char* type;
    bool invert;
    Value in;
    Value want;
  };
  const Case cases[] = {
      {"bool", true, Value("yes"), Value(true)},  // any other text reads false, then inverted
      {"bool", false, Value("yes"), Value(false)},
      {"bool", false, Value("True"), Value(true)},
      {"bool", false, Value("t"), Value(true)},
      {"bool", false, Value("FALSE"), Value(false)},
      {"bool", false, Value(0.0), Value(false)},
      {"bool", false, Value(int64_t{2}), Value(true)},
      {"bool", false, Value("0"), Value(false)},
      {"bool", false, Value(uint8_t{0}), Value(false)},
      {"bool", false, Value(-0.0), Value(true)},  // its text form is "-0"
      {"bool", true, Value(true), Value(false)},
      {"string", false, Value(2500000.0), Value("2.5e+06")},
      {"string", false, Value(int64_t{2500000}), Value("2500000")},
      {"string", false, Value(0.0001), Value("0.0001")},
      {"string", false, Value(0.00001), Value("1e-05")},
      {"string", false, Value(1.1f), Value("1.1")},
      {"string", false, Value(true), Value("true")},
      {"string", false, Value("as is"), Value("as is")},
  };
  for (const auto& c : cases) {
    auto p = Point(c.type, [&](auto& r) { r.Not = c.invert; });
    ASSERT_TRUE(p->UpdateValue(c.in)) << c.in.ToText();
    EXPECT_EQ(p->Value, c.want) << c.type << " " << c.in.ToText();
  }
  auto b = Point("bool");
  ASSERT_TRUE(b->UpdateValue(Value::NumberText("1")));  // JSON number text: not a bool input
  EXPECT_TRUE(b->Value.IsNull());
  auto s = Point("string");
  ASSERT_TRUE(s->UpdateValue(Value(ValueList{})));
  EXPECT_TRUE(s->Value.IsNull());
}

TEST(MeasurePoint, PointExpressionRunsOnValue) {
  struct Case {
    const char* type;
    const char* expr;
    Value in;
    Value want;
  };
  const Case cases[] = {
      {"int", "value * 2 + 1", Value(int64_t{20}), Value(int64_t{41})},
      {"int", "value / 3", Value(int64_t{10}), Value(int64_t{3})},
      {"int", "value & 0x0F", Value(int64_t{0x1234}), Value(int64_t{4})},
      {"float", "value * 1.8 + 32", Value(int64_t{100}), Value(212.0)},
      {"bool", "!value", Value(true), Value(false)},
      {"string", "value + ' kW'", Value(int64_t{5}), Value("5 kW")},
  };
  for (const auto& c : cases) {
    auto p = Point(c.type, [&](auto& r) { r.Expression = c.expr; });
    ASSERT_TRUE(p->HasExpression());
    ASSERT_TRUE(p->UpdateValue(c.in));
    EXPECT_EQ(p->Value, c.want) << c.expr;
  }
  // An evaluation error rejects the value and is logged.
  LogCapture cap;
  auto p = Point("int", [](auto& r) { r.Expression = "value / 0"; });
  ASSERT_TRUE(p->UpdateValue(Value(int64_t{1})));
  EXPECT_TRUE(p->Value.IsNull());
  EXPECT_TRUE(cap.Has("eval point expression error(dev1.p1)"));
  EXPECT_TRUE(cap.Has("division by zero"));
  // A compile error is returned and leaves no compiled form.
  models::DevicePoint row;
  row.Type = "int";
  row.Expression = "value +";
  MeasurePoint bad(row);
  auto r = bad.CompileExpression();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "parse error at position 8: unexpected end of expression");
  EXPECT_FALSE(bad.HasExpression());
}

TEST(MeasurePoint, DeadBandAndDeadTime) {
  // Dead band 1.0 around a stored 10.0.
  auto p = Point("float", [](auto& r) { r.Deadband = 1.0; });
  ASSERT_TRUE(p->UpdateValue(Value(10.0)));
  HandOff(*p);
  ASSERT_TRUE(p->UpdateValue(Value(10.5)));
  EXPECT_FALSE(p->Changed);
  EXPECT_EQ(p->Value, Value(10.0));  // the value within the band is not kept
  ASSERT_TRUE(p->UpdateValue(Value(11.0)));
  EXPECT_TRUE(p->Changed);
  EXPECT_EQ(p->Value, Value(11.0));
  // Inside the band, but the dead time has passed: a change, and the new value is kept.
  HandOff(*p, Time::Now().Add(-seconds(301)));
  ASSERT_TRUE(p->UpdateValue(Value(11.5)));
  EXPECT_TRUE(p->Changed);
  EXPECT_EQ(p->Value, Value(11.5));

  // Integer dead band, measured exactly even at the ends of the range.
  auto i = Point("int", [](auto& r) { r.Deadband = 5; });
  ASSERT_TRUE(i->UpdateValue(Value(int64_t{100})));
  HandOff(*i);
  EXPECT_FALSE(i->UpdateIntValue(104));
  EXPECT_TRUE(i->UpdateIntValue(95));
  EXPECT_TRUE(i->UpdateIntValue(std::numeric_limits<int64_t>::min()));
  EXPECT_TRUE(i->UpdateIntValue(std::numeric_limits<int64_t>::max()));

  // Dead band 0, equal value after the hand-off: no change until the dead time has passed.
  auto q = Point("int", [](auto& r) { r.Deadtime = 10; });
  ASSERT_TRUE(q->UpdateValue(Value(int64_t{5})));
  HandOff(*q, Time::Now().Add(-seconds(9)));
  ASSERT_TRUE(q->UpdateValue(Value(int64_t{5})));
  EXPECT_FALSE(q->Changed);
  HandOff(*q, Time::Now().Add(-seconds(11)));
  ASSERT_TRUE(q->UpdateValue(Value(int64_t{5})));
  EXPECT_TRUE(q->Changed);

  // A stored value of another kind does not count as a change by itself.
  auto k = Point("int");
  k->Value = Value("text");
  HandOff(*k);
  EXPECT_FALSE(k->UpdateIntValue(1));
  EXPECT_EQ(k->Value, Value("text"));
}

TEST(MeasurePoint, DeadTimeDefaultsTo300Seconds) {
  const Time t0 = Time::FromUnixMilli(1700000000000);
  for (int64_t dt : {int64_t{0}, int64_t{-5}}) {
    auto p = Point("int", [&](auto& r) { r.Deadtime = dt; });
    EXPECT_TRUE(p->CheckDeadtime(t0));  // no value yet
    p->Value = Value(int64_t{1});
    EXPECT_TRUE(p->CheckDeadtime(t0));  // never handed on
    HandOff(*p, t0);
    EXPECT_FALSE(p->CheckDeadtime(t0.Add(seconds(300))));
    EXPECT_EQ(p->DevicePoint.Deadtime, 300);
    EXPECT_FALSE(p->Changed);
    EXPECT_TRUE(p->CheckDeadtime(t0.Add(seconds(300) + milliseconds(1))));
    EXPECT_TRUE(p->Changed);
  }
  auto p = Point("int");
  p->Value = Value(int64_t{1});
  p->LastUpdate = Time();  // the zero time counts as never
  EXPECT_TRUE(p->CheckDeadtime(t0));
}

TEST(MeasurePoint, ShouldSave) {
  const Time t0 = Time::FromUnixMilli(1700000000000);
  auto p = Point("int", [](auto& r) { r.SaveInterval = 60; });
  EXPECT_FALSE(p->ShouldSave(t0));  // no value
  p->Value = Value(int64_t{1});
  EXPECT_TRUE(p->ShouldSave(t0));
  EXPECT_FALSE(p->ShouldSave(t0.Add(milliseconds(59900))));
  EXPECT_TRUE(p->ShouldSave(t0.Add(seconds(60))));
  EXPECT_EQ(p->LastSave, t0.Add(seconds(60)));

  auto never = Point("int", [](auto& r) { r.SaveInterval = -1; });
  never->Value = Value(int64_t{1});
  EXPECT_FALSE(never->ShouldSave(t0));
  EXPECT_FALSE(never->ShouldSave(t0.Add(seconds(3600))));

  auto every = Point("string");
  every->Value = Value("x");
  EXPECT_TRUE(every->ShouldSave(t0));
  EXPECT_TRUE(every->ShouldSave(t0));
  every->Value = Value("");
  EXPECT_FALSE(every->ShouldSave(t0));
}

TEST(MeasurePoint, DatesArraysAndTypes) {
  auto d = Point("date");
  ASSERT_TRUE(d->UpdateValue(Value(int64_t{1700000000000})));
  EXPECT_TRUE(d->Changed);
  HandOff(*d);
  ASSERT_TRUE(d->UpdateValue(Value(int64_t{1700000000000})));
  EXPECT_FALSE(d->Changed);
  auto bad = d->UpdateValue(Value("2024-01-01"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "update point value panic: interface conversion: interface {} is string, not int64");
  EXPECT_EQ(d->Value, Value(int64_t{1700000000000}));

  auto whole = Point("int", [](auto& r) { r.IsArray = true; });
  const Value list(ValueList{Value(int64_t{1}), Value(int64_t{2})});
  ASSERT_TRUE(whole->UpdateValue(list));
  HandOff(*whole);
  ASSERT_TRUE(whole->UpdateValue(list));
  EXPECT_TRUE(whole->Changed);  // every update of a whole array counts

  auto unsupported = Point("short");
  auto r = unsupported->UpdateValue(Value(int64_t{1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "point type not supported: deviceID=dev1 pointID=p1 type=short");
  EXPECT_TRUE(unsupported->Value.IsNull());
}

TEST(MeasurePoint, ArrayItems) {
  auto p = Point("float", [](auto& r) { r.Factor = 0.1; });
  p->InitArrayIfNil(3);
  EXPECT_TRUE(p->Changed);
  EXPECT_EQ(p->Value, Value(ValueList{Value(0.0), Value(0.0), Value(0.0)}));
  p->InitArrayIfNil(5);  // keeps an existing list
  EXPECT_EQ(p->Value.AsList().size(), 3u);
  HandOff(*p);
  EXPECT_TRUE(p->UpdateArrayItem(1, Value(int64_t{3})));
  EXPECT_TRUE(p->Changed);
  EXPECT_EQ(p->Value.AsList()[1], Value(0.3));
  HandOff(*p);
  EXPECT_FALSE(p->UpdateArrayItem(1, Value(int64_t{3})));  // equal element
  EXPECT_FALSE(p->Changed);
  EXPECT_FALSE(p->UpdateArrayItem(3, Value(int64_t{1})));  // outside the list: refused
  EXPECT_FALSE(p->UpdateArrayItem(size_t{1} << 40, Value(int64_t{1})));
  EXPECT_FALSE(p->UpdateArrayItem(0, Value(kNaN)));
  EXPECT_FALSE(p->Changed);
  EXPECT_EQ(p->Value.AsList().size(), 3u);

  auto ints = Point("int", [](auto& r) { r.Not = true; });
  ints->InitArrayIfNil(2);
  EXPECT_EQ(ints->Value, Value(ValueList{Value(int64_t{0}), Value(int64_t{0})}));
  auto bools = Point("bool", [](auto& r) { r.Not = true; });
  bools->InitArrayIfNil(2);
  EXPECT_TRUE(bools->UpdateArrayItem(0, Value(false)));  // inversion applies per element
  EXPECT_EQ(bools->Value, Value(ValueList{Value(true), Value(false)}));

  auto none = Point("int");
  EXPECT_FALSE(none->UpdateArrayItem(0, Value(int64_t{1})));  // no list yet
  auto text = Point("string");
  text->InitArrayIfNil(2);
  EXPECT_TRUE(text->Value.IsNull());
  EXPECT_TRUE(text->Changed);
  auto mixed = Point("int");
  mixed->Value = Value(ValueList{Value("a")});
  EXPECT_FALSE(mixed->UpdateArrayItem(0, Value(int64_t{1})));  // not a list of the point's type
}

TEST(MeasurePoint, UnsignedConversion) {
  auto p = Point("int");
  EXPECT_EQ(p->ConvertUIntValue(Value(uint16_t{65535})), std::optional<uint64_t>(65535));
  EXPECT_EQ(p->ConvertUIntValue(Value(3.9)), std::optional<uint64_t>(3));
  EXPECT_EQ(p->ConvertUIntValue(Value(-1.5)), std::optional<uint64_t>(18446744073709551615ull));  // wraps
  EXPECT_EQ(p->ConvertUIntValue(Value(true)), std::optional<uint64_t>(1));
  EXPECT_EQ(p->ConvertUIntValue(Value(int64_t{5})), std::nullopt);  // signed kinds are not taken
  EXPECT_EQ(p->ConvertUIntValue(Value(1e30)), std::nullopt);
  EXPECT_EQ(p->ConvertUIntValue(Value(kNaN)), std::nullopt);
  auto e = Point("int", [](auto& r) { r.Expression = "value >> 8"; });
  EXPECT_EQ(e->ConvertUIntValue(Value(uint64_t{0xFF00})), std::optional<uint64_t>(0xFF));
}

TEST(MeasurePoint, RestoreConversion) {
  struct Case {
    const char* type;
    Value cached;
    Result<Value> want;
  };
  const Case cases[] = {
      {"int", Value("12"), Value(int64_t{12})},
      {"int", Value(ValueList{Value(int64_t{1})}), Fail("can not convert int value: [1]")},
      {"bool", Value(int64_t{1}), Value(true)},
      {"bool", Value(ValueMap{}), Fail("can not convert bool value: map[]")},
      {"float", Value(int64_t{2}), Value(2.0)},
      {"float", Value(), Fail("can not convert float value: <nil>")},
      {"string", Value(int64_t{7}), Value("7")},
      {"string", Value::Bytes("x"), Fail("can not convert string value: [120]")},
      {"datetime", Value(Time::FromUnixMilli(1700000000123)), Value(int64_t{1700000000123})},
      {"time", Value(int64_t{5}), Value(int64_t{5})},
      {"date", Value("2024"), Fail("can not convert date time value: string")},
      {"nope", Value(int64_t{1}), Fail("point type not supported: deviceID=dev1 pointID=p1 type=nope")},
  };
  for (const auto& c : cases) {
    auto p = Point(c.type);
    auto r = p->RestoreValue(c.cached);
    if (c.want) {
      ASSERT_TRUE(r) << c.type << ": " << r.error().What();
      EXPECT_EQ(*r, *c.want) << c.type;
    } else {
      ASSERT_FALSE(r) << c.type;
      EXPECT_EQ(r.error().What(), c.want.error().What());
    }
  }
  // Scaling, limits and the expression apply again to the cached value.
  auto p = Point("int", [](auto& r) { r.Factor = 10; r.Expression = "value + 1"; });
  EXPECT_EQ(*p->RestoreValue(Value("12")), Value(int64_t{121}));
}

TEST(MeasurePoint, ByteLengths) {
  struct Case {
    const char* type;
    int len;
  };
  for (const Case& c : {Case{"int16", 2}, Case{"uint16", 2}, Case{"bcd16", 2}, Case{"int32", 4}, Case{"uint32", 4},
                        Case{"float32", 4}, Case{"bcd32", 4}, Case{"M10000", 4}, Case{"int64", 8}, Case{"uint64", 8},
                        Case{"float64", 8}, Case{"ascii", 1}, Case{"int8", 1}, Case{"bool", 1}, Case{"", 1}}) {
    EXPECT_EQ(MeasurePoint::GetByteLen(c.type), c.len) << c.type;
  }
}

// A point compiled again (its row reloaded) keeps only what its texts now say: the expression
// and the virtual expression are held together, so dropping one must leave the other.
TEST(MeasurePoint, CompilingAgainReplacesOrDropsEachCompiledForm) {
  auto p = Point("int", [](auto& r) {
    r.Expression = "value * 2";
    r.Virtual = true;
    r.Addr = "1 + 1";
  });
  ASSERT_TRUE(p->CompileVirtual());
  struct Step {
    const char* expression;  // the row's text, compiled again before the update
    int64_t want;            // the value stored for a raw 3
  };
  for (const Step& st : {Step{"value * 2", 6}, Step{"value + 1", 4}, Step{"", 3}}) {
    p->DevicePoint.Expression = st.expression;
    ASSERT_TRUE(p->CompileExpression());
    EXPECT_EQ(p->HasExpression(), *st.expression != '\0') << st.expression;
    EXPECT_TRUE(p->HasEvaluable()) << st.expression;
    ASSERT_TRUE(p->UpdateValue(Value(int64_t{3})));
    EXPECT_EQ(p->Value, Value(st.want)) << st.expression;
  }
  p->DevicePoint.Addr = "";
  ASSERT_TRUE(p->CompileVirtual());
  EXPECT_FALSE(p->HasEvaluable());
  // A plain point never compiled anything and reads as such.
  auto plain = Point("int");
  EXPECT_FALSE(plain->HasExpression() || plain->HasEvaluable());
  plain->SetPublisher({});
  ASSERT_TRUE(plain->UpdateValue(Value(int64_t{1})));
  EXPECT_TRUE(plain->Changed);
}

TEST(MeasurePoint, VirtualUpdatesArePublishedAndReadsAreLocked) {
  auto p = Point("int", [](auto& r) { r.Virtual = true; });
  int published = 0;
  p->SetPublisher([&](MeasurePoint& mp) {
    ++published;
    mp.Changed = false;
  });
  ASSERT_TRUE(p->UpdateValue(Value(int64_t{1})));
  EXPECT_EQ(published, 1);
  p->LastUpdate = Time::Now();
  ASSERT_TRUE(p->UpdateValue(Value(int64_t{1})));  // unchanged: nothing to publish
  EXPECT_EQ(published, 1);
  EXPECT_FALSE(p->UpdateValue(Value(kNaN)));      // failed: nothing to publish
  EXPECT_EQ(published, 1);
  // A publisher taken away publishes no more; the change waits for the hand-off.
  p->SetPublisher({});
  ASSERT_TRUE(p->UpdateValue(Value(int64_t{5})));
  EXPECT_EQ(published, 1);
  EXPECT_TRUE(p->Changed);

  // A collector may hold the point lock around its own steps.
  {
    std::lock_guard lk(*p);
    ASSERT_TRUE(p->UpdateValue(Value(int64_t{2})));
    p->SetQuality(0x8031);
  }
  auto s = p->Snapshot();
  EXPECT_EQ(s.Value, Value(int64_t{2}));
  EXPECT_EQ(s.Quality, 0x8031);
  EXPECT_TRUE(p->TryLock());
  p->Unlock();
}
