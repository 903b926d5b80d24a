// Search over the stored log lines, for any logged-in user:
//
//   GET  /api/v1/logs/paged, GET and POST /api/v1/logs/query
//        "start", "end" (RFC 3339), "module", "level" (empty: any), "limit", "offset" (0: none),
//        from the query, the form or a JSON body; success with {"items", "total"} from the
//        installed log sink's Query on the index "logs", 500 with the sink's error text
#pragma once
#include <functional>
#include <memory>

#include "log/factory.h"
#include "web/controller/controller.h"

namespace corvane::web::controller::logs {

using SinkSource = std::function<std::shared_ptr<log::LoggerFactory>()>;

class LogsController : public Controller, public BaseController {
 public:
  // An empty source: the process-wide log sink (log::CurrentLoggerFactory).
  explicit LogsController(SinkSource sink = {});
  void Init(http::RouterGroup& api) override;

 private:
  void query(http::Context& c) const;

  SinkSource sink_;
};

void Register(SinkSource sink = {});

}  // namespace corvane::web::controller::logs
