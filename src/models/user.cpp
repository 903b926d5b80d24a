#include "models/user.h"

#include <mutex>

#include "db/db.h"
#include "log/log.h"
#include "random/random.h"
#include "models/json_fields.h"
#include "models/models.h"
#include "models/password.h"
#include "models/rows.h"

namespace corvane::models {

namespace {

log::Log Logger() { return log::Module("models"); }

using detail::kUserColumns;
constexpr const char* kUserColumnsU =
    "u.`id`,u.`username`,u.`password`,u.`name`,u.`department`,u.`mobile`,u.`disabled`,u.`role`,u.`created_at`";
constexpr const char* kGroupColumns = "`id`,`name`,`description`,`created_at`";
constexpr const char* kGroupColumnsG = "g.`id`,g.`name`,g.`description`,g.`created_at`";

// Rows per IN list.
constexpr size_t kInChunk = 500;

std::mutex g_settings_mu;
std::optional<std::string> g_default_admin;  // unset: built-in
std::optional<std::string> g_default_user;

// Serialises the look-up and the insert of User::Insert.
std::mutex g_insert_mu;

User ReadUser(const db::Row& r) { return detail::UserFromRow(r); }

}  // namespace

User detail::UserFromRow(const db::Row& r) {
  User u;
  u.ID = r.Text("id");
  u.Username = r.Text("username");
  u.Password = r.Text("password");
  u.Name = r.Text("name");
  u.Department = r.Text("department");
  u.Mobile = r.OptText("mobile");
  u.Disabled = r.Bool("disabled");
  u.Role = r.Text("role");
  u.CreatedAt = r.TimeAt("created_at");
  return u;
}

namespace {

UserGroup ReadGroup(const db::Row& r) {
  UserGroup g;
  g.ID = r.Text("id");
  g.Name = r.Text("name");
  g.Description = r.Text("description");
  g.CreatedAt = r.TimeAt("created_at");
  return g;
}

std::vector<User> ReadUsers(const db::Rows& rows) {
  std::vector<User> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ReadUser(r));
  return out;
}

std::vector<UserGroup> ReadGroups(const db::Rows& rows) {
  std::vector<UserGroup> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ReadGroup(r));
  return out;
}

std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Look-up that keeps the database error apart from "no such user".
Result<std::optional<User>> LookupByUsername(std::string_view username) {
  auto h = Handle();
  if (!h) return Fail(h.error());
  auto row = (*h)->QueryRow(std::string("SELECT ") + kUserColumns + " FROM `users` WHERE `username` = ? LIMIT 1",
                            {std::string(username)});
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<User>();
  return std::optional<User>(ReadUser(**row));
}

// The new-user password: the setting, or the built-in default when it is unset; nullopt when
// the setting is empty (new users then get a hash no password matches).
std::optional<std::string> NewUserPassword() {
  std::lock_guard lk(g_settings_mu);
  if (!g_default_user) return std::string(kBuiltinUserPassword);
  if (g_default_user->empty()) return std::nullopt;
  return *g_default_user;
}

struct UserFilter {
  std::string where;
  db::Args args;
};

UserFilter BuildUserFilter(const UserQueryRequest& req) {
  UserFilter f;
  std::vector<std::string> conds;
  if (!req.Role.empty()) {
    conds.push_back("`role` = ?");
    f.args.emplace_back(req.Role);
  }
  if (!req.Search.empty()) {
    conds.push_back("(`username` LIKE ? OR `name` LIKE ?)");
    f.args.emplace_back(req.Search + "%");
    f.args.emplace_back(req.Search + "%");
  }
  for (size_t i = 0; i < conds.size(); ++i) f.where += (i ? " AND " : " WHERE ") + conds[i];
  return f;
}

}  // namespace

void SetPasswordSettings(std::optional<std::string> default_admin, std::optional<std::string> default_user) {
  std::lock_guard lk(g_settings_mu);
  g_default_admin = std::move(default_admin);
  g_default_user = std::move(default_user);
}

std::optional<User> GetUserByUsername(std::string_view username) {
  auto r = LookupByUsername(username);
  if (!r) return User{};  // blocks the name; cannot log in
  return *r;
}

void InitUsers(const std::string& original_username, const std::string& original_password) {
  auto h = Handle();
  if (!h) return;
  if (auto n = (*h)->QueryInt("SELECT count(*) FROM `users`"); n && *n > 0) return;
  Logger().Info("自动创建管理员账号");
  User u;
  u.Username = original_username.empty() ? "admin" : original_username;
  std::optional<std::string> password = original_password;
  if (original_password.empty() || original_password == kPasswordMask) {
    std::lock_guard lk(g_settings_mu);
    if (!g_default_admin) {
      password = std::string(kBuiltinAdminPassword);
      Logger().Warn("the first administrator gets the built-in default password; change it after the first login");
    } else if (g_default_admin->empty()) {
      password.reset();
      Logger().Warn("the first administrator gets no usable password: DefaultAdminPassword is empty");
    } else {
      password = *g_default_admin;
    }
  }
  if (password) {
    auto hash = GeneratePassword(*password);
    if (!hash) Logger().WithError(hash.error()).Fatal("create default user error");
    u.Password = std::move(*hash);
  } else {
    u.Password = std::string(kNoPasswordHash);
  }
  u.ID = random::UUID();
  u.Name = "管理员";
  u.Role = "admin";
  u.CreatedAt = Time::Now();
  (void)(*h)->Exec(std::string("INSERT INTO `users` (") + kUserColumns + ") VALUES (?,?,?,?,?,?,?,?,?)",
                   {u.ID, u.Username, db::Secret(u.Password), u.Name, u.Department, Value(), false, u.Role,
                    u.CreatedAt});
}

// ---- User -------------------------------------------------------------------------------------

bool User::AccountInUse(std::string_view username, const std::optional<std::string>& mobile) {
  auto h = Handle();
  if (!h) return false;
  Result<int64_t> n = (mobile && !mobile->empty())
                          ? (*h)->QueryInt("SELECT count(*) FROM `users` WHERE `username` = ? OR `mobile` = ?",
                                           {std::string(username), *mobile})
                          : (*h)->QueryInt("SELECT count(*) FROM `users` WHERE `username` = ?", {std::string(username)});
  return n && *n > 0;
}

bool User::ComparePassword(std::string_view password) const {
  // The empty record of a failed look-up never authenticates.
  if (ID.empty()) return false;
  auto& cache = VerifyCache::Instance();
  if (auto cached = cache.Check(ID, password)) return *cached;
  if (!CheckPasswordHash(Password, password)) return false;
  cache.Set(ID, password);
  return true;
}

Result<> User::ChangePassowrd(std::string_view password) {
  Logger().Debug("ChangePassowrd: username={} name={}", Username, Name);
  auto hash = GeneratePassword(password);
  if (!hash) return Fail(hash.error());
  auto h = Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec("UPDATE `users` SET `password` = ? WHERE `id` = ?", {db::Secret(*hash), ID});
  if (!r) return Fail(r.error());
  Password = std::move(*hash);
  VerifyCache::Instance().Set(ID, password);
  return {};
}

Result<> User::ChangePassowrdByUsername(std::string_view username, std::string_view password) {
  auto hash = GeneratePassword(password);
  if (!hash) return Fail(hash.error());
  auto found = LookupByUsername(username);
  if (!found) return Fail(found.error());
  if (!*found) return Fail("user not found");
  auto h = Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec("UPDATE `users` SET `password` = ? WHERE `id` = ?", {db::Secret(*hash), (*found)->ID});
  if (!r) return Fail(r.error());
  VerifyCache::Instance().Set((*found)->ID, password);
  return {};
}

Result<> User::Insert() {
  std::lock_guard lk(g_insert_mu);
  if (GetUserByUsername(Username)) return Fail("Duplicate Username");
  std::optional<std::string> plain;
  if (!Password.empty()) plain = Password;
  else plain = NewUserPassword();
  std::string hash;
  if (plain) {
    auto hr = GeneratePassword(*plain);
    if (!hr) return Fail(hr.error());
    hash = std::move(*hr);
  } else {
    hash = std::string(kNoPasswordHash);
  }
  Password = hash;
  if (ID.empty()) ID = random::UUID();
  if (CreatedAt.IsZero()) CreatedAt = Time::Now();
  auto h = Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec(std::string("INSERT INTO `users` (") + kUserColumns + ") VALUES (?,?,?,?,?,?,?,?,?)",
                      {ID, Username, db::Secret(Password), Name, Department, Mobile, Disabled, Role, CreatedAt});
  if (!r) return Fail(r.error());
  if (plain) VerifyCache::Instance().Set(ID, *plain);
  return {};
}

Result<> User::Update() const {
  if (ID.empty()) return Fail("user without ID");
  auto h = Handle();
  if (!h) return Fail(h.error());
  db::Args args{Username, Name, Department, Mobile, Disabled, Role};
  std::string sql = "UPDATE `users` SET `username` = ?, `name` = ?, `department` = ?, `mobile` = ?, `disabled` = ?, "
                    "`role` = ?";
  if (!CreatedAt.IsZero()) {
    sql += ", `created_at` = ?";
    args.emplace_back(CreatedAt);
  }
  sql += " WHERE `id` = ?";
  args.emplace_back(ID);
  auto r = (*h)->Exec(sql, args);
  if (!r) return Fail(r.error());
  if (r->rows_affected > 0) return {};
  auto ins = (*h)->Exec(
      "INSERT INTO `users` (`id`,`username`,`name`,`department`,`mobile`,`disabled`,`role`,`created_at`) VALUES "
      "(?,?,?,?,?,?,?,?)",
      {ID, Username, Name, Department, Mobile, Disabled, Role, CreatedAt.IsZero() ? Time::Now() : CreatedAt});
  if (!ins) return Fail(ins.error());
  return {};
}

void User::UpdateRole(std::string_view old_role, std::string_view new_role) {
  auto h = Handle();
  if (!h) return;
  (void)(*h)->Exec("UPDATE `users` SET `role` = ? WHERE `role` = ?", {std::string(new_role), std::string(old_role)});
}

void User::Delete() const {
  VerifyCache::Instance().Erase(ID);
  auto h = Handle();
  if (!h) return;
  (void)(*h)->Exec("DELETE FROM `users` WHERE `id` = ?", {ID});
}

std::optional<User> User::FindByID(std::string_view id) {
  auto h = Handle();
  if (!h) return std::nullopt;
  auto row =
      (*h)->QueryRow(std::string("SELECT ") + kUserColumns + " FROM `users` WHERE `id` = ? LIMIT 1", {std::string(id)});
  if (!row || !*row) return std::nullopt;
  return ReadUser(**row);
}

std::vector<User> User::FindByPageRequest(UserQueryRequest& req) {
  if (req.Limit == 0) req.Limit = 10;
  auto h = Handle();
  if (!h) return {};
  auto f = BuildUserFilter(req);
  auto rows = (*h)->Query(std::string("SELECT ") + kUserColumns + " FROM `users`" + f.where + " ORDER BY `username`" +
                              db::LimitClause((*h)->dialect(), req.Limit, req.Offset),
                          f.args);
  if (!rows) return {};
  return ReadUsers(*rows);
}

int64_t User::GetTotal(const UserQueryRequest& req) {
  auto h = Handle();
  if (!h) return 0;
  auto f = BuildUserFilter(req);
  auto n = (*h)->QueryInt("SELECT count(*) FROM `users`" + f.where, f.args);
  return n ? *n : 0;
}

Result<std::vector<UserGroup>> User::FindAllUserGroups() const {
  auto h = Handle();
  if (!h) return Fail(h.error());
  auto rows = (*h)->Query(std::string("SELECT ") + kGroupColumnsG +
                              " FROM `user_groups` g JOIN `user_group_users` m ON m.`user_group_id` = g.`id` "
                              "WHERE m.`user_id` = ?",
                          {ID});
  if (!rows) return Fail(rows.error());
  return ReadGroups(*rows);
}

// ---- UserGroup --------------------------------------------------------------------------------

Result<> UserGroup::Insert() {
  if (ID.empty()) ID = random::UUID();
  if (CreatedAt.IsZero()) CreatedAt = Time::Now();
  auto h = Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec(std::string("INSERT INTO `user_groups` (") + kGroupColumns + ") VALUES (?,?,?,?)",
                      {ID, Name, Description, CreatedAt});
  if (!r) return Fail(r.error());
  return {};
}

Result<> UserGroup::Replace() const {
  if (ID.empty()) return Fail("user group without ID");
  auto h = Handle();
  if (!h) return Fail(h.error());
  db::Args args{Name, Description};
  std::string sql = "UPDATE `user_groups` SET `name` = ?, `description` = ?";
  if (!CreatedAt.IsZero()) {
    sql += ", `created_at` = ?";
    args.emplace_back(CreatedAt);
  }
  sql += " WHERE `id` = ?";
  args.emplace_back(ID);
  auto r = (*h)->Exec(sql, args);
  if (!r) return Fail(r.error());
  if (r->rows_affected > 0) return {};
  auto ins = (*h)->Exec(std::string("INSERT INTO `user_groups` (") + kGroupColumns + ") VALUES (?,?,?,?)",
                        {ID, Name, Description, CreatedAt.IsZero() ? Time::Now() : CreatedAt});
  if (!ins) return Fail(ins.error());
  return {};
}

std::optional<UserGroup> UserGroup::FindByID(std::string_view id) {
  auto h = Handle();
  if (!h) return UserGroup{};
  auto row = (*h)->QueryRow(std::string("SELECT ") + kGroupColumns + " FROM `user_groups` WHERE `id` = ? LIMIT 1",
                            {std::string(id)});
  if (!row) return UserGroup{};
  if (!*row) return std::nullopt;
  return ReadGroup(**row);
}

Result<> UserGroup::Delete(std::string_view id) {
  auto h = Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec("DELETE FROM `user_groups` WHERE `id` = ?", {std::string(id)});
  if (!r) return Fail(r.error());
  return {};
}

std::vector<UserGroup> UserGroup::FindAll() {
  auto h = Handle();
  if (!h) return {};
  auto rows = (*h)->Query(std::string("SELECT ") + kGroupColumns + " FROM `user_groups`");
  if (!rows) return {};
  return ReadGroups(*rows);
}

namespace {
std::pair<std::string, db::Args> GroupFilter(const UserGroupQueryRequest& req) {
  if (req.Name.empty()) return {"", {}};
  return {" WHERE `name` LIKE ?", {req.Name + "%"}};
}
}  // namespace

std::vector<UserGroup> UserGroup::FindByRequest(UserGroupQueryRequest& req) {
  if (req.Limit == 0) req.Limit = 10;
  auto h = Handle();
  if (!h) return {};
  auto [where, args] = GroupFilter(req);
  auto rows = (*h)->Query(std::string("SELECT ") + kGroupColumns + " FROM `user_groups`" + where + " ORDER BY `name`" +
                              db::LimitClause((*h)->dialect(), req.Limit, req.Offset),
                          args);
  if (!rows) return {};
  return ReadGroups(*rows);
}

int64_t UserGroup::GetTotal(const UserGroupQueryRequest& req) {
  auto h = Handle();
  if (!h) return 0;
  auto [where, args] = GroupFilter(req);
  auto n = (*h)->QueryInt("SELECT count(*) FROM `user_groups`" + where, args);
  return n ? *n : 0;
}

std::vector<User> UserGroup::FindAllUsers() const {
  auto h = Handle();
  if (!h) return {};
  auto rows = (*h)->Query(std::string("SELECT ") + kUserColumnsU +
                              " FROM `users` u JOIN `user_group_users` m ON m.`user_id` = u.`id` "
                              "WHERE m.`user_group_id` = ?",
                          {ID});
  if (!rows) return {};
  return ReadUsers(*rows);
}

bool UserGroup::IsNameInUsed(std::string_view id, std::string_view name) {
  auto h = Handle();
  if (!h) return false;
  Result<int64_t> n = id.empty()
                          ? (*h)->QueryInt("SELECT count(*) FROM `user_groups` WHERE `name` = ?", {std::string(name)})
                          : (*h)->QueryInt("SELECT count(*) FROM `user_groups` WHERE `name` = ? AND `id` <> ?",
                                           {std::string(name), std::string(id)});
  return n && *n > 0;
}

Result<> UserGroup::DeleteUser(const std::vector<User>& users) const {
  if (users.empty()) return {};
  auto h = Handle();
  if (!h) return Fail(h.error());
  for (size_t start = 0; start < users.size(); start += kInChunk) {
    size_t n = std::min(kInChunk, users.size() - start);
    db::Args args{ID};
    for (size_t i = start; i < start + n; ++i) args.emplace_back(users[i].ID);
    auto r = (*h)->Exec("DELETE FROM `user_group_users` WHERE `user_group_id` = ? AND `user_id` IN (" +
                            Placeholders(n) + ")",
                        args);
    if (!r) return Fail(r.error());
  }
  return {};
}

Result<> UserGroup::AppendUser(const std::vector<User>& users) const {
  if (users.empty()) return {};
  auto h = Handle();
  if (!h) return Fail(h.error());
  const bool my = (*h)->dialect() == db::Dialect::MySQL;
  for (size_t start = 0; start < users.size(); start += kInChunk) {
    size_t n = std::min(kInChunk, users.size() - start);
    db::Args args{ID};
    for (size_t i = start; i < start + n; ++i) args.emplace_back(users[i].ID);
    std::string sql = "INSERT INTO `user_group_users` (`user_id`,`user_group_id`) SELECT `id`, ? FROM `users` "
                      "WHERE `id` IN (" + Placeholders(n) + ")";
    sql += my ? " ON DUPLICATE KEY UPDATE `user_group_id` = `user_group_id`" : " ON CONFLICT DO NOTHING";
    auto r = (*h)->Exec(sql, args);
    if (!r) return Fail(r.error());
  }
  return {};
}

// ---- JSON ------------------------------------------------------------------------------------

OrderedJson ToJson(const User& u) {
  OrderedJson j = OrderedJson::object();
  if (!u.ID.empty()) j["id"] = u.ID;
  if (!u.Username.empty()) j["username"] = u.Username;
  if (!u.Name.empty()) j["name"] = u.Name;
  if (!u.Department.empty()) j["department"] = u.Department;
  if (u.Mobile) j["mobile"] = *u.Mobile;
  if (u.Disabled) j["disabled"] = true;
  if (!u.Role.empty()) j["role"] = u.Role;
  j["createdAt"] = detail::JsonTime(u.CreatedAt);
  if (u.UserGroups) {
    OrderedJson a = OrderedJson::array();
    for (const auto& g : *u.UserGroups) a.push_back(ToJson(g));
    j["userGroups"] = std::move(a);
  } else {
    j["userGroups"] = nullptr;
  }
  return j;
}

OrderedJson ToJson(const UserGroup& g) {
  OrderedJson j = OrderedJson::object();
  j["id"] = g.ID;
  j["name"] = g.Name;
  j["description"] = g.Description;
  j["createdAt"] = detail::JsonTime(g.CreatedAt);
  if (g.Users) {
    OrderedJson a = OrderedJson::array();
    for (const auto& u : *g.Users) a.push_back(ToJson(u));
    j["users"] = std::move(a);
  } else {
    j["users"] = nullptr;
  }
  return j;
}

Result<User> UserFromJson(const OrderedJson& j) {
  if (!j.is_object()) return Fail("json: a user must be an object");
  User u;
  for (auto r : {detail::ReadString(j, "id", u.ID), detail::ReadString(j, "username", u.Username),
                 detail::ReadString(j, "name", u.Name), detail::ReadString(j, "department", u.Department),
                 detail::ReadOptString(j, "mobile", u.Mobile), detail::ReadBool(j, "disabled", u.Disabled),
                 detail::ReadString(j, "role", u.Role), detail::ReadTime(j, "createdAt", u.CreatedAt)})
    if (!r) return Fail(r.error());
  if (auto it = j.find("userGroups"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: \"userGroups\" must be an array");
    std::vector<UserGroup> groups;
    for (const auto& e : *it) {
      auto g = UserGroupFromJson(e);
      if (!g) return Fail(g.error());
      groups.push_back(std::move(*g));
    }
    u.UserGroups = std::move(groups);
  }
  return u;
}

Result<UserGroup> UserGroupFromJson(const OrderedJson& j) {
  if (!j.is_object()) return Fail("json: a user group must be an object");
  UserGroup g;
  for (auto r : {detail::ReadString(j, "id", g.ID), detail::ReadString(j, "name", g.Name),
                 detail::ReadString(j, "description", g.Description), detail::ReadTime(j, "createdAt", g.CreatedAt)})
    if (!r) return Fail(r.error());
  if (auto it = j.find("users"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: \"users\" must be an array");
    std::vector<User> users;
    for (const auto& e : *it) {
      auto u = UserFromJson(e);
      if (!u) return Fail(u.error());
      users.push_back(std::move(*u));
    }
    g.Users = std::move(users);
  }
  return g;
}

OrderedJson ToJson(const UserQueryResponse& r) {
  OrderedJson items = OrderedJson::array();
  for (const auto& u : r.Items) items.push_back(ToJson(u));
  return OrderedJson{{"total", r.Total}, {"items", std::move(items)}};
}

OrderedJson ToJson(const UserGroupQueryResponse& r) {
  OrderedJson items = OrderedJson::array();
  for (const auto& g : r.Items) items.push_back(ToJson(g));
  return OrderedJson{{"total", r.Total}, {"items", std::move(items)}};
}

}  // namespace corvane::models
