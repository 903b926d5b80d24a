// The SNMP collector of "SNMP" channels: every 100 ms the points whose update interval has passed
// are gathered across all devices and asked for in GETs of at most MaxOids OIDs; the answers go
// through the point pipeline and the changed values are handed on after each pass, the dead-time
// pass runs once a second. It never writes to the agent: writes to virtual points go through the
// pipeline, writes to other points are refused.
//
// Tasks: Start runs in the channel's task and does all the agent work; Stop may come from any
// task, cancels a request in flight and waits up to 10 s for Start to end.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "driver/base_collector.h"
#include "driver/snmp/client.h"
#include "driver/snmp/options.h"

namespace corvane::driver::snmp {

// The client settings of a channel's options after the defaults: port 0 -> 161, transport empty
// -> "udp", time-out below 3000 ms -> 3000, retries outside 0..20 -> 3, versions other than 1 and
// 3 -> 2c. Fills the defaults into the record too (MaxOids 0 or less -> 60).
ClientSettings SettingsOf(SnmpChannel& o);

// Splits the OIDs of one pass into requests of at most max_oids each.
std::vector<std::vector<std::string>> Batches(const std::vector<std::string>& oids, size_t max_oids);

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
  struct Point {
    MeasurePoint* point;
    std::string oid;
    std::optional<std::chrono::steady_clock::time_point> last_request;
  };
  void connect(std::stop_token st);
  bool open();
  void gather();
  void send(const std::vector<std::string>& oids, const std::vector<MeasurePoint*>& points);
  Result<> write(const std::string& device_id, const std::string& point_id, const std::string& value);

  SnmpChannel* option_ = nullptr;
  std::unique_ptr<Client> client_;  // used by Start's task only
  bool connected_ = false;          // Start's task only
  std::vector<Point> points_;       // Start's task only
  std::shared_ptr<const DeviceMap> devices_;

  std::atomic<bool> running_{true};
  std::stop_source stop_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool started_ = false, done_ = false;
};

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::snmp
