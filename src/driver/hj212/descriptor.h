// The HJ 212 descriptor: protocol key "HJ212", record "hj212", sheet "HJ212", the collector
// (collector.h) as its factory.
#pragma once
#include <string_view>

namespace corvane::driver::hj212 {

inline constexpr std::string_view kProtocol = "HJ212";
// Logged at error level when a channel's record has no port to listen on.
inline constexpr std::string_view kNoServicePort = "未设置服务端口！";

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::hj212
