// The CJ/T 188 descriptor: record "cj188" and the sheets "CJT188-2004" and "CJT188-2018", whose
// rows carry those protocol keys. There is no collector, so the supervisor does not start them.
#pragma once
#include <string_view>

namespace corvane::driver::cjt188 {

inline constexpr std::string_view kProtocol2004 = "CJT188-2004";
inline constexpr std::string_view kProtocol2018 = "CJT188-2018";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::cjt188
