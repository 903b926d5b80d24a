// Audit records of values written to points (table operate_records).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/request.h"
#include "models/user.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::models {

struct OperateRecord {
  std::string ID;  // 32 lowercase hex digits
  std::string DeviceID;
  std::string PointID;
  std::string Value;   // the value written, as text
  std::string UserID;  // refers to users.id
  Time CreatedAt;      // set to now on insert when zero
  std::string DeviceName;
  std::string PointName;
  std::optional<models::User> User;  // the writing user when loaded, else null

  // Inserts the record (a new ID when it has none); returns the database error.
  Result<> Save();
  // Deletes the record with that ID; nothing is reported.
  static void DeleteByID(std::string_view id);
};

// Queries of the audit records. The filter: device_id and point_id when given, and always
// created_at between Start and End (both included, local time; a zero time is the earliest).
struct OperateRecordService {
  // One page newest first with users loaded; Limit as given (0: none, negative: no limit).
  Result<std::vector<OperateRecord>> GetList(const OperateRecordQueryRequest& req) const;
  Result<int64_t> GetTotal(const OperateRecordQueryRequest& req) const;
  // Every matching record newest first with users loaded, without paging.
  Result<std::vector<OperateRecord>> GetAll(const OperateRecordQueryRequest& req) const;
};

// JSON: "id", "deviceID", "pointID", "value", "userID", "createdAt", "deviceName", "pointName",
// "user" (null when not loaded).
OrderedJson ToJson(const OperateRecord& r);
Result<OperateRecord> OperateRecordFromJson(const OrderedJson& j);

}  // namespace corvane::models
