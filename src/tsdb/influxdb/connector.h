// The InfluxDB 1.x back end: one measurement "<device>_<point>" per point with fields "v" and "q",
// written in batches through the database's default retention policy, queried in InfluxQL.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "batch/batch_writer.h"
#include "tsdb/common/connector.h"
#include "tsdb/common/settings.h"
#include "tsdb/influxdb/client.h"

namespace corvane::tsdb::influxdb {

// Knobs of the back end; the defaults are the production values.
struct Tuning {
  std::chrono::milliseconds ping_interval{10000};
  // While the server does not answer it is checked this often, so a store that is back is seen
  // within about a second.
  std::chrono::milliseconds reconnect_interval{1000};
  std::chrono::milliseconds ping_timeout{5000};
  std::chrono::milliseconds store_timeout{5000};  // one write of the spool (Store)
  std::chrono::milliseconds request_timeout{30000};  // queries and writes
  int64_t batch_size = 5000;
  std::chrono::milliseconds batch_interval{1000};
  std::chrono::milliseconds retry_limit{10000};  // longest wait between two sends of a batch
  int64_t page_size = 2000;   // rows per read of the history re-send
  // Series read at once by the re-send: a few, so a re-send of many series after an outage does
  // not crowd out the live writes and reads of the store. Each series is read in time order.
  size_t parallel_reads = 4;
  size_t max_response = size_t{64} << 20;
  // The configured points; series names are resolved against them for the re-send. Without one,
  // a name is split at "_" (device ID before the first, point ID up to the second).
  common::PointResolver resolver;
};

class Connector final : public common::Connector {
 public:
  // Address (default "http://127.0.0.1:8086", "http://" put in front when missing), Database
  // ("database is empty" without one), Username, Password, Retention. Starts the connection check;
  // nothing is sent before it runs.
  static Result<std::shared_ptr<Connector>> New(const common::Settings& settings, Tuning tuning = {});
  ~Connector() override;

  std::string_view Type() const override { return "InfluxDB"; }
  void Close() override;
  void FetchHistory(Time start, Time end, common::RowsFunc rows, common::DoneFunc done) override;
  Result<common::QueryResponse> Query(const common::QueryRequest& req) override;
  Result<> SaveTSData(const std::vector<iot::PointData>& values) override;
  Result<> Store(const std::vector<iot::PointData>& values) override;

  // Runs a raw command from the web on the named database; only reading statements are let through.
  Result<std::vector<StatementResult>> RawQuery(std::string_view database, std::string_view command);

  bool Connected() const { return connected_.load(); }
  const std::string& Address() const { return client_.BaseUrl(); }

 private:
  Connector(const common::Settings& s, std::string address, Tuning tuning);
  void StartPing();
  void Ping();
  Result<> Init();
  Result<> EnsureInit();
  void Flush(std::vector<iot::PointData> batch);
  Result<std::vector<StatementResult>> DoQuery(std::string_view database, std::string_view command);
  void ReadSeries(const std::string& measurement, const Time& start, const Time& end,
                  const common::SeriesResolver* resolver, const common::RowsFunc& rows);

  const Tuning tuning_;
  const Client client_;
  const std::string database_;
  const int retention_;

  std::mutex mu_;  // SaveTSData and Close
  std::unique_ptr<batch::BatchWriter<iot::PointData>> writer_;
  bool inited_ = false;
  bool store_inited_ = false;  // Store ran the set-up against an answering server
  std::atomic<bool> connected_{false};
  std::atomic<bool> running_{true};
  std::atomic<bool> abort_{false};  // ends a check in flight at Close
  std::atomic<bool> closing_{false};  // ends the resending of a batch at Close
  bool closed_ = false;

  std::mutex ping_mu_;
  std::condition_variable_any ping_cv_;
  std::jthread ping_;
};

// The connector as the facade sees it.
Result<std::shared_ptr<common::Connector>> NewConnector(const common::Settings& settings, Tuning tuning = {});

}  // namespace corvane::tsdb::influxdb
