// The "Custom" handler: the channel's own scripts define the payload. The receive script (the
// body of `input(topic, payload)`) turns each message of "subTopic" into point values; the
// optional write script (the body of `setValue(deviceAddr, pointAddr, value)`) turns one write
// into one message. Each channel has its own interpreter; one script runs at a time.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "driver/mqtt/collector.h"
#include "driver/mqtt/family_handlers.h"
#include "driver/mqtt/queue.h"
#include "driver/mqtt/script_host.h"

namespace corvane::driver::mqtt {

// One item of the receive script's result: "addr" (device address + address), "value", "time"
// (accepted, not used).
struct CustomValueItem {
  std::string Addr;
  corvane::Value Value;
};
Result<std::vector<CustomValueItem>> CustomValueItems(const std::optional<OrderedJson>& result);

// JSON text without the white space between its tokens (strings kept byte for byte).
Result<std::string> CompactJson(std::string_view text);

class CustomHandler final : public IHandler, public std::enable_shared_from_this<CustomHandler> {
 public:
  explicit CustomHandler(Collector& c, ScriptHost::Limits limits = {});
  ~CustomHandler() override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  Result<> SetValue(MeasurePoint& point, const std::string& value) override;
  void Close() override;
  void OnConnected() override;
  Result<> Start() override;

 private:
  struct Message {
    std::string Topic, Payload;
  };
  void handle(const Message& m);

  Collector& conn_;
  const ScriptHost::Limits limits_;
  std::mutex mu_;  // held around every script run
  AddressMap point_addr_map_;
  std::unique_ptr<ScriptHost> vm_;
  bool could_set_value_ = false;
  std::atomic<bool> started_{false};
  BoundedQueue<Message> buffer_{1000};
  std::jthread task_;
};

}  // namespace corvane::driver::mqtt
