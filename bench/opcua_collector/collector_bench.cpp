// One "OPC UA" channel subscribed (1 s publishing interval) to 10,000 Double nodes of node-opcua's
// server, which changes every one of them every second, through the whole hand-off into the memory
// cache. Reports the CPU time of this process (the collector, our OPC UA stack and the pipeline;
// the server runs in its own process) as a percentage of one core over a fixed window, its resident
// memory, and the values handed on per second.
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

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/opcua/collector.h"
#include "driver/opcua/descriptor.h"
#include "eventbus/eventbus.h"
#include "log/log.h"
#include "opcua/node_peer.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace corvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Also the expected values_per_s, as each node changes once a second and is published once a
// second.
constexpr int kNodes = 10000;
// Starts only after the initial values have arrived, and lets the load of the first reads and the
// subscription setup die down.
constexpr auto kWarmUp = 6s;
constexpr auto kWindow = 10s;

// Covers all threads of this process, including the collector task and the io_context thread, so
// the result can exceed the wall time.
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Resident memory from the VmRSS line, converted from kB; 0 if the line is missing.
double RssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Replaces process-wide hooks, so it has to run before the collector starts. Points come from
// memory, and state writes report success without storing anything.
void Setup() {
  log::Std().SetLevel(log::Level::Warn);
  driver::SetChannelConsole([](std::string_view) {});
  driver::SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
  driver::SetPointRowsReader([](std::string_view channel) -> Result<std::vector<models::DevicePoint>> {
    models::DevicePoint base;
    base.DeviceID = std::string(channel);
    base.Type = "double";
    base.ValueType = "float64";
    base.AccessMode = "rw";
    // The prefix and the point address together spell a string node ID: b0 becomes ns=1;s=b0, and
    // the last one is ns=1;s=b9999. The server script must use the same names.
    base.DevAddr = "ns=1;s=";
    base.DataChannelID = std::string(channel);
    std::vector<models::DevicePoint> rows(kNodes, base);
    for (int i = 0; i < kNodes; ++i) {
      rows[i].PointID = fmt::format("b{}", i);
      rows[i].Name = rows[i].PointID;
      rows[i].Addr = rows[i].PointID;
    }
    return rows;
  });
}

void BM_Subscribe10000Nodes(benchmark::State& state) {
  driver::opcua::Register();
  Setup();
  if (!corvane::testing::NodeOpcuaInstalled()) {
    state.SkipWithError("node-opcua missing: scripts/install-deps.sh --peers");
    return;
  }
  // Certificate files go to a temporary directory, set through the environment before a collector
  // exists. It is declared early so that it outlives the collector.
  corvane::testing::TempDir pki;
  ::setenv("OPCUA_PKI_DIR", pki.Path().c_str(), 1);
  // Chosen here and passed to the server script, because the channel endpoint below needs the same
  // number.
  const int port = corvane::testing::FreePort();
  corvane::testing::ChildProcess server;
  if (!server.Start(corvane::testing::NodeArgs("opcua_collector_server.js", {std::to_string(port), std::to_string(kNodes)})) ||
      !server.WaitFor("READY", 120s)) {
    state.SkipWithError("the OPC UA server did not start");
    return;
  }

  asio::io_context io;
  // run() returns as soon as a context has no work, and the thread below starts before the
  // collector has queued anything. The guard keeps it running until the teardown.
  auto guard = asio::make_work_guard(io);
  std::jthread io_thread([&] { io.run(); });

  // Added to by the event callback, possibly on another thread, and read by the benchmark thread
  // for both the readiness check and the rate.
  std::atomic<uint64_t> values{0};
  auto sub = eventbus::SubscribeCloudRealtimeData(
      [&](const eventbus::PointDataListPtr& l) { values.fetch_add(l->size(), std::memory_order_relaxed); });

  for (auto _ : state) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "bench-ua";
    row->Name = row->ID;
    row->Protocol = "OPC UA";
    row->Options.emplace();
    driver::opcua::OpcUaChannel o;
    o.Endpoint = "opc.tcp://127.0.0.1:" + std::to_string(port);
    o.SecurityPolicy = "None";
    o.SecurityMode = "None";
    o.SubscriptionInterval = 1000;
    row->Options->Set(o);
    driver::opcua::Settings s;
    // The collector works on this borrowed context, so it must be stopped before the context is.
    s.io = &io;
    auto collector = std::make_shared<driver::opcua::Collector>(row, s);
    std::jthread task([collector] { (void)collector->Start(); });
    // Connected, first read done and every item delivering.
    const auto ready_by = std::chrono::steady_clock::now() + 60s;
    while (values.load() < 2 * kNodes && std::chrono::steady_clock::now() < ready_by) std::this_thread::sleep_for(100ms);
    // By now 20000 values, two for each node on average, have arrived or 60 s have passed. A
    // timeout does not end the run; it shows as a low values_per_s.
    std::this_thread::sleep_for(kWarmUp);
    const uint64_t v0 = values.load();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double cpu = ProcessCpuSeconds() - cpu0;
    // Measured rather than taken as 10 s, since the sleep may overrun and both the percentage and
    // the rate divide by it.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t handed = values.load() - v0;
    // Read before Stop, while the subscription and its buffers are still in memory.
    const double rss = RssMiB();
    (void)collector->Stop();
    // Assigning an empty jthread joins the old one. Stop has to come first, because the task
    // ignores the stop token and would otherwise keep the join waiting.
    task = {};

    state.counters["cpu_pct_one_core"] = 100.0 * cpu / wall;
    state.counters["rss_MiB"] = rss;
    // For example, 100000 values in a window of 10 s give 10000 a second, which matches the
    // expected figure printed below.
    state.counters["values_per_s"] = static_cast<double>(handed) / wall;
    std::printf("opc ua collector: 1 channel, %d subscribed nodes changing every second: CPU %.2f %% of one core, "
                "RSS %.1f MiB, %.0f values/s handed on (%d expected)\n",
                kNodes, 100.0 * cpu / wall, rss, static_cast<double>(handed) / wall, kNodes);
  }
  // Teardown runs from the consumer back to the source: the callback goes before its counter, then
  // the context is released and stopped so that io_thread can be joined on return, and the server
  // process ends last.
  sub.Unsubscribe();
  guard.reset();
  io.stop();
  server.Stop();
}

}  // namespace

// One iteration is enough, since the body averages over its own window. Real time is reported
// because this thread mostly sleeps.
BENCHMARK(BM_Subscribe10000Nodes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
