// Reads and changes of device points (table device_points).
#pragma once
#include <optional>
#include <regex>
#include <string_view>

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

// Stateless: every call works on the configuration database handle in the caller's task.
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
};

}  // namespace corvane::service
