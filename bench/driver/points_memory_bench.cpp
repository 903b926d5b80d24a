// Memory of 100,000 running points: 100 simulator channels x 1,000 points (10 devices of 100
// points each), loaded by the collectors and ticked once, so every point holds a value and a record
// in the memory cache. Reports the process's resident memory before loading and after, and the
// resident bytes per point, split into loading and first values. Goal: the 100,000 points
// resident in under 60 MB.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/cache.h"
#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/simulator/simulator.h"
#include "log/log.h"
#include "processor/processor.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

constexpr int kChannels = 100;
constexpr int kPoints = 1000;

double RssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Bytes the allocator has handed out and not had back.
size_t HeapBytes() { return mallinfo2().uordblks; }

// Rows as a plant configures them: a name, a unit, a generator, limits and a dead band.
std::vector<models::DevicePoint> Rows(std::string_view channel) {
  std::vector<models::DevicePoint> rows;
  rows.reserve(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    models::DevicePoint p;
    p.DeviceID = fmt::format("{}-d{}", channel, i / 100);
    p.PointID = fmt::format("p{}", i);
    p.Name = fmt::format("进水温度 {}", i);
    p.Type = "float";
    p.AccessMode = "rw";
    p.Unit = "℃";
    p.Generator = fmt::format("RAMP(0,0,1000,{})", 1 + i % 7);
    p.MinValue = -100;
    p.MaxValue = 10000;
    p.Deadband = 0.01;
    p.DataChannelID = std::string(channel);
    rows.push_back(std::move(p));
  }
  return rows;
}

void BM_PointsResident(benchmark::State& state) {
  log::Std().SetLevel(log::Level::Warn);
  driver::SetChannelConsole([](std::string_view) {});
  driver::SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
  driver::SetPointRowsReader([](std::string_view channel) -> Result<std::vector<models::DevicePoint>> { return Rows(channel); });
  processor::Default().Flush();
  for (auto _ : state) {
    malloc_trim(0);
    const double before = RssMiB();
    const size_t heap_before = HeapBytes();
    std::vector<std::shared_ptr<driver::simulator::Collector>> collectors;
    for (int c = 0; c < kChannels; ++c) {
      auto row = std::make_shared<models::DataChannel>();
      row->ID = fmt::format("ch{}", c);
      row->Name = row->ID;
      row->Protocol = "Simulator";
      auto col = std::make_shared<driver::simulator::Collector>(row);
      if (!col->LoadPoints()) {
        state.SkipWithError("points not loaded");
        return;
      }
      collectors.push_back(std::move(col));
    }
    malloc_trim(0);
    const double loaded = RssMiB();
    const size_t heap_loaded = HeapBytes();
    const Time now = Time::Now();
    for (auto& col : collectors) col->Tick(now);
    processor::Default().Flush();
    malloc_trim(0);
    const double after = RssMiB();
    const size_t heap_after = HeapBytes();
    const double points = static_cast<double>(kChannels) * kPoints;
    const auto per_point = [&](double mib) { return mib * 1024 * 1024 / points; };
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_after_MiB"] = after;
    state.counters["points_MiB"] = after - before;
    state.counters["bytes_per_point"] = per_point(after - before);
    std::printf("points resident: %.0f points: %.1f MiB (%.0f bytes a point); process %.1f MiB before, %.1f MiB "
                "after (goal < 60 MB)\n",
                points, after - before, per_point(after - before), before, after);
    // Where the bytes go: the loaded points (the running points with their rows' texts, the
    // devices' point indexes, the collector's own records: here the generators), then what the
    // first values add (each point's record in the memory cache and the cache's index).
    std::printf("points resident: loading %.1f MiB (%.0f bytes a point), first values %.1f MiB (%.0f bytes a "
                "point); heap in use %.0f + %.0f bytes a point\n",
                loaded - before, per_point(loaded - before), after - loaded, per_point(after - loaded),
                static_cast<double>(heap_loaded - heap_before) / points,
                static_cast<double>(heap_after - heap_loaded) / points);
    std::printf("points resident: running point %zu bytes (row %zu), cache record %zu bytes\n",
                sizeof(driver::MeasurePoint), sizeof(driver::PointRow), sizeof(iot::PointData));
    benchmark::DoNotOptimize(cache::GetPointData("ch0-d0", "p0"));
  }
}
BENCHMARK(BM_PointsResident)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
