/*
 * Turns a point's configured addresses into the node id text to read and, for a bit point, the bit
 * number.
 */
#include "driver/opcua/point.h"

#include <charconv>

namespace corvane::driver::opcua {

namespace {

bool HasDotDigit(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') return true;
  return false;
}

// The first-digit test turns "-1" into 0, since from_chars would accept the minus; overflow also
// gives 0.
int64_t BitNumber(std::string_view s) {
  int64_t n = 0;
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && ptr == s.data() + s.size() ? n : 0;
}

}  // namespace

std::optional<OpcUaPoint> ParsePoint(const driver::PointRow& p) {
  if (p.Virtual || p.Addr.empty()) return std::nullopt;
  if (p.ValueType == "bit" && p.Type == "bool" && HasDotDigit(p.Addr)) {
    // "Motor.Status.3" gives node "Motor.Status" after the device address, and bit 3.
    const size_t dot = p.Addr.rfind('.');
    return OpcUaPoint{p.DevAddr + p.Addr.substr(0, dot), BitNumber(std::string_view(p.Addr).substr(dot + 1))};
  }
  return OpcUaPoint{p.DevAddr + p.Addr, 0};
}

}  // namespace corvane::driver::opcua
