// Web users and user groups (tables users, user_groups, user_group_users).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/request.h"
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

  // True when a user has this user name or, when a non-empty mobile is given, this mobile.
  static bool AccountInUse(std::string_view username, const std::optional<std::string>& mobile);
  // Verifies a password for this user; a recently accepted one is checked against the
  // verification cache without bcrypt.
  bool ComparePassword(std::string_view password) const;
  // New password for this user.
  Result<> ChangePassowrd(std::string_view password);
  // New password for the user of that name; "user not found" when there is none.
  static Result<> ChangePassowrdByUsername(std::string_view username, std::string_view password);
  // Inserts this user: "Duplicate Username" when the name is taken; the password (or the
  // new-user password when it has none) is stored as its hash; a new ID when it has none.
  Result<> Insert();
  // Stores every column except the password (update, or insert when no row has the ID).
  Result<> Update() const;
  // Gives every user with the old role the new role; nothing is reported.
  static void UpdateRole(std::string_view old_role, std::string_view new_role);
  // Removes the cache entry and the row; nothing is reported.
  void Delete() const;
  static std::optional<User> FindByID(std::string_view id);
  // One page ordered by username; a Limit of 0 becomes 10 (also in the request).
  static std::vector<User> FindByPageRequest(UserQueryRequest& req);
  static int64_t GetTotal(const UserQueryRequest& req);
  Result<std::vector<UserGroup>> FindAllUserGroups() const;
};

struct UserGroup {
  std::string ID;
  std::string Name;
  std::string Description;
  Time CreatedAt;
  std::optional<std::vector<User>> Users;  // members when loaded, else null

  Result<> Insert();
  Result<> Replace() const;
  // None when there is no such group; an empty group record when the query fails otherwise.
  static std::optional<UserGroup> FindByID(std::string_view id);
  static Result<> Delete(std::string_view id);
  static std::vector<UserGroup> FindAll();
  // One page ordered by name; a Limit of 0 becomes 10 (also in the request).
  static std::vector<UserGroup> FindByRequest(UserGroupQueryRequest& req);
  static int64_t GetTotal(const UserGroupQueryRequest& req);
  std::vector<User> FindAllUsers() const;
  // With a non-empty ID: whether another group has this name; with an empty ID: whether any has.
  static bool IsNameInUsed(std::string_view id, std::string_view name);
  // Removes these users from this group (membership rows only).
  Result<> DeleteUser(const std::vector<User>& users) const;
  // Adds these users to this group; existing memberships stay, IDs without a user row are skipped.
  Result<> AppendUser(const std::vector<User>& users) const;
};

struct UserQueryResponse {
  int64_t Total = 0;
  std::vector<User> Items;
};
struct UserGroupQueryResponse {
  int64_t Total = 0;
  std::vector<UserGroup> Items;
};

// The first user with that user name; none when there is no such row; an empty user record
// (which cannot log in and blocks the name) when the query fails otherwise.
std::optional<User> GetUserByUsername(std::string_view username);

// First administrator, created when the users table is empty (run at every start).
void InitUsers(const std::string& original_username, const std::string& original_password);

// The password settings (Start sets them from its options).
inline constexpr std::string_view kBuiltinAdminPassword = "qwyrt";
inline constexpr std::string_view kBuiltinUserPassword = "907381";
inline constexpr std::string_view kPasswordMask = "**********";
void SetPasswordSettings(std::optional<std::string> default_admin, std::optional<std::string> default_user);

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
