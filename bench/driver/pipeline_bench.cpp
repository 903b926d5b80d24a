// Point pipeline throughput: UpdateValue for int, scaled float and expression points, and one
// virtual-point evaluation. One iteration processes one value: the Time column is ns/value,
// items_per_second the values per second on one core.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/virtual_point.h"

using namespace corvane;
using namespace corvane::driver;

namespace {

// Builds a ready point from a row. CompileExpression is called for an empty expression as well,
// and a failure aborts the program, so a point that did not compile is never timed.
std::unique_ptr<MeasurePoint> Point(const std::string& type, double factor, double base, const std::string& expr = "") {
  models::DevicePoint row;
  row.DeviceID = std::string("dev1");
  row.PointID = std::string("p1");
  row.Type = type;
  row.Factor = factor;
  row.BasicValue = base;
  row.Expression = expr;
  auto p = std::make_unique<MeasurePoint>(std::move(row));
  if (!p->CompileExpression()) std::abort();
  return p;
}

// Raw values as a collector hands them over: changing every time, so each update stores.
std::vector<Value> Inputs(bool floating) {
  // Whole numbers run 100, 107, 114 up to 7261; floating ones start at 12.25 and rise by 0.37.
  // Neighbours differ, and so do the last and the first, which meet when Run wraps around.
  std::vector<Value> v;
  for (int i = 0; i < 1024; ++i) {
    if (floating) v.emplace_back(static_cast<double>(i) * 0.37 + 12.25);
    else v.emplace_back(static_cast<int64_t>(i * 7 + 100));
  }
  return v;
}

void Run(benchmark::State& state, MeasurePoint& p, const std::vector<Value>& in) {
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division: after 1023 comes 0 again. It fits exactly 1024
    // entries, so an input list with fewer would be read past its end.
    auto r = p.UpdateValue(in[i++ & 1023]);
    benchmark::DoNotOptimize(r);
    // Clears the flag so that each update starts with it unset.
    p.Changed = false;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UpdateValue_Int(benchmark::State& state) {
  auto p = Point("int", 0, 0);
  Run(state, *p, Inputs(false));
}
BENCHMARK(BM_UpdateValue_Int);

void BM_UpdateValue_IntScaled(benchmark::State& state) {
  auto p = Point("int", 0.1, 5);
  Run(state, *p, Inputs(false));
}
BENCHMARK(BM_UpdateValue_IntScaled);

void BM_UpdateValue_Float(benchmark::State& state) {
  auto p = Point("float", 0, 0);
  Run(state, *p, Inputs(true));
}
BENCHMARK(BM_UpdateValue_Float);

void BM_UpdateValue_FloatScaled(benchmark::State& state) {
  auto p = Point("float", 0.1, 2.5);
  Run(state, *p, Inputs(true));
}
BENCHMARK(BM_UpdateValue_FloatScaled);

void BM_UpdateValue_Float32Scaled(benchmark::State& state) {
  auto p = Point("float", 0.01, 0);
  // Inputs only makes double and int64_t values, so the float ones are made here: 1024 of them, as
  // the index mask in Run requires.
  std::vector<Value> in;
  for (int i = 0; i < 1024; ++i) in.emplace_back(static_cast<float>(i) * 0.37f + 1.1f);
  Run(state, *p, in);
}
BENCHMARK(BM_UpdateValue_Float32Scaled);

void BM_UpdateValue_IntExpression(benchmark::State& state) {
  auto p = Point("int", 0, 0, "value * 2 + 1");
  Run(state, *p, Inputs(false));
}
BENCHMARK(BM_UpdateValue_IntExpression);

void BM_UpdateValue_FloatExpression(benchmark::State& state) {
  // Sets a factor and an expression together, unlike the int expression case, whose factor is 0.
  auto p = Point("float", 0.1, 0, "value * 1.8 + 32");
  Run(state, *p, Inputs(true));
}
BENCHMARK(BM_UpdateValue_FloatExpression);

void BM_HandleVirtualPoint(benchmark::State& state) {
  models::DevicePoint row;
  row.DeviceID = std::string("dev1");
  row.PointID = std::string("v");
  row.Type = std::string("double");
  row.Virtual = true;
  // Refers to a and b by name, directly and as the quoted argument of Diff, so the keys in params
  // below must match these names.
  row.Addr = std::string("Math.ROUND((a + b) * 10) / 10 + Diff('a')");
  MeasurePoint p(row);
  // A virtual point keeps its formula in Addr and is compiled with CompileVirtual, where Point
  // uses CompileExpression.
  if (!p.CompileVirtual()) std::abort();
  ExpressionParams params{{"a", Value(1.25)}, {"b", Value(int64_t{3})}};
  Time t = Time::FromUnixMilli(1700000000000);
  double a = 1.25;
  for (auto _ : state) {
    // a grows by 0.5 before each evaluation, 1.75 on the first pass and 2.25 on the second, while
    // b stays 3, so no two successive passes see the same inputs.
    params["a"] = Value(a += 0.5);
    // The old time must be read before the next line overwrites it, since HandleVirtualPoint takes
    // both the current time and the previous one.
    auto prev = p.LastUpdate;
    p.LastUpdate = t;
    auto r = p.HandleVirtualPoint(params, t, prev);
    benchmark::DoNotOptimize(r);
    p.Changed = false;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleVirtualPoint);

}  // namespace
