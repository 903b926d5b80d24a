// The store of table data_channel_groups: every statement on the channel group rows.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "models/data_channel.h"
#include "util/error.h"

namespace corvane::service {

// Stateless: every call works on the configuration database handle in the caller's task (the
// calls that take a db::Executor on it) and returns the database error; a name that another
// group bears is the database's unique-key error.
struct DataChannelGroupStore {
  // Every group, ordered by name.
  Result<std::vector<models::DataChannelGroup>> FindAll() const;
  // Inserts the group under a new ID.
  Result<> Create(models::DataChannelGroup& g) const;
  // Updates the name and description of the row with the group's ID, or inserts the group when
  // no row has that ID, in one transaction.
  Result<> Save(const models::DataChannelGroup& g) const;
  // Takes the group's channels out of it first, so no channel or point goes with the group, then
  // deletes the row, in one transaction; no error when no row has the ID.
  Result<> Delete(std::string_view id) const;
  // The ID of the group of that exact name; a new group (new ID, no description) when there is none.
  Result<std::string> FindOrCreateByName(const std::string& name) const;

  // The deploy package: every group, read in pages by ID.
  db::PagedQuery AllInPages() const;
  // Deletes every group.
  Result<> DeleteAll(db::Executor& ex) const;
  // Inserts the groups as they are, batch_rows rows per statement.
  Result<> InsertAll(db::Executor& ex, const std::vector<models::DataChannelGroup>& groups, size_t batch_rows) const;
};

}  // namespace corvane::service
