// The IEC 104 collector of "IEC-60870-5-104" channels: one client station towards the channel's
// station, received information objects mapped to points by type family and address, a general
// interrogation, a counter interrogation and a clock synchronization each at its interval (and a
// general interrogation on every new connection), the changed values handed on once a second,
// and set values written as process commands.
//
// Tasks: Start runs in the channel's task (hand-off and periodic requests, 1 s tick); the client
// adds its own tasks, and its handler task updates the points under their own locks. SetValue and
// BatchSetValue only queue commands at the client. Stop may come from any task; it waits up to
// 10 s for Start to end. The point tables and the client are made by Start before the client
// runs and are published under mu_, so a write that arrives meanwhile sees none or all of them.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "driver/base_collector.h"
#include "driver/iec104/options.h"
#include "driver/iec104/points.h"
#include "protocol/iec104/cs104/client.h"

namespace corvane::driver::iec104 {

namespace cs104 = protocol::iec104::cs104;

class Collector final : public BaseCollector {
 public:
  // Keeps the row's "iec104" record with its defaults filled in; without one logs
  // "未设置通道通讯参数！" and Start fails.
  explicit Collector(std::shared_ptr<models::DataChannel> row);
  ~Collector() override;

  Result<> Start() override;
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return running_.load(); }
  std::string Address() const override;

  // The handler's work on one received unit.
  void HandleASDU(asdu::ASDU& a);

 private:
  class Handler;
  class LogBridge;
  // The points with an address: by "%d.%d" of type family and address (a later point with the
  // same key replaces an earlier one), and each point's parsed address. The device map they
  // point into is kept alive with them.
  struct Tables {
    std::shared_ptr<const DeviceMap> devices;
    std::unordered_map<std::string, MeasurePoint*> byKey;
    std::unordered_map<const MeasurePoint*, PointAddress> byPoint;
  };
  Result<> init();
  Result<> addPoint(Tables& t, MeasurePoint& point);
  Result<> setValue(MeasurePoint& point, std::string_view text);
  static void apply(MeasurePoint& point, const Update& u);
  std::shared_ptr<const Tables> tables() const;

  IEC104Channel* option_ = nullptr;
  std::string address_;  // written once by init, before the client runs

  mutable std::mutex mu_;  // tables_ and client_
  std::shared_ptr<const Tables> tables_;
  std::shared_ptr<cs104::Client> client_;

  std::atomic<bool> running_{true};
  std::atomic<bool> reconnected_{false};  // a new connection: interrogate on the next tick
  std::stop_source stop_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool started_ = false, done_ = false;
};

// The factory of "IEC-60870-5-104".
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::iec104
