#include "models/operate_record.h"

#include <map>

#include "db/db.h"
#include "random/random.h"
#include "models/json_fields.h"
#include "models/models.h"
#include "models/rows.h"

namespace corvane::models {

namespace {

constexpr const char* kRecordColumns =
    "`id`,`device_id`,`point_id`,`value`,`user_id`,`created_at`,`device_name`,`point_name`";
using detail::kUserColumns;
constexpr size_t kInChunk = 500;

// The earliest time both engines store; a zero bound of the filter stands for it.
Time Earliest() { return Time::Local(1000, 1, 1); }

struct Filter {
  std::string where;
  db::Args args;
};

Filter PageQuery(const OperateRecordQueryRequest& req) {
  Filter f;
  if (!req.DeviceID.empty()) {
    f.where += "`device_id` = ? AND ";
    f.args.emplace_back(req.DeviceID);
  }
  if (!req.PointID.empty()) {
    f.where += "`point_id` = ? AND ";
    f.args.emplace_back(req.PointID);
  }
  f.where = " WHERE " + f.where + "`created_at` BETWEEN ? AND ?";
  f.args.emplace_back(req.Start.IsZero() ? Earliest() : req.Start.InLocal());
  f.args.emplace_back(req.End.IsZero() ? Earliest() : req.End.InLocal());
  return f;
}

OperateRecord ReadRecord(const db::Row& r) {
  OperateRecord o;
  o.ID = r.Text("id");
  o.DeviceID = r.Text("device_id");
  o.PointID = r.Text("point_id");
  o.Value = r.Text("value");
  o.UserID = r.Text("user_id");
  o.CreatedAt = r.TimeAt("created_at");
  o.DeviceName = r.Text("device_name");
  o.PointName = r.Text("point_name");
  return o;
}

// Loads the writing users of the records (a record whose user is gone keeps null).
Result<> LoadUsers(db::Executor& ex, std::vector<OperateRecord>& recs) {
  std::vector<std::string> ids;
  {
    std::map<std::string, bool> seen;
    for (const auto& r : recs)
      if (!seen[r.UserID]) {
        seen[r.UserID] = true;
        ids.push_back(r.UserID);
      }
  }
  std::map<std::string, User> users;
  for (size_t start = 0; start < ids.size(); start += kInChunk) {
    size_t n = std::min(kInChunk, ids.size() - start);
    std::string ph;
    db::Args args;
    for (size_t i = start; i < start + n; ++i) {
      ph += i == start ? "?" : ",?";
      args.emplace_back(ids[i]);
    }
    auto rows = ex.Query(std::string("SELECT ") + kUserColumns + " FROM `users` WHERE `id` IN (" + ph + ")", args);
    if (!rows) return Fail(rows.error());
    for (const auto& row : *rows) {
      User u = detail::UserFromRow(row);
      users.emplace(u.ID, std::move(u));
    }
  }
  for (auto& r : recs) {
    if (auto it = users.find(r.UserID); it != users.end()) r.User = it->second;
  }
  return {};
}

Result<std::vector<OperateRecord>> List(const OperateRecordQueryRequest& req, bool page) {
  auto h = Handle();
  if (!h) return Fail(h.error());
  auto f = PageQuery(req);
  std::string sql = std::string("SELECT ") + kRecordColumns + " FROM `operate_records`" + f.where +
                    " ORDER BY `created_at` DESC";
  if (page) {
    if (req.Limit == 0) return std::vector<OperateRecord>{};
    sql += db::LimitClause((*h)->dialect(), req.Limit, req.Offset);
  }
  auto rows = (*h)->Query(sql, f.args);
  if (!rows) return Fail(rows.error());
  std::vector<OperateRecord> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ReadRecord(r));
  if (auto u = LoadUsers(**h, out); !u) return Fail(u.error());
  return out;
}

}  // namespace

Result<> OperateRecord::Save() {
  if (ID.empty()) ID = random::UUID();
  if (CreatedAt.IsZero()) CreatedAt = Time::Now();
  auto h = Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec(std::string("INSERT INTO `operate_records` (") + kRecordColumns + ") VALUES (?,?,?,?,?,?,?,?)",
                      {ID, DeviceID, PointID, Value, UserID, CreatedAt, DeviceName, PointName});
  if (!r) return Fail(r.error());
  return {};
}

void OperateRecord::DeleteByID(std::string_view id) {
  auto h = Handle();
  if (!h) return;
  (void)(*h)->Exec("DELETE FROM `operate_records` WHERE `id` = ?", {std::string(id)});
}

Result<std::vector<OperateRecord>> OperateRecordService::GetList(const OperateRecordQueryRequest& req) const {
  return List(req, true);
}

Result<std::vector<OperateRecord>> OperateRecordService::GetAll(const OperateRecordQueryRequest& req) const {
  return List(req, false);
}

Result<int64_t> OperateRecordService::GetTotal(const OperateRecordQueryRequest& req) const {
  auto h = Handle();
  if (!h) return Fail(h.error());
  auto f = PageQuery(req);
  return (*h)->QueryInt("SELECT count(*) FROM `operate_records`" + f.where, f.args);
}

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
  for (auto r : {detail::ReadString(j, "id", o.ID), detail::ReadString(j, "deviceID", o.DeviceID),
                 detail::ReadString(j, "pointID", o.PointID), detail::ReadString(j, "value", o.Value),
                 detail::ReadString(j, "userID", o.UserID), detail::ReadTime(j, "createdAt", o.CreatedAt),
                 detail::ReadString(j, "deviceName", o.DeviceName), detail::ReadString(j, "pointName", o.PointName)})
    if (!r) return Fail(r.error());
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) {
    auto u = UserFromJson(*it);
    if (!u) return Fail(u.error());
    o.User = std::move(*u);
  }
  return o;
}

}  // namespace corvane::models
