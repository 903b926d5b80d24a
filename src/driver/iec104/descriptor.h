// The IEC 60870-5-104 descriptor: protocol key "IEC-60870-5-104", record "iec104", sheet "IEC104",
// the collector's factory (collector.h) and the point address check.
#pragma once
#include <string_view>

namespace corvane::driver::iec104 {

inline constexpr std::string_view kProtocol = "IEC-60870-5-104";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::iec104
