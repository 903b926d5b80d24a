// The FINS descriptor: protocol keys "FINS/TCP" and "FINS/UDP" (both served over FINS/TCP),
// record "fins", sheet "Fins" (rows of "FINS/TCP"), the collector's factory and address check.
#pragma once
#include <string_view>

namespace corvane::driver::fins {

inline constexpr std::string_view kProtocolTCP = "FINS/TCP";
inline constexpr std::string_view kProtocolUDP = "FINS/UDP";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::fins
