// The MELSEC MC descriptor: protocol key "MC", record "mc", sheet "MC". No collector yet.
#pragma once
#include <string_view>

namespace corvane::driver::melsec {

inline constexpr std::string_view kProtocol = "MC";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::melsec
