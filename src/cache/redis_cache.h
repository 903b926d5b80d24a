// A small key-value store over Redis: a key prefix, a value codec, an expiry in seconds and an
// optional local layer. It backs the web server's token store.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/redis/redis.h"
#include "util/error.h"
#include "util/json.h"

namespace corvane::cache {

// The value codec.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual Result<std::string> Marshal(const OrderedJson& value) const = 0;
  virtual Result<> Unmarshal(std::string_view data, OrderedJson& target) const = 0;
};

// JSON text.
class JsonCodec final : public Marshaler {
 public:
  Result<std::string> Marshal(const OrderedJson& value) const override;
  Result<> Unmarshal(std::string_view data, OrderedJson& target) const override;
};

struct RedisCacheOptions {
  std::string prefix;                            // put in front of every key
  std::chrono::milliseconds local_expiration{0};  // local layer expiry; 0 or less: none
  int64_t redis_expiration = 0;                   // seconds; 0 or less: keys written by Set never expire
  bool memory_cache = false;                      // use the local layer
  std::shared_ptr<const Marshaler> marshaler;     // JsonCodec when empty
  std::shared_ptr<redis::Client> client;          // the shared client (redis::Current()) when empty
};

class RedisCache {
 public:
  explicit RedisCache(RedisCacheOptions o);

  std::string Key(std::string_view key) const;  // prefix + key

  // Decodes the stored value into target. False when the key is absent, empty, unreadable (the
  // error is not reported) or does not decode. The local layer, when on and holding the key, answers
  // first; values read from Redis are not copied into it.
  bool Get(std::string_view key, OrderedJson& target);
  // Encodes and stores the value (local layer too, when on) with the Redis expiry.
  Result<> Set(std::string_view key, const OrderedJson& value);
  // Sets the Redis expiry of the key to redis_expiration again (Redis removes the key at once when
  // that is 0 or less). An absent key is no error.
  Result<> KeepAlive(std::string_view key);
  Result<> Delete(std::string_view key);
  // One pipeline deleting every key.
  Result<> DeleteKeys(const std::vector<std::string>& keys);

  // Records with nlohmann to_json / from_json.
  template <typename T>
  bool Get(std::string_view key, T& target) {
    OrderedJson j;
    if (!Get(key, j)) return false;
    try {
      target = j.get<T>();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  template <typename T>
  Result<> Set(std::string_view key, const T& value) {
    OrderedJson j;
    try {
      j = value;
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    return Set(key, j);
  }

 private:
  struct Local {
    std::string data;
    std::chrono::steady_clock::time_point expires;  // max() when none
  };
  Result<std::shared_ptr<redis::Client>> ClientOrFail() const;
  bool LocalGet(const std::string& key, std::string& data);

  const RedisCacheOptions opts_;
  std::mutex mu_;  // guards local_
  std::unordered_map<std::string, Local> local_;
};

}  // namespace corvane::cache
