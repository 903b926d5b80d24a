// Sessions, token stores, route guards, replies and login.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "errcodes/errcodes.h"
#include "web/config_options.h"
#include "fixture.h"
#include "web/controller/controller.h"
#include "web/controller/login.h"

namespace corvane::web {
namespace {

using authz::UserInfo;
using authz::tokenstore::JWTStore;
using testing::Do;

// Routes standing in for the API controllers: one route per guard kind, mounted under "/api"
// after the router is built (behind the same root middleware).
class GuardedController : public controller::Controller, public controller::BaseController {
 public:
  static void Mount(http::Router& r) {
    auto c = std::make_shared<GuardedController>();
    auto api = r.Group("/api");
    c->Init(api);
    // The handlers registered by Init capture this, so the controller has to outlive Mount. The
    // router is handed a share of it here, as the local pointer ends with this function.
    r.Keep(c);
  }
 public:
  void Init(http::RouterGroup& api) override {
    auto ok = [this](http::Context& c) { SuccessResponse(c, Json("ok")); };
    // HandleAuth stands before the role filter, so a request without a login is answered 401 and
    // one with the wrong role 403. In the other order the filter would run before an identity is
    // known.
    auto admin = api.Group("/test/admin", authz::HandleAuth, controller::AdminFilter());
    admin.GET("/x", ok);
    admin.POST("/x", ok);
    admin.HEAD("/x", ok);
    auto data = api.Group("/test/data", authz::HandleAuth);
    data.GET("/setValue", controller::RoleFilter({"admin", "operator", "user"}), ok);
    data.POST("/setValue", controller::RoleFilter({"admin", "operator", "user"}), ok);
    auto sys = api.Group("/test/system", authz::HandleAuth, controller::checkDemo());
    sys.GET("/x", ok);
    sys.POST("/x", ok);
    auto login = api.Group("/test/me", authz::HandleAuth);
    login.GET("/x", ok);
    login.POST("/x", ok);
    // Reports the identity the guards settled on. The user is fetched twice and the name once
    // more, so a test can count how many lookups one request costs. A login without a user record
    // gives an empty name and role.
    login.GET("/who", [this](http::Context& c) {
      auto u = GetCurrentUser(c);
      auto again = GetCurrentUser(c);
      SuccessResponse(c, Json{{"name", u ? u->Username : ""}, {"role", u ? u->Role : ""},
                              {"same", (u.has_value() == again.has_value())}, {"username", GetCurrentUsername(c)}});
    });
  }
};

// Runs a complete router over in-memory users, so requests pass through the real middleware
// without a network or database. Building the router also installs the token store behind
// authz::Store(), so tokens can be made only after SetUp.
class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    users = std::make_shared<testing::FakeUsers>();
    users->Add("admin", "admin", "admin-pw");
    users->Add("op", "operator", "op-pw");
    users->Add("plain", "user", "user-pw");
    users->Add("gone", "admin", "gone-pw");
    // The last argument marks the user as disabled, which the login test answers with login_1.
    users->Add("off", "admin", "off-pw", true);
    auto o = testing::TestOptions(users);
    // The flag is read through a lambda, so a test can switch demo mode on and off after the
    // router has been built.
    o.Demo = [this] { return demo; };
    o.DemoHost = "demo.corvane";
    auto r = CreateRouter(o);
    ASSERT_TRUE(r) << r.error().What();
    router = *r;
    GuardedController::Mount(*router);
  }
  // Asks the store for a token directly, without a login. That needs no password and allows
  // identities that have no user record, such as the external "visitor" whose role travels in the
  // token.
  std::string TokenFor(const std::string& name, bool external = false, const std::string& role = "") {
    auto t = authz::Store()->GenerateToken(UserInfo{name, Time::Now(), external, role});
    EXPECT_TRUE(t);
    return t.value_or("");
  }
  std::shared_ptr<testing::FakeUsers> users;
  std::shared_ptr<http::Router> router;
  bool demo = false;
};

// Builds the expected replies as a table and then sends them one by one: 7 requests without a
// token and 10 for each of six identities, 67 in all.
TEST_F(Auth, GuardTable) {
  std::map<std::string, std::string> tokens = {
      {"admin", TokenFor("admin")},
      {"operator", TokenFor("op")},
      {"user", TokenFor("plain")},
      {"guest", TokenFor("visitor", true, "guest")},
      {"deleted", TokenFor("gone")},
      {"app", std::string(testing::kAppSecret)},
  };
  users->Remove("gone");  // deleted after login: the token stays valid, the user is gone
  const Json ok = {{"data", "ok"}, {"success", true}};
  const Json not_login = {{"code", "login_3"}, {"msg", "user not login"}};
  const Json denied = {{"msg", "permission denied"}};
  auto role_denied = [](const std::string& role) { return Json{{"msg", "permission denied"}, {"role", role}}; };
  struct Case {
    std::string method, path, who;
    bool demo;
    int status;
    Json body;  // null: empty body
  };
  std::vector<Case> cases;
  for (const char* m : {"GET", "POST", "HEAD"}) {
    std::string method = m;
    for (const char* p : {"/api/test/admin/x", "/api/test/system/x", "/api/test/me/x"}) {
      // HEAD is registered only on the admin route, so the other two paths are left out for it.
      if (method == "HEAD" && std::string(p) != "/api/test/admin/x") continue;
      cases.push_back({method, p, "none", false, 401, not_login});
    }
  }
  for (const std::string who : {"admin", "operator", "user", "guest", "deleted", "app"}) {
    bool is_admin = who == "admin" || who == "app";
    // AdminFilter: GET passes; HEAD and POST need the role admin.
    cases.push_back({"GET", "/api/test/admin/x", who, false, 200, ok});
    cases.push_back({"POST", "/api/test/admin/x", who, false, is_admin ? 200 : 403, is_admin ? ok : denied});
    cases.push_back({"HEAD", "/api/test/admin/x", who, false, is_admin ? 200 : 403, is_admin ? ok : denied});
    // RoleFilter: admin, operator, user pass; guest and a deleted user (empty role) do not.
    bool listed = is_admin || who == "operator" || who == "user";
    // The role appears only in the refusal body, so it matters just for the two identities that
    // RoleFilter refuses. The guest's role comes from its token; the deleted user has no record to
    // take one from.
    std::string role = who == "guest" ? "guest" : "";
    cases.push_back({"GET", "/api/test/data/setValue", who, false, 200, ok});
    cases.push_back({"POST", "/api/test/data/setValue", who, false, listed ? 200 : 403, listed ? ok : role_denied(role)});
    // checkDemo: off passes, on refuses every method with an empty body.
    cases.push_back({"GET", "/api/test/system/x", who, false, 200, ok});
    cases.push_back({"POST", "/api/test/system/x", who, false, 200, ok});
    // A null body stands for an empty reply. Demo mode refuses the GET too, and even for admin and
    // the application identity.
    cases.push_back({"GET", "/api/test/system/x", who, true, 403, nullptr});
    cases.push_back({"POST", "/api/test/system/x", who, true, 403, nullptr});
    // Login only.
    cases.push_back({"POST", "/api/test/me/x", who, false, 200, ok});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " as " + tc.who + (tc.demo ? " (demo)" : ""));
    demo = tc.demo;
    std::vector<std::pair<std::string, std::string>> h;
    // "none" sends no token header at all, which is a different request from one with an empty
    // header.
    if (tc.who != "none") h.emplace_back("X-Token", tokens[tc.who]);
    auto rep = Do(*router, tc.method, tc.path, h);
    EXPECT_EQ(rep.status, tc.status);
    if (tc.body.is_null()) {
      EXPECT_EQ(rep.body, "");
    } else {
      // The HEAD rows are compared by body too, so they check what the handler or guard wrote
      // rather than what a network client would receive.
      EXPECT_EQ(rep.json(), tc.body) << rep.body;
    }
  }
}

TEST_F(Auth, TokenSourcesAndApplicationIdentity) {
  std::string admin = TokenFor("admin"), plain = TokenFor("plain");
  // Folds the outcome into one string: the user name on 200, otherwise the status as text, so
  // "401" in an expectation means the request was refused.
  auto who = [&](std::vector<std::pair<std::string, std::string>> h, std::string target = "/api/test/me/who") {
    auto rep = Do(*router, "GET", target, h);
    return rep.status == 200 ? rep.json()["data"]["name"].get<std::string>() : std::to_string(rep.status);
  };
  // page_token wins over X-Token; X-Page-Token over X-Token; query token only when headers are absent.
  EXPECT_EQ(who({{"X-Token", plain}}, "/api/test/me/who?page_token=" + admin), "admin");
  EXPECT_EQ(who({{"X-Page-Token", admin}, {"X-Token", plain}}), "admin");
  EXPECT_EQ(who({{"X-Token", plain}}, "/api/test/me/who?token=" + admin), "plain");
  // With no headers, token is preferred to auth_token. The two carry different users, so the name
  // in the reply tells which one was used.
  EXPECT_EQ(who({}, "/api/test/me/who?token=" + admin + "&auth_token=" + plain), "admin");
  EXPECT_EQ(who({}, "/api/test/me/who?auth_token=" + plain), "plain");
  // The application identity.
  auto app = Do(*router, "GET", "/api/test/me/who", {{"X-Token", std::string(testing::kAppSecret)}});
  EXPECT_EQ(app.json()["data"]["name"], "APP");
  EXPECT_EQ(app.json()["data"]["role"], "admin");
  EXPECT_EQ(who({{"X-Token", ""}}), "401");
  // A bearer token is tried only without a login token.
  authz::SetBearerValidator([](http::Context& c) -> std::optional<authz::BearerIdentity> {
    if (c.GetHeader("Authorization") == "Bearer good") return authz::BearerIdentity{"plain", std::string("rec")};
    // An identity with an empty user name stands for a client that logged in on its own behalf.
    if (c.GetHeader("Authorization") == "Bearer cc") return authz::BearerIdentity{"", std::string("rec")};
    return std::nullopt;
  });
  EXPECT_EQ(who({{"Authorization", "Bearer good"}}), "plain");
  // The bearer token alone was accepted just above. With an X-Token present it is not tried, so an
  // unknown login token is refused rather than rescued by the other header.
  EXPECT_EQ(who({{"Authorization", "Bearer good"}, {"X-Token", "unknown"}}), "401");
  // A client-credentials token: logged in, but no user, so role guards refuse writes.
  auto cc = Do(*router, "GET", "/api/test/me/who", {{"Authorization", "Bearer cc"}});
  EXPECT_EQ(cc.status, 200);
  EXPECT_EQ(cc.json()["data"]["name"], "");
  EXPECT_EQ(Do(*router, "POST", "/api/test/admin/x", {{"Authorization", "Bearer cc"}}).status, 403);
  // The validator is set through a free function and not on this router, so it is cleared here to
  // keep it from reaching later tests.
  authz::SetBearerValidator(nullptr);
}

TEST_F(Auth, CurrentUserIsReadOncePerRequest) {
  std::string t = TokenFor("plain");
  // The counter is reset after the token is made, so only lookups caused by the request are
  // counted.
  users->lookups = 0;
  auto rep = Do(*router, "GET", "/api/test/me/who", {{"X-Token", t}});
  EXPECT_EQ(rep.json()["data"]["same"], true);
  EXPECT_EQ(rep.json()["data"]["username"], "plain");
  // The handler asks for the user twice and for the name once, yet the user source is read a
  // single time: the first result has to be kept for the rest of the request.
  EXPECT_EQ(users->lookups, 1);
}

// The refusal needs three things at once: a guest, a changing method and the demo host. The two
// later requests alter the method and the host in turn, and both pass. The route has no role
// filter, so the 403 cannot come from one.
TEST_F(Auth, DemoHostRefusesGuestChanges) {
  std::string guest = TokenFor("visitor", true, "guest");
  auto rep = Do(*router, "POST", "/api/test/me/x", {{"X-Token", guest}, {"Host", "www.demo.corvane:9005"}});
  EXPECT_EQ(rep.status, 403);
  EXPECT_EQ(rep.json(), (Json{{"err", "您当前使用的是体验账号，没有修改权限"}, {"msg", "permission denied"}}));
  EXPECT_EQ(Do(*router, "GET", "/api/test/me/x", {{"X-Token", guest}, {"Host", "www.demo.corvane"}}).status, 200);
  EXPECT_EQ(Do(*router, "POST", "/api/test/me/x", {{"X-Token", guest}, {"Host", "gw.local"}}).status, 200);
}

// ---- signed tokens ----

std::string Part(const std::string& token, int i) {
  // Steps past i dots and returns the text up to the next dot or the end. For "aa.bbb.c" and i =
  // 1, a becomes 3 and b 6, giving "bbb". The segment must exist: a missing dot gives npos, and
  // adding 1 wraps to 0, back at the start of the token.
  size_t a = 0;
  for (int k = 0; k < i; ++k) a = token.find('.', a) + 1;
  size_t b = token.find('.', a);
  return token.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Signs header and payload text exactly as given, so tests can make correctly signed tokens that
// the store itself would not issue. The signature covers the encoded parts with their dot, not the
// raw JSON.
std::string Sign(const std::string& header, const std::string& payload, const std::string& key) {
  using namespace authz::tokenstore;
  std::string s = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  return s + "." + Base64UrlEncode(HmacSha256(key, s));
}

TEST(JWT, LayoutAndKeyOrder) {
  JWTStore store(testing::kSigningKey, 3600);
  // The time has nine different fractional digits, so any loss of precision on the way through the
  // token shows up in the text check and in the final comparison.
  UserInfo u{"admin", Time::Utc(2024, 5, 6, 7, 8, 9, 123456789), false, ""};
  auto t = store.GenerateToken(u);
  ASSERT_TRUE(t);
  auto header = authz::tokenstore::Base64UrlDecode(Part(*t, 0));
  auto payload = authz::tokenstore::Base64UrlDecode(Part(*t, 1));
  EXPECT_EQ(*header, R"({"alg":"HS256","typ":"JWT"})");
  // exp first, then the identity in field order; 30 days from now.
  ASSERT_TRUE(payload->starts_with("{\"exp\":")) << *payload;
  EXPECT_NE(payload->find(R"(,"Username":"admin","LastActiveAt":"2024-05-06T07:08:09.123456789Z","External":false,"Role":""})"),
            std::string::npos)
      << *payload;
  int64_t exp = Json::parse(*payload)["exp"].get<int64_t>();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 30 days are 30 * 86400 = 2592000 seconds. The 5 seconds allow for time passing between signing
  // and reading the clock; the 3600 given to the store does not shorten the expiry.
  EXPECT_NEAR(static_cast<double>(exp - now), 2592000.0, 5.0);
  auto back = store.Get(*t);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);
  // An independent HMAC of the signing input matches the signature.
  EXPECT_EQ(Part(*t, 2), authz::tokenstore::Base64UrlEncode(authz::tokenstore::HmacSha256(
                             testing::kSigningKey, Part(*t, 0) + "." + Part(*t, 1))));
}

TEST(JWT, RefusedTokens) {
  JWTStore store(testing::kSigningKey, 0);
  const std::string key = testing::kSigningKey;
  const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
  // The clock is passed in, which fixes the order of the times used here: 1600000000 has expired,
  // 1700000000 is now, 1750000000 is still to come, and 1800000000 is a valid expiry.
  const double now = 1.7e9;
  const std::string good = R"({"exp":1800000000,"Username":"admin","LastActiveAt":"2024-01-01T00:00:00Z","External":false,"Role":""})";
  // The unaltered token must be accepted first. Otherwise the refusals below could come from
  // something all the tokens share, such as the key or the layout.
  ASSERT_TRUE(store.Parse(Sign(hs, good, key), now));
  std::string valid = Sign(hs, good, key);
  struct Case {
    std::string name, token;
  };
  // Where a case is about the header or the claims, the token is signed with the right key, so the
  // refusal has to come from that check and not from the signature. The tampered case does the
  // reverse, pairing a genuine signature with another payload.
  const Case cases[] = {
      {"wrong key", Sign(hs, good, "another-key-000000000")},
      {"alg none", Sign(R"({"alg":"none","typ":"JWT"})", good, key)},
      {"alg none unsigned", authz::tokenstore::Base64UrlEncode(R"({"alg":"none"})") + "." + Part(valid, 1) + "."},
      {"RS256", Sign(R"({"alg":"RS256","typ":"JWT"})", good, key)},
      {"HS512", Sign(R"({"alg":"HS512","typ":"JWT"})", good, key)},
      {"no alg", Sign(R"({"typ":"JWT"})", good, key)},
      {"expired", Sign(hs, R"({"exp":1600000000,"Username":"admin"})", key)},
      {"issued in the future", Sign(hs, R"({"exp":1800000000,"iat":1750000000,"Username":"admin"})", key)},
      {"not valid yet", Sign(hs, R"({"exp":1800000000,"nbf":1750000000,"Username":"admin"})", key)},
      {"exp as text", Sign(hs, R"({"exp":"1800000000","Username":"admin"})", key)},
      {"username as number", Sign(hs, R"({"exp":1800000000,"Username":7})", key)},
      {"payload not json", Sign(hs, "not json", key)},
      {"tampered payload", Part(valid, 0) + "." + authz::tokenstore::Base64UrlEncode(
                                                  R"({"exp":1800000000,"Username":"root"})") + "." + Part(valid, 2)},
      {"two segments", Part(valid, 0) + "." + Part(valid, 1)},
      {"four segments", valid + ".x"},
      {"bad base64", "!!!." + Part(valid, 1) + "." + Part(valid, 2)},
      {"empty", ""},
      {"huge", std::string(20000, 'a')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Malformed input such as the empty and the 20000-character token must come back as a failed
    // result too, not as an exception.
    EXPECT_FALSE(store.Parse(tc.token, now));
  }
}

TEST_F(Auth, BadTokensGive401WithTheLoginBody) {
  const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
  std::string expired = Sign(hs, R"({"exp":1600000000,"Username":"admin","LastActiveAt":"2020-01-01T00:00:00Z","External":false,"Role":""})",
                             testing::kSigningKey);
  // This test goes through the router and so uses the real clock. An expiry of 4000000000 is far
  // ahead, which leaves the algorithm, and in the next token the key, as the only reason to
  // refuse.
  std::string none = Sign(R"({"alg":"none"})", R"({"exp":4000000000,"Username":"admin"})", testing::kSigningKey);
  std::string forged = Sign(hs, R"({"exp":4000000000,"Username":"admin"})", "not-the-gateway-key!");
  for (const auto& t : {expired, none, forged, std::string("garbage"), std::string(5000, '.')}) {
    // The route is for admins, but a bad token gets 401 and not 403: it counts as no login, and
    // the role is never considered.
    auto rep = Do(*router, "POST", "/api/test/admin/x", {{"X-Token", t}});
    EXPECT_EQ(rep.status, 401);
    EXPECT_EQ(rep.json(), (Json{{"code", "login_3"}, {"msg", "user not login"}}));
  }
}

TEST(SigningKey, GeneratedWhenUnsetAndSaved) {
  auto o = testing::TestOptions(std::make_shared<testing::FakeUsers>());
  // With no key configured, CreateRouter makes one and passes it to SaveSigningKey, which is
  // captured here in place of a file.
  o.SigningKey.clear();
  std::string saved;
  o.SaveSigningKey = [&](const std::string& k) -> Result<> {
    saved = k;
    return {};
  };
  ASSERT_TRUE(CreateRouter(o));
  ASSERT_EQ(saved.size(), 20u);
  // The cast matters because isalnum is undefined for negative values, which a plain char may
  // hold.
  for (char c : saved) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_NE(authz::tokenstore::NewSigningKey(), saved);
  // Tokens are signed with the saved key.
  auto t = authz::Store()->GenerateToken(UserInfo{"x", Time::Now(), false, ""});
  // A second store built from the saved key alone reads the token. Were another key saved than the
  // one in use, logins would not survive a restart.
  EXPECT_TRUE(JWTStore(saved, 0).Get(*t));
}

// ---- replies ----

class Replies : public controller::BaseController {};

TEST(Replies, EnvelopesAndTypedErrors) {
  Replies b;
  // Runs one reply helper on a bare context, with no router or middleware, and returns status,
  // body, aborted flag and written flag in that order.
  auto run = [](auto fn) {
    http::Context c(http::Request{});
    fn(c);
    return std::tuple{c.ResponseStatus(), c.ResponseBody(), c.IsAborted(), c.Written()};
  };
  // A null error returns false and leaves the context untouched, so a handler can pass its result
  // straight in and carry on when nothing failed.
  auto [s1, b1, a1, w1] = run([&](http::Context& c) { EXPECT_FALSE(b.InternalErrorResponse(c, nullptr)); });
  EXPECT_FALSE(w1);
  EXPECT_FALSE(a1);
  auto [s2, b2, a2, w2] = run([&](http::Context& c) {
    // The typed error is wrapped in another one before it is sent. Its status, code and message
    // must still be found inside, and the outer text "loading channel" must not reach the client.
    Error e = errcodes::ErrorResponse{404, "err_not_found", "channel not found", Value()}.ToError();
    b.ErrorResponse(c, Error("loading channel", e));
  });
  EXPECT_EQ(s2, 404);
  EXPECT_EQ(b2, R"({"success":false,"code":"err_not_found","msg":"channel not found"})");
  EXPECT_TRUE(a2);
  auto [s3, b3, a3, w3] = run([&](http::Context& c) {
    // The arguments travel separately in errArgs and the %d in the message stays unfilled, so the
    // client has what it needs to build its own text. The status is 200, so only the success field
    // shows the failure.
    ValueMap args{{"rowNumber", Value(int64_t{3})}, {"sheetName", Value("点表")}};
    b.ErrorResponse(c, errcodes::ErrorResponse{200, "err_import_point_id_duplicated", "point id is duplicated (row %d)", Value(args)});
  });
  EXPECT_EQ(s3, 200);
  EXPECT_EQ(b3, R"J({"success":false,"code":"err_import_point_id_duplicated","msg":"point id is duplicated (row %d)","errArgs":{"rowNumber":3,"sheetName":"点表"}})J");
  // An error without a typed reply inside falls back to 500 with its plain text and no code. The
  // keys also come in another order than in the typed replies, and the check is on exact text.
  auto [s4, b4, a4, w4] = run([&](http::Context& c) { b.ErrorResponse(c, Error("disk full")); });
  EXPECT_EQ(s4, 500);
  EXPECT_EQ(b4, R"({"msg":"disk full","success":false})");
  auto [s5, b5, a5, w5] = run([&](http::Context& c) { b.FailResponse(c, "x <y>"); });
  EXPECT_EQ(s5, 200);
  EXPECT_EQ(b5, R"({"msg":"x \u003cy\u003e","success":false})");
  EXPECT_FALSE(a5);
  auto [s6, b6, a6, w6] = run([&](http::Context& c) { b.BadRequestResponse(c, "username is required"); });
  EXPECT_EQ(s6, 400);
  EXPECT_TRUE(a6);
  auto [s7, b7, a7, w7] = run([&](http::Context& c) { b.SuccessResponse(c, Json(nullptr)); });
  EXPECT_EQ(b7, R"({"data":null,"success":true})");
}

// ---- login ----

Json LoginJson(const http::Router& r, const std::string& user, const std::string& pw, int* status = nullptr,
               const std::string& ip = "10.0.0.1") {
  // An empty name or password leaves its key out, so the server sees a missing field. The
  // forwarded address selects the failure count, so calls with the default address share one.
  Json body = Json::object();
  if (!user.empty()) body["username"] = user;
  if (!pw.empty()) body["password"] = pw;
  auto rep = Do(r, "POST", "/api/v1/login", {{"Content-Type", "application/json"}, {"X-Forwarded-For", ip}}, body.dump());
  if (status) *status = rep.status;
  return rep.json();
}

TEST_F(Auth, LoginFailureCountsAndReset) {
  auto j = LoginJson(*router, "admin", "wrong");
  EXPECT_EQ(j, (Json{{"code", "login_2"}, {"failureCount", 1}, {"msg", "incorrect username or password"}, {"success", false}}));
  // The count belongs to the address and not to the user: a different, unknown name continues from
  // 1 to 2.
  EXPECT_EQ(LoginJson(*router, "nobody", "x")["failureCount"], 2);
  int status = 0;
  // A request with a missing field is turned away before it counts as an attempt. After two of
  // these the next failure is the third, not the fifth.
  j = LoginJson(*router, "admin", "", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(j, (Json{{"msg", "password is required"}, {"success", false}}));
  EXPECT_EQ(LoginJson(*router, "", "x", &status), (Json{{"msg", "username is required"}, {"success", false}}));
  // A disabled user gets login_1 even with a wrong password.
  j = LoginJson(*router, "off", "wrong");
  EXPECT_EQ(j, (Json{{"code", "login_1"}, {"failureCount", 3}, {"msg", "user is disabled"}, {"success", false}}));
  // Another address has its own count.
  EXPECT_EQ(LoginJson(*router, "admin", "wrong", nullptr, "10.0.0.2")["failureCount"], 1);
  // Success resets the count and gives a working token.
  j = LoginJson(*router, "admin", "admin-pw", &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["data"]["userInfo"]["username"], "admin");
  EXPECT_FALSE(j["data"]["userInfo"].contains("password"));
  std::string token = j["data"]["token"];
  EXPECT_EQ(Do(*router, "POST", "/api/test/admin/x", {{"X-Token", token}}).status, 200);
  // Without the reset this would be the fourth failure from this address; after the successful
  // login it starts again at 1.
  EXPECT_EQ(LoginJson(*router, "admin", "wrong")["failureCount"], 1);
}

TEST_F(Auth, LoginBodiesByContentType) {
  auto form = Do(*router, "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                 "username=op&password=op-pw");
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.json()["data"]["userInfo"]["role"], "operator");
  // Multipart parts need CRLF line ends, an empty line before the value and a closing boundary
  // with two more dashes. The broken body further down has none of that structure after its first
  // boundary.
  std::string mp = "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nplain\r\n"
                   "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nuser-pw\r\n--XyZ--\r\n";
  auto multipart = Do(*router, "POST", "/login", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, mp);
  EXPECT_EQ(multipart.json()["success"], true) << multipart.body;
  // In turn: cut-off JSON, an array instead of an object, a number as the name, and no body. They
  // must give a 400 with a readable message, not an exception or a failed login.
  for (const std::string bad : {"{\"username\":", "[1,2]", "{\"username\":7,\"password\":\"x\"}", ""}) {
    SCOPED_TRACE(bad);
    auto rep = Do(*router, "POST", "/api/v1/login", {{"Content-Type", "application/json"}}, bad);
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.json()["success"], false);
    EXPECT_TRUE(rep.json()["msg"].is_string());
  }
  auto broken = Do(*router, "POST", "/login", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, "--XyZ\r\nnope");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(Do(*router, "GET", "/api/v1/login").status, 200);  // GET is not a login route: start page
}

// A signed token carries its own proof and the server keeps no entry to delete, so logout only
// confirms and the token works until it expires. The key-value store test shows the opposite.
TEST_F(Auth, LogoutWithSignedTokensKeepsTheToken) {
  auto j = LoginJson(*router, "admin", "admin-pw");
  std::string token = j["data"]["token"];
  for (const char* path : {"/logout", "/api/v1/logout", "/api/v1/auth/logout"}) {
    auto rep = Do(*router, "POST", path, {{"X-Token", token}});
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, R"({"data":null,"success":true})");
  }
  EXPECT_EQ(Do(*router, "GET", "/logout").body, R"({"data":null,"success":true})");
  EXPECT_EQ(Do(*router, "GET", "/api/test/me/x", {{"X-Token", token}}).status, 200);
}

// The time is passed in, so nothing has to wait. The second write at 100 s restarts the 180 s
// lifetime: the entry is there at 279 s and gone at exactly 280 s. A result of 0 stands for no
// entry.
TEST(FailureCache, EntriesExpireThreeMinutesAfterTheLastWrite) {
  controller::FailureCache cache;
  auto t0 = controller::FailureCache::Clock::now();
  cache.Set("a", 1, t0);
  cache.Set("a", 2, t0 + std::chrono::seconds(100));
  EXPECT_EQ(cache.Get("a", t0 + std::chrono::seconds(279)), 2);
  EXPECT_EQ(cache.Get("a", t0 + std::chrono::seconds(280)), 0);
  // The sweep drops expired entries.
  cache.Set("b", 1, t0);
  // Asking for a key that was never set is enough to trigger the sweep. Size() then shows that "a"
  // and "b" were really removed and not just hidden by their age.
  EXPECT_EQ(cache.Get("c", t0 + std::chrono::minutes(11)), 0);
  EXPECT_EQ(cache.Size(), 0u);
}

// Builds the same router with a key-value store for tokens in place of signed ones. The test keeps
// its own pointer to the store, so it can look at what login and logout leave there.
class KVStore : public ::testing::Test {
 protected:
  void SetUp() override {
    users = std::make_shared<testing::FakeUsers>();
    users->Add("admin", "admin", "admin-pw");
    kv = std::make_shared<authz::tokenstore::MemoryKeyValue>();
    auto o = testing::TestOptions(users);
    o.RedisTokens = kv;
    o.SessionMaxAge = 3600;
    auto r = CreateRouter(o);
    ASSERT_TRUE(r);
    router = *r;
    GuardedController::Mount(*router);
  }
  std::shared_ptr<testing::FakeUsers> users;
  std::shared_ptr<authz::tokenstore::MemoryKeyValue> kv;
  std::shared_ptr<http::Router> router;
};

TEST_F(KVStore, LoginStoresTheIdentityUntilLogout) {
  auto j = LoginJson(*router, "admin", "admin-pw");
  std::string token = j["data"]["token"];
  // The token is now a 32-character key into the store and holds no identity itself, so deleting
  // the entry ends the session at once.
  ASSERT_EQ(token.size(), 32u);
  std::string key = "corvane:token_v2:" + token;
  EXPECT_EQ(kv->TTL(key), 3600);
  auto stored = kv->Get(key);
  Json info = Json::parse(**stored);
  EXPECT_EQ(info["Username"], "admin");
  EXPECT_EQ(info["External"], false);
  EXPECT_EQ(Do(*router, "GET", "/api/test/me/x", {{"X-Token", token}}).status, 200);
  EXPECT_EQ(Do(*router, "POST", "/api/v1/logout", {{"X-Token", token}}).status, 200);
  // The outer result says whether the lookup worked and the inner optional whether the key exists.
  // Without the dereference this would test only the former, which is true for a missing key as
  // well.
  EXPECT_FALSE(*kv->Get(key));
  EXPECT_EQ(Do(*router, "GET", "/api/test/me/x", {{"X-Token", token}}).status, 401);
}

// Fails on every operation, as a store that cannot be reached would, so the router's answer to
// each kind of failure can be checked.
class FailingKV : public authz::tokenstore::KeyValue {
 public:
  Result<> Set(const std::string&, const std::string&, int) override { return Fail("redis: connection refused"); }
  Result<std::optional<std::string>> Get(const std::string&) override { return Fail("redis: connection refused"); }
  Result<> Delete(const std::string&) override { return Fail("redis: connection refused"); }
};

// Login has to report the failure, because it cannot hand out a token that was never stored. A
// failed read is treated like an unknown token and gives 401, and logout still answers 200
// although the delete fails.
TEST(KVStoreFailure, FailedWriteAnswers500AndReadsAreUnknown) {
  auto users = std::make_shared<testing::FakeUsers>();
  users->Add("admin", "admin", "admin-pw");
  auto o = testing::TestOptions(users);
  o.RedisTokens = std::make_shared<FailingKV>();
  auto r = CreateRouter(o);
  ASSERT_TRUE(r);
  GuardedController::Mount(**r);
  int status = 0;
  auto j = LoginJson(**r, "admin", "admin-pw", &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(Do(**r, "GET", "/api/test/me/x", {{"X-Token", "abc"}}).status, 401);
  EXPECT_EQ(Do(**r, "POST", "/logout", {{"X-Token", "abc"}}).status, 200);
}

// ---- captcha ----

TEST_F(Auth, CaptchaRefreshAndImage) {
  auto a = Do(*router, "GET", "/captcha/refresh").json();
  auto b = Do(*router, "GET", "/captcha/refresh").json();
  ASSERT_EQ(a["success"], true);
  std::string id = a["data"];
  EXPECT_EQ(id.size(), 20u);
  EXPECT_NE(id, b["data"].get<std::string>());
  auto img = Do(*router, "GET", "/captcha/server/" + id + ".png");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.headers.Get("Content-Type"), "image/png");
  // The width and height below are read from bytes 16 to 23, so the picture must be longer than
  // that. Before them stand the 8-byte signature, the chunk length and the chunk type.
  ASSERT_GT(img.body.size(), 24u);
  EXPECT_EQ(img.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](size_t off) {
    return (uint8_t(img.body[off]) << 24) | (uint8_t(img.body[off + 1]) << 16) | (uint8_t(img.body[off + 2]) << 8) | uint8_t(img.body[off + 3]);
  };
  EXPECT_EQ(be32(16), 240u);
  EXPECT_EQ(be32(20), 80u);
  EXPECT_EQ(Do(*router, "GET", "/captcha/server/unknown.png").status, 404);
  // The id is known here, so the 404 comes from the extension.
  EXPECT_EQ(Do(*router, "GET", "/captcha/server/" + id + ".gif").status, 404);
}

// The picture decoded as a PNG reader would: every chunk's CRC, the IHDR fields, the inflated
// scanlines; digits drawn in ink on white.
TEST_F(Auth, CaptchaPictureIsAValidPngWithDigits) {
  const std::string png = controller::RenderCaptcha("0123456789");
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](size_t off) {
    return (uint32_t(uint8_t(png[off])) << 24) | (uint32_t(uint8_t(png[off + 1])) << 16) |
           (uint32_t(uint8_t(png[off + 2])) << 8) | uint32_t(uint8_t(png[off + 3]));
  };
  std::vector<std::string> types;
  std::string ihdr, idat;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the step of 12 +
  // len. Both bounds are asserted before anything is read, so a wrong length ends the test and not
  // in a read past the buffer.
  for (size_t at = 8; at < png.size();) {
    ASSERT_LE(at + 12, png.size());
    const uint32_t len = be32(at);
    ASSERT_LE(at + 12 + len, png.size());
    const std::string type = png.substr(at + 4, 4);
    // The CRC covers the type and the data but not the length, so it starts at at + 4 and runs
    // over len + 4 bytes.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    EXPECT_EQ(be32(at + 8 + len), static_cast<uint32_t>(crc)) << type;
    if (type == "IHDR") ihdr = png.substr(at + 8, len);
    // Image data may be split over several IDAT chunks that form a single zlib stream, so they are
    // joined before inflating.
    if (type == "IDAT") idat += png.substr(at + 8, len);
    types.push_back(type);
    at += 12 + len;
  }
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  ASSERT_EQ(ihdr.size(), 13u);
  // The length is given explicitly because the literal contains zero bytes, at the first of which
  // it would otherwise end.
  EXPECT_EQ(ihdr.substr(8), std::string("\x08\x02\x00\x00\x00", 5));  // 8-bit truecolour, no interlace
  // A row is one filter byte and three bytes per pixel: 1 + 240 * 3 = 721, so the picture inflates
  // to 80 * 721 = 57680 bytes.
  constexpr size_t kW = 240, kH = 80, kRow = 1 + kW * 3;
  // The buffer has one byte to spare, so a stream that is too long cannot pass as an exact fit.
  std::string raw(kH * kRow + 1, '\0');
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  ASSERT_EQ(raw_len, kH * kRow);
  size_t white = 0, ink = 0;
  for (size_t y = 0; y < kH; ++y) {
    // Without a filter the row bytes are the colour values themselves, so the pixels can be
    // counted without undoing any prediction.
    ASSERT_EQ(raw[y * kRow], '\0') << "row " << y;  // filter byte: none
    for (size_t x = 0; x < kW; ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(&raw[y * kRow + 1 + x * 3]);
      (p[0] == 255 && p[1] == 255 && p[2] == 255 ? white : ink)++;
    }
  }
  // Strokes of ten digits and a wave, on a mostly white picture.
  EXPECT_GT(ink, kW * kH / 20);
  // Of 19200 pixels more than 960 must be ink and more than 9600 white. The limits are loose
  // because the drawing changes from call to call.
  EXPECT_GT(white, kW * kH / 2);
  EXPECT_NE(controller::RenderCaptcha("0123456789"), png);  // placement and colour are random
}

}  // namespace
}  // namespace corvane::web

namespace corvane::web {
namespace {

TEST(SigningKeyFile, WrittenPrivateAndReadBack) {
  char tmpl[] = "/tmp/corvane-web-key-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/token.key";
  // A file that does not exist reads as an empty key and not as an error, the same state as a key
  // that was never configured.
  EXPECT_EQ(ReadSigningKey(path), "");
  std::string key = authz::tokenstore::NewSigningKey();
  ASSERT_TRUE(WriteSigningKey(path, key));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Only the owner may read or write
  // the file, since whoever holds the key can sign a token for any user.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key must come back character for character: an added line end would make a different
  // signing key and void the tokens already issued.
  EXPECT_EQ(ReadSigningKey(path), key);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::web
