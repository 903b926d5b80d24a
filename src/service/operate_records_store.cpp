/*
 * Writes, deletes and reads audit rows. The list calls and the total share one filter builder,
 * PageQuery, so a page and its total select by the same conditions. Lists then go through a second
 * step that attaches the user of each record.
 */
#include "service/operate_records_store.h"

#include <map>
#include <set>

#include "db/db.h"
#include "models/models.h"
#include "random/random.h"
#include "service/users_store.h"

namespace corvane::service {

namespace {

using models::OperateRecord;
using models::OperateRecordQueryRequest;

// Save binds its eight values in this order, so a change here must be made there too; ReadRecord
// goes by name.
constexpr const char* kRecordColumns =
    "`id`,`device_id`,`point_id`,`value`,`user_id`,`created_at`,`device_name`,`point_name`";

// The earliest time both engines store; a zero bound of the filter stands for it.
Time Earliest() { return Time::Local(1000, 1, 1); }

struct Filter {
  std::string where;
  db::Args args;
};

// Conditions and arguments are appended in step, because the placeholders are bound by position.
// Request text reaches the SQL only as bound arguments.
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
  // The time range is always present, so the optional conditions can each end in "AND" and the
  // clause is never empty. With only a device ID it reads: WHERE device_id = ? AND created_at
  // BETWEEN ? AND ?.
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
Result<> LoadUsers(std::vector<OperateRecord>& recs) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Each user ID is asked for once: records of u1, u2, u1 give the list u1, u2.
  for (const auto& r : recs) {
    if (seen.insert(r.UserID).second) ids.push_back(r.UserID);
  }
  auto users = UserStore{}.FindByIDs(ids);
  if (!users) return Fail(users.error());
  for (auto& r : recs) {
    if (auto it = users->find(r.UserID); it != users->end()) r.User = it->second;
  }
  return {};
}

// Shared by GetList and GetAll; Limit and Offset matter only when page is true. An error while
// loading users fails the whole list, even though the records were read.
Result<std::vector<OperateRecord>> List(const OperateRecordQueryRequest& req, bool page) {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto f = PageQuery(req);
  std::string sql = std::string("SELECT ") + kRecordColumns + " FROM `operate_records`" + f.where +
                    " ORDER BY `created_at` DESC";
  if (page) {
    // A zero limit returns before any query is sent.
    if (req.Limit == 0) return std::vector<OperateRecord>{};
    sql += db::LimitClause((*h)->dialect(), req.Limit, req.Offset);
  }
  auto rows = (*h)->Query(sql, f.args);
  if (!rows) return Fail(rows.error());
  std::vector<OperateRecord> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ReadRecord(r));
  if (auto u = LoadUsers(out); !u) return Fail(u.error());
  return out;
}

}  // namespace

// The generated ID and time are written into the caller's record before the insert, so they stay
// there even when it fails.
Result<> OperateRecordService::Save(OperateRecord& rec) const {
  if (rec.ID.empty()) rec.ID = random::UUID();
  if (rec.CreatedAt.IsZero()) rec.CreatedAt = Time::Now();
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec(std::string("INSERT INTO `operate_records` (") + kRecordColumns + ") VALUES (?,?,?,?,?,?,?,?)",
                      {rec.ID, rec.DeviceID, rec.PointID, rec.Value, rec.UserID, rec.CreatedAt, rec.DeviceName,
                       rec.PointName});
  if (!r) return Fail(r.error());
  return {};
}

void OperateRecordService::DeleteByID(std::string_view id) const {
  auto h = models::Handle();
  if (!h) return;
  (void)(*h)->Exec("DELETE FROM `operate_records` WHERE `id` = ?", {std::string(id)});
}

Result<std::vector<OperateRecord>> OperateRecordService::GetList(const OperateRecordQueryRequest& req) const {
  return List(req, true);
}

Result<std::vector<OperateRecord>> OperateRecordService::GetAll(const OperateRecordQueryRequest& req) const {
  return List(req, false);
}

// Limit and Offset are ignored, so this is the count across all pages.
Result<int64_t> OperateRecordService::GetTotal(const OperateRecordQueryRequest& req) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto f = PageQuery(req);
  return (*h)->QueryInt("SELECT count(*) FROM `operate_records`" + f.where, f.args);
}

}  // namespace corvane::service
