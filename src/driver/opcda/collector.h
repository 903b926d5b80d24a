// The OPC DA collector of "OPC DA" channels. It reaches the OPC DA server through tarnbridge
// (the OpcProxy service) with a primary ProxyClient and, when a backup address and ProgID are
// set, a backup one chosen while connecting. Every 100 ms it reads the due points one by one,
// maps the OPC DA quality onto the point's quality, and re-adds items that have no value yet.
//
// Tasks: Start runs in the channel's task (dialling, initialising, scanning); writes come from
// other tasks under the collector's lock; server lists, browsing and the one-time reads of the
// web come from the web's tasks without it, so several calls share the proxy connection at once.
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
#include <vector>

#include "driver/base_collector.h"
#include "driver/opcda/options.h"
#include "driver/opcda/proxy_client.h"

namespace corvane::driver::opcda {

// Corvane's quality of an OPC DA quality word.
uint16_t MapQuality(int16_t q);

// The item ID of a point and, for bit points, the bit of the item's value.
struct OpcDaPoint {
  std::string Addr;  // item ID
  int BitOffset = 0;
  Time LastReadTime;  // zero: never read
};
// A point of value type "bit" and type "bool".
bool IsBitPoint(const PointRow& p);
// The point's record; none for virtual points and points without an address.
std::optional<OpcDaPoint> PointAddress(const PointRow& p);
// Bit `bit` of the decimal integer text; false outside 0..63. Error when the text is no integer.
Result<bool> BitOf(std::string_view text, int bit);
// The node list of a "nodes" text: split at every ",".
std::vector<std::string> SplitNodes(std::string_view nodes);

// One value of a one-time read for the web.
struct TagItemValue {
  std::string Value;
  int64_t Quality = 0;    // the OPC DA quality, unmapped
  int64_t Timestamp = 0;  // ms since 1970
};

class Collector final : public BaseCollector {
 public:
  static constexpr auto kScanInterval = std::chrono::milliseconds(100);
  static constexpr auto kRetryInterval = std::chrono::seconds(10);
  static constexpr auto kStopWait = std::chrono::seconds(10);

  explicit Collector(std::shared_ptr<models::DataChannel> row);
  ~Collector() override;

  Result<> Start() override;
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return running_.load(); }
  std::string Address() const override;
  Result<OrderedJson> Browse() override;
  Result<std::vector<std::string>> GetOPCServers() override;

  // Adds the items, waits a second, reads each once: item ID -> value, items without a value left out.
  Result<std::map<std::string, TagItemValue>> BrowseVars(const std::vector<std::string>& tags);

  // Shortens the intervals (tests): the retry of Init and the wait of BrowseVars.
  void SetIntervals(std::chrono::milliseconds retry, std::chrono::milliseconds browse_wait);

 private:
  struct ScanPoint {
    std::shared_ptr<MeasurePoint> point;
    OpcDaPoint addr;
  };
  std::shared_ptr<ProxyClient> current() const;
  void setCurrent(std::shared_ptr<ProxyClient> c);
  std::shared_ptr<ProxyClient> chooseClient();
  void connectProxy(std::stop_token st);
  Result<> scan();
  Result<> write(const std::string& device_id, const std::string& point_id, const std::string& value);

  OpcDaChannel* option_ = nullptr;
  std::shared_ptr<ProxyClient> client1_, client2_;
  mutable std::mutex current_mu_;
  std::shared_ptr<ProxyClient> current_;
  bool connected_ = false;  // Start's task only
  std::map<std::string, std::vector<ScanPoint>, std::less<>> scan_;  // device ID -> points; Start's task only
  std::chrono::milliseconds retry_ = kRetryInterval;
  std::chrono::milliseconds browse_wait_ = std::chrono::seconds(1);

  std::mutex mu_;  // keeps writes apart
  std::atomic<bool> running_{true};
  std::stop_source stop_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool started_ = false, done_ = false;
};

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::opcda
