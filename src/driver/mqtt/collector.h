// The MQTT collector of "MQTT" channels: one MQTT 5 connection to a broker, a topic router, and
// the payload handler that the channel's "dataSpec" names. The handler subscribes its topics on
// every connection, parses received messages in the receive task and applies them to the points
// in a task of its own; writes become MQTT messages of its family.
//
// Tasks: Start runs in the channel's task (the 1 s dead-time pass); the connection manager adds
// its receive and connection tasks; each handler runs one task. SetValue and BatchSetValue run in
// the writers' tasks under the write lock, one write per channel at a time.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "driver/base_collector.h"
#include "driver/mqtt/client.h"
#include "driver/mqtt/options.h"
#include "driver/mqtt/router.h"
#include "log/log.h"

namespace corvane::driver::mqtt {

class Collector;

// A payload handler: one per channel, chosen by "dataSpec".
class IHandler {
 public:
  virtual ~IHandler() = default;
  // The values of one device.
  virtual Result<> BatchSetValue(const iot::BatchSetValueRequest& req) = 0;
  // One value text to one non-virtual point.
  virtual Result<> SetValue(MeasurePoint& point, const std::string& value) = 0;
  // Ends the handler's task; queued messages are dropped.
  virtual void Close() = 0;
  // Each time the broker link comes up: subscribes the handler's topics.
  virtual void OnConnected() = 0;
  // Starts the handler's task.
  virtual Result<> Start() = 0;
};

// The package logger ("mqtt-coll").
const log::Log& PackageLog();

class Collector final : public BaseCollector {
 public:
  explicit Collector(std::shared_ptr<models::DataChannel> row);
  ~Collector() override;

  Result<> Start() override;
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return running_.load(); }

  // Services of the handlers.
  bool Subscribe(const std::string& filter, int qos, MessageHandler handler);
  Result<> Publish(const std::string& topic, int qos, bool retain, std::string_view payload);
  void MessageDump(std::string_view topic, std::string_view payload) const;
  const MQTTChannel& Option() const { return *option_; }
  bool Connected() const { return connected_.load(); }

 private:
  void onConnected();
  void onMessage(const std::string& topic, const std::string& payload);
  std::shared_ptr<Client> client() const;
  std::shared_ptr<IHandler> handler() const;

  std::mutex write_mu_;
  MQTTChannel* option_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<bool> running_{true};
  Router router_;
  mutable std::mutex mu_;  // client_, handler_, stop_
  std::shared_ptr<Client> client_;
  std::shared_ptr<IHandler> handler_;
  std::stop_source stop_;
};

// The handler of a "dataSpec" text (exact match), or "mqtt data spec not supported".
Result<std::shared_ptr<IHandler>> NewHandler(std::string_view data_spec, Collector& c);

// The factory of "MQTT".
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::mqtt
