// One "IEC-60870-5-104" channel receiving 50,000 spontaneous short floats per second (1000
// information objects, 30 to an ASDU) from the station simulator (tests/sim/iec104_station.py),
// through the client station, the receive table and the once-a-second hand-off. Reports the CPU
// time of this process as a percentage of one core over a fixed window, the values the station
// sent and the values handed on per second, and the resident memory. (Reading the simulator's
// event lines is counted in too: a few hundred lines a second.)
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
#include <nlohmann/json.hpp>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/iec104/collector.h"
#include "driver/iec104/descriptor.h"
#include "eventbus/eventbus.h"
#include "log/log.h"
#include "protocol/iec104/station.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

constexpr int kObjects = 1000;
constexpr int kPerSecond = 50000;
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

// Reads the station's event lines for d, so its output pipe never fills and holds it back.
void Drain(corvane::testing::Station& st, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) (void)st.WaitFor("\x01", 50ms);
}

// The station's count of sent values ("stats" on its control port).
uint64_t StationSent(corvane::testing::Station& st) {
  auto reply = st.Control(R"({"cmd":"stats"})");
  if (reply.rfind("ok ", 0) != 0) return 0;
  auto j = nlohmann::json::parse(reply.substr(3), nullptr, false);
  return j.is_object() ? j.value("tx_values", uint64_t{0}) : 0;
}

void BM_Spontaneous50kFloatsPerSecond(benchmark::State& state) {
  driver::iec104::Register();  // the defaults step reads the protocol table
  log::Std().SetLevel(log::Level::Warn);
  driver::SetChannelConsole([](std::string_view) {});
  driver::SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
  driver::SetPointRowsReader([](std::string_view channel) -> Result<std::vector<models::DevicePoint>> {
    models::DevicePoint base;
    base.DeviceID = "rtu";
    base.Type = "float";
    base.AccessMode = "r";
    base.DataChannelID = std::string(channel);
    std::vector<models::DevicePoint> rows(kObjects, base);
    for (int i = 0; i < kObjects; ++i) {
      rows[i].PointID = fmt::format("f{}", i + 1);
      rows[i].Name = rows[i].PointID;
      rows[i].Addr = fmt::format("M_ME_FV.{}.X", i + 1);
    }
    return rows;
  });
  corvane::testing::Station st;
  if (!st.Start({})) {
    state.SkipWithError("the station simulator did not start");
    return;
  }
  std::atomic<uint64_t> values{0};
  auto sub = eventbus::SubscribeCloudRealtimeData(
      [&](const eventbus::PointDataListPtr& l) { values.fetch_add(l->size(), std::memory_order_relaxed); });

  for (auto _ : state) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "bench-iec104";
    row->Name = row->ID;
    row->Protocol = "IEC-60870-5-104";
    row->Options.emplace();
    driver::iec104::IEC104Channel o;
    o.IP = "127.0.0.1";
    o.Port = st.Port();
    o.CauseSize = 2;
    o.CommonAddress = 1;
    row->Options->Set(o);
    auto col = std::make_shared<driver::iec104::Collector>(row);
    std::jthread task([col] { (void)col->Start(); });
    if (!st.WaitFor("rx U STARTDT_ACT", 10s)) {
      state.SkipWithError("the collector did not start data transfer");
      (void)col->Stop();
      break;
    }
    st.Control(fmt::format(R"({{"cmd":"rate","per_second":{},"type":13,"ioas":{}}})", kPerSecond, kObjects));
    Drain(st, kWarmUp);
    const uint64_t v0 = values.load(), s0 = StationSent(st);
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    Drain(st, kWindow);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t handed = values.load() - v0, sent = StationSent(st) - s0;
    const double rss = RssMiB();
    (void)col->Stop();
    task = {};

    state.counters["cpu_pct_one_core"] = 100.0 * cpu / wall;
    state.counters["station_values_per_s"] = static_cast<double>(sent) / wall;
    state.counters["handed_on_per_s"] = static_cast<double>(handed) / wall;
    state.counters["rss_MiB"] = rss;
    std::printf("iec104 collector: %d spontaneous floats/s asked over %d objects: station sent %.0f values/s, "
                "CPU %.2f %% of one core, %.0f changed values/s handed on, RSS %.1f MiB\n",
                kPerSecond, kObjects, static_cast<double>(sent) / wall, 100.0 * cpu / wall,
                static_cast<double>(handed) / wall, rss);
  }
  sub.Unsubscribe();
  st.Stop();
}

}  // namespace

BENCHMARK(BM_Spontaneous50kFloatsPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
