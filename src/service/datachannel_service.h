// Reads and changes of data channels (table data_channels).
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "models/data_channel.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::service {

// Stateless: every call works on the configuration database handle in the caller's task.
// Lists and look-ups answer empty, false or none when the database fails; changes return the
// database error. A row whose stored options are not JSON is logged and left out of lists.
struct DatachannelService {
  // Sets disabled (and updated_at) of the channel; no error when no row has the ID.
  Result<> SetDisabled(std::string_view id, bool disabled) const;
  // Sets running, connected, state_change_time = at (and updated_at); no error when no row has the ID.
  Result<> UpdateState(std::string_view id, bool running, bool connected, const Time& at) const;
  // Every channel, ordered by name.
  std::vector<models::DataChannel> FindAll() const;
  // One page ordered by name: with a Search text, the channels whose ID equals it or whose name
  // begins with it (its "_" and "%" act as wildcards on the name); Offset rows skipped, at most
  // Limit rows (0: none, negative: no limit).
  std::vector<models::DataChannel> Query(const models::QueryRequest& req) const;
  std::optional<models::DataChannel> FindByID(std::string_view id) const;
  // Whether another channel has this name: with a non-empty ID one whose ID differs, with an
  // empty ID any. False when the count fails.
  bool IsNameInUsed(std::string_view id, std::string_view name) const;
};

}  // namespace corvane::service
