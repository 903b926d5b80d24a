// The IoTDB back end: every point is the device "root.<database>.<device>.<point>" with the
// measurements "v" and "q" ("v_<i>" and "q_<i>" per element of a list), in the storage group
// "root.<database>"; spoken over IoTDB's REST interface.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_writer.h"
#include "tsdb/common/connector.h"
#include "tsdb/common/settings.h"
#include "tsdb/iotdb/session.h"

namespace corvane::tsdb::iotdb {

// The node used when the address is empty: IoTDB's REST port on this host.
inline constexpr std::string_view kDefaultNode = "localhost:18080";

struct Tuning {
  std::chrono::milliseconds open_timeout{5000};
  std::chrono::milliseconds query_timeout{20000};
  std::chrono::milliseconds write_timeout{20000};
  int64_t batch_size = 5000;
  std::chrono::milliseconds batch_interval{1000};
  int64_t page_size = 2000;     // values per rows call of the re-send
  size_t parallel_reads = 4;    // device paths read at once by the re-send (a few: live use goes on)
  size_t max_response = size_t{64} << 20;
  // The configured points; device paths are resolved against them for the re-send. Without one a
  // path is split at ".": the device ID is the second-to-last node, the point ID the last.
  common::PointResolver resolver;
};

class Connector final : public common::Connector {
 public:
  // Database ("database is empty" without one); Address: nodes "host:port" separated by ","
  // (kDefaultNode when empty); Username, Password; Retention (days) as the storage group's TTL.
  // Opens the session: an unreachable store fails here.
  static Result<std::shared_ptr<Connector>> New(const common::Settings& settings, Tuning tuning = {});
  ~Connector() override;

  std::string_view Type() const override { return "IoTDB"; }
  void Close() override;
  void FetchHistory(Time start, Time end, common::RowsFunc rows, common::DoneFunc done) override;
  Result<common::QueryResponse> Query(const common::QueryRequest& req) override;
  Result<> SaveTSData(const std::vector<iot::PointData>& values) override;
  Result<> Store(const std::vector<iot::PointData>& values) override;

  Session& session() { return *session_; }

 private:
  Connector(std::unique_ptr<Session> session, const common::Settings& s, Tuning tuning);
  void Init();
  void Flush(std::vector<iot::PointData> batch);
  void ReadDevice(const std::string& path, int64_t start_ms, int64_t end_ms, const common::SeriesResolver* resolver,
                  const common::RowsFunc& rows);

  const Tuning tuning_;
  const std::unique_ptr<Session> session_;
  const std::string database_;
  const int keep_;

  std::mutex mu_;
  std::unique_ptr<batch::BatchWriter<iot::PointData>> writer_;
  bool inited_ = false;
  std::atomic<bool> running_{true};
};

Result<std::shared_ptr<common::Connector>> NewConnector(const common::Settings& settings, Tuning tuning = {});

}  // namespace corvane::tsdb::iotdb
