// Data channels and channel groups (tables data_channels, data_channel_groups) and the request and
// response records of the channel and point stores.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "models/channel_options.h"
#include "models/device_point.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::models {

// A named group of channels.
struct DataChannelGroup {
  std::string ID;  // 20-character sortable ID
  std::string Name;
  std::string Description;
  friend bool operator==(const DataChannelGroup&, const DataChannelGroup&) = default;
};

// One connection of one protocol.
struct DataChannel {
  std::string ID;  // 20-character sortable ID
  std::string Name;
  std::string GatewayID;
  std::string Protocol;  // protocol key, e.g. "Siemens TCP"
  std::optional<ChannelOptions> Options;
  Time CreatedAt;
  Time UpdatedAt;
  bool Running = false;
  bool Connected = false;
  std::optional<Time> StateChangeTime;
  bool Disabled = false;
  bool Simulate = false;  // runs on the simulator collector
  std::optional<std::string> GroupID;
  std::string Address;  // display only: never stored, empty when read
  friend bool operator==(const DataChannel&, const DataChannel&) = default;
};

inline constexpr std::string_view kDataChannelTable = "data_channels";
inline constexpr std::string_view kDataChannelGroupTable = "data_channel_groups";

inline constexpr std::array<std::string_view, 13> kDataChannelColumns = {
    "id",      "name",      "gateway_id",        "protocol", "options",  "created_at", "updated_at",
    "running", "connected", "state_change_time", "disabled", "simulate", "group_id",
};
inline constexpr std::array<std::string_view, 3> kDataChannelGroupColumns = {"id", "name", "description"};

// The row's values in column order, ready to bind: options as their JSON text (null when
// absent), absent times and group as null.
Result<std::vector<Value>> DataChannelColumnValues(const DataChannel& c);
std::vector<Value> DataChannelGroupColumnValues(const DataChannelGroup& g);

// A row read back. Options that are not a JSON object are an error; members of the wrong type
// are read leniently (ChannelOptions::FromJson) and noted in `issues`.
Result<DataChannel> DataChannelFromRow(const db::Row& r, JsonIssues* issues = nullptr);
DataChannelGroup DataChannelGroupFromRow(const db::Row& r);

// JSON: "id", "name", "gatewayID" (left out when empty), "protocol", "options" (null when
// absent), "createdAt", "updatedAt", "running", "connected", "stateChangeTime" (null when never
// set), "disabled", "simulate", "groupID" (left out when null), "address".
OrderedJson ToJson(const DataChannel& c);
// Reads the JSON form (REST, deploy package). Absent members and nulls keep the zero value; a
// member of the wrong type is an error naming it, except inside "options", which is read
// leniently. The options are validated (ChannelOptions::Validate).
Result<DataChannel> DataChannelFromJson(const OrderedJson& j, JsonIssues* issues = nullptr);
// JSON: "id", "name", "description".
OrderedJson ToJson(const DataChannelGroup& g);
Result<DataChannelGroup> DataChannelGroupFromJson(const OrderedJson& j);

// ---- requests and responses of the channel and point services --------------------------------

// Form keys "search", "limit", "offset".
struct QueryRequest {
  std::string Search;
  int64_t Limit = 0;   // as given: 0 no rows, negative no limit
  int64_t Offset = 0;
};

// Form keys "dataChannelID", "deviceID", "pointID", "devAddr", "addr", "type", "order",
// "pageNum", "pageSize".
struct DevicePointQueryRequest {
  std::string DataChannelID;
  std::string DeviceID;
  std::string PointID;  // contains
  std::string DevAddr;  // contains
  std::string Addr;     // contains
  std::string Type;
  std::string Order;  // not used by the query
  int64_t PageNum = 0;
  int64_t PageSize = 0;
};

// Form keys "dataChannelID", "deviceID", "pointID", "devAddr", "addr", "type".
struct DevicePointDeleteRequest {
  std::string DataChannelID;
  std::string DeviceID;
  std::string PointID;  // contains
  std::string DevAddr;  // contains
  std::string Addr;     // contains
  std::string Type;
};

struct DevicePointQueryResponse {
  int64_t Total = 0;
  std::vector<DevicePoint> Items;
};
// {"total":…,"items":[…]}; items an empty list when there are none.
OrderedJson ToJson(const DevicePointQueryResponse& r);

}  // namespace corvane::models
