// The audit records of written values, "/api/v1/operateRecord": any logged-in user reads and
// exports, deleting needs the role "admin". The query ("deviceID", "pointID", "start", "end",
// "limit", "offset") comes from the query string; a bad field answers 400. The time range always
// applies, so a query without "start" and "end" selects nothing.
//
//   GET    /paged    success with {"items", "total"}; a record whose user is gone shows a
//                    placeholder user named by its "userID"
//   GET    ""        success with the page of records (users as loaded)
//   GET    /total    success with the number of matching records
//   GET    /export   the matching records, newest first, as "操作记录.xlsx"; more than 2000
//                    answer 200 {"msg":"数据过长无法导出","success":false}
//   DELETE /:id      deletes that record (success also when none has that id)
#pragma once
#include <cstddef>

#include "web/controller/controller.h"

namespace corvane::web::controller::operaterecord {

inline constexpr std::size_t kExportLimit = 2000;

class OperateRecordController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& api) override;

 private:
  void getPaged(http::Context& c) const;
  void getList(http::Context& c) const;
  void getTotal(http::Context& c) const;
  void remove(http::Context& c) const;
  void exportRecords(http::Context& c) const;
};

void Register();

}  // namespace corvane::web::controller::operaterecord
