// The OPC UA server of all points: 100,000 points of a running channel in the address space,
// 10,000 of them monitored by one node-opcua client at 1 s publishing. Two loads, each over 10 s:
// (1) the points change every second in the collector (live variables, sampled each second);
// (2) the same, and every point's value also arrives as a cloud value each second (100,000
// variable replacements a second). Printed: CPU of the process as % of one core (the collector
// side's own value updates left out), RSS, and the heap the address space took.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "driver/collector.h"
#include "support/process.h"
#include "opcua/node_peer.h"
#include "transpond/opcuaserver/opcuaserver.h"

using namespace corvane;
using namespace std::chrono_literals;
namespace ous = corvane::transpond::opcuaserver;

namespace {

constexpr int kPoints = 100000;
constexpr int kMonitored = 10000;
constexpr int kEventBatch = 1000;  // values per cloud event, as one device's hand-off

double Seconds(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Heap in use: what a step allocated, even where freed memory of an earlier step is reused.
double HeapMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

double RssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

class BenchCollector : public driver::Collector {
 public:
  BenchCollector() {
    auto d = std::make_shared<driver::Device>("bench");
    for (int i = 0; i < kPoints; ++i) {
      models::DevicePoint row;
      row.DeviceID = "bench";
      row.PointID = "p" + std::to_string(i);
      row.Type = "double";
      row.AccessMode = "r";
      auto p = std::make_shared<driver::MeasurePoint>(row);
      p->Value = Value(0.0);
      p->LastUpdate = Time::Now();
      points.push_back(p);
      d->PointMap.Insert(p);
    }
    (*devices_)["bench"] = d;
  }
  Result<> BatchSetValue(const iot::BatchSetValueRequest&) override { return {}; }
  int DeviceCount() const override { return 1; }
  std::shared_ptr<models::DataChannel> GetDataChannel() const override { return std::make_shared<models::DataChannel>(); }
  std::shared_ptr<const driver::DeviceMap> GetDeviceMap() const override { return devices_; }
  bool IsRunning() const override { return true; }
  std::string Protocol() const override { return "Simulator"; }
  Result<> SetValue(const iot::SetValueRequest&) override { return {}; }
  Result<> Start() override { return {}; }
  Result<> Stop() override { return {}; }

  std::vector<std::shared_ptr<driver::MeasurePoint>> points;

 private:
  std::shared_ptr<driver::DeviceMap> devices_ = std::make_shared<driver::DeviceMap>();
};

void BM_OpcUaServer100000Points10000Monitored(benchmark::State& state) {
  if (!corvane::testing::NodeOpcuaInstalled()) {
    state.SkipWithError("node-opcua is not installed (scripts/install-deps.sh --peers)");
    return;
  }
  corvane::testing::TempDir dir;
  if (!ous::GenerateServerCert(2048, std::chrono::hours(24), dir.Path())) {
    state.SkipWithError("no server certificate");
    return;
  }
  boost::asio::io_context io{1};
  auto guard = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  const bool with_events = state.range(0) != 0;

  auto collector = std::make_shared<BenchCollector>();
  eventbus::Bus bus;
  config::Config cfg;
  cfg.OPCUA = config::OPCUAConfig{true, "anonymous", corvane::testing::FreePort(), "", "", std::vector<config::OPCUASecurity>{{"None", {}}}};
  ous::Sources s;
  s.io = &io;
  s.RangeCollector = [&](const std::function<void(const ous::CollectorPtr&)>& fn) { fn(collector); };
  s.SetValue = [](std::string_view, std::string_view, std::string_view) -> Result<> { return {}; };
  s.Config = [&] { return std::make_shared<const config::Config>(cfg); };
  s.bus = &bus;
  s.dir = dir.Path();
  s.hosts = {"127.0.0.1"};
  s.listen_host = "127.0.0.1";
  const double heap_before = HeapMiB();
  ous::Manager manager(s);
  auto b0 = std::chrono::steady_clock::now();
  manager.Run();
  const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - b0).count();
  const double space_mib = HeapMiB() - heap_before;
  if (!manager.Running() || manager.Variables() != static_cast<size_t>(kPoints)) {
    state.SkipWithError("the server did not build its address space");
    return;
  }

  // The collector side: every point changes once a second; with events, each value is also
  // handed on as the cloud values are. Its own updates are timed, to be left out.
  std::atomic<bool> stop{false};
  std::atomic<double> feeder_own{0};
  std::thread feeder([&] {
    for (int round = 1; !stop; ++round) {
      auto next = std::chrono::steady_clock::now() + 1s;
      double t0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
      Time now = Time::Now();
      std::vector<std::vector<iot::PointData>> batches;
      if (with_events) batches.reserve(kPoints / kEventBatch);
      for (int i = 0; i < kPoints; ++i) {
        auto& p = collector->points[static_cast<size_t>(i)];
        {
          std::lock_guard l(*p);
          p->Value = Value(static_cast<double>(round) + i * 1e-6);
          p->LastUpdate = now;
        }
        if (with_events) {
          if (i % kEventBatch == 0) batches.emplace_back().reserve(kEventBatch);
          batches.back().push_back(iot::PointData{"bench", p->DevicePoint.PointID, p->Value, 0, now, false});
        }
      }
      feeder_own = feeder_own + (Seconds(CLOCK_THREAD_CPUTIME_ID) - t0);
      for (auto& b : batches) bus.Publish(eventbus::CloudRealtimeDataEvent(std::move(b)));
      std::this_thread::sleep_until(next);
    }
  });

  std::string url = "opc.tcp://127.0.0.1:" + std::to_string(manager.Port());
  for (auto _ : state) {
    corvane::testing::ChildProcess node;
    if (!node.Start(corvane::testing::NodeArgs("opcua_bench_client.js", {url, std::to_string(kMonitored), "bench.p"})) ||
        !node.WaitFor("SUBSCRIBED", 180s)) {
      state.SkipWithError(("node client did not subscribe: " + node.Output()).c_str());
      break;
    }
    std::this_thread::sleep_for(3s);
    while (node.ReadLine(10ms)) {
    }
    auto n0 = node.WaitFor("N ", 5s);
    const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID), own0 = feeder_own;
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> n1;
    while (std::chrono::steady_clock::now() - t0 < 10s) n1 = node.WaitFor("N ", 5s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) - (feeder_own - own0);
    const double rate = n0 && n1 ? (std::stod(*n1) - std::stod(*n0)) / wall : 0;
    state.counters["cpu_pct_one_core"] = 100.0 * cpu / wall;
    state.counters["rss_MiB"] = RssMiB();
    state.counters["space_MiB"] = space_mib;
    state.counters["notifications_per_s"] = rate;
    std::printf("opcua server of all points: %d points, %d monitored at 1 s by one node-opcua client%s: CPU %.2f %% of one "
                "core, RSS %.1f MiB (address space %.1f MiB, built in %.0f ms), %.0f notifications/s\n",
                kPoints, kMonitored, with_events ? ", every value also a cloud value each second" : "",
                100.0 * cpu / wall, RssMiB(), space_mib, build_ms, rate);
  }
  stop = true;
  feeder.join();
  manager.Stop();
  guard.reset();
  io.stop();
  io_thread.join();
}

}  // namespace

BENCHMARK(BM_OpcUaServer100000Points10000Monitored)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
