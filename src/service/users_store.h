// The store of table users: every statement on the user rows.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/request.h"
#include "models/user.h"
#include "util/error.h"

namespace corvane::service {

// Stateless: every call works on the configuration database handle in the caller's task.
struct UserStore {
  // First administrator, created when the users table is empty (run at every start); nothing is
  // reported.
  void Init(const std::string& original_username, const std::string& original_password) const;
  // True when a user has this user name or, when a non-empty mobile is given, this mobile.
  bool AccountInUse(std::string_view username, const std::optional<std::string>& mobile) const;
  // New password for this user (its record takes the new hash).
  Result<> ChangePassowrd(models::User& u, std::string_view password) const;
  // New password for the user of that name; "user not found" when there is none.
  Result<> ChangePassowrdByUsername(std::string_view username, std::string_view password) const;
  // Inserts the user: "Duplicate Username" when the name is taken; the password (or the
  // new-user password when it has none) is stored as its hash, which the record takes; a new ID
  // when it has none.
  Result<> Insert(models::User& u) const;
  // Stores every column except the password (update, or insert when no row has the ID).
  Result<> Update(const models::User& u) const;
  // Gives every user with the old role the new role; nothing is reported.
  void UpdateRole(std::string_view old_role, std::string_view new_role) const;
  // Removes the cache entry and the row; nothing is reported.
  void Delete(const models::User& u) const;
  std::optional<models::User> FindByID(std::string_view id) const;
  // The first user with that user name; none when there is no such row; an empty user record
  // (which cannot log in and blocks the name) when the query fails otherwise.
  std::optional<models::User> GetUserByUsername(std::string_view username) const;
  // One page ordered by username; a Limit of 0 becomes 10 (also in the request).
  std::vector<models::User> FindByPageRequest(models::UserQueryRequest& req) const;
  int64_t GetTotal(const models::UserQueryRequest& req) const;
  // The members of the group (through user_group_users); empty when the query fails.
  std::vector<models::User> FindAllUsers(const models::UserGroup& g) const;
  // The users with these IDs, by ID (IDs without a row are missing).
  Result<std::map<std::string, models::User>> FindByIDs(const std::vector<std::string>& ids) const;
};

}  // namespace corvane::service
