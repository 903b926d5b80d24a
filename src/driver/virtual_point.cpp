/*
 * Evaluates virtual points, whose value comes from an expression over other points.
 * HandleVirtualPoint runs the compiled expression against a VirtualEnv, which resolves names to
 * built-in functions, the Math table or the values of the current cycle, and GetValue and the
 * calculation functions can also reach the realtime cache through a hook. The result goes through
 * UpdateValue and, if it changed, back into the cycle's parameters, so the order of evaluation
 * matters. Diff, Diff2, Integration and Derivative keep their previous samples in the point
 * itself, because the environment lives for one evaluation only.
 */
#include "driver/virtual_point.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace corvane::driver {

// ---------------------------------------------------------------------------------------------
// Realtime cache hook

namespace {

std::mutex g_lookup_mu;
std::shared_ptr<const RealtimeLookup> g_lookup;

// Hands out a shared copy so that the hook is called outside the lock and stays alive even if
// SetRealtimeLookup replaces it meanwhile.
std::shared_ptr<const RealtimeLookup> CurrentLookup() {
  std::lock_guard lk(g_lookup_mu);
  return g_lookup;
}

}  // namespace

// An empty function removes the hook; dotted names that are not in the parameters then resolve to
// nothing.
void SetRealtimeLookup(RealtimeLookup lookup) {
  auto p = lookup ? std::make_shared<const RealtimeLookup>(std::move(lookup)) : nullptr;
  std::lock_guard lk(g_lookup_mu);
  g_lookup = std::move(p);
}

// Null counts as 0, so a point without a value does not fail the expression; any other non-number
// is an error.
Result<double> NumberOf(const ExprValue& v) {
  if (v.IsNumber()) return v.ToDouble();
  if (v.type() == ExprValue::Type::Null) return 0.0;
  return Failf("invalid operation: float64({})", v.KindName());
}

// ---------------------------------------------------------------------------------------------
// Math table

namespace {

// Go's math.Max and math.Min: infinities win over NaN, NaN over numbers, +0 above -0.
double GoMax(double x, double y) {
  if (std::isinf(x) && x > 0) return x;
  if (std::isinf(y) && y > 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::nan("");
  if (x == 0 && x == y) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}

// The mirror image: only -Inf beats NaN, so GoMin(+Inf, NaN) is NaN, and of two zeros the negative
// one is returned.
double GoMin(double x, double y) {
  if (std::isinf(x) && x < 0) return x;
  if (std::isinf(y) && y < 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::nan("");
  if (x == 0 && x == y) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}

// Adapts a plain C++ function of one or two numbers to the expression engine. The constructor sets
// exactly one of f1_ and f2_, and Call derives the expected argument count from that. name_ is a
// view, so the name must outlive the object; the table passes literals.
class MathFn final : public ExprFunction {
 public:
  using F1 = double (*)(double);
  using F2 = double (*)(double, double);
  MathFn(std::string_view name, F1 f) : name_(name), f1_(f) {}
  MathFn(std::string_view name, F2 f) : name_(name), f2_(f) {}

  std::string_view Name() const override { return name_; }

  Result<ExprValue> Call(std::span<const ExprValue> args) const override {
    size_t want = f1_ ? 1 : 2;
    if (args.size() != want) {
      return Failf("Math.{}: wrong number of arguments: {} given, {} expected", name_, args.size(), want);
    }
    auto x = NumberOf(args[0]);
    if (!x) return Fail(x.error());
    // Domain errors are not reported: SQRT of -1 yields NaN as an ordinary result.
    if (f1_) return ExprValue::Float(f1_(*x));
    auto y = NumberOf(args[1]);
    if (!y) return Fail(y.error());
    return ExprValue::Float(f2_(*x, *y));
  }

 private:
  std::string_view name_;
  F1 f1_ = nullptr;
  F2 f2_ = nullptr;
};

class Math final : public ExprTable {
 public:
  Math() {
    auto c = [&](std::string_view n, double v) { members_.emplace(n, ExprValue::Float(v)); };
    c("E", 2.718281828459045);
    c("LN10", 2.302585092994046);
    c("LN2", 0.6931471805599453);
    c("LOG10E", 0.4342944819032518);
    c("LOG2E", 1.4426950408889634);
    c("PI", 3.141592653589793);
    auto f1 = [&](std::string_view n, MathFn::F1 f) {
      // Held by unique_ptr because members_ keeps the raw address, which must not move when the
      // vector grows.
      fns_.push_back(std::make_unique<MathFn>(n, f));
      members_.emplace(n, ExprValue::Func(fns_.back().get()));
    };
    auto f2 = [&](std::string_view n, MathFn::F2 f) {
      fns_.push_back(std::make_unique<MathFn>(n, f));
      members_.emplace(n, ExprValue::Func(fns_.back().get()));
    };
    f1("ABS", [](double x) { return std::fabs(x); });
    f1("CEIL", [](double x) { return std::ceil(x); });
    f1("FLOOR", [](double x) { return std::floor(x); });
    f1("TRUNC", [](double x) { return std::trunc(x); });
    f1("ROUND", [](double x) { return std::round(x); });  // halves away from zero
    f1("SQRT", [](double x) { return std::sqrt(x); });
    f1("CBRT", [](double x) { return std::cbrt(x); });
    f1("EXP", [](double x) { return std::exp(x); });
    f1("EXP2", [](double x) { return std::exp2(x); });
    f1("EXPM1", [](double x) { return std::expm1(x); });
    f1("SIN", [](double x) { return std::sin(x); });
    f1("SINH", [](double x) { return std::sinh(x); });
    f1("ASIN", [](double x) { return std::asin(x); });
    f1("ASINH", [](double x) { return std::asinh(x); });
    f1("COS", [](double x) { return std::cos(x); });
    f1("COSH", [](double x) { return std::cosh(x); });
    f1("ACOS", [](double x) { return std::acos(x); });
    f1("ACOSH", [](double x) { return std::acosh(x); });
    f1("TAN", [](double x) { return std::tan(x); });
    f1("TANH", [](double x) { return std::tanh(x); });
    f1("ATAN", [](double x) { return std::atan(x); });
    f1("ATANH", [](double x) { return std::atanh(x); });
    f1("LOG", [](double x) { return std::log(x); });
    f1("LOG2", [](double x) { return std::log2(x); });
    f1("LOG10", [](double x) { return std::log10(x); });
    // Names are matched exactly, so the lower-case p counts: "LOG1P" is not found.
    f1("LOG1p", [](double x) { return std::log1p(x); });
    f2("POW", [](double x, double y) { return std::pow(x, y); });
    f2("HYPOT", [](double x, double y) { return std::hypot(x, y); });
    f2("MAX", GoMax);
    f2("MIN", GoMin);
  }

  bool Member(std::string_view name, ExprValue& out) const override {
    auto it = members_.find(name);
    if (it == members_.end()) return false;
    out = it->second;
    return true;
  }

 private:
  std::vector<std::unique_ptr<MathFn>> fns_;
  std::unordered_map<std::string_view, ExprValue> members_;
};

}  // namespace

const ExprTable& MathTable() {
  // Built on first use and kept until the process exits, so the address that Lookup hands out
  // stays valid.
  static const Math math;
  return math;
}

// ---------------------------------------------------------------------------------------------
// Environment

VirtualEnv::VirtualEnv(MeasurePoint& point, ExpressionParams& params, const Time& now,
                       const std::optional<Time>& previous_update)
    : point_(point), params_(params), now_(now), previous_(previous_update) {}

// Built-in names are tested first and hide a point of the same name: a point called "Diff" is not
// reachable here. The function values point at members of this environment and must not outlive
// it. The realtime cache is not consulted; that is left to Get.
bool VirtualEnv::Lookup(std::string_view name, ExprValue& out) const {
  if (name == "GetValue") {
    out = ExprValue::Func(&get_value_);
  } else if (name == "Math") {
    out = ExprValue::Table(&MathTable());
  } else if (name == "Diff") {
    out = ExprValue::Func(&diff_);
  } else if (name == "Diff2") {
    out = ExprValue::Func(&diff2_);
  } else if (name == "Integration") {
    out = ExprValue::Func(&integration_);
  } else if (name == "Derivative") {
    out = ExprValue::Func(&derivative_);
  } else {
    auto it = params_.find(name);
    if (it == params_.end()) return false;
    out = ExprValue::Ref(it->second);
  }
  return true;
}

std::optional<ExprValue> VirtualEnv::Get(std::string_view name) const {
  ExprValue v;
  if (Lookup(name, v)) return v;
  // A "." after the first character: device ID before the last ".", point ID after it.
  if (name.size() < 2 || name.find('.', 1) == std::string_view::npos) return std::nullopt;
  // Splitting at the last dot allows dots in the device ID: "plc.1.temp" means device "plc.1" and
  // point "temp".
  size_t dot = name.rfind('.');
  auto lookup = CurrentLookup();
  if (!lookup) return std::nullopt;
  auto cached = (*lookup)(name.substr(0, dot), name.substr(dot + 1));
  if (!cached) return std::nullopt;
  // The cached value is local to this call, so it is moved into the result instead of being
  // referred to.
  return ExprValue::Owned(std::move(*cached));
}

namespace {

// The argument is the point's name as text, not its value, because the caller looks the value up
// itself and Calculate also needs the name for its state key.
Result<std::string_view> NameArgument(std::string_view fn, std::span<const ExprValue> args) {
  if (args.size() != 1) return Failf("{}: wrong number of arguments: {} given, 1 expected", fn, args.size());
  if (args[0].type() != ExprValue::Type::Text) return Failf("{}: the argument must be a point name text, not {}", fn, args[0].KindName());
  return args[0].AsText();
}

}  // namespace

Result<ExprValue> VirtualEnv::GetValueFn::Call(std::span<const ExprValue> args) const {
  auto name = NameArgument("GetValue", args);
  if (!name) return Fail(name.error());
  auto v = env_.Get(*name);
  // An unknown point gives Null, not an error; passed on to a Math function it then counts as 0.
  if (!v) return ExprValue::Null();
  return std::move(*v);
}

std::string_view VirtualEnv::CalcFn::Name() const {
  switch (calc_) {
    case Calc::Diff: return "Diff";
    case Calc::Diff2: return "Diff2";
    case Calc::Integration: return "Integration";
    case Calc::Derivative: return "Derivative";
  }
  return "?";
}

Result<ExprValue> VirtualEnv::CalcFn::Call(std::span<const ExprValue> args) const {
  auto name = NameArgument(Name(), args);
  if (!name) return Fail(name.error());
  auto r = env_.Calculate(calc_, *name);
  if (!r) return Fail(r.error());
  return ExprValue::Float(*r);
}

// Compares the current value with the sample stored at the previous call. The first call has no
// sample and gives 0. A missing or Null value also gives 0 but leaves the stored sample alone, so
// the readings 10, missing, 16 make Diff return 0, 0 and 6.
Result<double> VirtualEnv::Calculate(Calc calc, std::string_view name) {
  auto value = Get(name);
  if (!value || value->type() == ExprValue::Type::Null) return 0.0;
  auto v = NumberOf(*value);
  if (!v) return Fail(v.error());

  // State key: the name, with the function's suffix except for Diff.
  auto& calc_state = point_.MakeCompiled().calc;
  if (!calc_state) calc_state = std::make_unique<MeasurePoint::CalcState>();
  std::string& key = calc_state->key;
  key.assign(name);
  switch (calc) {
    case Calc::Diff: break;
    case Calc::Diff2: key += ".Diff2"; break;
    case Calc::Integration: key += ".Integration"; break;
    case Calc::Derivative: key += ".Derivative"; break;
  }
  auto& temp = calc_state->temp;
  auto it = temp.find(std::string_view(key));
  std::optional<double> prev;
  if (it != temp.end()) prev = it->second;

  std::optional<double> dt;
  // Seconds since the previous update; without one, Integration and Derivative give 0.
  if (previous_) dt = std::chrono::duration<double>(now_.Sub(*previous_)).count();

  double result = 0;
  switch (calc) {
    case Calc::Diff:
      if (prev) result = *v - *prev;
      break;
    case Calc::Diff2:
      if (prev) {
        result = *v - *prev;
        // From 990 to 15 the difference is -975, so the result is 15, the count since the restart.
        if (result < 0) result = *v;  // the counter restarted
      }
      break;
    case Calc::Integration:
      // Trapezoid between the two samples: 10 and then 14 after 2 s give (10 + 14) / 2 * 2 = 24.
      // This is the area of one step, not a running total.
      if (prev && dt) result = (*prev + *v) / 2 * *dt;
      break;
    case Calc::Derivative:
      // The same samples give (14 - 10) / 2 = 2 per second; the check on dt prevents a division by
      // zero.
      if (prev && dt && *dt > 0) result = (*v - *prev) / *dt;
      break;
  }
  // The sample is replaced only now, after the result has been formed from the old one, and also
  // when that result was 0 for lack of a time step.
  if (it != temp.end()) it->second = *v;
  else temp.emplace(key, *v);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Evaluation of a virtual point

Result<bool> MeasurePoint::HandleVirtualPoint(ExpressionParams& params, const Time& now,
                                              const std::optional<Time>& previous_update) {
  // False means there was nothing to evaluate, true that a result was stored, even if it equals
  // the old value.
  if (DevicePoint.Addr.empty() || !HasEvaluable()) return false;
  // Declared outside the block because it has to survive the environment, which is gone before
  // params is changed below.
  corvane::Value result;
  {
    VirtualEnv env(*this, params, now, previous_update);
    auto r = compiled_->evaluable->EvalValue(env);
    if (!r) return Fail(r.error());
    result = std::move(*r);
  }
  if (auto u = UpdateValue(result); !u) return Fail(u.error());
  // Later virtual points of the same cycle see the new value. The immediate publication may
  // already have handed it on (and cleared Changed), so the update's own result counts.
  if (last_update_changed_) {
    auto state = Snapshot();
    params.insert_or_assign(DevicePoint.PointID, std::move(state.Value));
  }
  return true;
}

}  // namespace corvane::driver
