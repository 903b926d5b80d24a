// The Host Link descriptor: protocol key "HostLink", record "hostLink", sheet "HostLink", the collector.
#pragma once
#include <string_view>

namespace corvane::driver::hostlink {

inline constexpr std::string_view kProtocol = "HostLink";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::hostlink
