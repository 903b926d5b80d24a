// The device point row: one measure point of one device (table device_points). There is no
// device table: a device is the set of points that share a device ID.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/value.h"

namespace corvane::models {

// Fields every point has.
struct CommonPoint {
  std::string Name;
  std::string Type;        // "int", "bool", "float", "double", "string", "date", "time", "datetime"
  std::string AccessMode;  // read, write or both ("R", "W", "RW" in workbooks)
  int64_t OrderNumber = 0;
  std::string Description;
  std::string Group;
  std::string Unit;
  std::string Format;
  bool IsArray = false;
  friend bool operator==(const CommonPoint&, const CommonPoint&) = default;
};

// Communication and processing fields.
struct CommonPointComm {
  std::string DevAddr;    // device address on the channel
  bool Edge = false;      // edge-only: not forwarded northbound
  std::string Generator;  // simulator generator text
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  bool Virtual = false;
  std::string Addr;       // protocol address; for a virtual point its expression
  std::string ValueType;  // raw value type on the wire
  double Deadband = 0;
  int64_t Deadtime = 0;        // seconds
  double BasicValue = 0;       // added after scaling
  double Factor = 0;           // scaling factor
  int64_t UpdateInterval = 0;  // milliseconds
  int64_t SaveInterval = 0;    // seconds; negative: never, 0: every value
  std::string Expression;
  bool Not = false;            // invert a boolean value
  friend bool operator==(const CommonPointComm&, const CommonPointComm&) = default;
};

struct DevicePoint : CommonPoint, CommonPointComm {
  std::string DeviceID;
  std::string PointID;
  std::optional<std::string> DataChannelID;  // owning channel
  friend bool operator==(const DevicePoint&, const DevicePoint&) = default;
};

inline constexpr std::string_view kDevicePointTable = "device_points";

// Column names of device_points in table order; the primary key is (device_id, point_id).
inline constexpr std::array<std::string_view, 28> kDevicePointColumns = {
    "device_id",  "point_id",   "name",        "type",        "access_mode",     "order_number", "description",
    "group",      "unit",       "format",      "is_array",    "dev_addr",        "edge",         "generator",
    "min_value",  "max_value",  "virtual",     "addr",        "value_type",      "deadband",     "deadtime",
    "basic_value", "factor",    "update_interval", "save_interval", "expression", "not",         "data_channel_id",
};

// The row's values in column order (absent optionals as null), ready to bind.
std::vector<Value> DevicePointColumnValues(const DevicePoint& p);
// A row read back: `column` gives the value of a column or nullptr. Missing columns and nulls
// read as zero values; bools may come as integers, numbers as integers, doubles or number text.
Result<DevicePoint> DevicePointFromColumns(const std::function<const Value*(std::string_view column)>& column);

// JSON form: keys "deviceID", "pointID", "name", "type", "accessMode", "orderNumber",
// "description", "group", "unit", "format", "isArray", "devAddr", "edge", "generator",
// "minValue", "maxValue", "virtual", "addr", "valueType", "deadband", "deadtime", "basicValue",
// "factor", "updateInterval", "saveInterval", "expression", "not", "dataChannelID".
// Written in that order; "description", "group", "unit", "format", "isArray", every key from
// "devAddr" to "not" and "dataChannelID" are left out when empty, zero, false or null.
OrderedJson ToJson(const DevicePoint& p);
// Reads the JSON form; absent keys and nulls keep the zero value, a key of the wrong type is
// an error naming it.
Result<DevicePoint> DevicePointFromJson(const OrderedJson& j);
Result<DevicePoint> DevicePointFromJson(const Json& j);

}  // namespace corvane::models
