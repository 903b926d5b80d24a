// The authorization server through the router (in memory, on a clock the tests move): every
// grant, redirect addresses, code challenges, lifetimes, bearer tokens on guarded routes and
// the default clients.
#include <gtest/gtest.h>

#include "config/config.h"
#include "util/url.h"
#include "web/config_options.h"
#include "web/http/middleware.h"
#include "web/oauth2/oauth2_fixture.h"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;
using testing::Do;
using testing::kSecret;
using testing::kStartPage;
using testing::One;
using testing::Params;
using testing::S256;

// GoogleTest creates a new object for each test and SetUp builds a new memory store, so codes and
// tokens of one test are unknown to the next.
class OAuth2Flow : public ::testing::Test, public testing::OAuth2Rig {
 protected:
  // The store gets its time from the clock handed to the factory. Tests can therefore let hours
  // pass by assigning to now, without sleeping.
  void SetUp() override { Build([](oauth2::Clock now) { return oauth2::NewMemoryStore(now); }); }
};

TEST_F(OAuth2Flow, AuthorizationCodeGrantGivesAUserBearerThatTheGuardsTreatAsThatUser) {
  auto rep = Authorize("client_id=corvane&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%2Fcb&state=xyz", op_token);
  ASSERT_EQ(rep.status, 302) << rep.body;
  std::string location(rep.headers.Get("Location"));
  EXPECT_TRUE(location.starts_with("http://localhost/cb?code=")) << location;
  auto p = Params(location);
  // The state comes back unchanged, which lets a client match the answer to its own request.
  EXPECT_EQ(One(p, "state"), "xyz");
  const std::string code = One(p, "code");
  ASSERT_GE(code.size(), 32u);

  auto tok = Exchange(code);
  ASSERT_EQ(tok.status, 200) << tok.body;
  EXPECT_EQ(tok.headers.Get("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(tok.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(tok.headers.Get("Pragma"), "no-cache");
  Json j = tok.json();
  EXPECT_EQ(j["token_type"], "Bearer");
  EXPECT_EQ(j["expires_in"], 7200);
  // The authorize request named no scope, so the member is left out rather than sent empty.
  EXPECT_FALSE(j.contains("scope"));
  ASSERT_TRUE(j["refresh_token"].is_string());
  const std::string access = j["access_token"];

  // A code works once.
  auto again = Exchange(code);
  // The first exchange succeeded with exactly the same call, so the refusal can only come from the
  // code having been used.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "invalid_grant");

  // The bearer is the operator: it passes the login guard, not the admin guard of a change.
  auto who = Bearer("GET", "/api/test/login/who", access);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(who.json()["data"], (Json{{"username", "op"}, {"bearer", true}}));
  EXPECT_EQ(Bearer("POST", "/api/test/admin/x", access).status, 403);
  auto info = Bearer("GET", "/oauth2/userinfo", access);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json()["data"]["username"], "op");
  EXPECT_EQ(info.json()["success"], true);
  // The same token as the query value or the form field "access_token".
  EXPECT_EQ(Do(*router, "GET", "/api/test/login/who?access_token=" + access).status, 200);
  EXPECT_EQ(Do(*router, "POST", "/api/test/login/who", {{"Content-Type", "application/x-www-form-urlencoded"}},
               "access_token=" + access).status, 200);
  // A login token that the store does not know wins over the bearer: no identity.
  EXPECT_EQ(Do(*router, "GET", "/api/test/login/who", {{"X-Token", "unknown"}, {"Authorization", "Bearer " + access}}).status,
            401);
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", access + "x").status, 401);

  // An admin's code gives an admin bearer.
  std::string admin_token = Login("admin");
  auto a = Authorize("client_id=corvane&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%2Fcb", admin_token);
  // Both codes were issued to the same client, so the different result at the admin guard comes
  // from the user who authorized, not from the client.
  auto admin_access = Exchange(One(Params(a.headers.Get("Location")), "code")).json()["access_token"].get<std::string>();
  EXPECT_EQ(Bearer("POST", "/api/test/admin/x", admin_access).status, 200);
}

TEST_F(OAuth2Flow, CodeChallengeThatWasGivenIsChecked) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  struct Case {
    const char* name;
    std::string method;     // code_challenge_method sent ("" leaves it out)
    std::string challenge;
    std::string sent;       // code_verifier sent ("" leaves it out)
    bool ok;
  };
  // The wrong S256 verifier differs in its first character only ("d" becomes "x"), so the length
  // stays right and the value alone must fail. The wrong plain case sends the hash of the
  // challenge: a server that tried both methods regardless of the one requested would be more
  // lenient than this table allows.
  const Case cases[] = {
      {"S256 right", "S256", S256(verifier), verifier, true},
      {"S256 wrong", "S256", S256(verifier), "x" + verifier.substr(1), false},
      {"S256 missing verifier", "S256", S256(verifier), "", false},
      {"plain right", "plain", verifier, verifier, true},
      {"default is plain", "", verifier, verifier, true},
      {"plain wrong", "plain", verifier, S256(verifier), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string extra = "&code_challenge=" + tc.challenge;
    // Leaving the parameter out is a different case from sending it empty; the row without a
    // method relies on that to reach the default.
    if (!tc.method.empty()) extra += "&code_challenge_method=" + tc.method;
    std::string code = Code(extra);
    ASSERT_FALSE(code.empty());
    auto rep = Exchange(code, tc.sent.empty() ? "" : "&code_verifier=" + tc.sent);
    if (tc.ok) {
      EXPECT_EQ(rep.status, 200) << rep.body;
      // The successful exchange used the code up, so the retry at the end of the loop makes sense
      // only for the failing rows.
      continue;
    }
    EXPECT_EQ(rep.status, 400) << rep.body;
    EXPECT_EQ(rep.json()["error"], "invalid_grant");
    // A wrong verifier does not use the code up: the right one still gets the token.
    EXPECT_EQ(Exchange(code, "&code_verifier=" + (tc.method == "S256" ? verifier : tc.challenge)).status, 200);
  }
  // An unknown method goes back to the client as an error; no code is issued.
  auto rep = Authorize("client_id=corvane&response_type=code&state=s1&code_challenge=" + verifier +
                           "&code_challenge_method=S512",
                       op_token);
  // This request names no redirect address, yet the error still travels by redirect and carries
  // the state, just as a successful answer would.
  ASSERT_EQ(rep.status, 302);
  auto p = Params(rep.headers.Get("Location"));
  EXPECT_EQ(One(p, "error"), "invalid_request");
  EXPECT_EQ(One(p, "state"), "s1");
  EXPECT_FALSE(p.contains("code"));
}

TEST_F(OAuth2Flow, ImplicitGrantPutsAOneHourTokenIntoTheFragment) {
  auto rep = Authorize("client_id=corvane&response_type=token&redirect_uri=http%3A%2F%2Flocalhost%2Fcb&state=st&scope=read",
                       op_token);
  ASSERT_EQ(rep.status, 302) << rep.body;
  std::string location(rep.headers.Get("Location"));
  // The parameters follow "#", not "?". Browsers keep the fragment to themselves, so the token is
  // not sent to the server behind the redirect address.
  ASSERT_TRUE(location.starts_with("http://localhost/cb#")) << location;
  auto p = Params(location);
  EXPECT_EQ(One(p, "token_type"), "Bearer");
  // A string here, because it is a URL parameter; the token endpoint returns its lifetime as a
  // JSON number.
  EXPECT_EQ(One(p, "expires_in"), "3600");
  EXPECT_EQ(One(p, "scope"), "read");
  EXPECT_EQ(One(p, "state"), "st");
  EXPECT_FALSE(p.contains("refresh_token"));
  EXPECT_FALSE(p.contains("code"));
  const std::string access = One(p, "access_token");
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", access).json()["data"]["username"], "op");
  now = now.Add(1h);
  // The clock stands exactly at the end of the lifetime, so a token is already invalid at the
  // instant its 3600 seconds are complete.
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", access).status, 401);
}

TEST_F(OAuth2Flow, ClientCredentialsTokenHasNoUser) {
  // The token endpoint accepts this grant by both methods, and the results must be the same.
  for (const std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    auto tok = Token("grant_type=client_credentials&client_id=corvane&client_secret=" + std::string(kSecret) + "&scope=a+b",
                     method);
    ASSERT_EQ(tok.status, 200) << tok.body;
    Json j = tok.json();
    EXPECT_EQ(j["expires_in"], 7200);
    // The "+" in the form stands for a space, so "a+b" is one scope value with two entries.
    EXPECT_EQ(j["scope"], "a b");
    EXPECT_FALSE(j.contains("refresh_token"));
    const std::string access = j["access_token"];
    // It passes the login guard with an empty username, resolves to no user and may not change.
    auto who = Bearer("GET", "/api/test/login/who", access);
    ASSERT_EQ(who.status, 200) << who.body;
    EXPECT_EQ(who.json()["data"]["username"], "");
    // The guards treat this token as authenticated but without rights: 403 here, where an unknown
    // token would get 401.
    EXPECT_EQ(Bearer("POST", "/api/test/admin/x", access).status, 403);
    auto info = Bearer("GET", "/oauth2/userinfo", access);
    // The login guard let the same token through, but this route needs an actual user and finds
    // none.
    EXPECT_EQ(info.status, 401);
    EXPECT_EQ(info.body, R"({"msg":"user not login"})");
    // Not logged in as a user: authorizing shows the start page.
    auto page = Do(*router, "GET", "/oauth2/authorize?client_id=corvane&response_type=code",
                   {{"Authorization", "Bearer " + access}});
    EXPECT_EQ(page.body, kStartPage);
  }
}

TEST_F(OAuth2Flow, RefreshKeepsTheLifetimeAndRemovesTheOldPair) {
  // Time zero for the whole test: the clock has not moved yet, so the 72 hours of the refresh
  // token count from here.
  Json first = Exchange(Code()).json();
  const std::string access1 = first["access_token"], refresh1 = first["refresh_token"];
  now = now.Add(30min);
  const std::string form = "grant_type=refresh_token&client_id=corvane&client_secret=" + std::string(kSecret) + "&refresh_token=";
  auto rep = Token(form + refresh1);
  ASSERT_EQ(rep.status, 200) << rep.body;
  Json second = rep.json();
  // The new access token has the full two hours again, counted from the refresh at 30 minutes, not
  // the 90 minutes that the first one had left.
  EXPECT_EQ(second["expires_in"], 7200);
  const std::string access2 = second["access_token"], refresh2 = second["refresh_token"];
  EXPECT_NE(access2, access1);
  EXPECT_NE(refresh2, refresh1);
  // At 30 minutes the first access token would still have been valid, so its refusal shows that
  // the refresh removed it.
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", access1).status, 401);
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", access2).json()["data"]["username"], "op");
  EXPECT_EQ(Token(form + refresh1).json()["error"], "invalid_grant");
  // Another client cannot use the refresh token.
  EXPECT_EQ(Token("grant_type=refresh_token&client_id=corvane2&client_secret=" + std::string(kSecret) +
                  "&refresh_token=" + refresh2).json()["error"],
            "invalid_grant");
  // The refresh token still ends 72 h after the first one was issued.
  now = now.Add(72h - 30min - 1s);
  // The clock now stands at 71:59:59 after the first issue, one second before the end, and the
  // refresh still succeeds.
  auto third = Token(form + refresh2);
  ASSERT_EQ(third.status, 200) << third.body;
  now = now.Add(2s);
  // At 72:00:01 the newest refresh token is only two seconds old and is refused all the same. Each
  // refresh hands on the original end time, so a chain of refreshes cannot outlive the first
  // token.
  EXPECT_EQ(Token(form + third.json()["refresh_token"].get<std::string>()).json()["error"], "invalid_grant");
}

TEST_F(OAuth2Flow, PasswordGrantIsAlwaysDenied) {
  // The second round sends no client credentials at all. It gets the same access_denied and not
  // invalid_client, so the grant is refused before the client is checked.
  for (const std::string& creds : {"&client_id=corvane&client_secret=" + std::string(kSecret), std::string()}) {
    auto rep = Token("grant_type=password&username=op&password=pw" + creds);
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.json()["error"], "access_denied") << rep.body;
  }
}

TEST_F(OAuth2Flow, RedirectAddressMustBeOnTheClientsHost) {
  struct Case {
    std::string client, redirect;
    bool ok;
  };
  const Case cases[] = {
      {"corvane", "http://localhost/cb", true},
      {"corvane", "http://LocalHost/cb?x=1", true},
      {"corvane", "http://app.localhost/cb", true},
      {"other", "https://app.example.com/cb", true},
      {"other", "https://a.app.example.com/cb", true},
      {"corvane", "http://evillocalhost/cb", false},
      {"corvane", "http://localhost.evil/cb", false},
      {"corvane", "http://localhost:8080/cb", false},
      {"corvane", "http://localhost@evil.example/cb", false},
      {"corvane", "http://evil.example\\@localhost/cb", false},
      {"corvane", "http://localhost/cb#frag", false},
      {"corvane", "localhost/cb", false},
      {"other", "https://evilapp.example.com/cb", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.redirect);
    // Without the encoding, "#frag" would end the query and the server would never see the part
    // that the row is about.
    auto rep = Authorize("client_id=" + tc.client + "&response_type=code&state=s&redirect_uri=" + PercentEncode(tc.redirect),
                         op_token);
    if (tc.ok) {
      ASSERT_EQ(rep.status, 302) << rep.body;
      // Only the beginning is compared because code and state are appended. The row with "?x=1"
      // also shows that an existing query is kept.
      EXPECT_TRUE(std::string(rep.headers.Get("Location")).starts_with(tc.redirect));
    } else {
      EXPECT_EQ(rep.status, 400);
      // An address that failed the check must not receive even the error, so the answer is shown
      // directly as plain text.
      EXPECT_FALSE(rep.headers.Has("Location"));
      EXPECT_TRUE(std::string(rep.headers.Get("Content-Type")).starts_with("text/plain"));
      EXPECT_NE(rep.body.find("redirect_uri"), std::string::npos) << rep.body;
    }
  }
  // Without a redirect address the Domain is used; the token request then names it.
  auto rep = Authorize("client_id=corvane&response_type=code", op_token);
  ASSERT_EQ(rep.status, 302);
  std::string location(rep.headers.Get("Location"));
  // The Domain has no path, so the query follows the host directly.
  EXPECT_TRUE(location.starts_with("http://localhost?code=")) << location;
  auto tok = Token("grant_type=authorization_code&client_id=corvane&client_secret=" + std::string(kSecret) +
                   "&redirect_uri=http%3A%2F%2Flocalhost&code=" + One(Params(location), "code"));
  EXPECT_EQ(tok.status, 200) << tok.body;
  EXPECT_FALSE(oauth2::RedirectAllowed("localhost", "http://localhost/cb"));  // a Domain without a host allows nothing
}

TEST_F(OAuth2Flow, AuthorizeErrors) {
  // Not logged in: the start page, no code.
  auto page = Authorize("client_id=corvane&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%2Fcb", "");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kStartPage);
  EXPECT_FALSE(page.headers.Has("Location"));
  // Unknown or missing client: never redirected.
  for (const std::string q : {"client_id=nobody&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%2Fcb",
                              "response_type=code&redirect_uri=http%3A%2F%2Flocalhost%2Fcb"}) {
    auto rep = Authorize(q, op_token);
    EXPECT_EQ(rep.status, 400) << q;
    // Without a known client there is no Domain to check the address against, so even a harmless
    // looking one gets no redirect.
    EXPECT_FALSE(rep.headers.Has("Location"));
    EXPECT_NE(rep.body.find("client"), std::string::npos) << rep.body;
  }
  // A response type the server does not have goes back to the valid redirect address.
  auto rep = Authorize("client_id=corvane&response_type=id_token&redirect_uri=http%3A%2F%2Flocalhost%2Fcb&state=q", op_token);
  // Client and address are both valid here, so unlike the cases above the error can be delivered
  // by redirect.
  ASSERT_EQ(rep.status, 302);
  auto p = Params(rep.headers.Get("Location"));
  EXPECT_EQ(One(p, "error"), "unsupported_response_type");
  EXPECT_EQ(One(p, "state"), "q");
  // POST works as GET does.
  auto post = Do(*router, "POST", "/oauth2/authorize", {{"X-Token", op_token}, {"Content-Type", "application/x-www-form-urlencoded"}},
                 "client_id=corvane&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%2Fcb");
  EXPECT_EQ(post.status, 302);
  EXPECT_EQ(Do(*router, "GET", "/oauth2/callback").status, 200);
  EXPECT_EQ(Do(*router, "GET", "/oauth2/callback").body, "");
}

TEST_F(OAuth2Flow, TokenEndpointErrors) {
  // All rows that present a real code share this one. The exchange after the loop succeeds only if
  // every failed attempt left it in place.
  const std::string code = Code();
  const std::string ok = "&client_id=corvane&client_secret=" + std::string(kSecret);
  struct Case {
    std::string form;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* error;
  };
  // A failed client check gives 401, any other error 400. A missing redirect address is an
  // incomplete request (invalid_request), while one that differs from the authorize request is a
  // mismatch with the code (invalid_grant). The corvane2 row has a valid client and secret, so it
  // fails only because the code was issued to another client.
  const Case cases[] = {
      {"grant_type=client_credentials&client_id=nobody&client_secret=x", {}, 401, "invalid_client"},
      {"grant_type=client_credentials&client_id=corvane&client_secret=wrong", {}, 401, "invalid_client"},
      {"grant_type=client_credentials&client_id=corvane", {}, 401, "invalid_client"},
      // Credentials only in the Authorization header are not read: an unknown client.
      {"grant_type=client_credentials", {{"Authorization", "Basic " + authz::tokenstore::Base64UrlEncode(std::string("corvane:") + kSecret)}}, 401, "invalid_client"},
      {"client_id=corvane", {}, 400, "invalid_request"},
      {"grant_type=urn:ietf:params:oauth:grant-type:device_code" + ok, {}, 400, "unsupported_grant_type"},
      {"grant_type=authorization_code" + ok + "&code=" + code, {}, 400, "invalid_request"},
      {"grant_type=authorization_code" + ok + "&redirect_uri=http%3A%2F%2Flocalhost%2Fother&code=" + code, {}, 400, "invalid_grant"},
      {"grant_type=authorization_code&client_id=corvane2&client_secret=" + std::string(kSecret) +
           "&redirect_uri=http%3A%2F%2Flocalhost%2Fcb&code=" + code, {}, 400, "invalid_grant"},
      {"grant_type=authorization_code" + ok + "&redirect_uri=http%3A%2F%2Flocalhost%2Fcb&code=unknown", {}, 400, "invalid_grant"},
      {"grant_type=refresh_token" + ok, {}, 400, "invalid_request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.form);
    auto h = tc.headers;
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto rep = Do(*router, "POST", "/oauth2/token", h, tc.form);
    EXPECT_EQ(rep.status, tc.status) << rep.body;
    EXPECT_EQ(rep.json()["error"], tc.error);
    EXPECT_TRUE(rep.json()["error_description"].is_string());
    // Errors must not be cached either, so the header is checked on every row.
    EXPECT_EQ(rep.headers.Get("Cache-Control"), "no-store");
  }
  // None of the failed attempts used the code up.
  EXPECT_EQ(Exchange(code).status, 200);
}

TEST_F(OAuth2Flow, CodesAndTokensExpireByTheirLifetime) {
  std::string code = Code();
  now = now.Add(2h);
  // A code that was never used is refused once it is exactly two hours old.
  EXPECT_EQ(Exchange(code).json()["error"], "invalid_grant");
  // Needs a new code, since the first has expired; the access token's lifetime starts at the moved
  // clock.
  Json j = Exchange(Code()).json();
  const std::string access = j["access_token"];
  now = now.Add(2h - 1s);
  // One second before the end the token still works; the next step lands exactly on two hours and
  // it does not.
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", access).status, 200);
  now = now.Add(1s);
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", access).status, 401);
  auto cc = Token("grant_type=client_credentials&client_id=corvane&client_secret=" + std::string(kSecret)).json();
  now = now.Add(2h);
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", cc["access_token"]).status, 401);
}

TEST(OAuth2Clients, DefaultClientsOnlyWithASecret) {
  struct Case {
    const char* name;
    std::optional<std::vector<config::OAuth2Client>> clients;
    std::optional<std::string> secret;
    std::vector<std::string> want;  // client IDs the server knows
    bool record_gains_defaults;
  };
  // An absent list and an empty one are separate rows because the record must keep that
  // difference. An empty secret counts as none, and a configured list wins over the default
  // secret.
  const Case cases[] = {
      {"no clients, no secret", std::nullopt, std::nullopt, {}, false},
      {"no clients, empty secret", std::vector<config::OAuth2Client>{}, "", {}, false},
      {"no clients, secret", std::nullopt, "s3cret-default", {"corvane", "corvane2"}, true},
      {"configured clients", std::vector<config::OAuth2Client>{{"mine", "pw", "https://x.example", "me"}}, "s3cret-default",
       {"mine"}, false},
  };
  // A copy, not a reference: Publish replaces the configuration of the whole process, and the last
  // line of the test puts this one back.
  const config::Config saved = *config::Get();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config c;
    c.OAuth2.Clients = tc.clients;
    c.OAuth2.DefaultClientSecret = tc.secret;
    config::Publish(c);
    InitOAuth2(nullptr);
    auto server = oauth2::Current();
    ASSERT_TRUE(server);
    for (const char* id : {"corvane", "corvane2", "mine"}) {
      // All three IDs are checked in each row, so a client that should not exist is noticed as
      // well as one that is missing.
      bool want = std::find(tc.want.begin(), tc.want.end(), id) != tc.want.end();
      EXPECT_EQ(server->FindClient(id) != nullptr, want) << id;
    }
    // Read again after InitOAuth2, because the configuration published above may have been
    // replaced by one with the default clients added.
    auto rec = config::Get()->OAuth2.Clients;
    if (tc.record_gains_defaults) {
      ASSERT_TRUE(rec);
      ASSERT_EQ(rec->size(), 2u);
      EXPECT_EQ((*rec)[0], (config::OAuth2Client{"corvane", "s3cret-default", "http://localhost", "corvane"}));
      EXPECT_EQ((*rec)[1], (config::OAuth2Client{"corvane2", "s3cret-default", "http://localhost", "corvane2"}));
      // The added clients also have to show up in the encoded text, not just in the structure in
      // memory.
      EXPECT_NE(config::Encode(*config::Get()).find("ID = \"corvane2\""), std::string::npos);
      EXPECT_EQ(server->FindClient("corvane")->Secret, "s3cret-default");
    } else {
      // Compares the optionals themselves, so an absent list that turned into an empty one would
      // fail.
      EXPECT_EQ(rec, tc.clients);
    }
  }
  config::Publish(saved);
}

TEST(OAuth2Record, AccessLogHidesCodesVerifiersAndSecrets) {
  // Only the values are masked. The names stay, as do grant_type and state, so a log line still
  // tells which kind of request it was.
  EXPECT_EQ(http::MaskedTarget("/oauth2/token", "grant_type=authorization_code&code=c&code_verifier=v&client_secret=s&state=x"),
            "/oauth2/token?grant_type=authorization_code&code=***&code_verifier=***&client_secret=***&state=x");
}

TEST(OAuth2Record, JsonHasTheFieldNamesRfc3339TimesAndNanoseconds) {
  oauth2::TokenInfo t;
  t.ClientID = "c";
  t.UserID = "u";
  t.Access = "a";
  t.AccessCreateAt = Time::Utc(2024, 1, 16, 8, 30, 0, 123456789);
  t.AccessExpiresIn = 2h;
  auto j = oauth2::ToJson(t);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The comparison includes the order. The default nlohmann object sorts its keys, which would put
  // Access first, so ToJson has to build one that keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"ClientID", "UserID", "RedirectURI", "Scope", "Code", "CodeChallenge",
                                            "CodeChallengeMethod", "CodeCreateAt", "CodeExpiresIn", "Access",
                                            "AccessCreateAt", "AccessExpiresIn", "Refresh", "RefreshCreateAt",
                                            "RefreshExpiresIn"}));
  EXPECT_EQ(j["AccessCreateAt"], "2024-01-16T08:30:00.123456789Z");
  // Two hours are 7200 seconds, times 1,000,000,000 nanoseconds.
  EXPECT_EQ(j["AccessExpiresIn"], 7200000000000LL);
  // This time was never set; it is written as the first instant of year 1 instead of being left
  // out or null.
  EXPECT_EQ(j["CodeCreateAt"], "0001-01-01T00:00:00Z");
  auto back = oauth2::TokenInfoFromJson(j.dump());
  ASSERT_TRUE(back) << back.error().What();
  // The round trip has to keep all nine fractional digits and turn the unset times back into unset
  // ones, or the records would differ.
  EXPECT_EQ(*back, t);
  // A duration must be a number; text such as "2h" makes the whole record fail instead of being
  // read as zero.
  EXPECT_FALSE(oauth2::TokenInfoFromJson(R"({"AccessExpiresIn":"2h"})"));
  EXPECT_FALSE(oauth2::TokenInfoFromJson("not json"));
}

}  // namespace
}  // namespace corvane::web
