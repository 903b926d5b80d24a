// 100 "Modbus TCP" channels (one slave each) × 100 holding registers polled every second against
// a local Modbus TCP server whose values change every second, through the whole hand-off into
// the memory cache. Reports the CPU time of this process as a percentage of one core over a
// fixed window, its resident memory, its threads per channel and the values handed on per second.
// Goal: under 1 % of one core, at most 2 threads per channel.
// Then one channel with 100 slaves (unit IDs 1 to 100) × 100 registers at 1 s on one shared link,
// against a server whose values change at every read: the polls of each slave per second, from the
// server's read count that every reply carries (register 0 holds the reads of that unit before it),
// so the rate is exact rather than a count of whole polls in the window.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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
#include "util/time.h"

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

double Status(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = key;
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::stod(line.substr(k.size()));
  return 0;
}
double RssMiB() { return Status("VmRSS:") / 1024.0; }
int Threads() { return static_cast<int>(Status("Threads:")); }

// Rows of one channel: kRegisters holding registers of each slave, one device per slave.
std::vector<models::DevicePoint> Rows(std::string_view channel, int slaves) {
  models::DevicePoint base;
  base.Type = std::string("int");
  base.ValueType = std::string("int16");
  base.AccessMode = std::string("rw");
  base.UpdateInterval = 1000;
  base.DataChannelID = std::string(channel);
  std::vector<models::DevicePoint> rows;
  for (int s = 1; s <= slaves; ++s) {
    for (int i = 0; i < kRegisters; ++i) {
      models::DevicePoint p = base;
      p.DeviceID = slaves == 1 ? std::string(channel) : fmt::format("{}-s{}", channel, s);
      p.DevAddr = std::to_string(s);
      p.PointID = fmt::format("r{}", i);
      p.Name = p.PointID;
      p.Addr = std::to_string(40001 + i);
      rows.push_back(std::move(p));
    }
  }
  return rows;
}

std::shared_ptr<driver::modbus::Collector> MakeCollector(const std::string& id, int port) {
  auto row = std::make_shared<models::DataChannel>();
  row->ID = id;
  row->Name = id;
  row->Protocol = "Modbus TCP";
  row->Options.emplace();
  driver::modbus::ModbusChannel o;
  o.IP = "127.0.0.1";
  o.Port = port;
  o.ReadTimeout = 1000;
  row->Options->Set(o);
  return std::make_shared<driver::modbus::Collector>(row);
}

void Setup() {
  driver::modbus::Register();
  log::Std().SetLevel(log::Level::Warn);
  driver::SetChannelConsole([](std::string_view) {});
  driver::SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
  driver::SetPointRowsReader([](std::string_view channel) -> Result<std::vector<models::DevicePoint>> {
    return Rows(channel, channel.starts_with("shared") ? kSlaves : 1);
  });
}

std::optional<int> StartServer(corvane::testing::ChildProcess& server, const char* mode) {
  if (!server.Start({MODBUS_FAST_SERVER, "0", mode})) return std::nullopt;
  auto ready = server.WaitFor("READY ", 10s);
  if (!ready) return std::nullopt;
  return std::stoi(*ready);
}

void BM_Poll100Slaves100Registers(benchmark::State& state) {
  Setup();
  corvane::testing::ChildProcess server;
  auto started = StartServer(server, "--changing");
  if (!started) {
    state.SkipWithError("modbus_fast_server did not start");
    return;
  }
  const int port = *started;

  std::atomic<uint64_t> values{0};
  auto sub = eventbus::SubscribeCloudRealtimeData(
      [&](const eventbus::PointDataListPtr& l) { values.fetch_add(l->size(), std::memory_order_relaxed); });

  for (auto _ : state) {
    std::vector<std::shared_ptr<driver::modbus::Collector>> collectors;
    std::vector<std::jthread> tasks;
    const int threads0 = Threads();
    for (int s = 0; s < kSlaves; ++s) {
      collectors.push_back(MakeCollector("bench-" + std::to_string(s), port));
      tasks.emplace_back([c = collectors.back()] { (void)c->Start(); });
    }
    std::this_thread::sleep_for(kWarmUp);
    const double per_channel = static_cast<double>(Threads() - threads0) / kSlaves;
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

    // Every channel sends one request a second: the CPU time of one request, its decoding and its
    // hand-off (less sensitive to a loaded machine than the share of a core).
    const double us_per_request = 1e6 * cpu / (wall * kSlaves);
    state.counters["cpu_pct_one_core"] = 100.0 * cpu / wall;
    state.counters["cpu_us_per_request"] = us_per_request;
    state.counters["rss_MiB"] = rss;
    state.counters["values_per_s"] = static_cast<double>(handed) / wall;
    state.counters["threads_per_channel"] = per_channel;
    std::printf("modbus collector: %d slaves x %d registers at 1 s: CPU %.2f %% of one core (goal < 1 %%), "
                "%.0f us CPU per request, RSS %.1f MiB, %.2f threads per channel (goal <= 2), %.0f values/s handed on\n",
                kSlaves, kRegisters, 100.0 * cpu / wall, us_per_request, rss, per_channel,
                static_cast<double>(handed) / wall);
  }
  sub.Unsubscribe();
}

// One channel, 100 slaves on one link: every read of a slave changes its 100 values, so the values
// handed on per device and second / 100 are that slave's polls per second. Goal: each slave 1/s.
void BM_SharedLink100Slaves(benchmark::State& state) {
  Setup();
  corvane::testing::ChildProcess server;
  auto port = StartServer(server, "--per-read");
  if (!port) {
    state.SkipWithError("modbus_fast_server did not start");
    return;
  }
  // Per slave: the read count and the time of its first and last reply seen in the window.
  struct Seen {
    int64_t first = 0, last = 0;
    Time first_at, last_at;
  };
  std::mutex mu;
  std::map<std::string, Seen> per_device;
  auto sub = eventbus::SubscribeCloudRealtimeData([&](const eventbus::PointDataListPtr& l) {
    std::lock_guard lk(mu);
    for (const auto& d : *l) {
      if (d.PointID != "r0") continue;
      const int64_t reads = d.Value.ToInt64().value_or(0);
      auto [it, fresh] = per_device.try_emplace(d.DeviceID);
      Seen& s = it->second;
      if (fresh) {
        s.first = reads;
        s.first_at = d.Timestamp;
      }
      // The count is 16 bits wide on the wire: it wraps after 65536 reads.
      s.last = s.first + static_cast<uint16_t>(reads - s.first);
      s.last_at = d.Timestamp;
    }
  });
  for (auto _ : state) {
    auto c = MakeCollector("shared-link", *port);
    std::jthread task([c] { (void)c->Start(); });
    std::this_thread::sleep_for(kWarmUp);
    {
      std::lock_guard lk(mu);
      per_device.clear();
    }
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::map<std::string, Seen> seen;
    {
      std::lock_guard lk(mu);
      seen = per_device;
    }
    (void)c->Stop();
    task.join();
    double lo = seen.size() == kSlaves ? 1e9 : 0, hi = 0, sum = 0;
    for (const auto& [dev, s] : seen) {
      const double span = std::chrono::duration<double>(s.last_at.Sub(s.first_at)).count();
      const double polls = span > 0 ? static_cast<double>(s.last - s.first) / span : 0;
      lo = std::min(lo, polls);
      hi = std::max(hi, polls);
      sum += polls;
    }
    state.counters["slowest_slave_polls_per_s"] = lo;
    state.counters["fastest_slave_polls_per_s"] = hi;
    state.counters["requests_per_s"] = sum;
    state.counters["cpu_pct_one_core"] = 100.0 * cpu / wall;
    state.counters["cpu_us_per_request"] = sum > 0 ? 1e6 * cpu / wall / sum : 0;
    std::printf("modbus shared link: %d slaves x %d registers at 1 s on one link: %.1f requests/s, each slave "
                "polled %.3f to %.3f times a second (goal 1), CPU %.2f %% of one core, %.0f us CPU per request\n",
                kSlaves, kRegisters, sum, lo, hi, 100.0 * cpu / wall, sum > 0 ? 1e6 * cpu / wall / sum : 0);
  }
  sub.Unsubscribe();
}

}  // namespace

BENCHMARK(BM_Poll100Slaves100Registers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SharedLink100Slaves)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
