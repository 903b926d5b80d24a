// The KEYENCE descriptor: protocol key "KEYENCE", record "keyence", sheet "KEYENCE". No collector
// yet.
#pragma once
#include <string_view>

namespace corvane::driver::keyence {

inline constexpr std::string_view kProtocol = "KEYENCE";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::keyence
