// ProcessRealtimeData throughput: one producer hands over lists of 100 values (one poll), the
// writer saves batches of 50 into the memory map, or into the Redis of CORVANE_REDIS_ADDR.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/redis/redis.h"
#include "eventbus/eventbus.h"
#include "processor/processor.h"

namespace cache = corvane::cache;
namespace iot = corvane::iot;

namespace {

// Used twice: as the length of the list Poll builds and as the factor that turns iterations into
// values in Run, so items_per_second stays right when it changes.
constexpr int kPerPoll = 100;

std::vector<iot::PointData> Poll(const std::string& dev) {
  std::vector<iot::PointData> list;
  for (int i = 0; i < kPerPoll; ++i) {
    iot::PointData d;
    d.DeviceID = dev;
    d.PointID = "p" + std::to_string(i);
    d.Value = 20.0 + i * 0.25;
    d.Timestamp = corvane::Time::Now();
    list.push_back(std::move(d));
  }
  return list;
}

void Run(benchmark::State& state, std::shared_ptr<cache::Store> store) {
  // The first callback receives a batch and moves it into the store; the second publishes a value
  // on the bus. The store is captured by value, so the shared pointer keeps it alive for as long
  // as the processor holds the callback.
  corvane::processor::Processor proc([store](std::vector<iot::PointData> b) { store->Save(std::move(b)); },
                                     [](corvane::eventbus::PointDataPtr d) {
                                       corvane::eventbus::Publish(corvane::eventbus::DeviceDataEvent(std::move(d)));
                                     });
  // Built once before the timed loop, so making the strings and timestamps is not measured and
  // each pass hands over the same list.
  auto list = Poll("bench_dev");
  for (auto _ : state) proc.ProcessRealtimeData(list);
  // Runs after the loop has ended, so its time is not part of the measured figure.
  proc.Close();
  state.SetItemsProcessed(state.iterations() * kPerPoll);
  state.SetLabel("values/s = items_per_second");
}

void BM_ProcessRealtimeData_Memory(benchmark::State& state) { Run(state, std::make_shared<cache::MemoryStore>()); }
BENCHMARK(BM_ProcessRealtimeData_Memory)->UseRealTime();

void BM_ProcessRealtimeData_Redis(benchmark::State& state) {
  const char* addr = std::getenv("CORVANE_REDIS_ADDR");
  // An empty variable counts as unset, and the benchmark is then reported as skipped.
  if (addr == nullptr || *addr == '\0') {
    state.SkipWithError("CORVANE_REDIS_ADDR not set");
    for (auto _ : state) {
    }
    return;
  }
  corvane::cache::redis::Options o;
  o.addr = addr;
  auto client = corvane::cache::redis::NewClient(o);
  // One round trip before Run, so a server that is not reachable gives a skipped benchmark and no
  // meaningless throughput figure.
  if (!client->Do({"PING"})) {
    state.SkipWithError("Redis does not answer PING");
    for (auto _ : state) {
    }
    return;
  }
  Run(state, std::make_shared<cache::RedisStore>(client));
}
BENCHMARK(BM_ProcessRealtimeData_Redis)->UseRealTime();

}  // namespace
