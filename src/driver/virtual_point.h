// Virtual points: the environment their expressions see and the calculation functions.
//
// Names of the environment, in lookup order: "GetValue", "Math", "Diff", "Diff2",
// "Integration", "Derivative" (bound to the evaluated point and the hand-off time; they hide
// point values of the same IDs), then the last value of every point of the device by point ID.
//
// - GetValue(name): the environment's entry; else, for a name with a "." after its first
//   character, the latest value of point (after the last ".") of device (before it) in the
//   realtime cache; else nil.
// - Diff(name), Diff2(name), Integration(name), Derivative(name): functions of the named
//   value over successive evaluations, each with its own state per point and name (0 at the
//   first call and when the name has no value).
// - Math: constants and functions of doubles (Math.PI, Math.ROUND(x), Math.POW(x, y), ...).
//
// The hand-off of a device's values calls MeasurePoint::HandleVirtualPoint for each due
// virtual point.
#pragma once
#include <functional>
#include <optional>
#include <string_view>

#include "driver/expression.h"
#include "driver/measure_point.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::driver {

// Latest value of a point in the realtime cache, or none. Installed at start-up; tests replace it.
using RealtimeLookup = std::function<std::optional<Value>(std::string_view device_id, std::string_view point_id)>;
void SetRealtimeLookup(RealtimeLookup lookup);

// The table "Math", built once.
const ExprTable& MathTable();

// Number rule of the calculation functions: numbers as doubles, nil as 0; any other kind is the
// error "invalid operation: float64(%T)".
Result<double> NumberOf(const ExprValue& v);

// The environment of one evaluation of one virtual point.
class VirtualEnv final : public ExprEnv {
 public:
  VirtualEnv(MeasurePoint& point, ExpressionParams& params, const Time& now, const std::optional<Time>& previous_update);
  VirtualEnv(const VirtualEnv&) = delete;
  VirtualEnv& operator=(const VirtualEnv&) = delete;

  bool Lookup(std::string_view name, ExprValue& out) const override;
  // GetValue of a name; none when there is no value.
  std::optional<ExprValue> Get(std::string_view name) const;

 private:
  enum class Calc : uint8_t { Diff, Diff2, Integration, Derivative };

  class GetValueFn final : public ExprFunction {
   public:
    explicit GetValueFn(const VirtualEnv& env) : env_(env) {}
    std::string_view Name() const override { return "GetValue"; }
    Result<ExprValue> Call(std::span<const ExprValue> args) const override;

   private:
    const VirtualEnv& env_;
  };

  class CalcFn final : public ExprFunction {
   public:
    CalcFn(VirtualEnv& env, Calc calc) : env_(env), calc_(calc) {}
    std::string_view Name() const override;
    Result<ExprValue> Call(std::span<const ExprValue> args) const override;

   private:
    VirtualEnv& env_;
    Calc calc_;
  };

  Result<double> Calculate(Calc calc, std::string_view name);

  MeasurePoint& point_;
  ExpressionParams& params_;
  Time now_;
  std::optional<Time> previous_;
  GetValueFn get_value_{*this};
  CalcFn diff_{*this, Calc::Diff};
  CalcFn diff2_{*this, Calc::Diff2};
  CalcFn integration_{*this, Calc::Integration};
  CalcFn derivative_{*this, Calc::Derivative};
};

}  // namespace corvane::driver
