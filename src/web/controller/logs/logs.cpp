/*
 * Answers log searches by binding the request's filters, asking the sink source for the current
 * sink and turning the resulting page into "items" and "total". Bind and sink failures both leave
 * through InternalErrorResponse, while a missing sink counts as an empty result.
 */
#include "web/controller/logs/logs.h"

#include <climits>

#include "web/authz/authz.h"
#include "web/controller/apicommon/apicommon.h"

namespace corvane::web::controller::logs {

namespace {

struct LogQuery {
  Time Start, End;
  std::string Module, Level;
  int64_t Limit = 0, Offset = 0;
};

// Stops at the first field that fails, so the reply names one error even when several fields are
// bad.
Result<LogQuery> Bind(const http::Context& c) {
  auto form = apicommon::RequestForm::Read(c, "LogQuery");
  if (!form) return Fail(form.error());
  LogQuery q;
  if (auto r = form->TimeField("start", q.Start); !r) return Fail(r.error());
  if (auto r = form->TimeField("end", q.End); !r) return Fail(r.error());
  if (auto r = form->Text("module", q.Module); !r) return Fail(r.error());
  if (auto r = form->Text("level", q.Level); !r) return Fail(r.error());
  if (auto r = form->Int("limit", q.Limit); !r) return Fail(r.error());
  if (auto r = form->Int("offset", q.Offset); !r) return Fail(r.error());
  // Query takes both values as int, so this check keeps the casts in the query handler from
  // changing them: 3000000000 is refused where int has 32 bits.
  for (int64_t* v : {&q.Limit, &q.Offset}) {
    if (*v < INT_MIN || *v > INT_MAX) return Failf("strconv.ParseInt: parsing \"{}\": value out of range", *v);
  }
  return q;
}

}  // namespace

void Register(SinkSource sink) { controller::Register(std::make_shared<LogsController>(std::move(sink))); }

LogsController::LogsController(SinkSource sink) : sink_(std::move(sink)) {
  // The source runs at each request, so a sink installed after construction is still found.
  if (!sink_) sink_ = [] { return log::CurrentLoggerFactory(); };
}

void LogsController::Init(http::RouterGroup& api) {
  auto g = api.Group("/v1/logs", authz::HandleAuth);
  g.GET("/paged", [this](http::Context& c) { query(c); });
  g.GET("/query", [this](http::Context& c) { query(c); });
  g.POST("/query", [this](http::Context& c) { query(c); });
}

void LogsController::query(http::Context& c) const {
  auto q = Bind(c);
  if (!q) {
    InternalErrorResponse(c, &q.error());
    return;
  }
  auto sink = sink_();
  if (!sink) {
    SuccessResponse(c, QueryResponse(0, nullptr));
    return;
  }
  auto page = sink->Query("logs", "", q->Module, q->Level, "", q->Start, q->End, static_cast<int>(q->Offset),
                          static_cast<int>(q->Limit), nullptr);
  if (!page) {
    InternalErrorResponse(c, &page.error());
    return;
  }
  // An empty page sends "items" as null, not as an empty array.
  OrderedJson items = nullptr;
  if (!page->Messages.empty()) {
    items = OrderedJson::array();
    for (const auto& m : page->Messages) items.push_back(log::ToJson(m));
  }
  OrderedJson data = OrderedJson::object();
  data["items"] = std::move(items);
  data["total"] = page->Total;
  SuccessResponse(c, data);
}

}  // namespace corvane::web::controller::logs
