// Northbound forwarding: compression cost per KB of a real-time message, and values per second
// through the v3 point batch writer to the local mosquitto (CORVANE_MQTT_ADDR), with and without gzip.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "iot/iot.h"
#include "transpond/common/compress.h"
#include "transpond/transpond_v3/connector.h"

namespace {

using namespace corvane;

// Spreads n values over ten devices, with point IDs unique across all of them: i = 14 gives
// device-4, point-14 and the value 23.5.
std::vector<iot::PointData> Points(int n) {
  std::vector<iot::PointData> v;
  for (int i = 0; i < n; ++i) {
    iot::PointData p;
    p.DeviceID = "device-" + std::to_string(i % 10);
    p.PointID = "point-" + std::to_string(i);
    p.Value = Value(20.0 + i * 0.25);
    p.Timestamp = Time::Now();
    v.push_back(std::move(p));
  }
  return v;
}

// A real-time message of 100 values (about 11 KB of JSON).
const std::string& Message() {
  // Built on the first call and kept for the whole run, so the compression and checksum benchmarks
  // work on the same bytes. They fetch it before their loops, which keeps the encoding out of the
  // timing.
  static const std::string text = iot::EncodeList(Points(100));
  return text;
}

// Call this after the loop, when iterations() is final. kIsRate alone would give KB per second and
// kInvert turns that into seconds per KB: 1000 KB in 0.01 s show as 10 µs.
void PerKB(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["time_per_KB"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1024.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Gzip100Values(benchmark::State& state) {
  const std::string& text = Message();
  for (auto _ : state) benchmark::DoNotOptimize(transpond::common::Gzip(text));
  PerKB(state, text.size());
}
BENCHMARK(BM_Gzip100Values);

void BM_SnappyFrame100Values(benchmark::State& state) {
  const std::string& text = Message();
  for (auto _ : state) benchmark::DoNotOptimize(transpond::common::SnappyFrame(text));
  PerKB(state, text.size());
}
BENCHMARK(BM_SnappyFrame100Values);

void BM_Crc32c(benchmark::State& state) {
  const std::string& text = Message();
  for (auto _ : state) benchmark::DoNotOptimize(transpond::common::Crc32c(text));
  PerKB(state, text.size());
}
BENCHMARK(BM_Crc32c);

// Values fed to the forwarding per second; the batch writer publishes 100 per message. Arg 1: gzip.
void BM_PublishThroughBatchWriter(benchmark::State& state) {
  const char* addr = std::getenv("CORVANE_MQTT_ADDR");
  if (!addr) {
    state.SkipWithError("CORVANE_MQTT_ADDR is not set");
    return;
  }
  std::string a(addr);
  auto c = std::make_shared<config::Config>();
  // The process ID and the argument keep the gateway IDs of parallel runs and of the two variants
  // apart.
  c->GatewayID = "nb-bench-" + std::to_string(getpid()) + "-" + std::to_string(state.range(0));
  c->SN = "SN-bench";
  c->MQTT.Enabled = true;
  // The variable must have the form host:port. The split is at the last colon, so "broker:1883"
  // gives "broker" and 1883; stoi throws if no number follows.
  c->MQTT.Host = a.substr(0, a.rfind(':'));
  c->MQTT.Port = std::stoi(a.substr(a.rfind(':') + 1));
  c->MQTT.KeepAlive = 30;
  c->MQTT.CompressionType = state.range(0) ? "gzip" : "";
  std::shared_ptr<const config::Config> cfg = c;
  transpond::transpond_v3::ForwarderOptions o;
  o.config = [cfg] { return cfg; };
  transpond::transpond_v3::Forwarder f(o);
  if (!f.Run()) {
    state.SkipWithError("run failed");
    return;
  }
  // Waits at most 500 × 10 ms = 5 s and goes on as soon as the connection is up.
  for (int i = 0; i < 500 && !f.Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!f.Connected()) {
    state.SkipWithError("not connected");
    return;
  }
  // Built once outside the timed loop; at 100 values per message, each pass feeds ten messages'
  // worth.
  const auto pts = Points(1000);
  for (auto _ : state) f.PublishPointData(pts);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pts.size()));
  f.StopAll();
}
// Wall time is used so that waiting counts too, not just this thread's CPU time.
BENCHMARK(BM_PublishThroughBatchWriter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
