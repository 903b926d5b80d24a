// Simulated channels through the whole hand-off into the memory cache: generation, conversion,
// PointMap hand-off, processor (cache batch writer and "iot.edge.deviceData") and the
// "iot.cloud.deviceData" publication.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/simulator/simulator.h"
#include "eventbus/eventbus.h"
#include "log/log.h"
#include "processor/processor.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

constexpr int kPoints = 1000;

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Every channel has kPoints int points on devices of 100 points, each producing at every tick.
void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  log::Std().SetLevel(log::Level::Warn);
  driver::SetChannelConsole([](std::string_view) {});
  driver::SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
  driver::SetPointRowsReader([](std::string_view channel) -> Result<std::vector<models::DevicePoint>> {
    std::vector<models::DevicePoint> rows;
    rows.reserve(kPoints);
    for (int i = 0; i < kPoints; ++i) {
      models::DevicePoint p;
      p.DeviceID = std::string(channel) + "-d" + std::to_string(i / 100);
      p.PointID = "p" + std::to_string(i);
      p.Type = "int";
      p.AccessMode = "rw";
      p.Generator = "RAMP(0,0,1000000," + std::to_string(1 + i % 7) + ")";
      p.DataChannelID = std::string(channel);
      rows.push_back(std::move(p));
    }
    return rows;
  });
}

std::shared_ptr<driver::simulator::Collector> MakeCollector(const std::string& id) {
  auto row = std::make_shared<models::DataChannel>();
  row->ID = id;
  row->Name = id;
  row->Protocol = "Simulator";
  return std::make_shared<driver::simulator::Collector>(row);
}

// One channel's tick in a loop: the cost per value on one core.
void BM_SimulatorTick1000Points(benchmark::State& state) {
  Setup();
  auto c = MakeCollector("bench-tick");
  if (!c->LoadPoints()) {
    state.SkipWithError("points not loaded");
    return;
  }
  auto t = Time::Now();
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    t = t.Add(100ms);
    c->Tick(t);
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  processor::Default().Flush();
  state.SetItemsProcessed(state.iterations() * kPoints);
  benchmark::DoNotOptimize(cache::GetPointData("bench-tick-d0", "p0"));
  std::printf("pipeline, one channel of %d points: %.2f M values/s on one core (goal >= 2 M)\n", kPoints,
              static_cast<double>(state.iterations()) * kPoints / cpu / 1e6);
}
// A fixed count (3 M values) so the figure is printed once.
BENCHMARK(BM_SimulatorTick1000Points)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// Channels (100 in the target case) x 1,000 points on their real 100 ms ticks for 3 s: values that reached the
// processor per second, and process CPU time per million values.
void BM_SimulatedChannels(benchmark::State& state) {
  Setup();
  const int kChannels = static_cast<int>(state.range(0));
  std::atomic<int64_t> values{0};
  auto sub = eventbus::SubscribeDeviceData([&](const eventbus::PointDataPtr&) {
    values.fetch_add(1, std::memory_order_relaxed);
  });
  for (auto _ : state) {
    std::vector<std::shared_ptr<driver::simulator::Collector>> collectors;
    for (int i = 0; i < kChannels; ++i) collectors.push_back(MakeCollector("bench-ch" + std::to_string(i)));
    std::vector<std::jthread> tasks;
    for (auto& c : collectors) tasks.emplace_back([c] { (void)c->Start(); });
    std::this_thread::sleep_for(1s);  // points loaded, ticks running
    values.store(0);
    double cpu0 = ProcessCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    int64_t n = values.load();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = ProcessCpuSeconds() - cpu0;
    for (auto& c : collectors) (void)c->Stop();
    tasks.clear();
    processor::Default().Flush();
    state.SetIterationTime(wall);
    state.counters["values_per_s"] = static_cast<double>(n) / wall;
    state.counters["cpu_s_per_million"] = n > 0 ? cpu / (static_cast<double>(n) / 1e6) : 0;
    state.counters["target_per_s"] = kChannels * kPoints * 10.0;
    std::printf("pipeline, %d channels x %d points at 100 ms: %.2f M of %.2f M values/s reached the processor, "
                "%.2f s of CPU per million values\n",
                kChannels, kPoints, static_cast<double>(n) / wall / 1e6, kChannels * kPoints * 10.0 / 1e6,
                n > 0 ? cpu / (static_cast<double>(n) / 1e6) : 0);
  }
  sub.Unsubscribe();
}
BENCHMARK(BM_SimulatedChannels)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The capacity behind the 100 ms ticks: 100 channels x 1,000 points each ticking back to back on
// its own task for 3 s (the real channels are paced to 1 M values/s, so their figure above cannot
// show more). Values handed to the processor per second, all tasks together.
void BM_ChannelsBackToBack(benchmark::State& state) {
  Setup();
  const int kChannels = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<driver::simulator::Collector>> collectors;
  for (int i = 0; i < kChannels; ++i) {
    collectors.push_back(MakeCollector("bench-flat" + std::to_string(i)));
    if (!collectors.back()->LoadPoints()) {
      state.SkipWithError("points not loaded");
      return;
    }
  }
  std::atomic<int64_t> values{0};
  auto sub = eventbus::SubscribeDeviceData([&](const eventbus::PointDataPtr&) {
    values.fetch_add(1, std::memory_order_relaxed);
  });
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    values.store(0);
    double cpu0 = ProcessCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> tasks;
      for (auto& c : collectors)
        tasks.emplace_back([&, c] {
          auto t = Time::Now();
          while (!stop.load(std::memory_order_relaxed)) c->Tick(t = t.Add(100ms));
        });
      std::this_thread::sleep_for(3s);
      stop = true;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = ProcessCpuSeconds() - cpu0;
    int64_t n = values.load();
    state.SetIterationTime(wall);
    state.counters["values_per_s"] = static_cast<double>(n) / wall;
    state.counters["cores_busy"] = cpu / wall;
    state.counters["cpu_s_per_million"] = n > 0 ? cpu / (static_cast<double>(n) / 1e6) : 0;
    std::printf("pipeline, %d channels x %d points back to back: %.2f M values/s total on %.1f busy cores "
                "(goal >= 1.5 M values/s total)\n",
                kChannels, kPoints, static_cast<double>(n) / wall / 1e6, cpu / wall);
  }
  sub.Unsubscribe();
}
BENCHMARK(BM_ChannelsBackToBack)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
