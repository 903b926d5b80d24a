/*
 * Reads and writes groups and their user memberships with SQL on the handle that each method
 * fetches for itself. Rows come back through ReadGroup, which looks columns up by name, so a
 * select must name every column it reads. The paged list and its total share GroupFilter and
 * therefore see the same rows. Membership changes go through ForEachChunk, which cuts the user
 * list into bounded statements and binds the group ID ahead of the user IDs. Writes return their
 * errors, while FindAll, FindByRequest and GetTotal turn a failure into an empty list or 0.
 */
#include "service/user_groups_store.h"

#include "db/db.h"
#include "models/models.h"
#include "random/random.h"

namespace corvane::service {

namespace {

using models::User;
using models::UserGroup;

// The inserts bind their values by position against this list, so a new or moved column must
// change the VALUES lists in Insert and Replace too, as well as ReadGroup.
constexpr const char* kGroupColumns = "`id`,`name`,`description`,`created_at`";
// Qualified form for joins, where a bare column name could also belong to the joined table. Keep
// it in step with kGroupColumns, as ReadGroup serves both.
constexpr const char* kGroupColumnsG = "g.`id`,g.`name`,g.`description`,g.`created_at`";

// Rows per IN list.
constexpr size_t kInChunk = 500;

UserGroup ReadGroup(const db::Row& r) {
  UserGroup g;
  g.ID = r.Text("id");
  g.Name = r.Text("name");
  g.Description = r.Text("description");
  g.CreatedAt = r.TimeAt("created_at");
  return g;
}

std::vector<UserGroup> ReadGroups(const db::Rows& rows) {
  std::vector<UserGroup> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ReadGroup(r));
  return out;
}

// Gives "?,?,?" for 3. For 0 it gives an empty string, which would make an invalid IN (), but
// ForEachChunk never passes 0.
std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// The clause and its arguments travel together so that the placeholder count fits. The name "ops"
// gives a LIKE with "ops%", a prefix match; an empty name gives no clause and no arguments.
std::pair<std::string, db::Args> GroupFilter(const models::UserGroupQueryRequest& req) {
  if (req.Name.empty()) return {"", {}};
  return {" WHERE `name` LIKE ?", {req.Name + "%"}};
}

// Calls fn with the group ID and the IDs of at most kInChunk of the users at a time.
template <typename Fn>
Result<> ForEachChunk(const UserGroup& g, const std::vector<User>& users, Fn&& fn) {
  for (size_t start = 0; start < users.size(); start += kInChunk) {
    // The last chunk takes the remainder: 1200 users give chunks of 500, 500 and 200.
    size_t n = std::min(kInChunk, users.size() - start);
    // The group ID comes first, so fn gets n + 1 arguments and its statement must place the group
    // placeholder before the IN list.
    db::Args args{g.ID};
    for (size_t i = start; i < start + n; ++i) args.emplace_back(users[i].ID);
    // Ends at the first failing chunk. Nothing here undoes the chunks already run.
    if (auto r = fn(n, args); !r) return r;
  }
  return {};
}

}  // namespace

Result<> UserGroupStore::Insert(UserGroup& g) const {
  // The ID and time are written into the caller's record before the statement runs, so they stay
  // there even when the insert fails.
  if (g.ID.empty()) g.ID = random::UUID();
  if (g.CreatedAt.IsZero()) g.CreatedAt = Time::Now();
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec(std::string("INSERT INTO `user_groups` (") + kGroupColumns + ") VALUES (?,?,?,?)",
                      {g.ID, g.Name, g.Description, g.CreatedAt});
  if (!r) return Fail(r.error());
  return {};
}

Result<> UserGroupStore::Replace(const UserGroup& g) const {
  if (g.ID.empty()) return Fail("user group without ID");
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  db::Args args{g.Name, g.Description};
  std::string sql = "UPDATE `user_groups` SET `name` = ?, `description` = ?";
  // A zero time means the caller has none to give, so the stored creation time is left alone. The
  // argument must be added here, between the description and the ID, to follow the placeholder
  // order.
  if (!g.CreatedAt.IsZero()) {
    sql += ", `created_at` = ?";
    args.emplace_back(g.CreatedAt);
  }
  sql += " WHERE `id` = ?";
  args.emplace_back(g.ID);
  auto r = (*h)->Exec(sql, args);
  if (!r) return Fail(r.error());
  // A count of zero is taken to mean that no row has this ID, and the insert below follows.
  if (r->rows_affected > 0) return {};
  auto ins = (*h)->Exec(std::string("INSERT INTO `user_groups` (") + kGroupColumns + ") VALUES (?,?,?,?)",
                        {g.ID, g.Name, g.Description, g.CreatedAt.IsZero() ? Time::Now() : g.CreatedAt});
  if (!ins) return Fail(ins.error());
  return {};
}

std::optional<UserGroup> UserGroupStore::FindByID(std::string_view id) const {
  auto h = models::Handle();
  if (!h) return UserGroup{};
  auto row = (*h)->QueryRow(std::string("SELECT ") + kGroupColumns + " FROM `user_groups` WHERE `id` = ? LIMIT 1",
                            {std::string(id)});
  if (!row) return UserGroup{};
  // The result has two layers: the outer one carries a query error, the inner one is empty when no
  // row matched.
  if (!*row) return std::nullopt;
  return ReadGroup(**row);
}

Result<> UserGroupStore::Delete(std::string_view id) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec("DELETE FROM `user_groups` WHERE `id` = ?", {std::string(id)});
  if (!r) return Fail(r.error());
  return {};
}

std::vector<UserGroup> UserGroupStore::FindAll() const {
  auto h = models::Handle();
  if (!h) return {};
  auto rows = (*h)->Query(std::string("SELECT ") + kGroupColumns + " FROM `user_groups`");
  if (!rows) return {};
  return ReadGroups(*rows);
}

std::vector<UserGroup> UserGroupStore::FindByRequest(models::UserGroupQueryRequest& req) const {
  if (req.Limit == 0) req.Limit = 10;
  auto h = models::Handle();
  if (!h) return {};
  // The filter's arguments are passed on unchanged below, so the limit clause must not bring
  // placeholders of its own.
  auto [where, args] = GroupFilter(req);
  auto rows = (*h)->Query(std::string("SELECT ") + kGroupColumns + " FROM `user_groups`" + where + " ORDER BY `name`" +
                              db::LimitClause((*h)->dialect(), req.Limit, req.Offset),
                          args);
  if (!rows) return {};
  return ReadGroups(*rows);
}

int64_t UserGroupStore::GetTotal(const models::UserGroupQueryRequest& req) const {
  auto h = models::Handle();
  if (!h) return 0;
  auto [where, args] = GroupFilter(req);
  auto n = (*h)->QueryInt("SELECT count(*) FROM `user_groups`" + where, args);
  return n ? *n : 0;
}

bool UserGroupStore::IsNameInUsed(std::string_view id, std::string_view name) const {
  auto h = models::Handle();
  if (!h) return false;
  // With an ID, the group's own row is left out, so saving a group under its present name does not
  // count as a clash.
  Result<int64_t> n = id.empty()
                          ? (*h)->QueryInt("SELECT count(*) FROM `user_groups` WHERE `name` = ?", {std::string(name)})
                          : (*h)->QueryInt("SELECT count(*) FROM `user_groups` WHERE `name` = ? AND `id` <> ?",
                                           {std::string(name), std::string(id)});
  return n && *n > 0;
}

Result<std::vector<UserGroup>> UserGroupStore::FindAllUserGroups(const User& u) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto rows = (*h)->Query(std::string("SELECT ") + kGroupColumnsG +
                              " FROM `user_groups` g JOIN `user_group_users` m ON m.`user_group_id` = g.`id` "
                              "WHERE m.`user_id` = ?",
                          {u.ID});
  if (!rows) return Fail(rows.error());
  return ReadGroups(*rows);
}

Result<> UserGroupStore::DeleteUser(const UserGroup& g, const std::vector<User>& users) const {
  if (users.empty()) return {};
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  return ForEachChunk(g, users, [&](size_t n, const db::Args& args) -> Result<> {
    auto r = (*h)->Exec(
        "DELETE FROM `user_group_users` WHERE `user_group_id` = ? AND `user_id` IN (" + Placeholders(n) + ")", args);
    if (!r) return Fail(r.error());
    return {};
  });
}

Result<> UserGroupStore::AppendUser(const UserGroup& g, const std::vector<User>& users) const {
  if (users.empty()) return {};
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  const bool my = (*h)->dialect() == db::Dialect::MySQL;
  return ForEachChunk(g, users, [&](size_t n, const db::Args& args) -> Result<> {
    // The first placeholder is the group ID in the select list, which matches the argument order
    // of ForEachChunk although the column is named second. Selecting from users is what drops IDs
    // without a row.
    std::string sql = "INSERT INTO `user_group_users` (`user_id`,`user_group_id`) SELECT `id`, ? FROM `users` "
                      "WHERE `id` IN (" + Placeholders(n) + ")";
    // Both endings let a repeated membership pass without an error. MySQL does it by assigning the
    // column to itself, which changes nothing. Either form takes effect only through a unique key
    // on the table.
    sql += my ? " ON DUPLICATE KEY UPDATE `user_group_id` = `user_group_id`" : " ON CONFLICT DO NOTHING";
    auto r = (*h)->Exec(sql, args);
    if (!r) return Fail(r.error());
    return {};
  });
}

}  // namespace corvane::service
