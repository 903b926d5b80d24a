// 10 "Siemens TCP" channels × 500 int16 points of one data block polled every second against
// node-snap7's S7 server, whose words count up every second, through the whole hand-off into the
// memory cache. Reports the CPU time of this process as a percentage of one core over a fixed
// window, its resident memory, and the values handed on per second. Goal: under 5 % of one core.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/s7/collector.h"
#include "driver/s7/descriptor.h"
#include "eventbus/eventbus.h"
#include "log/log.h"
#include "protocol/s7/snap7_peer.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

constexpr int kChannels = 10;
constexpr int kPoints = 500;
// Time for the channels to connect and settle into their one-second polling before the first
// reading is taken.
constexpr auto kWarmUp = 4s;
constexpr auto kWindow = 10s;

// CPU seconds used so far by all threads of this process together, so a difference over a window
// can exceed 100 % of one core. Separate processes are not counted.
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The kernel gives VmRSS in kB: substr(6) drops the six characters of "VmRSS:", stod skips the
// blanks and stops at the unit, so 20480 kB returns 20.0. Without such a line the result is 0.
double RssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void Setup() {
  log::Std().SetLevel(log::Level::Warn);
  driver::SetChannelConsole([](std::string_view) {});
  driver::SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
  // Stands in for the stored point rows: whichever channel asks gets kPoints rows that differ only
  // in ID, name and address, with the channel's own ID as the device.
  driver::SetPointRowsReader([](std::string_view channel) -> Result<std::vector<models::DevicePoint>> {
    models::DevicePoint base;
    base.DeviceID = std::string(channel);
    base.Type = std::string("int");
    base.ValueType = std::string("int16");
    base.AccessMode = std::string("rw");
    base.UpdateInterval = 1000;
    base.DataChannelID = std::string(channel);
    std::vector<models::DevicePoint> rows(kPoints, base);
    for (int i = 0; i < kPoints; ++i) {
      rows[i].PointID = fmt::format("w{}", i);
      rows[i].Name = rows[i].PointID;
      // An int16 fills two bytes, so the points lie side by side: w0 at byte 0, w1 at 2, w499 at
      // 998, which makes 1000 bytes without gaps.
      rows[i].Addr = fmt::format("DB4,{}", 2 * i);
    }
    return rows;
  });
}

void BM_Poll10Channels500Points(benchmark::State& state) {
  driver::s7::Register();  // the defaults step reads the protocol table
  Setup();
  if (auto missing = corvane::testing::Snap7Missing(); !missing.empty()) {
    state.SkipWithError(missing.c_str());
    return;
  }
  ::setenv("S7_TICK", "1", 1);
  corvane::testing::Snap7Server server;
  if (!server.Start()) {
    state.SkipWithError("the S7 server did not start");
    return;
  }

  // Only the total matters, so relaxed additions from the bus callback are enough. The callback
  // holds a reference to this counter, hence the Unsubscribe at the end of the function.
  std::atomic<uint64_t> values{0};
  auto sub = eventbus::SubscribeCloudRealtimeData(
      [&](const eventbus::PointDataListPtr& l) { values.fetch_add(l->size(), std::memory_order_relaxed); });

  for (auto _ : state) {
    std::vector<std::shared_ptr<driver::s7::Collector>> collectors;
    std::vector<std::jthread> tasks;
    for (int c = 0; c < kChannels; ++c) {
      auto row = std::make_shared<models::DataChannel>();
      row->ID = "bench-s7-" + std::to_string(c);
      row->Name = row->ID;
      row->Protocol = "Siemens TCP";
      row->Options.emplace();
      driver::s7::S7Channel o;
      o.IP = "127.0.0.1";
      o.Port = server.Port();
      o.Rack = 0;
      o.Slot = 1;
      o.ReadTimeout = 1000;
      row->Options->Set(o);
      collectors.push_back(std::make_shared<driver::s7::Collector>(row));
      // Every Start runs on a thread of its own, so one channel cannot hold up the next. The
      // lambda's copy of the shared_ptr keeps the collector alive for as long as that thread runs.
      tasks.emplace_back([col = collectors.back()] { (void)col->Start(); });
    }
    std::this_thread::sleep_for(kWarmUp);
    const uint64_t v0 = values.load();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double cpu = ProcessCpuSeconds() - cpu0;
    // The rates divide by the measured time, since sleep_for may sleep longer than kWindow.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // If every point is handed on once a second, this is about 10 × 500 × 10 = 50,000 for the
    // window.
    const uint64_t handed = values.load() - v0;
    // Read while the collectors still run, so that their memory is included.
    const double rss = RssMiB();
    // Stop comes before tasks.clear(), which joins the threads: the lambdas take no stop token, so
    // jthread's own stop request would not end a Start that is still running.
    for (auto& col : collectors) (void)col->Stop();
    tasks.clear();

    // For example, 0.5 CPU seconds over a 10 s window give 5 %.
    state.counters["cpu_pct_one_core"] = 100.0 * cpu / wall;
    state.counters["rss_MiB"] = rss;
    state.counters["values_per_s"] = static_cast<double>(handed) / wall;
    std::printf("s7 collector: %d channels x %d DB points at 1 s: CPU %.2f %% of one core (goal < 5 %%), "
                "RSS %.1f MiB, %.0f values/s handed on\n",
                kChannels, kPoints, 100.0 * cpu / wall, rss, static_cast<double>(handed) / wall);
  }
  sub.Unsubscribe();
}

}  // namespace

// One iteration is enough because the body times its own window. The time the library prints also
// contains warm-up and shutdown; the counters hold the result.
BENCHMARK(BM_Poll10Channels500Points)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
