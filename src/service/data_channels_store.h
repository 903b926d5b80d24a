// The store of table data_channels: every statement on the channel rows.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "models/data_channel.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::service {

// The error code of Create and Update when another channel bears the name (message "name conflict").
inline constexpr std::string_view kErrChannelNameInUse = "datachannel.name_in_use";

// A channel with the name of its group (empty when it has none), as the channel workbook lists it.
struct ChannelWithGroup {
  models::DataChannel Channel;
  std::string GroupName;
};

// The state columns of a channel row.
struct ChannelState {
  std::string ID;
  bool Running = false;
  bool Connected = false;
  bool Disabled = false;
  std::optional<Time> StateChangeTime;
};

// Stateless: every call works on the configuration database handle in the caller's task; the
// calls that take a db::Executor run on it (a transaction of the caller's).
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

  // Inserts the channel under a new ID in one transaction, unless any channel bears its name
  // (kErrChannelNameInUse). A zero creation time becomes now; the update time is now.
  Result<> Create(models::DataChannel& c) const;
  // Writes the name, protocol, simulate flag and options of the row with the channel's ID (and
  // its update time) in one transaction, unless another channel bears the name
  // (kErrChannelNameInUse). No error when no row has the ID.
  Result<> Update(const models::DataChannel& c) const;
  // Deletes the channel with its points in one transaction; no error when no row has the ID.
  Result<> Delete(std::string_view id) const;
  // Sets the group of the channel (an empty group: none).
  Result<> SetGroup(std::string_view id, std::string_view group_id) const;
  // Takes every channel of the group out of it (their group becomes none).
  Result<> DetachGroup(db::Executor& ex, std::string_view group_id) const;
  // The state columns of every channel, ordered by name.
  Result<std::vector<ChannelState>> States() const;

  // Inserts the channels, or updates those whose name exists (the stored ID and creation time
  // are kept, every other column replaced), in one statement.
  Result<> UpsertByName(const std::vector<models::DataChannel>& channels) const;
  // The ID of every channel by its name.
  Result<std::map<std::string, std::string>> IDsByName() const;
  // Every channel (those whose name contains name_part when it is not empty, "_" and "%"
  // matching only themselves) with the name of its group, in the database's order. A row whose
  // options cannot be read is the error.
  Result<std::vector<ChannelWithGroup>> FindWithGroupName(std::string_view name_part) const;

  // The deploy package: the channels that are not disabled, read in pages by ID.
  db::PagedQuery EnabledInPages() const;
  // Deletes every channel.
  Result<> DeleteAll(db::Executor& ex) const;
  // Inserts the channels as they are, batch_rows rows per statement.
  Result<> InsertAll(db::Executor& ex, const std::vector<models::DataChannel>& channels, size_t batch_rows) const;
};

}  // namespace corvane::service
