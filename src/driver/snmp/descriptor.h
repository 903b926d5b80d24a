// The SNMP descriptor: protocol key "SNMP", record "snmp", sheet "SNMP".
#pragma once
#include <string_view>

namespace corvane::driver::snmp {

inline constexpr std::string_view kProtocol = "SNMP";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::snmp
