/*
 * Turns a version record into an ordered JSON object, with both times written as RFC 3339 text.
 */
#include "models/version_record.h"

namespace corvane::models {

OrderedJson ToJson(const VersionRecord& v) {
  OrderedJson j = OrderedJson::object();
  if (!v.ID.empty()) j["id"] = v.ID;
  j["createdAt"] = v.CreatedAt.Rfc3339Nano();
  j["version"] = v.Version;
  j["releaseTime"] = v.ReleaseTime.Rfc3339Nano();
  return j;
}

}  // namespace corvane::models
