// The store of table device_points: every statement on the point rows.
#pragma once
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "models/data_channel.h"
#include "models/device_point.h"
#include "util/error.h"

namespace corvane::service {

// Error codes of Create (ErrorResponse with HTTP status 200, no message, no arguments).
inline constexpr std::string_view kErrDuplicatedDevicePoint = "duplicated-device-point";
inline constexpr std::string_view kErrConflictedDevicePoint = "conflicted-device-point";

// The point-ID pattern "^[\w-]{1,49}$": 1 to 49 ASCII letters, digits, "_" or "-". The web
// server's point creation refuses IDs that do not match; the services do not test it.
const std::regex& PointIDPattern();
bool IsValidPointID(std::string_view id);

// The filter of Delete and FindAll: channel ID (always compared), device ID and type equal, point
// ID, device address and address containing the text, each when given.
struct PointFilter {
  std::string DataChannelID;
  std::string DeviceID;
  std::string PointID;
  std::string DevAddr;
  std::string Addr;
  std::string Type;
};

// The key of a point.
struct PointKey {
  std::string DeviceID;
  std::string PointID;
  friend bool operator==(const PointKey&, const PointKey&) = default;
};

// Stateless: every call works on the configuration database handle in the caller's task; the
// calls that take a db::Executor run on it (a transaction of the caller's).
struct DevicePointsService {
  // Inserts the point in one transaction (repeatable read on MySQL) unless its key exists:
  // "duplicated-device-point" when the stored point and this one name the same channel,
  // "conflicted-device-point" otherwise (another channel, or either without one); nothing is
  // written then. Database errors are returned unchanged.
  Result<> Create(const models::DevicePoint& p) const;
  // Deletes the points of req.DataChannelID (always compared, also when empty) that match every
  // given filter: device ID and type equal, point ID, device address and address containing
  // the text. Deleting nothing is no error.
  Result<> Delete(const models::DevicePointDeleteRequest& req) const;
  // One page of the same filter with the total count, ordered by dev_addr, device_id, addr,
  // point_id: PageSize rows after (PageNum - 1) * PageSize.
  Result<models::DevicePointQueryResponse> Query(const models::DevicePointQueryRequest& req) const;
  // The point, none when there is no such point, the error when the query fails.
  Result<std::optional<models::DevicePoint>> GetOne(std::string_view device_id, std::string_view point_id) const;
  // Every point matching the filter, in the order of Query.
  Result<std::vector<models::DevicePoint>> FindAll(const PointFilter& filter) const;
  // Inserts the point or, when a row with its device_id and point_id exists, overwrites every
  // other column of that row with this record's values (data_channel_id included, cleared when
  // it has none). Returns the database error.
  Result<> UpdateComm(const models::DevicePoint& p) const;
  // The same for a list of points, in one statement.
  Result<> UpdateComm(const std::vector<models::DevicePoint>& points) const;
  // The points of the channel, in the database's order.
  Result<std::vector<models::DevicePoint>> FindByChannel(std::string_view channel_id) const;
  // Deletes the points of the channel.
  Result<> DeleteByChannel(db::Executor& ex, std::string_view channel_id) const;
  // The number of points.
  Result<int64_t> Count() const;
  // The keys of every point, and of the points that are forwarded northbound (edge false).
  Result<std::vector<PointKey>> AllKeys() const;
  Result<std::vector<PointKey>> ForwardedKeys() const;

  // The deploy package: the points that have a channel, read in pages by key.
  db::PagedQuery WithChannelInPages() const;
  // Deletes every point.
  Result<> DeleteAll(db::Executor& ex) const;
  // Inserts the points as they are, batch_rows rows per statement.
  Result<> InsertAll(db::Executor& ex, const std::vector<models::DevicePoint>& points, size_t batch_rows) const;
};

}  // namespace corvane::service
