// Fuzz entry of the expression language: any input compiles to an expression or to a parse
// error, and any compiled expression evaluates to a result or an error, without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "driver/virtual_point.h"

using namespace corvane;
using namespace corvane::driver;

namespace {

// Parameters of many kinds, so that operators meet mixed types: b is the largest uint64, which no
// int64 can hold, and the list and map contain empty ones.
struct Fixture {
  Fixture() : point(Row()) {
    params.emplace("value", Value(int64_t{42}));
    params.emplace("a", Value(2.5));
    params.emplace("b", Value(uint64_t{18446744073709551615ull}));
    params.emplace("s", Value("text"));
    params.emplace("flag", Value(true));
    params.emplace("list", Value(ValueList{Value(int64_t{1}), Value("x"), Value(ValueList{})}));
    params.emplace("map", Value(ValueMap{{"k", Value(int64_t{1})}, {"m", Value(ValueMap{})}}));
    params.emplace("n", Value::NumberText("1.5"));
  }
  // Static because the constructor calls it to initialise point, before the object is complete.
  static models::DevicePoint Row() {
    models::DevicePoint r;
    r.DeviceID = "dev";
    r.PointID = "v";
    r.Type = "double";
    r.Virtual = true;
    return r;
  }
  MeasurePoint point;
  ExpressionParams params;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole run, so all inputs share it.
  static Fixture* fx = new Fixture();
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto e = Expression::Compile(src);
  if (!e) {
    // An error without this prefix breaks the contract, and abort makes the fuzzer report the
    // input.
    if (e.error().What().rfind("parse error", 0) != 0) std::abort();
    return 0;
  }
  // Fixed times keep a found input repeatable.
  const Time now = Time::FromUnixMilli(1700000000000);
  VirtualEnv env(fx->point, fx->params, now, Time::FromUnixMilli(1699999999000));
  (void)e->Eval(env);
  (void)e->EvalInt(env);
  (void)e->EvalUint(env);
  (void)e->EvalFloat(env);
  (void)e->EvalBool(env);
  (void)e->EvalText(env);
  (void)e->EvalValue(env);
  // Here only "value" is supplied.
  SingleEnv single("value", ExprValue::Float(-0.5));
  (void)e->EvalValue(single);
  return 0;
}
