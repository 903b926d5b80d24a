// The schema version record (table version_records); its statements are in the version records
// store.
#pragma once
#include <string>

#include "util/json.h"
#include "util/time.h"

namespace corvane::models {

struct VersionRecord {
  std::string ID;  // random UUID, 36-character form
  Time CreatedAt;
  std::string Version;
  Time ReleaseTime;
};

OrderedJson ToJson(const VersionRecord& v);  // "id" (left out when empty), "createdAt", "version", "releaseTime"

}  // namespace corvane::models
