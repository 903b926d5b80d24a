// The ADS descriptor: protocol key "ADS", record "ads", sheet "ADS", the collector's factory and
// address check.
#pragma once
#include <string_view>

namespace corvane::driver::ads {

inline constexpr std::string_view kProtocol = "ADS";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::ads
