// The MTConnect collector of "MTConnect" channels: every scan interval one GET of the agent's
// "current" document; the Samples and Events items of every ComponentStream go to the point whose
// device and point address join to the item's dataItemId, then the changed values are handed on.
// It never writes to the agent: writes to virtual points go through the pipeline, writes to other
// points are refused.
//
// Tasks: Start runs in the channel's task and polls; writes come from other tasks and are
// serialised by the collector's lock; Stop may come from any task, aborts a request in flight and
// waits up to 10 s for Start to end.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "driver/base_collector.h"
#include "driver/mtconnect/options.h"

namespace corvane::driver::mtconnect {

// One data item of a current document.
struct Item {
  std::string id;  // dataItemId
  std::string value;
  std::string timestamp;
};

// The Samples items, then the Events items, of every ComponentStream of an MTConnectStreams
// document, in document order, element names compared without their namespace. A body that is
// not XML is an error.
Result<std::vector<Item>> ReadItems(std::string_view body);

// The agent's base address: "http://" put in front unless it begins with "http".
std::string BaseAddress(std::string_view addr);

class Collector final : public BaseCollector {
 public:
  explicit Collector(std::shared_ptr<models::DataChannel> row);
  ~Collector() override;

  Result<> Start() override;
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return running_.load(); }
  std::string Address() const override;

 private:
  Result<> init();
  void scanPoints(const std::string& base, std::stop_token st);
  Result<> write(const std::string& device_id, const std::string& point_id, const std::string& value);

  MTConnectChannel* option_ = nullptr;
  std::map<std::string, MeasurePoint*, std::less<>> pointMap_;  // Start's task only
  std::shared_ptr<const DeviceMap> devices_;

  std::mutex mu_;  // serialises writes
  std::atomic<bool> running_{true};
  std::stop_source stop_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool started_ = false, done_ = false;
};

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::mtconnect
