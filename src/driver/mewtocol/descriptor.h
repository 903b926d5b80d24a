// The MEWTOCOL descriptor: protocol key "MEWTOCOL", record "mewtocol", sheet "MEWTOCOL", the collector.
#pragma once
#include <string_view>

namespace corvane::driver::mewtocol {

inline constexpr std::string_view kProtocol = "MEWTOCOL";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::mewtocol
