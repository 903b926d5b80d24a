// Shared pieces of the web tests: a user table in memory and in-process requests.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "web/authz/authz.h"
#include "web/http/router.h"
#include "web/web.h"

namespace corvane::web::testing {

// Users with plain-text passwords (the store's hashing is not under test here).
class FakeUsers : public authz::UserDirectory {
 public:
  // Stores or replaces the entry under this username, so a second Add for the same name changes
  // role, password and the disabled flag at once. The ID is derived from the name: "op" becomes
  // "id-op". Disabled is only recorded here; neither lookup nor password check looks at it, so
  // rejecting such a user is up to the calling code.
  void Add(const std::string& username, const std::string& role, const std::string& password, bool disabled = false) {
    std::lock_guard lk(mu_);
    authz::User u;
    u.ID = "id-" + username;
    u.Username = username;
    u.Name = username + " name";
    u.Role = role;
    u.Disabled = disabled;
    users_[username] = {u, password};
  }
  void Remove(const std::string& username) {
    std::lock_guard lk(mu_);
    users_.erase(username);
  }
  // Returns a copy, so a later Add or Remove does not alter a user that a caller already holds.
  std::optional<authz::User> GetUserByUsername(std::string_view username) override {
    std::lock_guard lk(mu_);
    ++lookups;
    auto it = users_.find(std::string(username));
    if (it == users_.end()) return std::nullopt;
    return it->second.first;
  }
  // Looks the name up again instead of relying on the record passed in: once a user is removed, an
  // older copy of it no longer passes.
  bool ComparePassword(const authz::User& u, std::string_view password) override {
    std::lock_guard lk(mu_);
    auto it = users_.find(u.Username);
    return it != users_.end() && it->second.second == password;
  }
  Result<std::vector<models::UserGroup>> FindAllUserGroups(const authz::User&) override {
    models::UserGroup g;
    g.ID = "g1";
    g.Name = "ops";
    return std::vector<models::UserGroup>{g};
  }
  // Counts GetUserByUsername calls, hits and misses alike; password checks leave it unchanged.
  int lookups = 0;

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<authz::User, std::string>> users_;
};

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  // A body that is not JSON gives a discarded value instead of an exception.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// One request through the router, without sockets.
inline Reply Do(const http::Router& r, std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {},
                std::string remote = "127.0.0.1:40001") {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  bool has_host = false;
  for (auto& [k, v] : headers) {
    if (http::EqualFold(k, "Host")) has_host = true;
    req.headers.Add(k, v);
  }
  // Added only if the caller gave no Host in any letter case, so a test can send its own without
  // ending up with two.
  if (!has_host) req.headers.Add("Host", "gw.local:9005");
  req.body = std::move(body);
  req.remote_addr = std::move(remote);
  http::Context c(std::move(req));
  r.Dispatch(c);
  return {c.ResponseStatus(), c.ResponseHeaders(), c.ResponseBody()};
}

inline constexpr const char* kSigningKey = "TestSigningKey012345";
inline constexpr const char* kAppSecret = "app-secret-for-tests";

inline Options TestOptions(std::shared_ptr<FakeUsers> users) {
  Options o;
  o.Mode = "test";
  o.SigningKey = kSigningKey;
  o.AppSecret = [] { return std::string(kAppSecret); };
  o.Users = std::move(users);
  // The same host that Do sends by default.
  o.SwaggerHost = "gw.local:9005";
  return o;
}

}  // namespace corvane::web::testing
