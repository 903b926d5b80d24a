// Publishing cost of the system bus: one event, three subscribers.
#include <atomic>

#include <benchmark/benchmark.h>

#include "eventbus/eventbus.h"

namespace {

using namespace corvane;

void BM_PublishDeviceDataToThreeSubscribers(benchmark::State& state) {
  eventbus::Bus bus;
  uint64_t seen = 0;
  // Quality is 0 in the event below, so the added 1 is what makes the sum move: each handler call
  // counts one.
  for (int i = 0; i < 3; ++i)
    eventbus::SubscribeDeviceData(bus, [&seen](const eventbus::PointDataPtr& p) { seen += p->Quality + 1; });
  // Built once outside the loop, so only Publish is timed; the next benchmark builds the event
  // inside the loop instead.
  eventbus::DeviceDataEvent ev(iot::PointData{"device-01", "temperature", Value(21.5), 0, Time::Now(), false});
  for (auto _ : state) bus.Publish(ev);
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishDeviceDataToThreeSubscribers);

// As the processor does it: a new shared record per value, then the publication.
void BM_BuildAndPublishDeviceData(benchmark::State& state) {
  eventbus::Bus bus;
  uint64_t seen = 0;
  for (int i = 0; i < 3; ++i)
    eventbus::SubscribeDeviceData(bus, [&seen](const eventbus::PointDataPtr& p) { seen += p->Quality + 1; });
  iot::PointData p{"device-01", "temperature", Value(21.5), 0, Time::Now(), false};
  // The event is a temporary made from p on each pass, so its construction and destruction are
  // timed too. p is not moved from and serves the next pass unchanged.
  for (auto _ : state) bus.Publish(eventbus::DeviceDataEvent(p));
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndPublishDeviceData);

// Several publishers on one topic contend for the bus mutex.
void BM_PublishContended(benchmark::State& state) {
  // Static, because the benchmark library runs this function once in each of the four threads and
  // they must all share one bus and one counter.
  static eventbus::Bus* bus = nullptr;
  static std::atomic<uint64_t> seen{0};
  // Thread 0 alone creates and deletes the bus. This holds because the library lets no thread into
  // the timed loop before all have reached it, and none out before all have finished.
  if (state.thread_index() == 0) {
    bus = new eventbus::Bus();
    for (int i = 0; i < 3; ++i)
      eventbus::SubscribeDeviceData(*bus, [](const eventbus::PointDataPtr&) { seen.fetch_add(1, std::memory_order_relaxed); });
  }
  eventbus::DeviceDataEvent ev(iot::PointData{"device-01", "temperature", Value(21.5), 0, Time::Now(), false});
  for (auto _ : state) bus->Publish(ev);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete bus;
    bus = nullptr;
  }
}
BENCHMARK(BM_PublishContended)->Threads(4)->UseRealTime();

}  // namespace
