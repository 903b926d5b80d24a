// The S7 descriptor: protocol key "Siemens TCP", record "s7", sheet "S7", the collector's factory
// (collector.h) and the point address check.
#pragma once
#include <string_view>

namespace corvane::driver::s7 {

inline constexpr std::string_view kProtocol = "Siemens TCP";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::s7
