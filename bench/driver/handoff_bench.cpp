// The poll hand-off of changed values: 100 devices x 100 int points, one device a pass in turn (as
// 100 channels polling one slave each), every value changed by its update, through the processor
// into the memory cache and onto "iot.cloud.deviceData" (one subscriber). One iteration is one
// pass of one device: the Time column per pass, items_per_second the values per second on one
// core. The points of 99 other devices are touched in between, so each pass meets its points as
// a poll a second later does: mostly out of the nearest caches.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "driver/point_map.h"
#include "eventbus/eventbus.h"
#include "log/log.h"

using namespace corvane;
using namespace corvane::driver;

namespace {

constexpr int kDevices = 100;
constexpr int kPoints = 100;

struct Polled {
  std::shared_ptr<Device> device;
  std::vector<MeasurePoint*> points;  // in address order, as a frame's decoding meets them
};

std::vector<Polled> Devices() {
  std::vector<Polled> devices;
  SharedText::Pool texts;
  for (int d = 0; d < kDevices; ++d) {
    auto dev = std::make_shared<Device>(fmt::format("handoff-{}", d));
    std::vector<MeasurePoint*> points;
    for (int i = 0; i < kPoints; ++i) {
      models::DevicePoint row;
      row.DeviceID = dev->ID;
      row.PointID = fmt::format("r{}", i);
      row.Name = row.PointID;
      row.Type = std::string("int");
      row.ValueType = std::string("int16");
      row.AccessMode = std::string("rw");
      row.UpdateInterval = 1000;
      auto p = std::make_shared<MeasurePoint>(row, &texts);
      if (!p->CompileExpression()) std::abort();
      dev->PointMap.Insert(p);
      points.push_back(p.get());
    }
    devices.push_back({std::move(dev), std::move(points)});
  }
  return devices;
}

void BM_HandOff100Points(benchmark::State& state) {
  auto devices = Devices();
  uint64_t handed = 0;
  auto sub = eventbus::SubscribeCloudRealtimeData([&](const eventbus::PointDataListPtr& l) { handed += l->size(); });
  const log::Log logger;
  int64_t tick = 0;
  size_t d = 0;
  for (auto _ : state) {
    Device& dev = *devices[d].device;
    const int64_t v = tick + static_cast<int64_t>(d);
    for (MeasurePoint* p : devices[d].points) (void)p->UpdateValue(Value(v));
    dev.PointMap.HandleData(dev, Time::Now(), logger);
    if (++d == devices.size()) {
      d = 0;
      ++tick;
    }
  }
  sub.Unsubscribe();
  if (handed != static_cast<uint64_t>(state.iterations()) * kPoints) state.SkipWithError("values were not all handed on");
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_HandOff100Points);

}  // namespace
