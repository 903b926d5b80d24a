// Internal parts of the web server shared by its source files.
#pragma once
#include <memory>

#include "web/http/router.h"
#include "web/http/static.h"

namespace corvane::web::detail {

// The embedded web application (files of static/).
std::shared_ptr<const http::MemoryFS> StaticFS();
// The forwarding proxy to the URL of "X-ORIGIN-URL" (behind the login and role guards).
void Proxy(http::Context& c);
// Admin or operator; else 403 {"msg":"permission denied"}.
void ProxyRoleGuard(http::Context& c);
// Profiling endpoints under "/debug/pprof/".
void RegisterProfiling(http::Router& r);
// The API documentation route's handler.
http::Handler SwaggerHandler(bool disabled, std::string host);

}  // namespace corvane::web::detail
