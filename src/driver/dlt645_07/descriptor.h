// The DL/T 645-2007 descriptor: protocol key "DLT645-2007", record "dl645", sheet "DLT645-2007",
// the meter collector and its point address check.
#pragma once
#include <string_view>

namespace corvane::driver::dlt645_07 {

inline constexpr std::string_view kProtocol = "DLT645-2007";
// The start rule's warning, with the channel name, for a row without its record (both editions).
inline constexpr std::string_view kNoRecord = "datachannel dl645 option is nil: {}";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::dlt645_07
