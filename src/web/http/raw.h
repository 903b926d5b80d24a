// Serving requests from bytes without sockets: the server's own connection code (parser, limits,
// late body, router, reply) over an in-memory stream. Used by tests and the fuzz target.
#pragma once
#include <string>
#include <string_view>

#include "web/http/router.h"
#include "web/http/server.h"

namespace corvane::web::http {

// Serves every request in `bytes` (pipelined requests included) as one connection whose peer
// sends the bytes and then closes, and returns what the server wrote. The limits are those of
// `opts` (the server's defaults unless given); time-outs do not apply.
std::string ServeRaw(const Router& router, std::string_view bytes, const ServerOptions& opts = {},
                     std::string_view remote_addr = "127.0.0.1:40000");

}  // namespace corvane::web::http
