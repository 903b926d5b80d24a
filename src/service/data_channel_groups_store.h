// The store of table data_channel_groups: every statement on the channel group rows.
#pragma once
#include <string>

#include "models/data_channel.h"
#include "util/error.h"

namespace corvane::service {

// Stateless: every call works on the configuration database handle in the caller's task and
// returns the database error.
struct DataChannelGroupStore {
  // The ID of the group of that exact name; a new group (new ID, no description) when there is none.
  Result<std::string> FindOrCreateByName(const std::string& name) const;
};

}  // namespace corvane::service
