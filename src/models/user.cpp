/*
 * Chooses initial passwords, checks logins and converts users and groups to and from JSON. The
 * default passwords are process-wide and guarded by a mutex; the login check asks VerifyCache
 * before it runs bcrypt. Users contain groups and groups contain users, so the two ToJson
 * functions call each other, as do the two FromJson ones, until a list is unset or empty. The
 * stored password hash is neither written to nor read from JSON.
 */
#include "models/user.h"

#include <mutex>

#include "log/log.h"
#include "models/json_fields.h"
#include "models/password.h"

namespace corvane::models {

namespace {

log::Log Logger() { return log::Module("models"); }

std::mutex g_settings_mu;
// Three cases apply to both settings: unset means the built-in password, an empty string means no
// usable password, and other text is the password itself.
std::optional<std::string> g_default_admin;  // unset: built-in
std::optional<std::string> g_default_user;

}  // namespace

void SetPasswordSettings(std::optional<std::string> default_admin, std::optional<std::string> default_user) {
  std::lock_guard lk(g_settings_mu);
  g_default_admin = std::move(default_admin);
  g_default_user = std::move(default_user);
}

std::optional<std::string> NewUserPassword() {
  std::lock_guard lk(g_settings_mu);
  if (!g_default_user) return std::string(kBuiltinUserPassword);
  if (g_default_user->empty()) return std::nullopt;
  return *g_default_user;
}

std::optional<std::string> FirstAdminPassword(const std::string& original_password) {
  // A given password wins over the settings; the mask counts as none given.
  if (!original_password.empty() && original_password != kPasswordMask) return original_password;
  std::lock_guard lk(g_settings_mu);
  if (!g_default_admin) {
    Logger().Warn("the first administrator gets the built-in default password; change it after the first login");
    return std::string(kBuiltinAdminPassword);
  }
  if (g_default_admin->empty()) {
    Logger().Warn("the first administrator gets no usable password: DefaultAdminPassword is empty");
    return std::nullopt;
  }
  return *g_default_admin;
}

bool User::ComparePassword(std::string_view password) const {
  // The empty record of a failed look-up never authenticates.
  if (ID.empty()) return false;
  auto& cache = VerifyCache::Instance();
  // A cached false is final too: bcrypt is not tried. A password change therefore has to be
  // followed by VerifyCache::Erase, or the new password is refused for up to 30 minutes.
  if (auto cached = cache.Check(ID, password)) return *cached;
  if (!CheckPasswordHash(Password, password)) return false;
  // Only a match is stored, so a wrong password does not create or replace an entry.
  cache.Set(ID, password);
  return true;
}

// ---- JSON ------------------------------------------------------------------------------------

OrderedJson ToJson(const User& u) {
  OrderedJson j = OrderedJson::object();
  if (!u.ID.empty()) j["id"] = u.ID;
  if (!u.Username.empty()) j["username"] = u.Username;
  if (!u.Name.empty()) j["name"] = u.Name;
  if (!u.Department.empty()) j["department"] = u.Department;
  // Mobile is optional: one set to an empty string is written as "", and only an unset one is left
  // out.
  if (u.Mobile) j["mobile"] = *u.Mobile;
  if (u.Disabled) j["disabled"] = true;
  if (!u.Role.empty()) j["role"] = u.Role;
  j["createdAt"] = detail::JsonTime(u.CreatedAt);
  // An unset list becomes null and an empty one becomes [], a difference UserFromJson keeps.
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
  // Every read runs before the loop starts, and the first error in list order is returned. No read
  // covers the password, so Password stays empty and the caller has to supply it.
  for (auto r : {detail::ReadString(j, "id", u.ID), detail::ReadString(j, "username", u.Username),
                 detail::ReadString(j, "name", u.Name), detail::ReadString(j, "department", u.Department),
                 detail::ReadOptString(j, "mobile", u.Mobile), detail::ReadBool(j, "disabled", u.Disabled),
                 detail::ReadString(j, "role", u.Role), detail::ReadTime(j, "createdAt", u.CreatedAt)})
    if (!r) return Fail(r.error());
  // A missing key and null both leave the list unset. One bad group fails the whole user.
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
  // The total comes from r.Total, not from counting items: a page of 20 users out of 120 gives
  // total 120 with 20 items. An empty page gives [], not null.
  return OrderedJson{{"total", r.Total}, {"items", std::move(items)}};
}

OrderedJson ToJson(const UserGroupQueryResponse& r) {
  OrderedJson items = OrderedJson::array();
  for (const auto& g : r.Items) items.push_back(ToJson(g));
  return OrderedJson{{"total", r.Total}, {"items", std::move(items)}};
}

}  // namespace corvane::models
