// 20 "MC" channels (one station each, 3E frames over TCP) × 200 word points (D0..D199, int16)
// polled every second against the MC simulator, whose D values change every second, through the
// whole hand-off. Reports the CPU time of this process as a percentage of one core over a fixed
// window, its resident memory, and the values handed on per second. Goal: under 5 % of one core.
#include <benchmark/benchmark.h>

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
#include "driver/melsec/collector.h"
#include "driver/melsec/descriptor.h"
#include "eventbus/eventbus.h"
#include "log/log.h"
#include "support/process.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

// At one poll a second and with each word changing between polls, values_per_s should come near 20
// × 200 = 4000. A much lower figure means the CPU percentage was taken on less work than intended.
constexpr int kSlaves = 20;
constexpr int kRegisters = 200;
// Keeps connecting and the first polls out of the measured window.
constexpr auto kWarmUp = 4s;
constexpr auto kWindow = 10s;

// Sums the CPU time of all threads in this process, so the difference of two calls covers every
// channel thread. The simulator is a child process and is not counted.
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The kernel gives VmRSS in kB. stod skips the blanks after the colon and stops at the unit, so
// 51200 kB gives 50.0. Without such a line the result is 0.
double RssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Installs process-wide hooks, so it must run before a collector starts: point rows are built in
// memory and channel state writes succeed without storing anything.
void Setup() {
  driver::melsec::Register();
  log::Std().SetLevel(log::Level::Warn);
  driver::SetChannelConsole([](std::string_view) {});
  driver::SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
  driver::SetPointRowsReader([](std::string_view channel) -> Result<std::vector<models::DevicePoint>> {
    models::DevicePoint base;
    // All channels use the same point names r0 to r199; the channel ID as device ID keeps their
    // values apart.
    base.DeviceID = std::string(channel);
    base.Type = std::string("int");
    base.ValueType = std::string("int16");
    base.DevAddr = std::string("");
    base.AccessMode = std::string("rw");
    base.UpdateInterval = 1000;
    base.DataChannelID = std::string(channel);
    std::vector<models::DevicePoint> rows(kRegisters, base);
    for (int i = 0; i < kRegisters; ++i) {
      rows[i].PointID = fmt::format("r{}", i);
      rows[i].Name = rows[i].PointID;
      rows[i].Addr = "D" + std::to_string(i);
    }
    return rows;
  });
}

void BM_Poll20Stations200Words(benchmark::State& state) {
  Setup();
  corvane::testing::ChildProcess server;
  if (!server.Start({MC_SIM, "--frame", "3E", "--changing"})) {
    state.SkipWithError("mc_sim did not start");
    return;
  }
  // The text after the marker is the port, which is parsed below. No channel starts before the
  // simulator has reported it.
  auto ready = server.WaitFor("READY ", 10s);
  if (!ready) {
    state.SkipWithError("mc_sim not ready");
    return;
  }
  const int port = std::stoi(*ready);

  // The callback may run on other threads, hence the atomic. Relaxed order is enough because only
  // the total is read.
  std::atomic<uint64_t> values{0};
  auto sub = eventbus::SubscribeCloudRealtimeData(
      [&](const eventbus::PointDataListPtr& l) { values.fetch_add(l->size(), std::memory_order_relaxed); });

  for (auto _ : state) {
    std::vector<std::shared_ptr<driver::melsec::Collector>> collectors;
    std::vector<std::jthread> tasks;
    for (int s = 0; s < kSlaves; ++s) {
      auto row = std::make_shared<models::DataChannel>();
      row->ID = "bench-" + std::to_string(s);
      row->Name = row->ID;
      row->Protocol = "MC";
      row->Options.emplace();
      driver::melsec::MelsecChannel o;
      o.LinkMode = "net";
      o.IP = "127.0.0.1";
      o.Port = port;
      o.PCNum = 0xFF;
      o.ReadTimeout = 1000;
      row->Options->Set(o);
      collectors.push_back(std::make_shared<driver::melsec::Collector>(row));
      // The thread holds its own shared_ptr, so the collector stays alive while Start runs, even
      // when the vector reallocates.
      tasks.emplace_back([c = collectors.back()] { (void)c->Start(); });
    }
    std::this_thread::sleep_for(kWarmUp);
    const uint64_t v0 = values.load();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double cpu = ProcessCpuSeconds() - cpu0;
    // The real length of the window is measured because sleep_for may overrun; dividing by a fixed
    // 10 s would overstate the rates.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t handed = values.load() - v0;
    // Read while all channels are still connected, so their buffers are included.
    const double rss = RssMiB();
    // Stop comes before the join: the task takes no stop token, so destroying the jthread alone
    // would not tell Start to end.
    for (auto& c : collectors) (void)c->Stop();
    tasks.clear();

    // For example, 0.4 s of CPU over 10 s of wall time is 4 %.
    state.counters["cpu_pct_one_core"] = 100.0 * cpu / wall;
    state.counters["rss_MiB"] = rss;
    state.counters["values_per_s"] = static_cast<double>(handed) / wall;
    std::printf("mc collector: %d stations x %d word points at 1 s: CPU %.2f %% of one core (goal < 5 %%), "
                "RSS %.1f MiB, %.0f values/s handed on\n",
                kSlaves, kRegisters, 100.0 * cpu / wall, rss, static_cast<double>(handed) / wall);
  }
  // The callback refers to the local counter, so it is removed before that counter goes out of
  // scope.
  sub.Unsubscribe();
}

}  // namespace

// One iteration already lasts at least 14 s, warm-up and window together. Real time is used
// because the benchmark thread mostly sleeps.
BENCHMARK(BM_Poll20Stations200Words)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
