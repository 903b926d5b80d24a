// The router with the OAuth2 controllers, two users and routes that echo the identity, for the
// OAuth2 tests; the token store is the test's choice.
#pragma once
#include <openssl/sha.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "web/authz/tokenstore/tokenstore.h"
#include "web/controller/controller.h"
#include "web/controller/oauth2/oauth2.h"
#include "web/fixture.h"
#include "web/oauth2/oauth2.h"

namespace corvane::web::testing {

namespace ctl = web::controller;

// Build hands this to DefaultClients and Exchange sends it as client_secret, so both sides of a
// token request agree through this one constant.
inline constexpr const char* kSecret = "client-secret-for-tests";
inline constexpr const char* kStartPage = "<!DOCTYPE html><html><body>start</body></html>";

// Login-guarded and admin-guarded routes that echo the request's identity.
class Guarded : public ctl::Controller, public ctl::BaseController {
 public:
  // The handler captures this, so the object has to live as long as the routes; Build passes its
  // shared pointer to the router's Keep for that.
  void Init(http::RouterGroup& api) override {
    auto who = [this](http::Context& c) {
      const auto* id = authz::Identity(c);
      // A request without an identity is answered with "?" instead of dereferencing null.
      SuccessResponse(c, Json{{"username", id ? id->Username : "?"}, {"bearer", c.Has("oauth2_token")}});
    };
    auto login = api.Group("/test/login", authz::HandleAuth);
    login.GET("/who", who);
    login.POST("/who", who);
    auto admin = api.Group("/test/admin", authz::HandleAuth, ctl::AdminFilter());
    admin.POST("/x", who);
  }
};

inline std::multimap<std::string, std::string> Params(std::string_view location) {
  auto at = location.find_first_of("?#");
  if (at == std::string_view::npos) return {};
  return http::ParseUrlEncoded(location.substr(at + 1));
}

// An absent key and an empty value both come back as "", so a test that must tell them apart has
// to look in the map itself.
inline std::string One(const std::multimap<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// The 32 raw digest bytes are encoded, not their hex form. The length comes from sizeof because a
// digest may contain zero bytes.
inline std::string S256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return authz::tokenstore::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Builds the router; `store` makes the token store on the given clock.
class OAuth2Rig {
 public:
  using StoreFactory = std::function<std::shared_ptr<oauth2::Store>(oauth2::Clock)>;

  // The order matters: controllers are registered before CreateRouter, and the operator logs in
  // last because that request needs both the users and the finished router.
  void Build(StoreFactory store) {
    users = std::make_shared<testing::FakeUsers>();
    users->Add("admin", "admin", "pw");
    users->Add("op", "operator", "pw");
    ctl::ClearControllers();
    ctl::oauth2::Register([] { return std::string(kStartPage); });
    ctl::oauth2::RegisterLogin();
    auto o = testing::TestOptions(users);
    o.InitOAuth2 = [this, store] {
      oauth2::ServerOptions so;
      so.Clients = oauth2::DefaultClients(kSecret);
      so.Clients.push_back({"other", "other-secret", "https://app.example.com", "other"});
      // The clock reads the member on each call, so a test moves time by assigning now instead of
      // sleeping.
      so.Now = [this] { return now; };
      // The store shares the server's clock; so.Now has to be set before this line.
      so.Tokens = store(so.Now);
      oauth2::Install(oauth2::NewServer(std::move(so)));
    };
    auto r = CreateRouter(o);
    // Throws because a fatal gtest assertion would merely return from Build and leave router null
    // for the caller.
    if (!r) throw std::runtime_error(r.error().What());
    router = *r;
    auto g = std::make_shared<Guarded>();
    auto api = router->Group("/api");
    g->Init(api);
    router->Keep(g);
    op_token = Login("op");
  }
  // The controller registry is shared beyond this object, so it is emptied for the next test.
  ~OAuth2Rig() { ctl::ClearControllers(); }

  std::string Login(const std::string& user) const {
    auto rep = Do(*router, "POST", "/api/v1/login", {{"Content-Type", "application/json"}},
                  Json{{"username", user}, {"password", "pw"}}.dump());
    EXPECT_EQ(rep.status, 200) << rep.body;
    return rep.json()["data"]["token"];
  }

  // An empty token sends no X-Token header at all, which is how a test asks as somebody not logged
  // in.
  Reply Authorize(const std::string& query, const std::string& token) const {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("X-Token", token);
    return Do(*router, "GET", "/oauth2/authorize?" + query, h);
  }
  // A code for the operator; the redirect address defaults to "http://localhost/cb".
  std::string Code(const std::string& extra = {}) const {
    // The extra text is appended as it stands, so it must be percent-encoded and begin with "&",
    // as in "&state=x".
    auto rep = Authorize("client_id=corvane&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%2Fcb" + extra, op_token);
    EXPECT_EQ(rep.status, 302) << rep.body;
    return One(Params(rep.headers.Get("Location")), "code");
  }
  // A form-encoded token request (POST), or the same fields as a query (GET).
  Reply Token(const std::string& form, const std::string& method = "POST") const {
    if (method == "GET") return Do(*router, "GET", "/oauth2/token?" + form);
    return Do(*router, "POST", "/oauth2/token", {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  }
  Reply Exchange(const std::string& code, const std::string& extra = {}) const {
    // The redirect address repeats the one Code asked with, since an authorization code is bound
    // to it.
    return Token("grant_type=authorization_code&client_id=corvane&client_secret=" + std::string(kSecret) +
                 "&redirect_uri=http%3A%2F%2Flocalhost%2Fcb&code=" + code + extra);
  }
  Reply Bearer(const std::string& method, const std::string& path, const std::string& access) const {
    return Do(*router, method, path, {{"Authorization", "Bearer " + access}});
  }

  // Stands still at the construction time until a test changes it.
  Time now = Time::Now();
  std::shared_ptr<testing::FakeUsers> users;
  std::shared_ptr<http::Router> router;
  std::string op_token;
};

}  // namespace corvane::web::testing
