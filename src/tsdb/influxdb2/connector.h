// The InfluxDB 2.x back end: organisation "velmora", the configured database as bucket, one
// measurement "<device>_<point>" per point with fields "v" and "q" (nanosecond time), Flux queries.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tsdb/common/connector.h"
#include "tsdb/common/settings.h"
#include "tsdb/influxdb2/client.h"

namespace corvane::tsdb::influxdb2 {

inline constexpr std::string_view kOrganization = "velmora";

struct Tuning {
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds reconnect_interval{1000};  // the check while the server is unhealthy
  std::chrono::milliseconds ping_timeout{5000};
  std::chrono::milliseconds store_timeout{5000};  // one write of the spool (Store)
  Options client;  // the write interface's batching and retries
};

class Connector final : public common::Connector {
 public:
  // Address ("address is empty" without one; "http://" put in front when missing), Database (the
  // bucket; "database is empty"), Token, or "<user>:<password>" when no token is given and both are
  // set; Retention for the bucket made at the first write. Starts the health check.
  static Result<std::shared_ptr<Connector>> New(const common::Settings& settings, Tuning tuning = {});
  ~Connector() override;

  std::string_view Type() const override { return "InfluxDB2"; }
  void Close() override;
  // Hands over no history: calls done once.
  void FetchHistory(Time start, Time end, common::RowsFunc rows, common::DoneFunc done) override;
  Result<common::QueryResponse> Query(const common::QueryRequest& req) override;
  Result<> SaveTSData(const std::vector<iot::PointData>& values) override;
  Result<> Store(const std::vector<iot::PointData>& values) override;

  bool Connected() const { return connected_.load(); }
  Client& client() { return client_; }

 private:
  Connector(std::string address, std::string token, const common::Settings& s, Tuning tuning);
  void Ping();
  Result<> Init();

  const Tuning tuning_;
  Client client_;
  const std::string bucket_;
  const int retention_;

  std::mutex mu_;
  bool inited_ = false;
  bool store_inited_ = false;  // Store ran the set-up against a healthy server
  bool closed_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> running_{true};
  std::atomic<bool> abort_{false};

  std::mutex ping_mu_;
  std::condition_variable_any ping_cv_;
  std::jthread ping_;
};

Result<std::shared_ptr<common::Connector>> NewConnector(const common::Settings& settings, Tuning tuning = {});

}  // namespace corvane::tsdb::influxdb2
