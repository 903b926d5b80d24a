/*
 * Serves the data API by turning each request into a typed record, passing it to the cache, the
 * time-series store or the write router, and wrapping the result in the shared reply envelope. The
 * Bind helpers accept JSON bodies as well as query and form fields, and most handlers stop at the
 * first failed step. Writes and store flags go through replaceable functions kept in one
 * mutex-guarded static, with the process-wide router and the configuration as defaults. The three
 * export handlers share one routine that differs only by ExportKind.
 */
#include "web/controller/data/data.h"

#include <memory>
#include <mutex>

#include "cache/cache.h"
#include "config/config.h"
#include "datachannel/router.h"
#include "log/log.h"
#include "models/operate_record.h"
#include "processor/processor.h"
#include "service/operate_records_store.h"
#include "web/authz/authz.h"
#include "web/controller/apicommon/apicommon.h"

namespace corvane::web::controller::data {

namespace {

using apicommon::RequestForm;

// Replaceable functions for writes and store flags. An empty member means the default path, so a
// WriteRouter may override single writes and leave batch writes alone.
struct Seams {
  std::mutex mu;
  WriteRouter router;
  std::function<StoreFlags()> flags;
};

Seams& S() {
  static Seams s;
  return s;
}

// Copies the override under the lock and calls it unlocked, so a slow device write does not block
// other requests and the override may itself call SetWriteRouter.
Result<> RouteSetValue(std::string_view device_id, std::string_view point_id, std::string_view value) {
  decltype(WriteRouter::SetValue) fn;
  {
    std::lock_guard lk(S().mu);
    fn = S().router.SetValue;
  }
  if (fn) return fn(device_id, point_id, value);
  return ::corvane::datachannel::Handler().SetValue(device_id, point_id, value);
}

Result<> RouteBatchSetValue(const iot::BatchSetValueRequest& req) {
  decltype(WriteRouter::BatchSetValue) fn;
  {
    std::lock_guard lk(S().mu);
    fn = S().router.BatchSetValue;
  }
  if (fn) return fn(req);
  return ::corvane::datachannel::Handler().BatchSetValue(req);
}

// An installed function wins over the configuration. Without either, both flags are false, which
// callers read as a disabled store: exports are refused and uploads are not saved.
StoreFlags Flags() {
  std::function<StoreFlags()> fn;
  {
    std::lock_guard lk(S().mu);
    fn = S().flags;
  }
  if (fn) return fn();
  auto c = config::Get();
  if (!c) return {};
  return StoreFlags{c->TSDB.Enabled, c->TSDB.ReadOnly};
}

// A Point read by request form (keys "name", "deviceID", "pointID"; "Aggregations" only as a
// list of a JSON body).
Result<tsdb::Point> BindPoint(const RequestForm& f) {
  tsdb::Point p;
  if (f.IsJson()) {
    const OrderedJson& j = *f.Body();
    // A JSON null body counts as an empty record, not as a type error; findLast then answers 400
    // because deviceID is empty.
    if (j.is_null()) return p;
    if (!j.is_object()) return Fail(apicommon::TypeError(j, "Point"));
    if (auto r = tsdb::common::FromJson(j, p); !r) return Fail(r.error());
    return p;
  }
  for (auto [key, field] : {std::pair{"name", &p.Name}, std::pair{"deviceID", &p.DeviceID}, std::pair{"pointID", &p.PointID}}) {
    if (auto r = f.Text(key, *field); !r) return Fail(r.error());
  }
  if (auto r = f.TextList("Aggregations", p.Aggregations); !r) return Fail(r.error());
  return p;
}

// A QueryRequest read by request form. Query and form fields carry the record's field names
// ("Start", "End", "Interval", ...); the points come only in a JSON body.
Result<tsdb::QueryRequest> BindQuery(const http::Context& c) {
  auto f = RequestForm::Read(c, "QueryRequest");
  if (!f) return Fail(f.error());
  tsdb::QueryRequest q;
  if (f->IsJson()) {
    const OrderedJson& j = *f->Body();
    if (j.is_null()) return q;
    if (!j.is_object()) return Fail(apicommon::TypeError(j, "QueryRequest"));
    if (auto r = tsdb::common::FromJson(j, q); !r) return Fail(r.error());
    return q;
  }
  // The braced list reads every field before the loop starts, in the order written, so with
  // several bad fields the error of the first listed one is returned. A bad "End" and a bad
  // "Limit" report "End".
  for (auto r : {f->TimeField("Start", q.Start), f->TimeField("End", q.End), f->Text("Aggregation", q.Aggregation),
                 f->TextList("Aggregations", q.Aggregations), f->Text("Interval", q.Interval), f->Text("Fill", q.Fill),
                 f->Int("Offset", q.Offset), f->Int("Limit", q.Limit), f->Text("Order", q.Order)}) {
    if (!r) return Fail(r.error());
  }
  return q;
}

// The points of findLastBatch: a JSON array in the body; query and form fields carry none.
Result<std::vector<tsdb::Point>> BindPoints(const http::Context& c) {
  auto f = RequestForm::Read(c, "[]Point");
  if (!f) return Fail(f.error());
  std::vector<tsdb::Point> out;
  if (!f->IsJson()) return out;
  const OrderedJson& j = *f->Body();
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(apicommon::TypeError(j, "[]Point"));
  for (const auto& e : j) {
    tsdb::Point p;
    // A null element still adds a default Point, so the result keeps one entry per array element:
    // [null, {...}] yields two points.
    if (!e.is_null()) {
      if (!e.is_object()) return Fail(apicommon::TypeError(e, "Point"));
      if (auto r = tsdb::common::FromJson(e, p); !r) return Fail(r.error());
    }
    out.push_back(std::move(p));
  }
  return out;
}

OrderedJson PointDataJson(const iot::PointData& pd) { return iot::ToJson(pd); }

// Go's client.Result form: "Series", "Messages" ("Level", "Text") and "error" when set.
OrderedJson StatementJson(const tsdb::influxdb::StatementResult& r) {
  OrderedJson j = OrderedJson::object();
  // An empty list is written as null rather than [], and the key is kept.
  if (r.Series.empty()) {
    j["Series"] = nullptr;
  } else {
    OrderedJson a = OrderedJson::array();
    for (const auto& s : r.Series) a.push_back(s);
    j["Series"] = std::move(a);
  }
  if (r.Messages.empty()) {
    j["Messages"] = nullptr;
  } else {
    OrderedJson a = OrderedJson::array();
    for (const auto& m : r.Messages) a.push_back(OrderedJson{{"Level", m.Level}, {"Text", m.Text}});
    j["Messages"] = std::move(a);
  }
  if (!r.Err.empty()) j["error"] = r.Err;
  return j;
}

// Shared body of the export routes. The enabled check comes first, so with the store off the
// request is not parsed and the reply is a plain 200 failure instead of a file.
void Export(const dataController& ctl, http::Context& c, ExportKind kind) {
  if (!Flags().Enabled) {
    ctl.FailResponse(c, "tsdb not enabled");
    return;
  }
  auto req = BindQuery(c);
  if (!req) {
    ctl.InternalErrorResponse(c, &req.error());
    return;
  }
  std::shared_ptr<tsdb::Connector> conn = tsdb::CurrentConnector();
  std::function<Result<tsdb::QueryResponse>(const tsdb::QueryRequest&)> query;
  // The lambda holds its own shared_ptr, which keeps the connector alive through all pages even if
  // the current one is swapped meanwhile. With no connector, query stays empty and the file
  // consists of its header row.
  if (conn) query = [conn](const tsdb::QueryRequest& q) { return conn->Query(q); };
  c.Header("Content-Disposition", "attachment; filename=数据导出.csv");
  // ExportCsv reports no errors, so a page that fails midway still leads to status 200 with the
  // rows gathered so far.
  c.Data(200, "text/csv", ExportCsv(kind, std::move(*req), query));
}

}  // namespace

void SetWriteRouter(WriteRouter r) {
  std::lock_guard lk(S().mu);
  S().router = std::move(r);
}

void SetStoreFlags(std::function<StoreFlags()> flags) {
  std::lock_guard lk(S().mu);
  S().flags = std::move(flags);
}

// Keeps no state between calls, so one instance can be mounted on several groups. The handlers
// capture a bare this, so the controller must outlive the routes made here.
void dataController::Init(http::RouterGroup& group) {
  auto g = group.Group("/v1/data", authz::HandleAuth);
  // RoleFilter lets GET through unchecked; it takes effect here because the routes that use it are
  // POST only.
  auto writers = RoleFilter({"admin", "operator", "user"});
  // This route is a GET, which AdminFilter would pass for any role, so it needs the separate
  // AdminOnly guard.
  g.GET("/raw_query", apicommon::AdminOnly(), [this](http::Context& c) { rawQuery(c); });
  for (auto method : {"GET", "POST"}) {
    g.Handle(method, "/findLast", {[this](http::Context& c) { findLast(c); }});
    g.Handle(method, "/findLastBatch", {[this](http::Context& c) { findLastBatch(c); }});
    g.Handle(method, "/query", {[this](http::Context& c) { query(c); }});
  }
  g.POST("/setValue", writers, [this](http::Context& c) { setValue(c); });
  g.POST("/batchSetValue", writers, [this](http::Context& c) { batchSetValue(c); });
  g.POST("/exportReport", [this](http::Context& c) { exportReport(c); });
  g.POST("/exportSnapshot", [this](http::Context& c) { exportSnapshot(c); });
  g.POST("/exportStatistic", [this](http::Context& c) { exportStatistic(c); });
  g.POST("/upload/real", writers, [this](http::Context& c) { uploadReal(c); });
  g.POST("/upload/his", writers, [this](http::Context& c) { uploadHis(c); });
}

void dataController::rawQuery(http::Context& c) {
  auto res = tsdb::RawQuery("corvane", c.Query("sql"));
  // The Result overload returns true after it has sent the 500 reply, so past this line res holds
  // a value.
  if (InternalErrorResponse(c, res)) return;
  OrderedJson list = OrderedJson::array();
  for (const auto& r : *res) list.push_back(StatementJson(r));
  SuccessResponse(c, list);
}

void dataController::findLast(http::Context& c) {
  auto f = RequestForm::Read(c, "Point");
  if (!f) {
    InternalErrorResponse(c, &f.error());
    return;
  }
  auto p = BindPoint(*f);
  if (InternalErrorResponse(c, p)) return;
  // Missing ids are the caller's mistake and answer 400, while a body that cannot be read has
  // already answered 500 above.
  if (p->DeviceID.empty()) return BadRequestResponse(c, "deviceID is required");
  if (p->PointID.empty()) return BadRequestResponse(c, "pointID is required");
  auto pd = cache::GetPointData(p->DeviceID, p->PointID);
  if (InternalErrorResponse(c, pd)) return;
  SuccessResponse(c, PointDataJson(**pd));
}

void dataController::findLastBatch(http::Context& c) {
  auto points = BindPoints(c);
  if (InternalErrorResponse(c, points)) return;
  if (points->empty()) return BadRequestResponse(c, "request points is required");
  OrderedJson list = OrderedJson::array();
  // One reply item per requested point, in request order and with duplicates repeated, so callers
  // can match by index.
  for (const auto& p : *points) {
    auto pd = cache::GetPointData(p.DeviceID, p.PointID);
    if (pd && *pd) {
      list.push_back(PointDataJson(**pd));
      continue;
    }
    // A failed or empty lookup does not fail the batch. The point gets a placeholder that carries
    // the requested ids and Quality 1 but no value.
    iot::PointData miss;
    miss.DeviceID = p.DeviceID;
    miss.PointID = p.PointID;
    miss.Quality = 1;
    list.push_back(PointDataJson(miss));
  }
  SuccessResponse(c, list);
}

void dataController::query(http::Context& c) {
  // Binding runs before the connector check, so a malformed request answers 500 even when no store
  // is connected.
  auto req = BindQuery(c);
  if (InternalErrorResponse(c, req)) return;
  auto conn = tsdb::CurrentConnector();
  if (!conn) return FailResponse(c, "tsdb not connected");
  auto res = conn->Query(*req);
  if (InternalErrorResponse(c, res)) return;
  OrderedJson j = *res;
  SuccessResponse(c, j);
}

void dataController::setValue(http::Context& c) {
  auto f = RequestForm::Read(c, "SetValueRequest");
  if (!f) {
    InternalErrorResponse(c, &f.error());
    return;
  }
  iot::SetValueRequest req;
  // Rejects bodies such as a list or a number before the fields are looked up by name.
  if (f->IsJson() && !f->Body()->is_object() && !f->Body()->is_null()) {
    Error e = apicommon::TypeError(*f->Body(), "SetValueRequest");
    InternalErrorResponse(c, &e);
    return;
  }
  for (auto r : {f->Text("id", req.ID), f->Text("gatewayID", req.GatewayID), f->Text("deviceID", req.DeviceID),
                 f->Text("pointID", req.PointID), f->Text("value", req.Value)}) {
    if (!r) {
      InternalErrorResponse(c, &r.error());
      return;
    }
  }
  // The write comes before the audit record, so a refused write leaves no record. In turn, an
  // "op_1" reply means the value was already written and just the record failed.
  if (auto r = RouteSetValue(req.DeviceID, req.PointID, req.Value); !r) {
    return FailResponseWithCode(c, "device_10", r.error().What());
  }
  auto user = GetCurrentUser(c);
  // No record is kept when the user cannot be resolved, is named "APP" or has an empty ID; the
  // write itself still succeeds.
  if (user && user->Username != "APP" && !user->ID.empty()) {
    models::OperateRecord rec;
    rec.DeviceID = req.DeviceID;
    rec.PointID = req.PointID;
    rec.Value = req.Value;
    rec.UserID = user->ID;
    if (auto r = service::OperateRecordService{}.Save(rec); !r) {
      return FailResponseWithCode(c, "op_1", "create operate record error:" + r.error().What());
    }
  }
  SuccessResponse(c);
}

void dataController::batchSetValue(http::Context& c) {
  auto body = apicommon::ReadJsonBody(c);
  if (InternalErrorResponse(c, body)) return;
  iot::BatchSetValueRequest req;
  if (!body->is_null()) {
    if (!body->is_object()) {
      Error e = apicommon::TypeError(*body, "DeviceValues");
      InternalErrorResponse(c, &e);
      return;
    }
    // The whole body is checked before anything is written, so one non-string value in the last
    // device stops the entire batch.
    for (const auto& [device, points] : body->items()) {
      // The entry is created before the null test, so {"d1": null} gives a device without points
      // and passes the emptiness check below, whereas {} answers 400.
      auto& dst = req.Devices[device];
      if (points.is_null()) continue;
      if (!points.is_object()) {
        Error e = apicommon::TypeError(points, "map[string]string");
        InternalErrorResponse(c, &e);
        return;
      }
      for (const auto& [point, value] : points.items()) {
        if (!value.is_string()) {
          Error e = apicommon::TypeError(value, "string");
          InternalErrorResponse(c, &e);
          return;
        }
        dst[point] = value.get<std::string>();
      }
    }
  }
  if (req.Devices.empty()) return BadRequestResponse(c, "invalid request params");
  if (auto r = RouteBatchSetValue(req); !r) return FailResponse(c, r.error().What());
  SuccessResponse(c);
}

void dataController::exportReport(http::Context& c) { Export(*this, c, ExportKind::Report); }
void dataController::exportSnapshot(http::Context& c) { Export(*this, c, ExportKind::Snapshot); }
void dataController::exportStatistic(http::Context& c) { Export(*this, c, ExportKind::Statistic); }

void dataController::uploadReal(http::Context& c) {
  auto list = iot::DecodeList<iot::PointData>(c.Body());
  if (!list) return BadRequestResponse(c, list.error().What());
  if (!list->empty()) {
    // Runs whatever the store flags say, so uploaded values reach realtime processing even when
    // the store is disabled or read-only.
    processor::ProcessRealtimeData(*list);
    // Flags are fetched once, so both tests see the same settings. The save result is dropped, and
    // the client gets a success reply either way.
    if (auto f = Flags(); f.Enabled && !f.ReadOnly) (void)tsdb::SaveTSData(*list);
  }
  SuccessResponse(c);
}

void dataController::uploadHis(http::Context& c) {
  auto list = iot::DecodeList<iot::PointData>(c.Body());
  if (!list) return BadRequestResponse(c, list.error().What());
  // History goes to the store alone and skips ProcessRealtimeData, so old values do not enter the
  // realtime path.
  if (auto f = Flags(); f.Enabled && !f.ReadOnly && !list->empty()) (void)tsdb::SaveTSData(*list);
  SuccessResponse(c);
}

// Both places share one instance. A repeated call swaps it in both, since the registry replaces by
// type and the slot map by key.
void Register() {
  auto c = std::make_shared<dataController>();
  controller::Register(c);
  controller::RegisterRoot(RootSlot::WsApiData, c);
}

}  // namespace corvane::web::controller::data
