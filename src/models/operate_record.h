// The audit record of a value written to a point (table operate_records); its statements are
// in the operate records store.
#pragma once
#include <optional>
#include <string>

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
};

// JSON: "id", "deviceID", "pointID", "value", "userID", "createdAt", "deviceName", "pointName",
// "user" (null when not loaded).
OrderedJson ToJson(const OperateRecord& r);
Result<OperateRecord> OperateRecordFromJson(const OrderedJson& j);

}  // namespace corvane::models
