// Options of the web server from the gateway configuration.
#pragma once
#include "config/config.h"
#include "web/web.h"

namespace corvane::web {

// Port, HTTPS port, router mode, Debug, Session.MaxAge, the Redis token store (when a Redis
// table is set and the process has a Redis client), AppSecret and Demo (both read from the
// current record at every request), SWAGGER_DISABLE from the environment, and the token
// signing key. The configuration record has no field for that key yet, so it is kept in
// "./config/token.key" (0600, written through a temporary file): read when present, made and
// saved at first start otherwise.
Options OptionsFromConfig(const config::Config& c);

// Reads a signing key file; "" when it is missing or holds no valid key.
std::string ReadSigningKey(const std::string& path);
// Writes the key file 0600 through a temporary file and a rename.
Result<> WriteSigningKey(const std::string& path, const std::string& key);

inline constexpr const char* kSigningKeyFile = "./config/token.key";

}  // namespace corvane::web
