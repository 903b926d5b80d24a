// The payload handlers of the other families: "Corvane-V2" (values by meter and tag, set commands
// acknowledged per gateway), "Kepware"/"KEPServer"/"TopServer" (a KEPServer MQTT agent; points by
// device address + address; writes without acknowledgement) and "WinCC" (one value a message on
// the channel's topic; no writes). The Kepware and WinCC handlers run the 1 s dead-time pass.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "driver/mqtt/collector.h"
#include "driver/mqtt/queue.h"

namespace corvane::driver::mqtt {

// One value message of the v2 family: "time" (local "YYYY-MM-DD hh:mm:ss", empty: now) and
// "data" (device ID to items of "id" and "value").
struct TNData {
  std::string Time;
  std::map<std::string, std::vector<std::pair<std::string, corvane::Value>>> Data;
};
Result<TNData> DecodeTNData(std::string_view payload);

// The gateway ID of a v2 topic: the first of two levels or the fourth of four; nullopt otherwise.
std::optional<std::string> V2TopicGateway(std::string_view topic);

class V2Handler final : public IHandler, public std::enable_shared_from_this<V2Handler> {
 public:
  explicit V2Handler(Collector& c);
  ~V2Handler() override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  Result<> SetValue(MeasurePoint& point, const std::string& value) override;
  void Close() override;
  void OnConnected() override;
  Result<> Start() override;

 private:
  struct SetAck {
    std::string Result;
  };
  void onData(const std::string& topic, const std::string& payload);
  void onAck(const std::string& topic, const std::string& payload);
  Result<> set(const std::string& device_id, const std::string& point_id, const std::string& value);
  void apply(const TNData& d);

  Collector& conn_;
  std::mutex acks_mu_;
  std::map<std::string, std::shared_ptr<ReplyToken<SetAck>>, std::less<>> acks_;
  BoundedQueue<TNData> queue_{1000};
  std::jthread task_;
};

// One message of a KEPServer agent: "timestamp" (Unix ms; 0 or less: now) and "values" (items of
// "id" the point address, "v" the value, "q", "t").
struct KepwareData {
  int64_t Timestamp = 0;
  std::vector<std::pair<std::string, corvane::Value>> Values;
};
Result<KepwareData> DecodeKepwareData(std::string_view payload);

// One WinCC value: "time" (RFC 3339), "name" (the point address), "value", "qualityCode".
struct WinccValueItem {
  std::string Name;
  corvane::Value Value;
};
Result<WinccValueItem> DecodeWinccValue(std::string_view payload);

// The points with an address (device address followed by address), by that address.
using AddressMap = std::unordered_map<std::string, std::shared_ptr<MeasurePoint>>;
AddressMap PointsByAddress(const DeviceMap& devices);

class KepwareHandler final : public IHandler, public std::enable_shared_from_this<KepwareHandler> {
 public:
  explicit KepwareHandler(Collector& c);
  ~KepwareHandler() override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  Result<> SetValue(MeasurePoint& point, const std::string& value) override;
  void Close() override;
  void OnConnected() override;
  Result<> Start() override;

 private:
  std::string agent() const;
  void apply(const KepwareData& d);

  Collector& conn_;
  mutable std::mutex mu_;  // agent_, by_id_
  std::string agent_;
  AddressMap by_addr_;
  std::unordered_map<std::string, std::string> by_id_;  // "device.point" -> address
  BoundedQueue<KepwareData> queue_{1000};
  std::jthread task_;
};

class WinCCHandler final : public IHandler, public std::enable_shared_from_this<WinCCHandler> {
 public:
  explicit WinCCHandler(Collector& c);
  ~WinCCHandler() override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  Result<> SetValue(MeasurePoint& point, const std::string& value) override;
  void Close() override;
  void OnConnected() override;
  Result<> Start() override;

 private:
  Collector& conn_;
  AddressMap by_addr_;
  BoundedQueue<WinccValueItem> queue_{1000};
  std::jthread task_;
};

}  // namespace corvane::driver::mqtt
