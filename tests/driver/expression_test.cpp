/*
 * Checks the expression language from source text to typed result. An expression is compiled once
 * and then evaluated against an environment that resolves names, here a map of variables with one
 * function, or a single named value. Syntax, length and nesting are refused at compile time, while
 * unknown names, wrong types and bad arithmetic surface at evaluation. The error cases compare
 * nearly every message in full, so rewording a message in the evaluator or the parser means
 * changing the tables here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "print.h"
#include "driver/expression.h"

using namespace corvane;
using namespace corvane::driver;

namespace {

// A map environment with one function, for the language tests.
class MapEnv : public ExprEnv {
 public:
  // The transparent comparison lets Lookup search with a string_view without building a string.
  std::map<std::string, Value, std::less<>> vars;
  bool Lookup(std::string_view name, ExprValue& out) const override {
    // The function name is tested first, so a variable called "twice" would be hidden. The result
    // points at a member of this environment, which therefore has to outlive the evaluation.
    if (name == "twice") {
      out = ExprValue::Func(&twice_);
      return true;
    }
    auto it = vars.find(name);
    if (it == vars.end()) return false;
    out = ExprValue::Ref(it->second);
    return true;
  }

 private:
  struct Twice : ExprFunction {
    std::string_view Name() const override { return "twice"; }
    // The argument count is tested before args[0] is read. The result is a double even for an
    // integer argument: twice(a) with a = 2 gives 4.0.
    Result<ExprValue> Call(std::span<const ExprValue> args) const override {
      if (args.size() != 1 || !args[0].IsNumber()) return Fail("twice: one number expected");
      return ExprValue::Float(args[0].ToDouble() * 2);
    }
  } twice_;
};

// One variable for each kind of value the cases need. u is 2^64 - 1, the largest uint64, so adding
// to it leaves the integer range.
MapEnv Env() {
  MapEnv e;
  e.vars["a"] = Value(int64_t{2});
  e.vars["b"] = Value(int64_t{3});
  e.vars["x"] = Value(2.5);
  e.vars["u"] = Value(uint64_t{18446744073709551615ull});
  e.vars["s"] = Value("kW");
  e.vars["on"] = Value(true);
  e.vars["list"] = Value(ValueList{Value(int64_t{10}), Value("two"), Value(3.5)});
  e.vars["m"] = Value(ValueMap{{"k", Value(int64_t{7})}, {"inner", Value(ValueMap{{"z", Value(false)}})}});
  return e;
}

// A failure is recorded without ending the test, and a marker text is returned, so a loop over
// cases reports the failed source and goes on to the next. The error text is read only when the
// check has failed, since gtest evaluates the streamed part just then.
Value Eval(std::string_view src, const ExprEnv& env) {
  auto e = Expression::Compile(src);
  EXPECT_TRUE(e) << src << ": " << e.error().What();
  if (!e) return Value("<compile error>");
  auto v = e->EvalValue(env);
  EXPECT_TRUE(v) << src << ": " << v.error().What();
  if (!v) return Value("<eval error>");
  return *v;
}

}  // namespace

TEST(Expression, OperatorsPrecedenceAndTypedResults) {
  MapEnv env = Env();
  struct Case {
    const char* src;
    Value want;
  };
  // Integer results take the type that fits: 9223372036854775807 + 1 becomes uint64, u + u becomes
  // a double, and u * 0 is int64 again. Powers group from the right and bind tighter than the
  // minus sign, so 2 ** 3 ** 2 is 2 ** 9 = 512 and -2 ** 2 is -4. A whole double may enter a bit
  // operation: x * 2 is 5.0, and 5 & 1 is 1. The comparison of 9007199254740993 with a double must
  // be exact, because rounding it to a double first would make the two equal.
  const Case cases[] = {
      // arithmetic: integers stay integers, "/" and "**" give doubles
      {"a + b * 2", Value(int64_t{8})},
      {"(a + b) * 2", Value(int64_t{10})},
      {"b / a", Value(1.5)},
      {"7 % 3", Value(int64_t{1})},
      {"-7 % 3", Value(int64_t{-1})},
      {"x * 2", Value(5.0)},
      {"a ** 3", Value(8.0)},
      {"-2 ** 2", Value(-4.0)},
      {"2 ** -1", Value(0.5)},
      {"2 ** 3 ** 2", Value(512.0)},
      {"9223372036854775807 + 1", Value(uint64_t{9223372036854775808ull})},
      {"u + u", Value(36893488147419103230.0)},
      {"u * 0", Value(int64_t{0})},
      {"-9223372036854775808", Value(int64_t{INT64_MIN})},
      {"0x10 + 0b11 + 0o7", Value(int64_t{26})},
      {"1.5e3 + .5", Value(1500.5)},
      // comparison and logic
      {"a < b && b <= 3", Value(true)},
      {"a == 2.0", Value(true)},
      {"u > 1e19", Value(true)},
      {"9007199254740993 == 9007199254740992.0", Value(false)},
      {"a != b || 1 / 0 > 0", Value(true)},  // short circuit: the division never runs
      {"!on", Value(false)},
      {"\"abc\" < \"abd\"", Value(true)},
      {"s == 'kW'", Value(true)},
      {"nil == nil", Value(true)},
      {"a == 'a'", Value(false)},
      {"a > 2 ? 'big' : a == 2 ? 'two' : 'small'", Value("two")},
      // bit operations, with Go precedence (& binds like *, | like +)
      {"a | 4", Value(int64_t{6})},
      {"0xF0 & 0x3C", Value(int64_t{0x30})},
      {"5 ^ 1", Value(int64_t{4})},
      {"1 << 10", Value(int64_t{1024})},
      {"-16 >> 2", Value(int64_t{-4})},
      {"~0", Value(int64_t{-1})},
      {"a & 1 == 0", Value(true)},
      {"x * 2 & 1", Value(int64_t{1})},
      // text
      {"'P=' + x + s", Value("P=2.5kW")},
      {"\"tab\\t\\u00e9\\x41\"", Value("tab\t\xc3\xa9" "A")},
      {"`raw\\n`", Value("raw\\n")},
      // members, indexes, calls
      {"m.k + m['k']", Value(int64_t{14})},
      {"m.inner.z", Value(false)},
      {"list[0] + list[2]", Value(13.5)},
      {"list[1]", Value("two")},
      {"twice(a) + twice(x)", Value(9.0)},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.src, env), c.want) << c.src;
}

TEST(Expression, TypedEvaluation) {
  MapEnv env = Env();
  // Dereferences the compile result unchecked, so it is meant for sources that are known to
  // compile.
  auto compile = [](const char* s) { return *Expression::Compile(s); };
  EXPECT_EQ(*compile("x * 3").EvalInt(env), 7);       // 7.5 cut toward zero
  EXPECT_EQ(*compile("-x * 3").EvalInt(env), -7);
  // The result is -1, which as uint64 wraps to 2^64 - 1 and is not refused.
  EXPECT_EQ(*compile("a - 3").EvalUint(env), 18446744073709551615ull);
  EXPECT_EQ(*compile("a").EvalFloat(env), 2.0);
  // A number is accepted as a bool here: a - 2 is 0 and reads as false. The reverse is refused, as
  // the "on" case below shows.
  EXPECT_EQ(*compile("a - 2").EvalBool(env), false);
  EXPECT_EQ(*compile("x").EvalText(env), "2.5");
  EXPECT_EQ(*compile("2500000.0").EvalText(env), "2.5e+06");
  EXPECT_EQ(*compile("on").EvalText(env), "true");

  struct Bad {
    const char* src;
    const char* message;
  };
  const Bad bad_int[] = {
      {"s", "expression result is string, not a number"},
      {"1e300", "expression result out of range: 1e+300"},
      {"u", "expression result out of range: 18446744073709551615"},
      {"on", "expression result is bool, not a number"},
  };
  for (const auto& b : bad_int) {
    auto r = compile(b.src).EvalInt(env);
    ASSERT_FALSE(r) << b.src;
    EXPECT_EQ(r.error().What(), b.message) << b.src;
  }
  // Results that are not finite numbers are refused by the typed readers.
  EXPECT_EQ(compile("1e308 * 10").EvalFloat(env).error().What(), "expression result is not a finite number: +Inf");
  EXPECT_FALSE(compile("list").EvalText(env));
  // Naming a function without calling it yields no plain value.
  EXPECT_FALSE(compile("twice").EvalValue(env));
}

TEST(Expression, EvaluationErrorsNameTheProblem) {
  MapEnv env = Env();
  struct Case {
    const char* src;
    const char* message;
  };
  // These sources all compile, so each error comes from evaluation. Logic operators check the left
  // side first: in "!on || a" the left is false, so the right is evaluated and its int64 refused.
  // Shift counts run from 0 to 63, and a negative index does not count from the end of the list. x
  // & 1 fails because 2.5 is not whole.
  const Case cases[] = {
      {"nope + 1", "unknown parameter nope"},
      {"s - 1", "invalid operation: string - int64"},
      {"-s", "invalid operation: -string"},
      {"!a", "invalid operation: !int64"},
      {"a && on", "invalid operation: int64 && ..."},
      {"!on || a", "invalid operation: bool || int64"},
      {"a / 0", "division by zero"},
      {"a % 0", "division by zero"},
      {"x / 0.0", "division by zero"},
      {"1 << 64", "shift count out of range: 64"},
      {"1 >> -1", "shift count out of range: -1"},
      {"x & 1", "invalid operation: float64 & int64"},
      {"on < on", "invalid operation: bool < bool"},
      {"a ? 1 : 2", "condition must be bool, got int64"},
      {"list[3]", "index out of range: 3 (length 3)"},
      {"list[-1]", "index out of range: -1 (length 3)"},
      {"m.missing", "unknown member missing"},
      {"a.b", "cannot read member b of int64"},
      {"s[0]", "cannot index string"},
      {"a(1)", "cannot call int64"},
      {"twice('x')", "twice: one number expected"},
  };
  for (const auto& c : cases) {
    auto e = Expression::Compile(c.src);
    ASSERT_TRUE(e) << c.src;
    auto r = e->Eval(env);
    ASSERT_FALSE(r) << c.src;
    EXPECT_EQ(r.error().What(), c.message) << c.src;
  }
}

TEST(Expression, ParseErrorsAreClearAndBounded) {
  struct Case {
    std::string src;
    std::string message;
  };
  // Positions count from 1, and an early end is reported one past the last character, so "1 +"
  // gives 4. The limits show at the first element beyond them: the ninth argument at position 19,
  // and the 129th bracket or minus sign at 129. The length limit carries no position.
  const Case cases[] = {
      {"", "parse error at position 1: unexpected end of expression"},
      {"1 +", "parse error at position 4: unexpected end of expression"},
      {"(1 + 2", "parse error at position 7: unexpected end of expression"},
      {"1 + 2)", "parse error at position 6: unexpected ')'"},
      {"a b", "parse error at position 3: unexpected name b"},
      {"f(1,)", "parse error at position 5: unexpected ')'"},
      {"a ? 1", "parse error at position 6: unexpected end of expression"},
      {"'open", "parse error at position 1: unterminated text"},
      {"'\\q'", "parse error at position 2: invalid escape"},
      {"12abc", "parse error at position 1: invalid number"},
      {"1e", "parse error at position 1: invalid number"},
      {"0x", "parse error at position 1: invalid number"},
      {"99999999999999999999", "parse error at position 1: integer literal out of range"},
      {"1e999", "parse error at position 1: number out of range"},
      {"a = 1", "parse error at position 3: unexpected character '='"},
      {"a # b", "parse error at position 3: unexpected character '#'"},
      {"a\x01", "parse error at position 2: unexpected character '\\x01'"},
      {"a.1", "parse error at position 2: unexpected number .1"},
      {"f(1,2,3,4,5,6,7,8,9)", "parse error at position 19: too many arguments"},
      {std::string(200, '(') + "1" + std::string(200, ')'), "parse error at position 129: expression too deeply nested"},
      {std::string(300, '-') + "1", "parse error at position 129: expression too deeply nested"},
      {std::string(4097, '1'), "parse error: expression longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    auto e = Expression::Compile(c.src);
    ASSERT_FALSE(e) << c.src;
    EXPECT_EQ(e.error().What(), c.message) << c.src;
  }
  // A left-deep chain is as deep as it is long: bounded too, so evaluation recursion is.
  std::string chain = "1";
  for (int i = 0; i < 200; ++i) chain += "+1";
  auto deep = Expression::Compile(chain);
  ASSERT_FALSE(deep);
  // Just the kind of error is checked, not the position at which the chain becomes too deep.
  EXPECT_NE(deep.error().What().find("too deeply nested"), std::string::npos);
  std::string ok = "1";
  // Half as many additions stay inside the limit, which shows that the bound does not refuse
  // chains of ordinary length. The sum is 1 + 100.
  for (int i = 0; i < 100; ++i) ok += "+1";
  auto fine = Expression::Compile(ok);
  ASSERT_TRUE(fine);
  // The expression uses no names, so the null bound to "value" is never looked up.
  EXPECT_EQ(*fine->EvalInt(SingleEnv("value", ExprValue::Null())), 101);
}

TEST(Expression, CompiledOnceEvaluatedWithFreshValues) {
  auto e = Expression::Compile("value * 2 + 1");
  ASSERT_TRUE(e);
  Expression copy = *e;  // copies share the compiled form
  // Each round binds a new environment to the same compiled form, so a result kept from an earlier
  // round would fail: -3 gives -5, then -2 gives -3.
  for (int64_t i = -3; i <= 3; ++i) {
    EXPECT_EQ(*copy.EvalInt(SingleEnv("value", ExprValue::Int(i))), i * 2 + 1);
  }
  EXPECT_EQ(copy.Source(), "value * 2 + 1");
  // Text literals outlive the expression they were compiled in when copied out.
  Value v;
  {
    auto t = Expression::Compile("'kept' + ''");
    // The expression and its environment are gone when the block ends, so the comparison after it
    // holds only if v has its own copy of the text.
    v = *t->EvalValue(SingleEnv("value", ExprValue::Null()));
  }
  EXPECT_EQ(v, Value("kept"));
}
