// Options of the web server from the gateway configuration.
#pragma once
#include <memory>
#include <string>

#include "cache/redis/redis.h"
#include "config/config.h"
#include "web/oauth2/oauth2.h"
#include "web/web.h"

namespace corvane::web {

// Port, HTTPS port, router mode, Debug, Session.MaxAge, the Redis token store (when a Redis
// table is set and the process has a Redis client), AppSecret and Demo (both read from the
// current record at every request), SWAGGER_DISABLE from the environment, and the token
// signing key. The configuration record has no field for that key yet, so it is kept in
// "./config/token.key" (0600, written through a temporary file): read when present, made and
// saved at first start otherwise.
// InitOAuth2 creates the OAuth2 server: on the Redis client when the Redis table is set, else in
// memory.
Options OptionsFromConfig(const config::Config& c);

// Creates the process-wide OAuth2 server from the current configuration record. When it lists
// no clients and the default client secret is set, the default clients are added to the record
// (so the next save writes them); without that secret there are none. redis == nullptr keeps
// codes and tokens in memory.
void InitOAuth2(std::shared_ptr<cache::redis::Client> redis, std::string prefix = std::string(oauth2::kRedisPrefix));

// Reads a signing key file; "" when it is missing or holds no valid key.
std::string ReadSigningKey(const std::string& path);
// Writes the key file 0600 through a temporary file and a rename.
Result<> WriteSigningKey(const std::string& path, const std::string& key);

inline constexpr const char* kSigningKeyFile = "./config/token.key";

}  // namespace corvane::web
