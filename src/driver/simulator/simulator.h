// The simulator collector: points with a generator text get a value generator; every 100 ms the
// generators are asked for values, which are converted by the point type and handed on like
// any collected value. Writes set points without a generator through the point pipeline.
//
// It runs on the PLC template's pieces: its own records in a point table (the generator of each
// point), one frame due every 100 ms and the template's pass loop; it has no link.
//
// Each tick (generation and hand-off of every device) and each write hold the collector lock.
// The running flag is set at construction and cleared by Stop; a stopped collector is not
// started again.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/base_collector.h"
#include "driver/plc/plc.h"
#include "driver/simulator/generator.h"
#include "iot/iot.h"
#include "models/data_channel.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::driver::simulator {

inline constexpr std::string_view kProtocol = "Simulator";
inline constexpr std::chrono::milliseconds kTick{100};

// The record of a point with a generator text: its generator (the point's own), or none when the
// text did not parse.
struct SimulatePoint {
  std::unique_ptr<SimulateFunc> Fn;
};

class Collector final : public BaseCollector {
 public:
  explicit Collector(std::shared_ptr<models::DataChannel> channel);
  ~Collector() override;

  // Loads the points, reports the channel connected and ticks until Stop.
  Result<> Start() override;
  // Clears the running flag and cancels the loop; does not wait for it.
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return poller_.Running(); }

  // Gives a point with a generator text its generator; "parse address error: %s" when the text
  // does not parse (the point then has an empty generator slot).
  Result<> AddPoint(Device& device, MeasurePoint& point);
  // Loads the points as Start does (InitPoints with AddPoint).
  Result<> LoadPoints();
  // One tick at t: generation for every device, then its hand-off.
  void Tick(const Time& t);
  // The point's generator slot, or nullptr when it has none (tests).
  const SimulatePoint* Generator(const MeasurePoint& point) const;

 private:
  using Table = plc::PointTable<SimulatePoint>;
  Result<> Run();
  Result<> Write(const std::string& device_id, MeasurePoint& point, const std::string& value);

  mutable std::mutex mu_;  // ticks and writes
  plc::Poller poller_;
  Table loading_;  // filled by AddPoint (the loading task only)
  Table table_;    // under mu_
  std::map<const Device*, std::vector<Table::Item*>> generated_;  // under mu_: each device's generated points
};

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> channel);
// Registers the simulator's descriptor ("Simulator", factory NewCollector; descriptor.cpp) in the
// protocol table (start-up).
void Register();

}  // namespace corvane::driver::simulator
