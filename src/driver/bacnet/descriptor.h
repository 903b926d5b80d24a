// The BACnet/IP descriptor: protocol key "BACnet_IP", record "bacnet", sheet "BACnet_IP", and the
// collector factory.
#pragma once
#include <string_view>

namespace corvane::driver::bacnet {

inline constexpr std::string_view kProtocol = "BACnet_IP";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::bacnet
