// The MQTT descriptor: protocol key "MQTT", record "mqtt", sheet "MQTT", the collector's factory.
#pragma once
#include <string_view>

namespace corvane::driver::mqtt {

inline constexpr std::string_view kProtocol = "MQTT";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::mqtt
