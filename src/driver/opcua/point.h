// The address record of a point of an OPC UA channel: the node it reads and, for a bit point, the
// bit of the node's integer value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "driver/measure_point.h"

namespace corvane::driver::opcua {

struct OpcUaPoint {
  std::string Addr;       // node id text: the device address followed by the point address
  int64_t BitOffset = 0;  // bit points only
  friend bool operator==(const OpcUaPoint&, const OpcUaPoint&) = default;
};

// The record of a point: none for virtual points and points without an address. A point of value
// type "bit" and type "bool" whose address holds a "." followed by a digit is a bit point: the
// address is split at its last "."; the bit number after it is 0 when it is not a decimal number.
std::optional<OpcUaPoint> ParsePoint(const driver::PointRow& p);

}  // namespace corvane::driver::opcua
