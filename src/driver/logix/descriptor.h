// The Logix descriptor: protocol key "AB/CIP", record "cip", sheet "AB_CIP", the collector's factory
// and address check.
#pragma once
#include <string_view>

namespace corvane::driver::logix {

inline constexpr std::string_view kProtocol = "AB/CIP";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::logix
