// Serving requests from bytes without sockets: the parser, limits and router as the server
// runs them. Used by tests and the fuzz target.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/router.h"

namespace corvane::web::http {

struct RawLimits {
  std::size_t max_header_bytes = 1u << 20;
};

// Parses every request in `bytes` (pipelined requests included) and returns the serialised
// replies, as the server would send them. Stops at the first request that cannot be parsed
// (after writing its 4xx reply) or that closes the connection.
std::string ServeRaw(const Router& router, std::string_view bytes, const RawLimits& limits = {},
                     std::string_view remote_addr = "127.0.0.1:40000");

}  // namespace corvane::web::http
