#include "web/redis_tokens.h"

#include "cache/redis_cache.h"

namespace corvane::web {

namespace {

// The token store hands over keys with their prefix and JSON texts; the cache adds no prefix
// of its own and writes every key with the session lifetime.
class RedisCacheKeyValue final : public authz::tokenstore::KeyValue {
 public:
  RedisCacheKeyValue(std::shared_ptr<cache::redis::Client> client, int max_age)
      : cache_(cache::RedisCacheOptions{"", std::chrono::milliseconds(0), max_age, false,
                                        std::make_shared<cache::JsonCodec>(), std::move(client)}) {}

  Result<> Set(const std::string& key, const std::string& value, int) override {
    auto j = ParseJson(value);
    if (!j) return std::unexpected(j.error());
    return cache_.Set(key, *j);
  }

  Result<std::optional<std::string>> Get(const std::string& key) override {
    OrderedJson j;
    if (!cache_.Get(key, j)) return std::optional<std::string>();
    return std::optional<std::string>(j.dump());
  }

  Result<> Delete(const std::string& key) override { return cache_.Delete(key); }

 private:
  cache::RedisCache cache_;
};

}  // namespace

std::shared_ptr<authz::tokenstore::KeyValue> NewRedisTokenBackend(std::shared_ptr<cache::redis::Client> client,
                                                                  int max_age) {
  return std::make_shared<RedisCacheKeyValue>(std::move(client), max_age);
}

}  // namespace corvane::web
