// Schema version history (table version_records).
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::models {

struct VersionRecord {
  std::string ID;  // random UUID, 36-character form
  Time CreatedAt;
  std::string Version;
  Time ReleaseTime;

  // The row with the newest created_at, or none (also when the query fails).
  static std::optional<VersionRecord> FindLatest();
  // Nothing happens when the newest row holds this version and release time. Otherwise
  // first_run gets that row (or none); its error is returned and nothing else is done. Then an
  // existing row is brought to this version and release time (a failure is logged as
  // "save version record error: ..."), or a new row is inserted (a failure is not reported).
  static Result<> CheckVersion(const std::string& version, const Time& release,
                               const std::function<Result<>(const std::optional<VersionRecord>&)>& first_run);
};

OrderedJson ToJson(const VersionRecord& v);  // "id" (left out when empty), "createdAt", "version", "releaseTime"

}  // namespace corvane::models
