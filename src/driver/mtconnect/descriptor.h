// The MTConnect descriptor: protocol key "MTConnect", record "mtConnect", sheet "MTConnect".
#pragma once
#include <string_view>

namespace corvane::driver::mtconnect {

inline constexpr std::string_view kProtocol = "MTConnect";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::mtconnect
