// Middleware of the server: access log, fault catcher, CORS layer.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/context.h"

namespace corvane::web::http {

// One line per request: time, status, latency, client address, method and path. Query values of
// parameters that carry tokens, codes, secrets or passwords are written as "***".
// The writer defaults to standard output.
Handler AccessLog(std::function<void(std::string_view)> writer = {});
// The target as the access log writes it.
std::string MaskedTarget(std::string_view path, std::string_view raw_query);
// True for query parameter names whose values the access log hides.
bool IsSecretParam(std::string_view name);

// Catches a fault of any later handler, logs it with its stack and answers 500 with no body.
Handler Recovery();

struct CorsOptions {
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  int max_age_seconds = 0;
};
// Every origin allowed ("*"), credentials not allowed. A preflight (OPTIONS with an Origin other
// than the request's own host) ends with 204.
Handler Cors(CorsOptions o);

}  // namespace corvane::web::http
