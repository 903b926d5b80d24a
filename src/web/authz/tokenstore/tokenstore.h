// Login tokens: the identity kept per token and the two stores (signed tokens, Redis).
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::web::authz::tokenstore {

// The identity of a request.
struct UserInfo {
  std::string Username;  // username, "APP", or the user ID of an OAuth2 access token
  Time LastActiveAt;     // when the identity was created
  bool External = false;  // not from the user table
  std::string Role;       // meaningful for external identities
  bool operator==(const UserInfo&) const = default;
};

// {"Username","LastActiveAt" (RFC 3339 with fraction and zone),"External","Role"} in this order.
OrderedJson ToJson(const UserInfo& u);
// Missing keys keep their zero values; wrong types are errors.
Result<UserInfo> UserInfoFromJson(const Json& j);

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // A new token for the identity. Fails when the store could not keep it.
  virtual Result<std::string> GenerateToken(const UserInfo& u) = 0;
  // The identity of a token, or nullopt when the token is unknown, invalid or expired.
  virtual std::optional<UserInfo> Get(std::string_view token) = 0;
  virtual void Remove(std::string_view token) = 0;
};

// ---- Signed tokens (JWT, HS256) ----

// The signed content: the registered claim "exp" (Unix seconds), then the identity.
struct Claims {
  int64_t exp = 0;
  UserInfo user;
};

inline constexpr int64_t kJWTLifetimeSeconds = 30 * 24 * 3600;  // 2 592 000

class JWTStore final : public TokenStore {
 public:
  // key: the token signing key; max_age is kept but not used.
  JWTStore(std::string key, int max_age);
  Result<std::string> GenerateToken(const UserInfo& u) override;
  std::optional<UserInfo> Get(std::string_view token) override;
  void Remove(std::string_view) override {}  // a signed token stays valid until it expires
  // Signs claims: header {"alg":"HS256","typ":"JWT"}, payload exp, Username, LastActiveAt,
  // External, Role.
  Result<std::string> GenerateNormalToken(const Claims& c) const;
  // Verifies signature (HS256 only) and time claims ("exp" passed, "iat"/"nbf" in the future are
  // invalid) at the given Unix time.
  Result<Claims> Parse(std::string_view token, double now_unix) const;
  int MaxAge() const { return max_age_; }

 private:
  std::string key_;
  int max_age_;
};

// Base64url without padding (RFC 7515).
std::string Base64UrlEncode(std::string_view data);
Result<std::string> Base64UrlDecode(std::string_view text);
// HMAC-SHA256 of data under key (32 bytes).
std::string HmacSha256(std::string_view key, std::string_view data);
// Compares in time independent of where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// 20 random letters and digits from the cryptographic source (a new signing key).
std::string NewSigningKey();

// ---- Redis tokens ----

// What the Redis store needs of the cache: string values under keys with an expiry.
class KeyValue {
 public:
  virtual ~KeyValue() = default;
  // ttl_seconds <= 0: no expiry.
  virtual Result<> Set(const std::string& key, const std::string& value, int ttl_seconds) = 0;
  // nullopt when the key does not exist.
  virtual Result<std::optional<std::string>> Get(const std::string& key) = 0;
  virtual Result<> Delete(const std::string& key) = 0;
};

inline constexpr std::string_view kRedisTokenPrefix = "corvane:token_v2:";

class RedisTokenStore final : public TokenStore {
 public:
  RedisTokenStore(std::shared_ptr<KeyValue> kv, int max_age, std::string prefix = std::string(kRedisTokenPrefix));
  // Token: a random UUID of 32 hex digits; the identity's JSON under prefix + token, expiry max_age.
  Result<std::string> GenerateToken(const UserInfo& u) override;
  std::optional<UserInfo> Get(std::string_view token) override;
  void Remove(std::string_view token) override;
  const std::string& Prefix() const { return prefix_; }

 private:
  std::shared_ptr<KeyValue> kv_;
  int max_age_;
  std::string prefix_;
};

// A KeyValue in memory (tests, and a fallback with the same behaviour as Redis).
class MemoryKeyValue final : public KeyValue {
 public:
  Result<> Set(const std::string& key, const std::string& value, int ttl_seconds) override;
  Result<std::optional<std::string>> Get(const std::string& key) override;
  Result<> Delete(const std::string& key) override;
  std::optional<int64_t> TTL(const std::string& key);  // seconds left; -1 no expiry

 private:
  struct Item {
    std::string value;
    std::chrono::steady_clock::time_point expires;  // max(): none
  };
  std::mutex mu_;
  std::map<std::string, Item> items_;
};

}  // namespace corvane::web::authz::tokenstore
