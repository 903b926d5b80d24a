// The store of table operate_records: every statement on the audit records of written values.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "models/operate_record.h"
#include "models/request.h"
#include "util/error.h"

namespace corvane::service {

// Stateless: every call works on the configuration database handle in the caller's task. The
// filter of the queries: device_id and point_id when given, and always created_at between Start
// and End (both included, local time; a zero time is the earliest).
struct OperateRecordService {
  // Inserts the record (a new ID when it has none, a zero creation time becomes now); returns
  // the database error.
  Result<> Save(models::OperateRecord& r) const;
  // Deletes the record with that ID; nothing is reported.
  void DeleteByID(std::string_view id) const;
  // One page newest first with users loaded; Limit as given (0: none, negative: no limit).
  Result<std::vector<models::OperateRecord>> GetList(const models::OperateRecordQueryRequest& req) const;
  Result<int64_t> GetTotal(const models::OperateRecordQueryRequest& req) const;
  // Every matching record newest first with users loaded, without paging.
  Result<std::vector<models::OperateRecord>> GetAll(const models::OperateRecordQueryRequest& req) const;
};

}  // namespace corvane::service
