// Query requests bound by the web server from form or query fields.
#pragma once
#include <cstdint>
#include <string>

#include "util/time.h"

namespace corvane::models {

// Form keys "search", "role", "limit", "offset".
struct UserQueryRequest {
  std::string Search;
  std::string Role;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// Form keys "name", "limit", "offset".
struct UserGroupQueryRequest {
  std::string Name;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// Query keys "deviceID", "pointID", "start", "end", "limit", "offset".
struct OperateRecordQueryRequest {
  std::string DeviceID;
  std::string PointID;
  Time Start;
  Time End;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

}  // namespace corvane::models
