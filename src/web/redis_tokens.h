// The Redis back end of the login-token store: a RedisCache (JSON codec, no local layer) with
// the session lifetime as its expiry.
#pragma once
#include <memory>

#include "cache/redis/redis.h"
#include "web/authz/tokenstore/tokenstore.h"

namespace corvane::web {

// client: the process's Redis client (cache::redis::Current()); max_age: Session.MaxAge seconds.
std::shared_ptr<authz::tokenstore::KeyValue> NewRedisTokenBackend(std::shared_ptr<cache::redis::Client> client,
                                                                  int max_age);

}  // namespace corvane::web
