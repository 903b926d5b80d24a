// The store of tables user_groups and user_group_users (the membership of users in groups):
// every statement on the group rows and the membership rows.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "models/request.h"
#include "models/user.h"
#include "util/error.h"

namespace corvane::service {

// Stateless: every call works on the configuration database handle in the caller's task.
struct UserGroupStore {
  // Inserts the group (a new ID when it has none, a zero creation time becomes now).
  Result<> Insert(models::UserGroup& g) const;
  // Stores every column of the group (update, or insert when no row has its ID).
  Result<> Replace(const models::UserGroup& g) const;
  // None when there is no such group; an empty group record when the query fails otherwise.
  std::optional<models::UserGroup> FindByID(std::string_view id) const;
  Result<> Delete(std::string_view id) const;
  std::vector<models::UserGroup> FindAll() const;
  // One page ordered by name; a Limit of 0 becomes 10 (also in the request).
  std::vector<models::UserGroup> FindByRequest(models::UserGroupQueryRequest& req) const;
  int64_t GetTotal(const models::UserGroupQueryRequest& req) const;
  // With a non-empty ID: whether another group has this name; with an empty ID: whether any has.
  bool IsNameInUsed(std::string_view id, std::string_view name) const;
  // The groups of the user (through the membership).
  Result<std::vector<models::UserGroup>> FindAllUserGroups(const models::User& u) const;
  // Removes these users from the group (membership rows only).
  Result<> DeleteUser(const models::UserGroup& g, const std::vector<models::User>& users) const;
  // Adds these users to the group; existing memberships stay, IDs without a user row are skipped.
  Result<> AppendUser(const models::UserGroup& g, const std::vector<models::User>& users) const;
};

}  // namespace corvane::service
