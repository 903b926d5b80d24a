// The FATEK descriptor: protocol key "FATEK", record "fatek", sheet "FATEK", the collector.
#pragma once
#include <string_view>

namespace corvane::driver::fatek {

inline constexpr std::string_view kProtocol = "FATEK";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::fatek
