/*
 * Converts an operate record to and from JSON. Both directions spell out the same member names, so
 * a rename has to be made in both.
 */
#include "models/operate_record.h"

#include "models/json_fields.h"

namespace corvane::models {

OrderedJson ToJson(const OperateRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.ID;
  j["deviceID"] = r.DeviceID;
  j["pointID"] = r.PointID;
  j["value"] = r.Value;
  j["userID"] = r.UserID;
  j["createdAt"] = detail::JsonTime(r.CreatedAt);
  j["deviceName"] = r.DeviceName;
  j["pointName"] = r.PointName;
  j["user"] = r.User ? ToJson(*r.User) : OrderedJson(nullptr);
  return j;
}

Result<OperateRecord> OperateRecordFromJson(const OrderedJson& j) {
  if (!j.is_object()) return Fail("json: an operate record must be an object");
  OperateRecord o;
  // Every read in the list runs, left to right, before the loop tests the first result; of several
  // failures the earliest listed is returned.
  for (auto r : {detail::ReadString(j, "id", o.ID), detail::ReadString(j, "deviceID", o.DeviceID),
                 detail::ReadString(j, "pointID", o.PointID), detail::ReadString(j, "value", o.Value),
                 detail::ReadString(j, "userID", o.UserID), detail::ReadTime(j, "createdAt", o.CreatedAt),
                 detail::ReadString(j, "deviceName", o.DeviceName), detail::ReadString(j, "pointName", o.PointName)})
    if (!r) return Fail(r.error());
  // An absent user and a null one both leave o.User empty, which matches the null ToJson writes.
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) {
    auto u = UserFromJson(*it);
    if (!u) return Fail(u.error());
    o.User = std::move(*u);
  }
  return o;
}

}  // namespace corvane::models
