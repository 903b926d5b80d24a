// The data API: latest values from the realtime cache, history queries and CSV exports from the
// time-series store, writes through the channel supervisor's write router (with an audit record
// of each single write), and values uploaded by other systems. Mounted under "/api" (registry)
// and again under "/ws/api".
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "iot/iot.h"
#include "tsdb/tsdb.h"
#include "util/error.h"
#include "web/controller/controller.h"

namespace corvane::web::controller::data {

// How the API writes values; empty members use the process-wide write router.
struct WriteRouter {
  std::function<Result<>(std::string_view device_id, std::string_view point_id, std::string_view value)> SetValue;
  std::function<Result<>(const iot::BatchSetValueRequest& req)> BatchSetValue;
};
void SetWriteRouter(WriteRouter r);

// The time-series settings the API reads at every request; default: the configuration's TSDB table.
struct StoreFlags {
  bool Enabled = false;
  bool ReadOnly = false;
};
void SetStoreFlags(std::function<StoreFlags()> flags);

// Routes below the group it is given ("/api" or "/ws/api"):
//   GET        /v1/data/raw_query             admin only (SELECT without INTO, SHOW)
//   GET, POST  /v1/data/findLast, findLastBatch, query
//   POST       /v1/data/setValue, batchSetValue, upload/real, upload/his   roles admin, operator, user
//   POST       /v1/data/exportReport, exportSnapshot, exportStatistic      CSV
class dataController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& group) override;

  void rawQuery(http::Context& c);
  void findLast(http::Context& c);
  void findLastBatch(http::Context& c);
  void query(http::Context& c);
  void setValue(http::Context& c);
  void batchSetValue(http::Context& c);
  void exportReport(http::Context& c);
  void exportSnapshot(http::Context& c);
  void exportStatistic(http::Context& c);
  void uploadReal(http::Context& c);
  void uploadHis(http::Context& c);
};

// Puts the data controller into the registry and, for its second mount under "/ws/api", into the
// root slot WsApiData (the controller table of start-up calls it).
void Register();

// ---- CSV exports, exposed for tests -----------------------------------------------------------

enum class ExportKind { Report, Snapshot, Statistic };

// The header row of an export.
std::vector<std::string> ExportHeader(ExportKind kind, const tsdb::QueryRequest& req);
// Appends the CSV rows of one page: one row per value of the first result, later results adding
// their cells to the row with the same index.
void AppendExportRows(ExportKind kind, const tsdb::QueryRequest& req, const tsdb::QueryResponse& page,
                      std::string& out);
// The whole file: byte order mark (report), header, then pages of 1000 values through query
// until a page's first result holds fewer; a failed page ends the file.
std::string ExportCsv(ExportKind kind, tsdb::QueryRequest req,
                      const std::function<Result<tsdb::QueryResponse>(const tsdb::QueryRequest&)>& query);

inline constexpr int64_t kExportPageSize = 1000;

}  // namespace corvane::web::controller::data
