/*
 * Answers the record requests by turning the query string into one request object, handing it to
 * the record service and wrapping the result as JSON or as a workbook. BindQuery comes first in
 * the handlers that read, and its failure is answered as a bad request before the service is
 * touched. Service results then pass through InternalErrorResponse; when that returns true the
 * handler must return at once, because the result holds no value to read. The handlers keep no
 * state between requests and make a new service object each time.
 */
#include "web/controller/operaterecord/operaterecord.h"

#include <charconv>

#include "service/operate_records_store.h"
#include "web/authz/authz.h"
#include "xlsx/writer.h"

namespace corvane::web::controller::operaterecord {

namespace {

// A missing or empty value reads as 0, so the caller can't tell "limit=" from "limit=0". The whole
// text must be a number: for "12a" from_chars stops at the "a" without an error, and only the
// comparison of p with the end refuses it. A leading "+" or blank is refused too.
Result<int64_t> QueryInt(const http::Context& c, std::string_view key) {
  auto v = c.GetQuery(key);
  if (!v || v->empty()) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Overflow has to be tested before the general error check, which would otherwise report it as
  // invalid syntax.
  if (ec == std::errc::result_out_of_range) return Failf("strconv.ParseInt: parsing \"{}\": value out of range", *v);
  if (ec != std::errc() || p != v->data() + v->size()) return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", *v);
  return n;
}

// A missing or empty value gives a default Time and no error; only text that is present and not
// RFC 3339 fails.
Result<Time> QueryTime(const http::Context& c, std::string_view key) {
  auto v = c.GetQuery(key);
  if (!v || v->empty()) return Time();
  auto t = Time::ParseRfc3339(*v);
  if (!t) return Fail(t.error());
  return *t;
}

// Stops at the first bad field, in the order start, end, limit, offset, so a request with several
// bad fields reports just one.
Result<models::OperateRecordQueryRequest> BindQuery(const http::Context& c) {
  models::OperateRecordQueryRequest q;
  q.DeviceID = c.Query("deviceID");
  q.PointID = c.Query("pointID");
  auto start = QueryTime(c, "start");
  if (!start) return Fail(start.error());
  auto end = QueryTime(c, "end");
  if (!end) return Fail(end.error());
  auto limit = QueryInt(c, "limit");
  if (!limit) return Fail(limit.error());
  auto offset = QueryInt(c, "offset");
  if (!offset) return Fail(offset.error());
  q.Start = *start;
  q.End = *end;
  // Zero stands for "not given": both a missing limit and "limit=0" become 10, while "limit=25"
  // stays 25.
  q.Limit = *limit == 0 ? 10 : *limit;
  q.Offset = *offset;
  return q;
}

OrderedJson RecordsJson(const std::vector<models::OperateRecord>& recs) {
  OrderedJson a = OrderedJson::array();
  for (const auto& r : recs) a.push_back(models::ToJson(r));
  return a;
}

// Builds the whole workbook in memory and returns its bytes; the first failing sheet or row ends
// the work with that error.
Result<std::string> Workbook(const std::vector<models::OperateRecord>& recs) {
  xlsx::Writer w;
  auto sheet = w.AddSheet("Sheet1");
  if (!sheet) return Fail(sheet.error());
  using xlsx::Cell;
  // Row 0 holds the titles. Their order must match the cells built for each record below, since
  // nothing but the position ties a value to its title.
  if (auto r = w.SetRow(*sheet, 0, 0,
                        {Cell::Text("设备编码"), Cell::Text("设备名称"), Cell::Text("点位编码"), Cell::Text("点位名称"),
                         Cell::Text("操作人"), Cell::Text("下发值"), Cell::Text("操作时间")});
      !r) {
    return Fail(r.error());
  }
  // Data starts under the titles: the first record goes to row 1, the second to row 2.
  uint32_t row = 1;
  for (const auto& rec : recs) {
    // A record without a loaded user gets an empty operator cell here; the placeholder user is
    // made only in getPaged. The time is converted to local time before it becomes a date cell.
    std::vector<Cell> cells = {Cell::Text(rec.DeviceID),  Cell::Text(rec.DeviceName),
                               Cell::Text(rec.PointID),   Cell::Text(rec.PointName),
                               Cell::Text(rec.User ? rec.User->Name : std::string()), Cell::Text(rec.Value),
                               Cell::Date(rec.CreatedAt.InLocal())};
    if (auto r = w.SetRow(*sheet, row++, 0, cells); !r) return Fail(r.error());
  }
  return w.Bytes();
}

}  // namespace

void Register() { controller::Register(std::make_shared<OperateRecordController>()); }

void OperateRecordController::Init(http::RouterGroup& api) {
  // The handlers below capture a bare this, so the controller must outlive the routes.
  auto g = api.Group("/v1/operateRecord", authz::HandleAuth, AdminFilter());
  g.GET("/paged", [this](http::Context& c) { getPaged(c); });
  g.GET("", [this](http::Context& c) { getList(c); });
  g.GET("/total", [this](http::Context& c) { getTotal(c); });
  g.DELETE("/:id", [this](http::Context& c) { remove(c); });
  g.GET("/export", [this](http::Context& c) { exportRecords(c); });
}

void OperateRecordController::getPaged(http::Context& c) const {
  auto q = BindQuery(c);
  if (!q) {
    BadRequestResponse(c, q.error().What());
    return;
  }
  service::OperateRecordService s;
  auto list = s.GetList(*q);
  if (InternalErrorResponse(c, list)) return;
  auto total = s.GetTotal(*q);
  if (InternalErrorResponse(c, total)) return;
  // Runs over references so that the change reaches the list before RecordsJson reads it. A record
  // with UserID "u7" and no loaded user gets a user whose Username and Name are both "u7"; one
  // without a UserID stays without a user.
  for (auto& r : *list) {
    if (r.User || r.UserID.empty()) continue;
    models::User placeholder;
    placeholder.Username = r.UserID;
    placeholder.Name = r.UserID;
    r.User = std::move(placeholder);
  }
  OrderedJson data = OrderedJson::object();
  data["items"] = RecordsJson(*list);
  data["total"] = *total;
  SuccessResponse(c, data);
}

void OperateRecordController::getList(http::Context& c) const {
  auto q = BindQuery(c);
  if (!q) {
    BadRequestResponse(c, q.error().What());
    return;
  }
  auto list = service::OperateRecordService{}.GetList(*q);
  if (InternalErrorResponse(c, list)) return;
  SuccessResponse(c, RecordsJson(*list));
}

void OperateRecordController::getTotal(http::Context& c) const {
  auto q = BindQuery(c);
  if (!q) {
    BadRequestResponse(c, q.error().What());
    return;
  }
  auto total = service::OperateRecordService{}.GetTotal(*q);
  if (InternalErrorResponse(c, total)) return;
  SuccessResponse(c, Json(*total));
}

void OperateRecordController::remove(http::Context& c) const {
  std::string id(c.Param("id"));
  // An empty id is refused before the service is asked to delete.
  if (id.empty()) {
    BadRequestResponse(c, "id");
    return;
  }
  service::OperateRecordService{}.DeleteByID(id);
  SuccessResponse(c);
}

void OperateRecordController::exportRecords(http::Context& c) const {
  auto q = BindQuery(c);
  if (!q) {
    BadRequestResponse(c, q.error().What());
    return;
  }
  // One record past the limit is enough to refuse; the rest is never loaded.
  q->Limit = static_cast<int64_t>(kExportLimit) + 1;
  // The client's limit and offset are both overridden, so an export starts at the first matching
  // record whatever page was asked for.
  q->Offset = 0;
  auto list = service::OperateRecordService{}.GetList(*q);
  if (InternalErrorResponse(c, list)) return;
  // The limit itself is still allowed: 2000 records are exported, while 2001, the most the query
  // can ask for, are refused.
  if (list->size() > kExportLimit) {
    FailResponse(c, "数据过长无法导出");
    return;
  }
  // The workbook is finished before a download header is set, so a failure here can still be
  // answered as an ordinary error.
  auto book = Workbook(*list);
  if (InternalErrorResponse(c, book)) return;
  c.Header("Content-Disposition", "attachment; filename=操作记录.xlsx");
  c.Data(200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", std::move(*book));
}

}  // namespace corvane::web::controller::operaterecord
