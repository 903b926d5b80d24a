/*
 * Stores encoded values in Redis under prefixed keys, with an optional in-process copy in front. A
 * write encodes once, fills the local map and then sends the same text to Redis; a read turns to
 * Redis only when the local map has no live entry. The mutex covers just the map and is released
 * before Redis is called, so a slow server does not hold up local hits.
 */
#include "cache/redis_cache.h"

namespace corvane::cache {

Result<std::string> JsonCodec::Marshal(const OrderedJson& value) const {
  try {
    return Dump(value);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// Parses into a temporary first, so target keeps its old content when the text is not valid JSON.
Result<> JsonCodec::Unmarshal(std::string_view data, OrderedJson& target) const {
  auto j = ParseJson(data);
  if (!j) return std::unexpected(j.error());
  target = std::move(*j);
  return {};
}

// opts_ is const, so the default codec has to go in before the member is initialised. From then on
// the methods use marshaler without a null check.
RedisCache::RedisCache(RedisCacheOptions o) : opts_([&] {
  if (!o.marshaler) o.marshaler = std::make_shared<JsonCodec>();
  return std::move(o);
}()) {}

std::string RedisCache::Key(std::string_view key) const {
  std::string k = opts_.prefix;
  k += key;
  return k;
}

Result<std::shared_ptr<redis::Client>> RedisCache::ClientOrFail() const {
  // With no client in the options, the shared one is asked for on each call, so one that is set up
  // after this cache was built is still found.
  auto c = opts_.client ? opts_.client : redis::Current();
  if (!c) return Fail("redis: client not initialised");
  return c;
}

bool RedisCache::LocalGet(const std::string& key, std::string& data) {
  std::lock_guard lk(mu_);
  auto it = local_.find(key);
  if (it == local_.end()) return false;
  // Expiry is checked on read, without a timer. The steady clock keeps wall-clock changes from
  // shifting it, and an entry without expiry holds max(), which now() does not reach.
  if (std::chrono::steady_clock::now() >= it->second.expires) {
    local_.erase(it);
    return false;
  }
  data = it->second.data;
  return true;
}

bool RedisCache::Get(std::string_view key, OrderedJson& target) {
  const std::string k = Key(key);
  std::string data;
  if (opts_.memory_cache && LocalGet(k, data)) {
    // An empty local entry ends the lookup without asking Redis, just as an empty reply does
    // below.
    if (data.empty()) return false;
    return opts_.marshaler->Unmarshal(data, target).has_value();
  }
  auto c = ClientOrFail();
  if (!c) return false;
  auto r = (*c)->Do({"GET", k});
  if (!r || r->type != redis::Reply::Type::String || r->str.empty()) return false;
  return opts_.marshaler->Unmarshal(r->str, target).has_value();
}

Result<> RedisCache::Set(std::string_view key, const OrderedJson& value) {
  auto data = opts_.marshaler->Marshal(value);
  if (!data) return std::unexpected(data.error());
  const std::string k = Key(key);
  if (opts_.memory_cache) {
    auto expires = opts_.local_expiration.count() > 0 ? std::chrono::steady_clock::now() + opts_.local_expiration
                                                      : std::chrono::steady_clock::time_point::max();
    std::lock_guard lk(mu_);
    // Copied, because the Redis command below moves the text out of data.
    local_[k] = Local{*data, expires};
  }
  auto c = ClientOrFail();
  if (!c) return std::unexpected(c.error());
  redis::Command cmd{"SET", k, std::move(*data)};
  // EX accepts only a positive number of seconds, so the option is left out for 0 or less.
  if (opts_.redis_expiration > 0) {
    cmd.push_back("EX");
    cmd.push_back(std::to_string(opts_.redis_expiration));
  }
  auto r = (*c)->Do(cmd);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<> RedisCache::KeepAlive(std::string_view key) {
  auto c = ClientOrFail();
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->Do({"EXPIRE", Key(key), std::to_string(opts_.redis_expiration)});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<> RedisCache::Delete(std::string_view key) {
  const std::string k = Key(key);
  if (opts_.memory_cache) {
    std::lock_guard lk(mu_);
    local_.erase(k);
  }
  auto c = ClientOrFail();
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->Do({"DEL", k});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<> RedisCache::DeleteKeys(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  std::vector<redis::Command> cmds;
  cmds.reserve(keys.size());
  // Built before the local erase, which reuses the prefixed key at index 1 of each command.
  for (const auto& key : keys) cmds.push_back({"DEL", Key(key)});
  if (opts_.memory_cache) {
    std::lock_guard lk(mu_);
    for (const auto& cmd : cmds) local_.erase(cmd[1]);
  }
  auto c = ClientOrFail();
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->Pipeline(cmds);
  if (!r) return std::unexpected(r.error());
  return redis::FirstError(*r);
}

}  // namespace corvane::cache
