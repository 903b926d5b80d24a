/*
 * Binds requests for device points, checks the required keys and passes the work to a service
 * object made per call or to one of three replaceable workbook functions. List, delete and export
 * share BindQuery for their filters, while create and update read a whole point through
 * DecodePoint. A filter that can't be bound goes to InternalErrorResponse, a point that can't be
 * decoded to BadRequestResponse. The one piece of shared state is the set of workbook functions
 * behind S(), which is read and replaced under its mutex.
 */
#include "web/controller/point/point.h"

#include <mutex>

#include "models/device_point.h"
#include "service/device_points_store.h"
#include "web/authz/authz.h"
#include "web/controller/apicommon/apicommon.h"
#include "web/controller/point/workbooks.h"

namespace corvane::web::controller::point {

namespace {

using apicommon::RequestForm;

constexpr std::string_view kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// mu guards workbooks, which requests copy while SetPointWorkbooks may be replacing it from
// another thread.
struct Seams {
  std::mutex mu;
  PointWorkbooks workbooks;
};

// A function-local static is built on first use and its construction is thread-safe, so the
// functions can be set even during static initialisation.
Seams& S() {
  static Seams s;
  return s;
}

// Returns a private copy with the gaps filled. Only the copying holds the lock; the functions run
// later without it, so a long import doesn't block SetPointWorkbooks. If just Export was set,
// Import and Template come from the defaults.
PointWorkbooks Workbooks() {
  PointWorkbooks w;
  {
    std::lock_guard lk(S().mu);
    w = S().workbooks;
  }
  PointWorkbooks d = DefaultWorkbooks();
  if (!w.Import) w.Import = d.Import;
  if (!w.Export) w.Export = d.Export;
  if (!w.Template) w.Template = d.Template;
  return w;
}

// The filter fields shared by the list, delete and export requests.
Result<> BindFilter(const RequestForm& f, models::DevicePointQueryRequest& q) {
  // The braced list is evaluated in full before the loop looks at the first result. After a
  // failure q may therefore be partly filled, and the error returned is the first one in the
  // listed order.
  for (auto r : {f.Text("dataChannelID", q.DataChannelID), f.Text("deviceID", q.DeviceID), f.Text("pointID", q.PointID),
                 f.Text("devAddr", q.DevAddr), f.Text("addr", q.Addr), f.Text("type", q.Type)}) {
    if (!r) return r;
  }
  return {};
}

// The record name is used for error messages, and paged decides whether pageNum and pageSize are
// read at all; delete and export pass false, so page fields in their requests are ignored.
Result<models::DevicePointQueryRequest> BindQuery(const http::Context& c, std::string_view record, bool paged) {
  auto f = RequestForm::Read(c, record);
  if (!f) return Fail(f.error());
  // A JSON null passes like an object and is handed on to the field readers; an array, string or
  // number is refused with a type error.
  if (f->IsJson() && !f->Body()->is_object() && !f->Body()->is_null()) {
    return Fail(apicommon::TypeError(*f->Body(), record));
  }
  models::DevicePointQueryRequest q;
  if (auto r = BindFilter(*f, q); !r) return Fail(r.error());
  if (auto r = f->Text("order", q.Order); !r) return Fail(r.error());
  if (paged) {
    for (auto r : {f->Int("pageNum", q.PageNum), f->Int("pageSize", q.PageSize)}) {
      if (!r) return Fail(r.error());
    }
  }
  return q;
}

// A point from a JSON body, with the raw document for the presence checks.
Result<std::pair<models::DevicePoint, OrderedJson>> DecodePoint(const http::Context& c) {
  auto j = apicommon::ReadJsonBody(c);
  if (!j) return Fail(j.error());
  // Everything but an object is refused, null included, because create looks up keys in the
  // document afterwards.
  if (!j->is_object()) return Fail(apicommon::TypeError(*j, "DevicePoint"));
  auto p = models::DevicePointFromJson(*j);
  if (!p) return Fail(p.error());
  return std::pair{std::move(*p), std::move(*j)};
}

}  // namespace

// Members may be left empty; Workbooks() fills them at each use. A request that already took its
// copy goes on with the old functions.
void SetPointWorkbooks(PointWorkbooks w) {
  std::lock_guard lk(S().mu);
  S().workbooks = std::move(w);
}

void devicePointController::Init(http::RouterGroup& api) {
  auto g = api.Group("/v1/device_point", authz::HandleAuth, AdminFilter());
  g.GET("/paged", [this](http::Context& c) { getPaged(c); });
  g.GET("/query", [this](http::Context& c) { getPaged(c); });
  g.GET("/get/:deviceID/:pointID", [this](http::Context& c) { getPoint(c); });
  g.POST("", [this](http::Context& c) { create(c); });
  // Three PUT paths lead to the same handler, so a change to updateComm affects them all.
  for (auto path : {"", "/update", "/updateComm"}) g.PUT(path, [this](http::Context& c) { updateComm(c); });
  g.DELETE("", [this](http::Context& c) { deletePoint(c); });
  g.POST("/import", [this](http::Context& c) { importPoints(c); });
  g.GET("/export", [this](http::Context& c) { exportPoints(c); });
  api.GET("/v1/device_point/downloadTemplate", [this](http::Context& c) { downloadTemplate(c); });
}

void devicePointController::getPaged(http::Context& c) {
  auto q = BindQuery(c, "DevicePointQueryRequest", true);
  if (InternalErrorResponse(c, q)) return;
  // Zero stands for "not given", so a request without page fields gets page 1 with 10 points. This
  // has to come before the query, which takes the values from q.
  if (q->PageNum == 0) q->PageNum = 1;
  if (q->PageSize == 0) q->PageSize = 10;
  if (q->DataChannelID.empty()) return BadRequestResponse(c, "dataChannelID is required");
  auto page = service::DevicePointsService{}.Query(*q);
  if (InternalErrorResponse(c, page)) return;
  SuccessResponse(c, models::ToJson(*page));
}

void devicePointController::getPoint(http::Context& c) {
  auto p = service::DevicePointsService{}.GetOne(c.Param("deviceID"), c.Param("pointID"));
  if (!p) return ErrorResponse(c, p.error());
  // Two levels are tested: the outer result fails when the lookup went wrong, while an empty inner
  // value means no point was found, which is a success without data.
  if (!*p) return SuccessResponse(c);
  SuccessResponse(c, models::ToJson(**p));
}

void devicePointController::create(http::Context& c) {
  auto d = DecodePoint(c);
  if (!d) return BadRequestResponse(c, d.error().What());
  // p and j refer into d, so d has to stay alive for the rest of the handler.
  const auto& [p, j] = *d;
  // The raw document is asked whether the key is present. A missing key or null is refused, but an
  // empty string passes this test.
  if (auto it = j.find("dataChannelID"); it == j.end() || it->is_null()) {
    return BadRequestResponse(c, "deviceChannelID is required");
  }
  if (p.DeviceID.empty()) return BadRequestResponse(c, "deviceID is required");
  if (p.PointID.empty()) return BadRequestResponse(c, "pointID  is required");
  // The ID's form is checked on creation only; updateComm requires a non-empty ID and leaves it at
  // that.
  if (!service::IsValidPointID(p.PointID)) return FailureResponse(c, "err_point_id_invalid", "");
  if (auto r = service::DevicePointsService{}.Create(p); !r) return ErrorResponse(c, r.error());
  SuccessResponse(c);
}

void devicePointController::updateComm(http::Context& c) {
  auto d = DecodePoint(c);
  if (!d) return BadRequestResponse(c, d.error().What());
  const auto& p = d->first;
  if (p.DeviceID.empty()) return BadRequestResponse(c, "deviceID is required");
  if (p.PointID.empty()) return BadRequestResponse(c, "pointID  is required");
  if (auto r = service::DevicePointsService{}.UpdateComm(p); InternalErrorResponse(c, r)) return;
  SuccessResponse(c, Json(""));
}

void devicePointController::deletePoint(http::Context& c) {
  auto q = BindQuery(c, "DevicePointDeleteRequest", false);
  if (InternalErrorResponse(c, q)) return;
  // The members are filled by position, so this list must follow the declaration order of
  // DevicePointDeleteRequest. The sort order in q has no counterpart here.
  models::DevicePointDeleteRequest del{q->DataChannelID, q->DeviceID, q->PointID, q->DevAddr, q->Addr, q->Type};
  if (auto r = service::DevicePointsService{}.Delete(del); !r) return ErrorResponse(c, r.error());
  SuccessResponse(c);
}

void devicePointController::importPoints(http::Context& c) {
  // A form that couldn't be read is reported first; otherwise the same request would be answered
  // as one with a missing file.
  if (const auto& err = c.FormError()) {
    InternalErrorResponse(c, &*err);
    return;
  }
  std::string channel = c.PostForm("id");
  const http::FormFile* file = c.GetFormFile("file");
  if (!file) {
    Error e("http: no such file");
    InternalErrorResponse(c, &e);
    return;
  }
  // The size is checked before the import function sees the bytes, so a replaced Import gets the
  // same limit.
  if (file->data.size() > apicommon::kMaxImportFileSize) return apicommon::ImportFileTooLarge(c);
  if (auto r = Workbooks().Import(file->data, channel); !r) return ErrorResponse(c, r.error());
  SuccessResponse(c);
}

void devicePointController::exportPoints(http::Context& c) {
  auto q = BindQuery(c, "DevicePointExportRequest", false);
  if (InternalErrorResponse(c, q)) return;
  if (q->DataChannelID.empty()) return BadRequestResponse(c, "channelID is required");
  DevicePointExportRequest filter;
  filter.DeviceID = q->DeviceID;
  filter.DataChannelID = q->DataChannelID;
  filter.PointID = q->PointID;
  filter.DevAddr = q->DevAddr;
  filter.Addr = q->Addr;
  filter.Type = q->Type;
  filter.Order = q->Order;
  // The export is complete in memory before the headers are set, so an error doesn't go out marked
  // as a download.
  auto book = Workbooks().Export(filter);
  if (InternalErrorResponse(c, book)) return;
  c.Header("Content-Disposition", "attachment; filename=点表.xlsx");
  c.Data(200, kXlsxType, std::move(*book));
}

void devicePointController::downloadTemplate(http::Context& c) {
  auto book = Workbooks().Template();
  if (InternalErrorResponse(c, book)) return;
  c.Header("Content-Disposition", "attachment; filename=点表.xlsx");
  c.Data(200, kXlsxType, std::move(*book));
}

void Register() { controller::Register(std::make_shared<devicePointController>()); }

}  // namespace corvane::web::controller::point
