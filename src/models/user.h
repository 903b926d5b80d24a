// The web user and user group records (tables users, user_groups, user_group_users), the
// password settings and the JSON forms. Their statements are in the users and user groups stores.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::models {

struct UserGroup;

struct User {
  std::string ID;          // 32 lowercase hex digits
  std::string Username;    // unique among users
  std::string Password;    // bcrypt hash; never written to JSON
  std::string Name;
  std::string Department;
  std::optional<std::string> Mobile;
  bool Disabled = false;
  std::string Role;
  Time CreatedAt;
  std::optional<std::vector<UserGroup>> UserGroups;  // loaded through the membership, else null

  // Verifies a password for this user; a recently accepted one is checked against the
  // verification cache without bcrypt.
  bool ComparePassword(std::string_view password) const;
};

struct UserGroup {
  std::string ID;
  std::string Name;
  std::string Description;
  Time CreatedAt;
  std::optional<std::vector<User>> Users;  // members when loaded, else null
};

struct UserQueryResponse {
  int64_t Total = 0;
  std::vector<User> Items;
};
struct UserGroupQueryResponse {
  int64_t Total = 0;
  std::vector<UserGroup> Items;
};

// The password settings (Start sets them from its options).
inline constexpr std::string_view kBuiltinAdminPassword = "qwyrt";
inline constexpr std::string_view kBuiltinUserPassword = "907381";
inline constexpr std::string_view kPasswordMask = "**********";
void SetPasswordSettings(std::optional<std::string> default_admin, std::optional<std::string> default_user);
// The new-user password: the setting, or the built-in default when it is unset; nullopt when the
// setting is empty (new users then get a hash no password matches).
std::optional<std::string> NewUserPassword();
// The first administrator's password: the configuration's, or, when that is empty or the mask,
// the setting (the built-in default when it is unset, with a warning; nullopt with a warning
// when it is empty).
std::optional<std::string> FirstAdminPassword(const std::string& original_password);

// JSON forms: "id", "username", "name", "department", "mobile", "disabled", "role" left out when
// empty (mobile when null, disabled when false); "createdAt"; "userGroups" null when not loaded.
// The password is never written nor read.
OrderedJson ToJson(const User& u);
Result<User> UserFromJson(const OrderedJson& j);
OrderedJson ToJson(const UserGroup& g);  // "id", "name", "description", "createdAt", "users"
Result<UserGroup> UserGroupFromJson(const OrderedJson& j);
OrderedJson ToJson(const UserQueryResponse& r);  // "total", "items"
OrderedJson ToJson(const UserGroupQueryResponse& r);

}  // namespace corvane::models
