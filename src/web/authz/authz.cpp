/*
 * Gives each request an identity and answers questions about it from process-wide state. Configure
 * picks the token store and keeps the settings; Session then reads the request's token or bearer
 * credentials and stores the identity in the context, where HandleAuth, GetCurrentUser and Logout
 * look for its results. Session must therefore run before those three. One mutex guards the shared
 * state, and readers copy what they need out under the lock, so that callbacks and stores run
 * without it.
 */
#include "web/authz/authz.h"

#include <mutex>

#include "log/log.h"
#include "service/user_groups_store.h"
#include "service/users_store.h"

namespace corvane::web::authz {

namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<tokenstore::TokenStore> store;
  std::shared_ptr<UserDirectory> users;
  BearerValidator bearer;
  std::function<std::string()> app_secret;
  std::string demo_host;
};

State& St() {
  static State s;
  return s;
}

// Copies the callback under the lock and calls it after release. The mutex is not recursive, so a
// callback that used one of this namespace's accessors would deadlock if it were still held.
// Without a callback the secret is empty, which Session treats as no secret.
std::string AppSecret() {
  std::function<std::string()> fn;
  {
    std::lock_guard lk(St().mu);
    fn = St().app_secret;
  }
  return fn ? fn() : std::string();
}

std::string DemoHost() {
  std::lock_guard lk(St().mu);
  return St().demo_host;
}

BearerValidator Bearer() {
  std::lock_guard lk(St().mu);
  return St().bearer;
}

}  // namespace

OrderedJson UserJson(const User& u) { return models::ToJson(u); }

namespace {
class ModelsUsers final : public UserDirectory {
 public:
  std::optional<User> GetUserByUsername(std::string_view username) override {
    return service::UserStore{}.GetUserByUsername(username);
  }
  bool ComparePassword(const User& u, std::string_view password) override { return u.ComparePassword(password); }
  Result<std::vector<models::UserGroup>> FindAllUserGroups(const User& u) override {
    return service::UserGroupStore{}.FindAllUserGroups(u);
  }
};
}  // namespace

std::shared_ptr<UserDirectory> StoreUsers() {
  static const std::shared_ptr<UserDirectory> users = std::make_shared<ModelsUsers>();
  return users;
}

Result<> Configure(SessionSettings s, std::shared_ptr<tokenstore::KeyValue> kv) {
  // Runs before the lock is taken, so the hook may itself call SetBearerValidator, which locks the
  // same mutex.
  if (s.InitOAuth2) s.InitOAuth2();
  std::shared_ptr<tokenstore::TokenStore> store;
  if (kv) {
    store = std::make_shared<tokenstore::RedisTokenStore>(std::move(kv), s.MaxAge, s.RedisPrefix);
  } else {
    if (s.SigningKey.empty()) return Fail("token signing key is not set");
    store = std::make_shared<tokenstore::JWTStore>(s.SigningKey, s.MaxAge);
  }
  // The new state is published only after the store has been built; a missing signing key returns
  // earlier and leaves the previous store and settings in place. The user directory and bearer
  // validator are not touched here.
  std::lock_guard lk(St().mu);
  St().store = std::move(store);
  St().app_secret = std::move(s.AppSecret);
  St().demo_host = std::move(s.DemoHost);
  return {};
}

Result<> InitSession(http::Router& router, SessionSettings s, std::shared_ptr<tokenstore::KeyValue> kv) {
  if (auto r = Configure(std::move(s), std::move(kv)); !r) return r;
  router.Use(Session);
  return {};
}

std::shared_ptr<tokenstore::TokenStore> Store() {
  std::lock_guard lk(St().mu);
  return St().store;
}

void SetStore(std::shared_ptr<tokenstore::TokenStore> store) {
  std::lock_guard lk(St().mu);
  St().store = std::move(store);
}

void SetUserDirectory(std::shared_ptr<UserDirectory> users) {
  std::lock_guard lk(St().mu);
  St().users = std::move(users);
}

// Null until SetUserDirectory has been called; GetCurrentUser then finds no record for identities
// that are not external.
std::shared_ptr<UserDirectory> Users() {
  std::lock_guard lk(St().mu);
  return St().users;
}

void SetBearerValidator(BearerValidator v) {
  std::lock_guard lk(St().mu);
  St().bearer = std::move(v);
}

std::string FindToken(const http::Context& c) {
  if (auto v = c.Query("page_token"); !v.empty()) return v;
  if (auto v = c.GetHeader("X-Page-Token"); !v.empty()) return std::string(v);
  if (auto v = c.GetHeader("X-Token"); !v.empty()) return std::string(v);
  if (auto v = c.Query("token"); !v.empty()) return v;
  return c.Query("auth_token");
}

// Only a request without any token text reaches the bearer validator: a token that is present but
// unknown leaves the request without an identity. Refusing such a request is left to HandleAuth.
void Session(http::Context& c) {
  std::string token = FindToken(c);
  std::optional<UserInfo> identity;
  if (!token.empty()) {
    c.Set("token", token);
    std::string secret = AppSecret();
    // The empty check keeps an unset secret from taking part in the comparison. A match yields an
    // external admin identity, for which GetCurrentUser builds a record instead of querying the
    // directory.
    if (!secret.empty() && tokenstore::ConstantTimeEqual(token, secret)) {
      identity = UserInfo{"APP", Time::Now(), true, "admin"};
    } else if (auto store = Store()) {
      identity = store->Get(token);
    }
  } else if (auto bearer = Bearer()) {
    if (auto b = bearer(c)) {
      identity = UserInfo{b->UserID, Time::Now(), false, ""};
      c.Set("oauth2_token", std::move(b->Token));
    }
  }
  if (identity) c.Set("user", std::move(*identity));
}

const UserInfo* Identity(const http::Context& c) { return c.GetAs<UserInfo>("user"); }

void HandleAuth(http::Context& c) {
  const UserInfo* u = Identity(c);
  if (!u) {
    Json body = {{"code", "login_3"}, {"msg", "user not login"}};
    c.AbortWithJSON(401, body);
    return;
  }
  // Every method but GET counts as a change here, HEAD included. The role tested is the one in the
  // identity, not the one in the user's record.
  if (c.Method() != "GET" && u->Role == "guest") {
    std::string demo = DemoHost();
    if (!demo.empty() && c.HostName().find(demo) != std::string::npos) {
      Json body = {{"err", "您当前使用的是体验账号，没有修改权限"}, {"msg", "permission denied"}};
      c.AbortWithJSON(403, body);
      return;
    }
  }
}

std::optional<User> GetCurrentUser(http::Context& c) {
  // The cached value is itself an optional, so a look-up that found nobody is remembered too and
  // not repeated. The type asked for must be the one stored by the Set below.
  if (const auto* cached = c.GetAs<std::optional<User>>("userModel")) return *cached;
  const UserInfo* u = Identity(c);
  if (!u) return std::nullopt;
  std::optional<User> result;
  // An external identity has no row in the user table, so its name serves as both ID and Username,
  // and an empty role becomes "guest".
  if (u->External) {
    User ext;
    ext.ID = u->Username;
    ext.Username = u->Username;
    ext.Role = u->Role.empty() ? "guest" : u->Role;
    result = std::move(ext);
  } else if (auto users = Users(); users && !u->Username.empty()) {
    result = users->GetUserByUsername(u->Username);
  }
  c.Set("userModel", result);
  return result;
}

Result<std::string> LoginSuccess(http::Context&, std::string_view username) {
  auto store = Store();
  if (!store) return Fail("token store is not initialised");
  // The role is left empty in the token; GetCurrentUser takes it from the user's record on later
  // requests.
  return store->GenerateToken(UserInfo{std::string(username), Time::Now(), false, ""});
}

void Logout(http::Context& c) {
  // "token" is set by Session, so without that middleware this does nothing. It is set for any
  // token text, valid or not.
  const std::string* token = c.GetAs<std::string>("token");
  if (!token || token->empty()) return;
  if (auto store = Store()) store->Remove(*token);
}

}  // namespace corvane::web::authz
