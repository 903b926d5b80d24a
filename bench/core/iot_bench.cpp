// JSON text of PointData: the realtime cache writes one per processed value.
#include <benchmark/benchmark.h>

#include "iot/iot.h"

namespace {

using namespace corvane;

// The timestamp is fixed, so the text does not vary between passes or runs.
iot::PointData Sample(Value v) {
  return iot::PointData{"device-01", "temperature", std::move(v), 0, Time::Local(2024, 5, 6, 7, 8, 9, 123000000), false};
}

void BM_EncodePointDataDouble(benchmark::State& state) {
  auto p = Sample(Value(21.537));
  for (auto _ : state) benchmark::DoNotOptimize(p.Encode());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePointDataDouble);

void BM_EncodePointDataInt(benchmark::State& state) {
  // The explicit int32_t fixes which integer type the Value is built from.
  auto p = Sample(Value(int32_t{1234}));
  for (auto _ : state) benchmark::DoNotOptimize(p.Encode());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePointDataInt);

// Appending into a reused buffer (no allocation per value).
void BM_AppendPointDataJson(benchmark::State& state) {
  auto p = Sample(Value(21.537));
  std::string buf;
  // The one reservation for the whole run. clear() keeps the capacity, so the buffer is not
  // allocated again as long as the text fits in 256 bytes.
  buf.reserve(256);
  for (auto _ : state) {
    // Needed on each pass because AppendJson adds to what is there; without it the buffer would
    // grow with every iteration.
    buf.clear();
    p.AppendJson(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendPointDataJson);

// The general JSON path, for comparison.
void BM_EncodePointDataThroughJsonTree(benchmark::State& state) {
  auto p = Sample(Value(21.537));
  // Times both steps, building the tree with ToJson and writing it out with Dump, from the same
  // value as BM_EncodePointDataDouble, so the two figures can be compared directly.
  for (auto _ : state) benchmark::DoNotOptimize(Dump(iot::ToJson(p)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePointDataThroughJsonTree);

void BM_DecodePointData(benchmark::State& state) {
  // The input is what Encode itself writes, made once before the loop, so only decoding is timed.
  std::string text = Sample(Value(21.537)).Encode();
  for (auto _ : state) benchmark::DoNotOptimize(iot::PointData::Decode(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePointData);

}  // namespace
