// The OPC UA client descriptor: protocol key "OPC UA", record "opcUa", sheet "OPC UA", the collector.
#pragma once
#include <string_view>

namespace corvane::driver::opcua {

inline constexpr std::string_view kProtocol = "OPC UA";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::opcua
