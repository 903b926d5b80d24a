// The DL/T 645-1997 descriptor: protocol key "DLT645-1997", the "dl645" record of the 2007
// edition, sheet "DLT645-1997", the meter collector over the 1997 library and its point check.
#pragma once
#include <string_view>

namespace corvane::driver::dlt645_97 {

inline constexpr std::string_view kProtocol = "DLT645-1997";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::dlt645_97
