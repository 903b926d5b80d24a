// The simulator collector: points with a generator text get a value generator; every 100 ms the
// generators are asked for values, which are converted by the point type and handed on like
// any collected value. Writes set points without a generator through the point pipeline.
//
// Each tick (generation and hand-off of every device) and each write hold the collector lock.
// The running flag is set at construction and cleared by Stop; a stopped collector is not
// started again.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "driver/base_collector.h"
#include "driver/simulator/generator.h"
#include "iot/iot.h"
#include "models/data_channel.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::driver::simulator {

inline constexpr std::string_view kProtocol = "Simulator";
inline constexpr std::chrono::milliseconds kTick{100};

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
  bool IsRunning() const override { return running_.load(std::memory_order_acquire); }

  // Gives a point with a generator text its generator; "parse address error: %s" when the text
  // does not parse (the point then has an empty generator slot).
  Result<> AddPoint(Device& device, MeasurePoint& point);
  // One tick at t: generation for every device, then its hand-off.
  void Tick(const Time& t);

 private:
  Result<> Run();
  Result<> Write(const std::string& device_id, MeasurePoint& point, const std::string& value);

  std::mutex mu_;  // ticks and writes
  std::atomic<bool> running_{true};
  std::mutex cancel_mu_;
  std::optional<std::stop_source> cancel_;
};

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> channel);
// Registers NewCollector under "Simulator" in the collector registry (start-up wiring).
void Register();

}  // namespace corvane::driver::simulator
