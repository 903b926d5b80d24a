// The store of table version_records: the schema version history.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "models/version_record.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::service {

// Stateless: every call works on the configuration database handle in the caller's task.
struct VersionRecordStore {
  // The row with the newest created_at, or none (also when the query fails).
  std::optional<models::VersionRecord> FindLatest() const;
  // Nothing happens when the newest row holds this version and release time. Otherwise
  // first_run gets that row (or none); its error is returned and nothing else is done. Then an
  // existing row is brought to this version and release time (a failure is logged as
  // "save version record error: ..."), or a new row is inserted (a failure is not reported).
  Result<> CheckVersion(const std::string& version, const Time& release,
                        const std::function<Result<>(const std::optional<models::VersionRecord>&)>& first_run) const;
};

}  // namespace corvane::service
