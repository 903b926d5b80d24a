/*
 * Compares the recorded schema version with the running one and calls first_run when they differ.
 * The new version is recorded only after first_run succeeded, so a failed run is tried again at
 * the next check.
 */
#include "service/version_records_store.h"

#include "db/db.h"
#include "log/log.h"
#include "models/models.h"
#include "random/random.h"

namespace corvane::service {

using models::VersionRecord;

std::optional<VersionRecord> VersionRecordStore::FindLatest() const {
  auto h = models::Handle();
  if (!h) return std::nullopt;
  auto row = (*h)->QueryRow(
      "SELECT `id`,`created_at`,`version`,`release_time` FROM `version_records` ORDER BY `created_at` DESC LIMIT 1");
  if (!row || !*row) return std::nullopt;
  const db::Row& r = **row;
  return VersionRecord{r.Text("id"), r.TimeAt("created_at"), r.Text("version"), r.TimeAt("release_time")};
}

Result<> VersionRecordStore::CheckVersion(
    const std::string& version, const Time& release,
    const std::function<Result<>(const std::optional<VersionRecord>&)>& first_run) const {
  auto latest = FindLatest();
  // Both values must match: the same version with another release time still calls first_run.
  if (latest && latest->Version == version && latest->ReleaseTime == release) return {};
  if (auto r = first_run(latest); !r) return r;
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  if (latest) {
    // The newest row is overwritten and its created_at stays, so it remains the one FindLatest
    // picks. A failed save still returns success; the next check then finds the old values and
    // calls first_run again, which must therefore tolerate repetition.
    auto r = (*h)->Exec("UPDATE `version_records` SET `version` = ?, `release_time` = ? WHERE `id` = ?",
                        {version, release, latest->ID});
    if (!r) log::Module("models").Error("save version record error: {}", r.error());
    return {};
  }
  (void)(*h)->Exec("INSERT INTO `version_records` (`id`,`created_at`,`version`,`release_time`) VALUES (?,?,?,?)",
                   {random::UUIDHyphenated(), Time::Now(), version, release});
  return {};
}

}  // namespace corvane::service
