// 100 "Modbus TCP" channels (one slave each) × 100 holding registers polled every second against
// a local Modbus TCP server whose values change every second, through the whole hand-off into
// the memory cache. Reports the CPU time of this process as a percentage of one core over a
// fixed window, its resident memory, and the values handed on per second. Goal: under 10 % of
// one core.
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
#include "driver/modbus/collector.h"
#include "driver/modbus/descriptor.h"
#include "eventbus/eventbus.h"
#include "log/log.h"
#include "support/process.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

constexpr int kSlaves = 100;
constexpr int kRegisters = 100;
constexpr auto kWarmUp = 4s;
constexpr auto kWindow = 10s;

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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
  driver::SetPointRowsReader([](std::string_view channel) -> Result<std::vector<models::DevicePoint>> {
    models::DevicePoint base;
    base.DeviceID = std::string(channel);
    base.Type = std::string("int");
    base.ValueType = std::string("int16");
    base.DevAddr = std::string("1");
    base.AccessMode = std::string("rw");
    base.UpdateInterval = 1000;
    base.DataChannelID = std::string(channel);
    std::vector<models::DevicePoint> rows(kRegisters, base);
    for (int i = 0; i < kRegisters; ++i) {
      rows[i].PointID = fmt::format("r{}", i);
      rows[i].Name = rows[i].PointID;
      rows[i].Addr = std::to_string(40001 + i);
    }
    return rows;
  });
}

void BM_Poll100Slaves100Registers(benchmark::State& state) {
  driver::modbus::Register();
  Setup();
  corvane::testing::ChildProcess server;
  if (!server.Start({MODBUS_FAST_SERVER, "0", "--changing"})) {
    state.SkipWithError("modbus_fast_server did not start");
    return;
  }
  auto ready = server.WaitFor("READY ", 10s);
  if (!ready) {
    state.SkipWithError("modbus_fast_server not ready");
    return;
  }
  const int port = std::stoi(*ready);

  std::atomic<uint64_t> values{0};
  auto sub = eventbus::SubscribeCloudRealtimeData(
      [&](const eventbus::PointDataListPtr& l) { values.fetch_add(l->size(), std::memory_order_relaxed); });

  for (auto _ : state) {
    std::vector<std::shared_ptr<driver::modbus::Collector>> collectors;
    std::vector<std::jthread> tasks;
    for (int s = 0; s < kSlaves; ++s) {
      auto row = std::make_shared<models::DataChannel>();
      row->ID = "bench-" + std::to_string(s);
      row->Name = row->ID;
      row->Protocol = "Modbus TCP";
      row->Options.emplace();
      driver::modbus::ModbusChannel o;
      o.IP = "127.0.0.1";
      o.Port = port;
      o.ReadTimeout = 1000;
      row->Options->Set(o);
      collectors.push_back(std::make_shared<driver::modbus::Collector>(row));
      tasks.emplace_back([c = collectors.back()] { (void)c->Start(); });
    }
    std::this_thread::sleep_for(kWarmUp);
    const uint64_t v0 = values.load();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t handed = values.load() - v0;
    const double rss = RssMiB();
    for (auto& c : collectors) (void)c->Stop();
    tasks.clear();

    state.counters["cpu_pct_one_core"] = 100.0 * cpu / wall;
    state.counters["rss_MiB"] = rss;
    state.counters["values_per_s"] = static_cast<double>(handed) / wall;
    std::printf("modbus collector: %d slaves x %d registers at 1 s: CPU %.2f %% of one core (goal < 10 %%), "
                "RSS %.1f MiB, %.0f values/s handed on\n",
                kSlaves, kRegisters, 100.0 * cpu / wall, rss, static_cast<double>(handed) / wall);
  }
  sub.Unsubscribe();
}

}  // namespace

BENCHMARK(BM_Poll100Slaves100Registers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
