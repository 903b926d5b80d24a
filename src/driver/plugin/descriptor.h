// The plug-in driver descriptor: protocol key "Extension", record "extension", sheet "Extension",
// the plug-in driver host as its collector.
#pragma once
#include <string_view>

namespace corvane::driver::plugin {

inline constexpr std::string_view kProtocol = "Extension";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::plugin
