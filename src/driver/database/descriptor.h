// The external SQL database descriptor: protocol key "Database", record "databaseChannel", sheet "Database".
#pragma once
#include <string_view>

namespace corvane::driver::database {

inline constexpr std::string_view kProtocol = "Database";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::database
