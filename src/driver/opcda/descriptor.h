// The OPC DA descriptor: protocol key "OPC DA", record "opcDa", sheet "OPC DA", the collector.
#pragma once
#include <string_view>

namespace corvane::driver::opcda {

inline constexpr std::string_view kProtocol = "OPC DA";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::opcda
