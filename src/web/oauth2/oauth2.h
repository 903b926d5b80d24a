// The OAuth2 authorization server of the gateway (RFC 6749, code challenges of RFC 7636): the
// client records, the codes and tokens it issues (in Redis or in memory), its authorization and
// token endpoints and the check of bearer access tokens that the session middleware uses.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/redis/redis.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"
#include "web/http/context.h"

namespace corvane::web::oauth2 {

// A client application (configuration keys "ID", "Secret", "Domain", "UserID").
struct Client {
  std::string ID;      // "client_id"
  std::string Secret;  // "client_secret"
  std::string Domain;  // an absolute address; redirect addresses must be on its host
  std::string UserID;  // the client's owner
  bool operator==(const Client&) const = default;
};

// "corvane" and "corvane2" on "http://localhost" with the given secret.
std::vector<Client> DefaultClients(const std::string& secret);

// True when the redirect address is absolute, has neither user information, fragment nor
// backslash, and its host part (port included, any letter case) is the host part of the
// client's Domain or ends with "." followed by it. A Domain without a host part allows nothing.
bool RedirectAllowed(std::string_view domain, std::string_view redirect);

// One issued authorization code or token pair. Stored as JSON with the field names as keys;
// times as RFC 3339 text, lifetimes as integer nanoseconds.
struct TokenInfo {
  std::string ClientID;
  std::string UserID;  // empty for the client-credentials grant
  std::string RedirectURI;
  std::string Scope;
  std::string Code;
  std::string CodeChallenge;
  std::string CodeChallengeMethod;
  Time CodeCreateAt;
  std::chrono::nanoseconds CodeExpiresIn{0};
  std::string Access;
  Time AccessCreateAt;
  std::chrono::nanoseconds AccessExpiresIn{0};
  std::string Refresh;
  Time RefreshCreateAt;
  std::chrono::nanoseconds RefreshExpiresIn{0};
  bool operator==(const TokenInfo&) const = default;
};

OrderedJson ToJson(const TokenInfo& t);
Result<TokenInfo> TokenInfoFromJson(std::string_view text);

// Where codes and tokens live. "Not found" is an empty optional, never an error.
class Store {
 public:
  virtual ~Store() = default;
  // A record with a code is kept under its code; any other under a new basic ID that its access
  // and refresh tokens point to, written in one transaction.
  virtual Result<> Create(const TokenInfo& t) = 0;
  virtual Result<std::optional<TokenInfo>> GetByCode(std::string_view code) = 0;
  virtual Result<std::optional<TokenInfo>> GetByAccess(std::string_view access) = 0;
  virtual Result<std::optional<TokenInfo>> GetByRefresh(std::string_view refresh) = 0;
  // Each returns true when this call removed the code or token (so only one caller can use it).
  virtual Result<bool> RemoveByCode(std::string_view code) = 0;
  // Removes the access token, and its record once the record's refresh token is gone too.
  virtual Result<bool> RemoveByAccess(std::string_view access) = 0;
  // Removes the refresh token, and its record once the record's access token is gone too.
  virtual Result<bool> RemoveByRefresh(std::string_view refresh) = 0;
};

inline constexpr std::string_view kRedisPrefix = "corvane:oauth2:";

using Clock = std::function<Time()>;

// String values with an expiry: Redis, or a map in memory.
class Keys {
 public:
  struct Put {
    std::string key;
    std::string value;
    std::chrono::nanoseconds ttl;  // cut to at least 1 ms
  };
  virtual ~Keys() = default;
  // Writes every entry in one transaction.
  virtual Result<> PutAll(const std::vector<Put>& puts) = 0;
  virtual Result<std::optional<std::string>> Get(const std::string& key) = 0;
  // True when the key existed.
  virtual Result<bool> Del(const std::string& key) = 0;
  virtual Result<bool> Exists(const std::string& key) = 0;
  // The clock the expiries run on.
  virtual Time Now() = 0;
};

// Keys under a prefix on a Redis client (single node or cluster); an absent key ("redis: nil")
// is not found, never an error.
std::shared_ptr<Keys> RedisKeys(std::shared_ptr<cache::redis::Client> client, std::string prefix = std::string(kRedisPrefix));
// Keys in memory: expired entries are dropped when read and swept at most once a minute on writes.
std::shared_ptr<Keys> MemoryKeys(Clock now = {});

// The token store:
//   code    -> record JSON, expiring with the code's lifetime;
//   access  -> basic ID, expiring with the access lifetime cut to the refresh token's remainder;
//   refresh -> basic ID, expiring with the refresh token's remainder (from its creation);
//   basic ID (a 36-character UUID) -> record JSON, expiring with the refresh token's remainder,
//   or the access lifetime without a refresh token.
class TokenStore final : public Store {
 public:
  explicit TokenStore(std::shared_ptr<Keys> keys);
  Result<> Create(const TokenInfo& t) override;
  Result<std::optional<TokenInfo>> GetByCode(std::string_view code) override;
  Result<std::optional<TokenInfo>> GetByAccess(std::string_view access) override;
  Result<std::optional<TokenInfo>> GetByRefresh(std::string_view refresh) override;
  Result<bool> RemoveByCode(std::string_view code) override;
  Result<bool> RemoveByAccess(std::string_view access) override;
  Result<bool> RemoveByRefresh(std::string_view refresh) override;

 private:
  Result<std::optional<TokenInfo>> GetRecord(const std::string& key);
  Result<std::optional<TokenInfo>> GetThroughBasic(std::string_view token);
  Result<bool> RemoveToken(std::string_view token, bool access);

  std::shared_ptr<Keys> keys_;
};

// The store on the process's Redis client, and the one without Redis (lost at exit).
std::shared_ptr<Store> NewRedisStore(std::shared_ptr<cache::redis::Client> client,
                                     std::string prefix = std::string(kRedisPrefix));
std::shared_ptr<Store> NewMemoryStore(Clock now = {});

// Lifetimes the server gives what it issues.
inline constexpr std::chrono::hours kCodeLifetime{2};
inline constexpr std::chrono::hours kCodeAccessLifetime{2};
inline constexpr std::chrono::hours kCodeRefreshLifetime{72};
inline constexpr std::chrono::hours kImplicitAccessLifetime{1};
inline constexpr std::chrono::hours kClientAccessLifetime{2};

struct ServerOptions {
  std::vector<Client> Clients;
  std::shared_ptr<Store> Tokens;  // nullptr: NewMemoryStore
  Clock Now;                      // empty: Time::Now
};

// The authorization server: response types "code" and "token"; grants "authorization_code",
// "client_credentials" and "refresh_token" ("password" is always refused with "access_denied");
// clients authenticate with the form or query values "client_id" and "client_secret"; token
// requests may come as GET or POST; code challenges "plain" and "S256" are optional, but one
// that was given is checked.
class Server {
 public:
  explicit Server(ServerOptions o);

  // The authorization endpoint for a logged-in user. A request without a valid client or
  // redirect address is never redirected: its error is returned and nothing is written.
  // Everything else is answered with a 302 to the redirect address (code or token, or the RFC
  // 6749 error parameters).
  Result<> HandleAuthorizeRequest(http::Context& c, const std::string& user_id);
  // The token endpoint: always answers itself (RFC 6749 5.1 or 5.2, no-store and no-cache).
  Result<> HandleTokenRequest(http::Context& c);
  // The valid access token of a request: header "Authorization" with the scheme "Bearer", else
  // the query value "access_token", else that field of a form-encoded body (BearerToken).
  std::optional<TokenInfo> ValidationBearerToken(const http::Context& c);
  // The record of a valid (known, unexpired) access token.
  std::optional<TokenInfo> LoadAccessToken(std::string_view access);

  const Client* FindClient(std::string_view id) const;
  Store& Tokens() { return *tokens_; }

 private:
  Time Now() const { return now_ ? now_() : Time::Now(); }

  std::map<std::string, Client, std::less<>> clients_;
  std::shared_ptr<Store> tokens_;
  Clock now_;
};

std::shared_ptr<Server> NewServer(ServerOptions o);

// The process-wide server (InitSession creates it); nullptr before.
std::shared_ptr<Server> Current();
// Makes the server process-wide and lets the session middleware accept its access tokens.
void Install(std::shared_ptr<Server> s);

// The largest form-encoded body still on the wire that is read for its "access_token".
inline constexpr size_t kMaxBearerFormBytes = 64u << 10;

// The bearer token text of a request (see ValidationBearerToken); "" when it carries none.
std::string BearerToken(const http::Context& c);

}  // namespace corvane::web::oauth2
