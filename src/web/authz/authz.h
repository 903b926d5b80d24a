// Sessions: the token of a request becomes its identity (session middleware), routes that need
// a login are guarded by HandleAuth, and the identity resolves to a user record.
//
// Request values set here: "token" (std::string), "user" (UserInfo), "oauth2_token" (the
// bearer validator's record, std::any), "userModel" (std::optional<User>).
#pragma once
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"
#include "models/user.h"
#include "web/authz/tokenstore/tokenstore.h"
#include "web/http/router.h"

namespace corvane::web::authz {

using tokenstore::UserInfo;

// A user of the user table (the configuration store's record; its password hash is never sent).
using User = models::User;

// The user's JSON form (models::ToJson: no password).
OrderedJson UserJson(const User& u);

// How the web reaches the user table. The default reads the configuration store (models);
// tests put their own in.
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // nullopt when there is no such user; an empty record when the look-up failed.
  virtual std::optional<User> GetUserByUsername(std::string_view username) = 0;
  // True when the password matches the user's stored hash.
  virtual bool ComparePassword(const User& u, std::string_view password) = 0;
  virtual Result<std::vector<models::UserGroup>> FindAllUserGroups(const User& u) = 0;
};

// The configuration store's users.
std::shared_ptr<UserDirectory> StoreUsers();

// A valid OAuth2 bearer access token: the user it was issued for and its record.
struct BearerIdentity {
  std::string UserID;  // empty for client-credential tokens
  std::any Token;
};
using BearerValidator = std::function<std::optional<BearerIdentity>(http::Context&)>;

struct SessionSettings {
  int MaxAge = 0;           // seconds; Redis token lifetime
  std::string SigningKey;   // key of signed tokens (must not be empty when no Redis store is given)
  std::string RedisPrefix = std::string(tokenstore::kRedisTokenPrefix);  // key prefix of Redis tokens
  // The application secret, read at every request ("" never matches).
  std::function<std::string()> AppSecret;
  // Host name of the demonstration site; "" switches the demo check off.
  std::string DemoHost;
  // Creates the OAuth2 server; called once by InitSession before the store is chosen.
  std::function<void()> InitOAuth2;
};

// Chooses the token store (Redis when kv is given, else signed tokens), keeps the settings
// and installs the session middleware on the router for all later routes.
Result<> InitSession(http::Router& router, SessionSettings s, std::shared_ptr<tokenstore::KeyValue> kv);
// The same without a router (tests, and routes that add the middleware themselves).
Result<> Configure(SessionSettings s, std::shared_ptr<tokenstore::KeyValue> kv);

std::shared_ptr<tokenstore::TokenStore> Store();
void SetStore(std::shared_ptr<tokenstore::TokenStore> store);
void SetUserDirectory(std::shared_ptr<UserDirectory> users);
std::shared_ptr<UserDirectory> Users();
// Installed by the OAuth2 server; without one no bearer token is accepted.
void SetBearerValidator(BearerValidator v);

// The session middleware: never refuses a request.
void Session(http::Context& c);
// The login guard: 401 {"code":"login_3","msg":"user not login"} without an identity; 403 for a
// guest's change through the demonstration host.
void HandleAuth(http::Context& c);

// The request's identity, or nullptr.
const UserInfo* Identity(const http::Context& c);
// The request's user: external identities get a record made from the identity; users of the
// table are looked up once per request.
std::optional<User> GetCurrentUser(http::Context& c);
// A new token for a user who has just logged in.
Result<std::string> LoginSuccess(http::Context& c, std::string_view username);
// Forgets the request's token (when it carried one).
void Logout(http::Context& c);

// The text of the first token the request carries: query "page_token", header "X-Page-Token",
// header "X-Token", query "token", query "auth_token".
std::string FindToken(const http::Context& c);

}  // namespace corvane::web::authz
