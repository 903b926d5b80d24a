/*
 * Keeps the user rows and, along with them, the VerifyCache entries for passwords. Plain passwords
 * are hashed before they reach a statement, and the cache is given the plain one only after the
 * row has been written. LookupByUsername tells a database error from a missing user;
 * GetUserByUsername folds that error into an empty record, which Insert then treats as a taken
 * name. The select lists feed ReadUser, and the paged list and its total share BuildUserFilter.
 * Init, UpdateRole and Delete ignore the result of their final statement.
 */
#include "service/users_store.h"

#include <mutex>

#include "db/db.h"
#include "log/log.h"
#include "models/models.h"
#include "models/password.h"
#include "random/random.h"

namespace corvane::service {

namespace {

using models::User;
using models::VerifyCache;

log::Log Logger() { return log::Module("models"); }

// Init and Insert bind nine values by position against this list, so its order must match theirs.
// ReadUser looks the columns up by name and needs every one of them.
constexpr const char* kUserColumns =
    "`id`,`username`,`password`,`name`,`department`,`mobile`,`disabled`,`role`,`created_at`";
// The same columns qualified for the join in FindAllUsers. A column added to one list has to be
// added to both.
constexpr const char* kUserColumnsU =
    "u.`id`,u.`username`,u.`password`,u.`name`,u.`department`,u.`mobile`,u.`disabled`,u.`role`,u.`created_at`";

// Rows per IN list.
constexpr size_t kInChunk = 500;

// Serialises the look-up and the insert of Insert.
std::mutex g_insert_mu;

User ReadUser(const db::Row& r) {
  User u;
  u.ID = r.Text("id");
  u.Username = r.Text("username");
  u.Password = r.Text("password");
  u.Name = r.Text("name");
  u.Department = r.Text("department");
  // Mobile is optional in the record, unlike the other text columns.
  u.Mobile = r.OptText("mobile");
  u.Disabled = r.Bool("disabled");
  u.Role = r.Text("role");
  u.CreatedAt = r.TimeAt("created_at");
  return u;
}

std::vector<User> ReadUsers(const db::Rows& rows) {
  std::vector<User> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ReadUser(r));
  return out;
}

std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Look-up that keeps the database error apart from "no such user".
Result<std::optional<User>> LookupByUsername(std::string_view username) {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto row = (*h)->QueryRow(std::string("SELECT ") + kUserColumns + " FROM `users` WHERE `username` = ? LIMIT 1",
                            {std::string(username)});
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<User>();
  return std::optional<User>(ReadUser(**row));
}

struct UserFilter {
  std::string where;
  db::Args args;
};

// Role "admin" and search "li" give " WHERE `role` = ? AND (`username` LIKE ? OR `name` LIKE ?)"
// with the arguments "admin", "li%", "li%". With neither set, the clause and the arguments stay
// empty.
UserFilter BuildUserFilter(const models::UserQueryRequest& req) {
  UserFilter f;
  std::vector<std::string> conds;
  if (!req.Role.empty()) {
    conds.push_back("`role` = ?");
    f.args.emplace_back(req.Role);
  }
  if (!req.Search.empty()) {
    // The parentheses are needed because AND binds tighter than OR; without them a match on name
    // would bypass the role condition. The search text is bound twice, once for each placeholder.
    conds.push_back("(`username` LIKE ? OR `name` LIKE ?)");
    f.args.emplace_back(req.Search + "%");
    f.args.emplace_back(req.Search + "%");
  }
  for (size_t i = 0; i < conds.size(); ++i) f.where += (i ? " AND " : " WHERE ") + conds[i];
  return f;
}

// Expects the finished hash, not the plain password. The affected-row count is not looked at, so
// an ID without a row still returns success.
Result<> StorePasswordHash(const std::string& id, const std::string& hash) {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec("UPDATE `users` SET `password` = ? WHERE `id` = ?", {db::Secret(hash), id});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

void UserStore::Init(const std::string& original_username, const std::string& original_password) const {
  auto h = models::Handle();
  if (!h) return;
  // Any existing user ends the method here, which makes it harmless to run at every start.
  if (auto n = (*h)->QueryInt("SELECT count(*) FROM `users`"); n && *n > 0) return;
  Logger().Info("自动创建管理员账号");
  User u;
  u.Username = original_username.empty() ? "admin" : original_username;
  // When there is no first password, the account is still created, with kNoPasswordHash in place
  // of a hash.
  if (auto password = models::FirstAdminPassword(original_password)) {
    auto hash = models::GeneratePassword(*password);
    if (!hash) Logger().WithError(hash.error()).Fatal("create default user error");
    u.Password = std::move(*hash);
  } else {
    u.Password = std::string(models::kNoPasswordHash);
  }
  u.ID = random::UUID();
  u.Name = "管理员";
  u.Role = "admin";
  u.CreatedAt = Time::Now();
  (void)(*h)->Exec(std::string("INSERT INTO `users` (") + kUserColumns + ") VALUES (?,?,?,?,?,?,?,?,?)",
                   {u.ID, u.Username, db::Secret(u.Password), u.Name, u.Department, Value(), false, u.Role,
                    u.CreatedAt});
}

bool UserStore::AccountInUse(std::string_view username, const std::optional<std::string>& mobile) const {
  auto h = models::Handle();
  if (!h) return false;
  // An empty mobile is treated like a missing one; otherwise it would match users whose stored
  // mobile is an empty text.
  Result<int64_t> n = (mobile && !mobile->empty())
                          ? (*h)->QueryInt("SELECT count(*) FROM `users` WHERE `username` = ? OR `mobile` = ?",
                                           {std::string(username), *mobile})
                          : (*h)->QueryInt("SELECT count(*) FROM `users` WHERE `username` = ?",
                                           {std::string(username)});
  return n && *n > 0;
}

Result<> UserStore::ChangePassowrd(User& u, std::string_view password) const {
  Logger().Debug("ChangePassowrd: username={} name={}", u.Username, u.Name);
  // Hashing comes first, then the row, then the record and the cache. A failure at either of the
  // first two steps leaves the record and the cache as they were.
  auto hash = models::GeneratePassword(password);
  if (!hash) return Fail(hash.error());
  if (auto r = StorePasswordHash(u.ID, *hash); !r) return r;
  u.Password = std::move(*hash);
  VerifyCache::Instance().Set(u.ID, password);
  return {};
}

Result<> UserStore::ChangePassowrdByUsername(std::string_view username, std::string_view password) const {
  // Hashing first means that a password which cannot be hashed fails before the database is
  // touched.
  auto hash = models::GeneratePassword(password);
  if (!hash) return Fail(hash.error());
  auto found = LookupByUsername(username);
  if (!found) return Fail(found.error());
  if (!*found) return Fail("user not found");
  if (auto r = StorePasswordHash((*found)->ID, *hash); !r) return r;
  VerifyCache::Instance().Set((*found)->ID, password);
  return {};
}

Result<> UserStore::Insert(User& u) const {
  std::lock_guard lk(g_insert_mu);
  // Any returned record counts as taken, including the empty one that stands for a failed query,
  // so a database error also ends in "Duplicate Username" rather than an insert.
  if (GetUserByUsername(u.Username)) return Fail("Duplicate Username");
  std::optional<std::string> plain;
  // The password in the record is read as plain text, so a caller must not pass a hash. A copy is
  // kept because the record is overwritten with the hash further down, while the cache needs the
  // plain form.
  if (!u.Password.empty()) plain = u.Password;
  else plain = models::NewUserPassword();
  std::string hash;
  if (plain) {
    auto hr = models::GeneratePassword(*plain);
    if (!hr) return Fail(hr.error());
    hash = std::move(*hr);
  } else {
    hash = std::string(models::kNoPasswordHash);
  }
  // From here on the record holds the hash, even if the insert fails.
  u.Password = hash;
  if (u.ID.empty()) u.ID = random::UUID();
  if (u.CreatedAt.IsZero()) u.CreatedAt = Time::Now();
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec(std::string("INSERT INTO `users` (") + kUserColumns + ") VALUES (?,?,?,?,?,?,?,?,?)",
                      {u.ID, u.Username, db::Secret(u.Password), u.Name, u.Department, u.Mobile, u.Disabled, u.Role,
                       u.CreatedAt});
  if (!r) return Fail(r.error());
  // Runs only after the insert succeeded, and is skipped for a user stored with kNoPasswordHash,
  // as there is no plain password to remember.
  if (plain) VerifyCache::Instance().Set(u.ID, *plain);
  return {};
}

Result<> UserStore::Update(const User& u) const {
  if (u.ID.empty()) return Fail("user without ID");
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  db::Args args{u.Username, u.Name, u.Department, u.Mobile, u.Disabled, u.Role};
  std::string sql = "UPDATE `users` SET `username` = ?, `name` = ?, `department` = ?, `mobile` = ?, `disabled` = ?, "
                    "`role` = ?";
  // A zero creation time leaves the stored one untouched. Its argument has to go in before the ID,
  // as the ID's placeholder comes last.
  if (!u.CreatedAt.IsZero()) {
    sql += ", `created_at` = ?";
    args.emplace_back(u.CreatedAt);
  }
  sql += " WHERE `id` = ?";
  args.emplace_back(u.ID);
  auto r = (*h)->Exec(sql, args);
  if (!r) return Fail(r.error());
  if (r->rows_affected > 0) return {};
  // Reached when no row was affected, which is taken as a missing user. The password column is
  // left out here too, so the table's default decides its value.
  auto ins = (*h)->Exec(
      "INSERT INTO `users` (`id`,`username`,`name`,`department`,`mobile`,`disabled`,`role`,`created_at`) VALUES "
      "(?,?,?,?,?,?,?,?)",
      {u.ID, u.Username, u.Name, u.Department, u.Mobile, u.Disabled, u.Role,
       u.CreatedAt.IsZero() ? Time::Now() : u.CreatedAt});
  if (!ins) return Fail(ins.error());
  return {};
}

void UserStore::UpdateRole(std::string_view old_role, std::string_view new_role) const {
  auto h = models::Handle();
  if (!h) return;
  (void)(*h)->Exec("UPDATE `users` SET `role` = ? WHERE `role` = ?", {std::string(new_role), std::string(old_role)});
}

void UserStore::Delete(const User& u) const {
  // The cache entry goes first, so it is dropped even when no handle is available or the delete
  // fails.
  VerifyCache::Instance().Erase(u.ID);
  auto h = models::Handle();
  if (!h) return;
  (void)(*h)->Exec("DELETE FROM `users` WHERE `id` = ?", {u.ID});
}

std::optional<User> UserStore::FindByID(std::string_view id) const {
  auto h = models::Handle();
  if (!h) return std::nullopt;
  auto row =
      (*h)->QueryRow(std::string("SELECT ") + kUserColumns + " FROM `users` WHERE `id` = ? LIMIT 1", {std::string(id)});
  if (!row || !*row) return std::nullopt;
  return ReadUser(**row);
}

std::optional<User> UserStore::GetUserByUsername(std::string_view username) const {
  auto r = LookupByUsername(username);
  if (!r) return User{};  // blocks the name; cannot log in
  return *r;
}

std::vector<User> UserStore::FindByPageRequest(models::UserQueryRequest& req) const {
  if (req.Limit == 0) req.Limit = 10;
  auto h = models::Handle();
  if (!h) return {};
  auto f = BuildUserFilter(req);
  auto rows = (*h)->Query(std::string("SELECT ") + kUserColumns + " FROM `users`" + f.where + " ORDER BY `username`" +
                              db::LimitClause((*h)->dialect(), req.Limit, req.Offset),
                          f.args);
  if (!rows) return {};
  return ReadUsers(*rows);
}

int64_t UserStore::GetTotal(const models::UserQueryRequest& req) const {
  auto h = models::Handle();
  if (!h) return 0;
  // Limit and Offset play no part here: the count covers every row that matches the filter, not
  // one page.
  auto f = BuildUserFilter(req);
  auto n = (*h)->QueryInt("SELECT count(*) FROM `users`" + f.where, f.args);
  return n ? *n : 0;
}

std::vector<User> UserStore::FindAllUsers(const models::UserGroup& g) const {
  auto h = models::Handle();
  if (!h) return {};
  auto rows = (*h)->Query(std::string("SELECT ") + kUserColumnsU +
                              " FROM `users` u JOIN `user_group_users` m ON m.`user_id` = u.`id` "
                              "WHERE m.`user_group_id` = ?",
                          {g.ID});
  if (!rows) return {};
  return ReadUsers(*rows);
}

Result<std::map<std::string, User>> UserStore::FindByIDs(const std::vector<std::string>& ids) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  std::map<std::string, User> users;
  // With 1200 IDs this runs three queries, for 500, 500 and 200 IDs. An empty list runs none and
  // gives an empty map.
  for (size_t start = 0; start < ids.size(); start += kInChunk) {
    size_t n = std::min(kInChunk, ids.size() - start);
    db::Args args(ids.begin() + static_cast<std::ptrdiff_t>(start),
                  ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    auto rows = (*h)->Query(std::string("SELECT ") + kUserColumns + " FROM `users` WHERE `id` IN (" +
                                Placeholders(n) + ")",
                            args);
    // A failing chunk discards what earlier chunks found, so the caller never gets a partial map.
    if (!rows) return Fail(rows.error());
    for (const auto& row : *rows) {
      User u = ReadUser(row);
      // The pair builds its key before its value, so the ID is copied before the record is moved
      // from. An ID repeated across chunks keeps the first record.
      users.emplace(u.ID, std::move(u));
    }
  }
  return users;
}

}  // namespace corvane::service
