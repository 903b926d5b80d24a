// The BACnet/IP collector of "BACnet_IP" channels: one BACnet/IP client on the channel's local
// address and port; the points of each BACnet device ("ip:port:instance") are grouped by update
// interval into frames and read with ReadPropertyMultiple in batches of 16; set values are
// written with WriteProperty.
//
// A device whose batches fail 3 times in a row has its points published offline (0x8031); each
// point is good again with its next good read. A property the device answers with an error marks
// only its own point bad (0x8000); the other points of the batch keep their values.
//
// Tasks: Start runs in the channel's task and polls; the client adds its reader task and handler
// tasks. Every batch and every write holds the collector's lock (network waits included), so a
// write waits for the batch in progress. Stop may come from any task; it waits up to 10 s for
// Start to end.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/bacnet/options.h"
#include "driver/base_collector.h"
#include "protocol/bacnet/client.h"

namespace corvane::driver::bacnet {

namespace bn = protocol::bacnet;
namespace btypes = protocol::bacnet::btypes;

// The BACnet address of a point.
struct BacnetPoint {
  uint16_t Area = 0;          // object type
  uint32_t Address = 0;       // object instance
  uint32_t PropertyType = 0;  // property identifier
  int BitOffset = 0;          // bit of a bit-string value (bit points)
  friend bool operator==(const BacnetPoint&, const BacnetPoint&) = default;
};

inline constexpr uint16_t kQualityBad = 0x8000;
inline constexpr size_t kBatchSize = 16;
inline constexpr int kFailedBatchesOffline = 3;
inline constexpr uint32_t kDefaultMaxApdu = 1476;
inline constexpr btypes::PropertyType kMaxApduLengthAccepted = 62;

// "AV1F" (analog-value 31, Present_Value), "AIUnits.2", bit points "BI1.3". Instances are
// hexadecimal; prefixes and property names are case-sensitive.
Result<BacnetPoint> parseAddress(const PointRow& point);
// "ip:port:instance" (white space around it removed) as a BACnet device.
Result<btypes::Device> ParseDeviceAddress(std::string_view dev_addr);
// The value text of a write as the point's value type asks ("bool", "uint8", "uint32", "string",
// "float32", "float64"). uint8 values above 255 are refused and sent as Unsigned.
Result<btypes::PropertyValue> convertValue(const PointRow& point, std::string_view text);
// A value read for a point, as the pipeline takes it; none for dates and times (not updated).
// A bit string gives the point's bit (false from bit 120 on).
std::optional<corvane::Value> ReadValue(const btypes::PropertyValue& v, const BacnetPoint& address);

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
  struct PolledPoint {
    MeasurePoint* point;
    BacnetPoint address;
  };
  struct Frame {
    int64_t Interval = 0;  // milliseconds
    std::optional<std::chrono::steady_clock::time_point> Time;
    std::vector<PolledPoint> points;
    bool isOK(std::chrono::steady_clock::time_point now) const;
  };
  struct BacnetDevice {
    btypes::Device device;
    std::map<int64_t, Frame> frameMap;
    int failed = 0;        // consecutive failed batches
    bool offline = false;  // its points were published offline
  };

  Result<> init();
  Result<> AddPoint(Device& device, MeasurePoint& point);
  void readMaxApdu();
  void readData(BacnetDevice& device, std::span<const PolledPoint> batch);
  void markOffline(BacnetDevice& device);
  Result<> setValue(const std::string& device_id, const std::string& point_id, const std::string& text);

  BacnetChannel* option_ = nullptr;
  std::string address_;

  std::mutex mu_;  // one batch or one write at a time
  // Writes waiting for mu_: the poll loop lets them go before its next batch, so a write waits
  // for at most the batch in progress, not for a whole pass over a silent device.
  std::atomic<int> writers_{0};
  std::map<std::string, std::unique_ptr<BacnetDevice>, std::less<>> bacnetDeviceMap_;
  std::map<const MeasurePoint*, std::pair<BacnetDevice*, BacnetPoint>> writable_;
  std::unique_ptr<bn::Client> client_;
  std::jthread reader_;

  std::atomic<bool> running_{true};
  std::stop_source stop_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool started_ = false, done_ = false;
};

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::bacnet
