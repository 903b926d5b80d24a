/*
 * Runs the SQL on the device_points rows: single and bulk inserts, filtered lists and deletes, key
 * lists and the paged query of the deploy package. Selects and inserts take their columns from
 * models::kDevicePointColumns, and rows are read back by column name. BuildFilter makes the
 * condition shared by Delete, Query and FindAll, with values bound apart from the text. Methods
 * that take an Executor work inside whatever the caller has begun; the others fetch the
 * configuration database handle themselves.
 */
#include "service/device_points_store.h"

#include "db/db.h"
#include "errcodes/errcodes.h"
#include "log/log.h"
#include "models/like.h"
#include "models/models.h"

namespace corvane::service {

namespace {

// Conditions joined by AND, with their bound values in order.
struct Where {
  // Either empty or starting with " WHERE ", so it can be appended directly to a statement.
  std::string sql;
  db::Args args;

  void Add(std::string cond, db::Args values) {
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += cond;
    // Values are appended in step with their conditions, because the "?" marks are matched by
    // position.
    for (auto& v : values) args.push_back(std::move(v));
  }
  Result<> Add(Result<models::Clause> c) {
    // A clause that could not be built leaves sql and args untouched and hands its error on.
    if (!c) return Fail(c.error());
    Add(std::move(c->Sql), std::move(c->Args));
    return {};
  }
};

// The filter shared by Delete and Query; prefix is "" or "t.".
template <typename Req>
Result<Where> BuildFilter(db::Dialect d, const Req& req, std::string_view prefix) {
  auto col = [&](std::string_view c) { return std::string(prefix) + std::string(c); };
  auto quoted = [&](std::string_view c) { return db::QuoteQualified(col(c)).value_or(""); };
  Where w;
  // Added without a test, unlike the filters below, so the WHERE text is never empty and a Delete
  // with no other filter still names a channel.
  w.Add(quoted("data_channel_id") + " = ?", {req.DataChannelID});
  if (!req.DeviceID.empty()) w.Add(quoted("device_id") + " = ?", {req.DeviceID});
  if (!req.Type.empty()) w.Add(quoted("type") + " = ?", {req.Type});
  if (!req.PointID.empty()) {
    // The contains clause depends on the dialect and gets the plain column name, while the
    // equality conditions quote it here.
    if (auto r = w.Add(models::ClauseExprForContain(d, col("point_id"), req.PointID)); !r) return Fail(r.error());
  }
  if (!req.DevAddr.empty()) {
    if (auto r = w.Add(models::ClauseExprForContain(d, col("dev_addr"), req.DevAddr)); !r) return Fail(r.error());
  }
  if (!req.Addr.empty()) {
    if (auto r = w.Add(models::ClauseExprForContain(d, col("addr"), req.Addr)); !r) return Fail(r.error());
  }
  return w;
}

// Needs the table aliased as `t`. Addresses may repeat among points; device_id and point_id
// together settle such ties, which keeps the pages of Query from overlapping while the data is
// unchanged.
constexpr const char* kPointOrder = " ORDER BY `t`.`dev_addr`, `t`.`device_id`, `t`.`addr`, `t`.`point_id`";

std::string PointColumns(std::string_view prefix) {
  std::string s;
  for (auto c : models::kDevicePointColumns) {
    if (!s.empty()) s += ',';
    // The prefix goes before each column, already quoted: "`t`." yields `t`.`device_id`, and an
    // empty one yields `device_id`.
    s += prefix;
    s += '`';
    s += c;
    s += '`';
  }
  return s;
}

Result<models::DevicePoint> ReadPoint(const db::Row& row) {
  return models::DevicePointFromColumns([&](std::string_view c) { return row.Find(c); });
}

db::InsertSpec PointInsert() {
  db::InsertSpec spec;
  spec.table = std::string(models::kDevicePointTable);
  // Same column list as the selects; the values from DevicePointColumnValues must come in this
  // order. No update or conflict columns are set, so the spec is a plain insert until UpdateComm
  // extends it.
  for (auto c : models::kDevicePointColumns) spec.columns.emplace_back(c);
  return spec;
}

Result<> InsertPoints(db::Executor& ex, const db::InsertSpec& spec, const std::vector<models::DevicePoint>& points,
                      size_t batch_rows) {
  // All rows are converted up front, so memory grows with the number of points, not with
  // batch_rows.
  std::vector<std::vector<Value>> rows;
  rows.reserve(points.size());
  for (const auto& p : points) rows.push_back(models::DevicePointColumnValues(p));
  auto r = db::InsertRows(ex, spec, rows, batch_rows);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<models::DevicePoint>> ReadPoints(const db::Rows& rows) {
  std::vector<models::DevicePoint> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto p = ReadPoint(r);
    // One unreadable row fails the whole list; no partial result is returned.
    if (!p) return Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// Shared by AllKeys and ForwardedKeys; the statement must select device_id and point_id under
// those names.
Result<std::vector<PointKey>> Keys(std::string_view sql, const db::Args& args) {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto rows = (*h)->Query(sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<PointKey> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(PointKey{r.Text("device_id"), r.Text("point_id")});
  return out;
}

errcodes::ErrorResponse PointError(std::string_view code) {
  errcodes::ErrorResponse e;
  e.StatusCode = 200;
  e.ErrorCode = std::string(code);
  return e;
}

}  // namespace

const std::regex& PointIDPattern() {
  // Compiled once, on the first call; initialisation of a local static is thread-safe.
  static const std::regex re(R"(^[\w-]{1,49}$)");
  return re;
}

bool IsValidPointID(std::string_view id) {
  // The same rule as PointIDPattern without running a regex: 49 characters pass, 50 do not. Bytes
  // of non-ASCII letters fall outside the ranges and are refused.
  if (id.empty() || id.size() > 49) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<> DevicePointsService::Create(const models::DevicePoint& p) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  // The look-up and the insert share one transaction; a refusal returns an error before anything
  // has been written.
  return (*h)->Transaction(
      [&](db::Executor& tx) -> Result<> {
        auto row = tx.QueryRow(
            "SELECT `data_channel_id` FROM `device_points` WHERE `device_id` = ? AND `point_id` = ? LIMIT 1",
            {p.DeviceID, p.PointID});
        if (!row) return Fail(row.error());
        if (!*row) return InsertPoints(tx, PointInsert(), {p}, 1);
        const auto stored = (*row)->OptText("data_channel_id");
        // Stored "c1" and new "c1" is a duplicate; "c1" against "c2" is a conflict. A missing
        // channel on either side, or on both, also counts as a conflict, because two absent values
        // are not taken as equal.
        if (stored && p.DataChannelID && *stored == *p.DataChannelID)
          return PointError(kErrDuplicatedDevicePoint).Fail();
        return PointError(kErrConflictedDevicePoint).Fail();
      },
      db::Isolation::RepeatableRead);
}

Result<> DevicePointsService::Delete(const models::DevicePointDeleteRequest& req) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  // No prefix, as the DELETE names the table without an alias.
  auto w = BuildFilter((*h)->dialect(), req, "");
  if (!w) return Fail(w.error());
  auto r = (*h)->Exec("DELETE FROM `device_points`" + w->sql, w->args);
  if (!r) return Fail(r.error());
  return {};
}

Result<models::DevicePointQueryResponse> DevicePointsService::Query(const models::DevicePointQueryRequest& req) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto w = BuildFilter((*h)->dialect(), req, "t.");
  if (!w) return Fail(w.error());
  models::DevicePointQueryResponse resp;
  // Uses the same condition and values as the page below, so Total counts all matches and not just
  // the rows of the page.
  auto total = (*h)->QueryInt("SELECT COUNT(*) FROM `device_points` AS `t`" + w->sql, w->args);
  if (!total) return Fail(total.error());
  resp.Total = *total;
  // Page 3 of 20 rows skips 40. Page 0 would give -20, which is raised to 0 below and so reads
  // like page 1.
  const int64_t skip = (req.PageNum - 1) * req.PageSize;
  const std::string sql = "SELECT " + PointColumns("`t`.") + " FROM `device_points` AS `t`" + w->sql + kPointOrder +
                          db::LimitClause((*h)->dialect(), req.PageSize, skip > 0 ? skip : 0);
  auto rows = (*h)->Query(sql, w->args);
  if (!rows) return Fail(rows.error());
  auto items = ReadPoints(*rows);
  if (!items) return Fail(items.error());
  resp.Items = std::move(*items);
  return resp;
}

Result<std::optional<models::DevicePoint>> DevicePointsService::GetOne(std::string_view device_id,
                                                                         std::string_view point_id) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto row = (*h)->QueryRow("SELECT " + PointColumns("") +
                                " FROM `device_points` WHERE `device_id` = ? AND `point_id` = ? LIMIT 1",
                            {std::string(device_id), std::string(point_id)});
  if (!row) return Fail(row.error());
  // A missing point is a success with an empty optional, which lets callers tell it from a failed
  // query.
  if (!*row) return std::optional<models::DevicePoint>();
  auto p = ReadPoint(**row);
  if (!p) return Fail(p.error());
  return std::optional<models::DevicePoint>(std::move(*p));
}

Result<std::vector<models::DevicePoint>> DevicePointsService::FindAll(const PointFilter& filter) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto w = BuildFilter((*h)->dialect(), filter, "t.");
  if (!w) return Fail(w.error());
  auto rows = (*h)->Query("SELECT " + PointColumns("`t`.") + " FROM `device_points` AS `t`" + w->sql + kPointOrder,
                          w->args);
  if (!rows) return Fail(rows.error());
  return ReadPoints(*rows);
}

Result<> DevicePointsService::UpdateComm(const models::DevicePoint& p) const {
  return UpdateComm(std::vector<models::DevicePoint>{p});
}

Result<> DevicePointsService::UpdateComm(const std::vector<models::DevicePoint>& points) const {
  // Returns before the handle is fetched, so an empty list succeeds even without a database, and
  // the batch size below is at least 1.
  if (points.empty()) return {};
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  db::InsertSpec spec = PointInsert();
  for (const auto& c : spec.columns) {
    // The key columns identify the row and are left out; the rest are overwritten from the given
    // point. With the conflict columns below this is an upsert: a point not yet stored is
    // inserted.
    if (c != "device_id" && c != "point_id") spec.update_columns.push_back(c);
  }
  spec.conflict_columns = {"device_id", "point_id"};
  // The batch size equals the number of points, so they are meant to go out as a single batch.
  return InsertPoints(**h, spec, points, points.size());
}

Result<std::vector<models::DevicePoint>> DevicePointsService::FindByChannel(std::string_view channel_id) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto rows = (*h)->Query("SELECT " + PointColumns("") + " FROM `device_points` WHERE `data_channel_id` = ?",
                          {std::string(channel_id)});
  if (!rows) return Fail(rows.error());
  return ReadPoints(*rows);
}

Result<> DevicePointsService::DeleteByChannel(db::Executor& ex, std::string_view channel_id) const {
  // Runs on the caller's executor, so it can be committed or rolled back together with the
  // caller's other changes.
  auto r = ex.Exec("DELETE FROM `device_points` WHERE `data_channel_id` = ?", {std::string(channel_id)});
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> DevicePointsService::Count() const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  return (*h)->QueryInt("SELECT COUNT(*) FROM `device_points`");
}

Result<std::vector<PointKey>> DevicePointsService::AllKeys() const {
  return Keys("SELECT `device_id`, `point_id` FROM `device_points`", {});
}

Result<std::vector<PointKey>> DevicePointsService::ForwardedKeys() const {
  // Selects the points whose edge column is false; the value is bound, leaving its form to the
  // database layer.
  return Keys("SELECT `device_id`, `point_id` FROM `device_points` WHERE `edge` = ?", {false});
}

db::PagedQuery DevicePointsService::WithChannelInPages() const {
  db::PagedQuery q;
  q.table = std::string(models::kDevicePointTable);
  q.columns.assign(models::kDevicePointColumns.begin(), models::kDevicePointColumns.end());
  // The pages advance along this pair, which identifies a point; device_id alone would not, as a
  // device can have several points.
  q.key = {"device_id", "point_id"};
  // Drops points without a channel in the database already. Points of disabled channels still come
  // through and are sorted out by ExportPackage.
  q.where = "`data_channel_id` IS NOT NULL";
  return q;
}

Result<> DevicePointsService::DeleteAll(db::Executor& ex) const {
  if (auto r = ex.Exec("DELETE FROM `device_points`"); !r) return Fail(r.error());
  return {};
}

Result<> DevicePointsService::InsertAll(db::Executor& ex, const std::vector<models::DevicePoint>& points,
                                        size_t batch_rows) const {
  // Uses the plain insert spec, without the update columns of UpdateComm, so it suits a table
  // emptied by DeleteAll on the same executor.
  return InsertPoints(ex, PointInsert(), points, batch_rows);
}

}  // namespace corvane::service
