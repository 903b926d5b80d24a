// Router, middleware order, embedded application, CORS, documentation and the parser's limits.
#include <gtest/gtest.h>

#include <stdexcept>
#include <typeindex>

#include "fixture.h"
#include "web/controller/controller.h"
#include "web/controller/data/data.h"
#include "web/controller/datachannel/datachannel.h"
#include "web/controller/eth/eth.h"
#include "web/controller/group/group.h"
#include "web/controller/info/info.h"
#include "web/controller/logs/logs.h"
#include "web/controller/mqtt/mqtt.h"
#include "web/controller/oauth2/oauth2.h"
#include "web/controller/operaterecord/operaterecord.h"
#include "web/controller/point/point.h"
#include "web/controller/product/product.h"
#include "web/controller/system/system.h"
#include "web/controller/tsdb/tsdb.h"
#include "web/controller/user/user.h"
#include "web/controllers.h"
#include "web/http/middleware.h"
#include "web/http/raw.h"
#include "web/internal.h"

namespace corvane::web {
namespace {

using testing::Do;

// Checks routing, middleware and the assembled web application, mostly without sockets: Do passes
// a request to a router and returns the reply, while ServeRaw feeds raw bytes through the HTTP
// parser as well. The first tests build small routers by hand to pin down matching, chain order
// and log masking. The Spine fixture builds the full application over fake users for static files,
// guards, CORS, the API document and parser limits. The controller registry is shared by the whole
// process, so tests that depend on it fill it before they create a router, and the last test
// empties it again.
TEST(Router, ParamsCatchAllGroupsAndMiddlewareOrder) {
  http::Router r;
  ASSERT_TRUE(r.SetMode("test"));
  std::vector<std::string> trail;
  // Calling Next runs the rest of the chain inside this function, so "/a" is recorded after the
  // handler has finished.
  r.Use([&](http::Context& c) { trail.push_back("a"); c.Next(); trail.push_back("/a"); });
  // A route takes the middleware present when it is registered. Anything added by a later Use does
  // not run for it.
  r.GET("/early", [&](http::Context& c) { c.String(200, "early"); });
  // This middleware does not call Next, yet the chain goes on after it returns. Calling Next is
  // needed only to act after the handler.
  r.Use([&](http::Context&) { trail.push_back("b"); });
  auto g = r.Group("/api", [&](http::Context&) { trail.push_back("g"); });
  g.GET("/user/:id", [&](http::Context& c) { c.String(200, std::string(c.Param("id"))); });
  // The catch-all value keeps its leading slash: a request for "books/a/b.txt" gives "/a/b.txt",
  // and an empty rest gives "/".
  g.GET("/user/:id/books/*rest", [&](http::Context& c) { c.String(200, std::string(c.Param("rest"))); });
  g.GET("/user/self", [&](http::Context& c) { c.String(200, "self"); });
  r.NoRoute([&](http::Context& c) { c.String(404, "none"); });

  auto rep = Do(r, "GET", "/early");
  EXPECT_EQ(rep.body, "early");
  EXPECT_EQ(trail, (std::vector<std::string>{"a", "/a"}));  // "b" was added after this route
  // The trail collects over all requests, so it has to be emptied before each one whose order is
  // compared.
  trail.clear();
  rep = Do(r, "GET", "/api/user/42");
  EXPECT_EQ(rep.body, "42");
  EXPECT_EQ(trail, (std::vector<std::string>{"a", "b", "g", "/a"}));
  EXPECT_EQ(Do(r, "GET", "/api/user/self").body, "self");  // static beats param
  EXPECT_EQ(Do(r, "GET", "/api/user/7/books/a/b.txt").body, "/a/b.txt");
  EXPECT_EQ(Do(r, "GET", "/api/user/7/books/").body, "/");
  EXPECT_EQ(Do(r, "GET", "/api/user/%41b").body, "Ab");  // decoded path
  // Unmatched routes run the root middleware (added before and after the route) and the fallback.
  trail.clear();
  // The path exists for GET only. A wrong method counts as unmatched here and gets the fallback's
  // 404, and the group's "g" does not run.
  rep = Do(r, "POST", "/api/user/42");
  EXPECT_EQ(rep.status, 404);
  EXPECT_EQ(trail, (std::vector<std::string>{"a", "b", "/a"}));
  // Trailing slash: 301 for GET (query kept), 307 for other methods.
  rep = Do(r, "GET", "/early/?x=1");
  EXPECT_EQ(rep.status, 301);
  EXPECT_EQ(rep.headers.Get("Location"), "/early?x=1");
  EXPECT_THROW(r.GET("/early", [](http::Context&) {}), std::invalid_argument);
  // Two parameter names at the same place in the path conflict, even though ":other" would match
  // the same requests as ":id".
  EXPECT_THROW(g.GET("/user/:other", [](http::Context&) {}), std::invalid_argument);
  // Mode names are matched exactly: lower-case "test" was accepted above, capitalised "Release" is
  // not.
  EXPECT_FALSE(r.SetMode("Release"));
}

TEST(Router, FaultCatcherAnswers500WithoutBodyAndServesOn) {
  http::Router r;
  ASSERT_TRUE(r.SetMode("test"));
  std::string log;
  // The order of these two matters. AccessLog wraps Recovery, so when it writes its line the
  // exception has already become a 500.
  r.Use(http::AccessLog([&](std::string_view line) { log += line; }));
  r.Use(http::Recovery());
  r.GET("/boom", [](http::Context& c) {
    // Written before the throw, so the empty body checked below shows that partial output is
    // dropped.
    c.String(200, "partial");
    throw std::runtime_error("handler fault");
  });
  r.GET("/ok", [](http::Context& c) { c.String(200, "ok"); });
  auto rep = Do(r, "GET", "/boom?token=abc&page_token=p&x=1&password=pw&code=c1");
  EXPECT_EQ(rep.status, 500);
  EXPECT_EQ(rep.body, "");
  EXPECT_EQ(Do(r, "GET", "/ok").body, "ok");
  EXPECT_NE(log.find("| 500 |"), std::string::npos);
  EXPECT_NE(log.find("\"/boom?token=***&page_token=***&x=1&password=***&code=***\""), std::string::npos) << log;
  EXPECT_EQ(log.find("abc"), std::string::npos);
  // The parameter name "password" does not contain "pw", so a hit here could only be the secret
  // value.
  EXPECT_EQ(log.find("pw"), std::string::npos);
}

TEST(Router, AccessLogMasksEverySecretParameter) {
  EXPECT_EQ(http::MaskedTarget("/oauth2/token", "client_secret=s&refresh_token=r&access_token=a&auth_token=t&grant=x"),
            "/oauth2/token?client_secret=***&refresh_token=***&access_token=***&auth_token=***&grant=x");
  // Names are compared whole, without regard to case and after decoding: "Token" and "%74oken" are
  // masked, "tok" is not. The name is still logged as it was sent.
  EXPECT_EQ(http::MaskedTarget("/a", "Token=1&tok=2&%74oken=3"), "/a?Token=***&tok=2&%74oken=***");
}

// Builds the complete application router for each test. A test that needs controllers registers
// them and then replaces this router with a new one.
class Spine : public ::testing::Test {
 protected:
  void SetUp() override {
    users = std::make_shared<testing::FakeUsers>();
    auto o = testing::TestOptions(users);
    auto r = CreateRouter(o);
    ASSERT_TRUE(r) << r.error().What();
    router = *r;
  }
  // Kept so that a test can add accounts and build another router over the same users.
  std::shared_ptr<testing::FakeUsers> users;
  std::shared_ptr<http::Router> router;
};

TEST_F(Spine, StaticRoutesAndFallback) {
  auto fs = detail::StaticFS();
  // A copy of the embedded start page, later compared in full with the replies that should carry
  // it.
  std::string index(*fs->Open("index.html"));
  ASSERT_NE(index.find("login-form"), std::string::npos);
  EXPECT_NE(fs->Open("assets/app.js")->find("/api/v1/login"), std::string::npos);

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* content_type;  // prefix; nullptr: no check
    const char* location;      // nullptr: no Location
    bool start_page;           // body is the start page
    bool empty_body;
  };
  // An unknown path answers GET with the start page and status 200, even below /assets, but
  // answers other methods with an empty 405. Folders redirect to their slash form, and /index.html
  // redirects to "./".
  const Case cases[] = {
      {"GET", "/", 200, "text/html", nullptr, true, false},
      {"GET", "/no/such/page", 200, "text/html", nullptr, true, false},
      {"GET", "/assets/no-such-file.js", 200, "text/html", nullptr, true, false},
      {"GET", "/imgs/none/deeper.png", 200, "text/html", nullptr, true, false},
      {"HEAD", "/", 200, "text/html", nullptr, false, true},
      {"DELETE", "/", 405, nullptr, nullptr, false, true},
      {"POST", "/no/such/page", 405, nullptr, nullptr, false, true},
      {"PUT", "/assets/app.js", 405, nullptr, nullptr, false, true},
      {"GET", "/logo", 308, nullptr, "/imgs/logo.png", false, false},
      {"GET", "/index.html", 301, nullptr, "./", false, true},
      {"GET", "/assets", 301, nullptr, "/assets/", false, false},
      {"GET", "/assets/app.js", 200, "text/javascript", nullptr, false, false},
      {"GET", "/assets/app.css", 200, "text/css", nullptr, false, false},
      {"GET", "/imgs/logo.png", 200, "image/png", nullptr, false, false},
      {"GET", "/favicon.ico", 200, "image/x-icon", nullptr, false, false},
      {"HEAD", "/favicon.ico", 200, "image/x-icon", nullptr, false, true},
      {"GET", "/assets/../index.html", 200, "text/html", nullptr, true, false},  // stays inside assets/
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto rep = Do(*router, tc.method, tc.target);
    EXPECT_EQ(rep.status, tc.status);
    if (tc.content_type) {
      // Only the start of the type is compared, so a charset parameter may follow it.
      EXPECT_TRUE(rep.headers.Get("Content-Type").starts_with(tc.content_type)) << rep.headers.Get("Content-Type");
    }
    if (tc.location) {
      EXPECT_EQ(rep.headers.Get("Location"), tc.location);
    }
    if (tc.start_page) {
      EXPECT_EQ(rep.body, index);
    }
    if (tc.empty_body) {
      EXPECT_EQ(rep.body, "");
    }
  }
  // HEAD carries the icon's length without its bytes.
  auto head = Do(*router, "HEAD", "/favicon.ico");
  // The length must be that of the embedded file, although the HEAD body checked in the table is
  // empty.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(fs->Open("favicon.ico")->size()));
  // A folder lists its entries.
  auto listing = Do(*router, "GET", "/assets/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"app.js\">app.js</a>"), std::string::npos) << listing.body;
}

// HEAD on a route that only GET registers runs that route's chain, guards included: never the
// fallback's start page.
TEST_F(Spine, HeadRunsTheGuardsOfTheGetRoute) {
  users->Add("admin", "admin", "pw");
  users->Add("op", "operator", "pw");
  // Controllers have to be registered before the router is created. The one from SetUp may have
  // been built without them, so a new one replaces it.
  RegisterControllers();
  auto r = CreateRouter(testing::TestOptions(users));
  ASSERT_TRUE(r) << r.error().What();
  router = *r;
  // The order of the guards decides the reply: a missing login ends in HandleAuth with 401, and
  // only a logged-in user reaches the role check and its 403.
  auto g = router->Group("/api/headtest", authz::HandleAuth, controller::AdminFilter());
  g.GET("/x", [](http::Context& c) { c.JSON(200, Json{{"success", true}}); });
  // Puts a token straight into the store, so the cases need no login request.
  auto token = [](const char* name) { return *authz::Store()->GenerateToken({name, Time::Now(), false, ""}); };
  struct Case {
    std::string target, token;
    int status;
    std::string body;  // what the router leaves for the server (which drops it for HEAD)
  };
  const Case cases[] = {
      {"/api/headtest/x", "", 401, R"({"code":"login_3","msg":"user not login"})"},
      {"/api/headtest/x", token("op"), 403, R"({"msg":"permission denied"})"},
      {"/api/headtest/x", token("admin"), 200, R"({"success":true})"},
      // A controller's GET-only route of the registry.
      {"/api/v1/datachannel", "", 401, R"({"code":"login_3","msg":"user not login"})"},
      {"/api/v1/datachannel", token("op"), 403, R"({"msg":"permission denied"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " " + (tc.token.empty() ? "no login" : "with login"));
    std::vector<std::pair<std::string, std::string>> h;
    // An empty token sends no header at all, which is the case without a login.
    if (!tc.token.empty()) h.emplace_back("X-Token", tc.token);
    auto rep = Do(*router, "HEAD", tc.target, h);
    EXPECT_EQ(rep.status, tc.status);
    EXPECT_EQ(rep.body, tc.body);
  }
  // On the wire: the status and length of the GET reply, no body.
  std::string out = http::ServeRaw(*router, "HEAD /api/headtest/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 401")) << out;
  // The refusal {"code":"login_3","msg":"user not login"} is 41 bytes long. HEAD announces that
  // length without sending the bytes.
  EXPECT_NE(out.find("Content-Length: 41\r\n"), std::string::npos) << out;
  // The reply ends with the blank line after the headers, so no body followed.
  EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
}

TEST_F(Spine, CorsPreflightAndProxyWithoutCors) {
  auto pre = Do(*router, "OPTIONS", "/api/v1/login",
                {{"Origin", "http://other.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,HEAD,DELETE,PATCH");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"),
            "Origin,Content-Length,Content-Type,Authorization,Accesskey,X-Accesskey,X-Token,X-Projectid,X-Page-Token");
  // Browsers may reuse the preflight answer for 43200 s, which is 12 hours.
  EXPECT_EQ(pre.headers.Get("Access-Control-Max-Age"), "43200");
  // Browsers reject credentials together with the wildcard origin, so the two headers must not
  // appear together.
  EXPECT_FALSE(pre.headers.Has("Access-Control-Allow-Credentials"));
  // Any route after the layer, matched or not.
  EXPECT_EQ(Do(*router, "OPTIONS", "/anything", {{"Origin", "http://other.example"}}).status, 204);
  auto simple = Do(*router, "GET", "/", {{"Origin", "http://other.example"}});
  EXPECT_EQ(simple.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(simple.headers.Get("Access-Control-Expose-Headers"), "Authorization");
  // Same origin: not a cross-origin request.
  EXPECT_FALSE(Do(*router, "GET", "/", {{"Origin", "http://gw.local:9005"}}).headers.Has("Access-Control-Allow-Origin"));
  // The proxy route comes before the layer.
  auto proxy = Do(*router, "OPTIONS", "/api/v1/proxy", {{"Origin", "http://other.example"}});
  // A 401 shows that the request reached the proxy's login guard. The CORS layer would have
  // answered the preflight with 204.
  EXPECT_EQ(proxy.status, 401);
  EXPECT_FALSE(proxy.headers.Has("Access-Control-Allow-Origin"));
}

TEST_F(Spine, SwaggerDocument) {
  auto doc = Do(*router, "GET", "/swagger/doc.json");
  ASSERT_EQ(doc.status, 200);
  Json j = doc.json();
  ASSERT_TRUE(j.is_object()) << doc.body.substr(0, 200);
  EXPECT_EQ(j["swagger"], "2.0");
  EXPECT_EQ(j["schemes"], Json::array({"http", "https"}));
  EXPECT_EQ(j["info"]["title"], "Velmora Corvane API");
  EXPECT_EQ(j["info"]["description"], "Corvane Web 组态软件 API");
  EXPECT_EQ(j["basePath"], "/");
  EXPECT_EQ(j["host"], "gw.local:9005");
  // The count is exact, so adding or removing a documented path means changing it here.
  EXPECT_EQ(j["paths"].size(), 9u);
  EXPECT_EQ(j["paths"]["/api/v1/data/setValue"]["post"]["summary"], "数据写入(单点)");
  EXPECT_EQ(j["paths"]["/datasource/query/{id}"]["get"]["summary"], "获取数据源列表");
  // Only the presence of these definitions is checked; further ones do not fail the test.
  for (const char* d : {"APIResponse", "common.Point", "common.QueryRequest", "common.QueryResponse",
                        "controller.DeviceDatas", "iot.DeviceValues", "iot.PointData", "iot.SetValueRequest",
                        "models.Dataset", "models.DatasetArray", "models.Datasource"}) {
    EXPECT_TRUE(j["definitions"].contains(d)) << d;
  }
  EXPECT_EQ(Do(*router, "GET", "/swagger/index.html").status, 200);
  EXPECT_EQ(Do(*router, "GET", "/swagger/").headers.Get("Location"), "/swagger/index.html");
}

TEST(SpineOptions, SwaggerDisabledAndDebugProfiling) {
  auto o = testing::TestOptions(std::make_shared<testing::FakeUsers>());
  o.SwaggerDisabled = true;
  o.Debug = true;
  auto r = CreateRouter(o);
  ASSERT_TRUE(r);
  auto rep = Do(**r, "GET", "/swagger/index.html");
  // With the document disabled its path gives an empty 404 instead of falling through to the start
  // page.
  EXPECT_EQ(rep.status, 404);
  EXPECT_EQ(rep.body, "");
  auto heap = Do(**r, "GET", "/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_TRUE(heap.json().contains("VmRSS_kB"));
  EXPECT_EQ(Do(**r, "GET", "/debug/pprof/goroutine").json()["count"].get<int>() >= 1, true);
  // Without Debug there are no profiling routes (the fallback answers).
  o.Debug = false;
  // Options are read when a router is created, so the change needs a second router.
  auto r2 = CreateRouter(o);
  ASSERT_TRUE(r2);
  // The HTML type shows that the start page answered, where the profiling route returned JSON.
  EXPECT_EQ(Do(**r2, "GET", "/debug/pprof/heap").headers.Get("Content-Type"), "text/html; charset=utf-8");
  o.Mode = "Release";
  auto bad = CreateRouter(o);
  // A bad mode is reported as an error of CreateRouter. Its text names the rejected value and the
  // accepted ones.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find("Release"), std::string::npos);
  EXPECT_NE(bad.error().What().find("debug release test"), std::string::npos);
}

// ---- bytes through the parser ----

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST_F(Spine, ParserLimitsAndMalformedRequests) {
  http::ServerOptions limits;
  // Lowered so that the 10,000-byte header below exceeds it; the other rows stay well under it.
  limits.max_header_bytes = 8192;
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  };
  std::string big_header = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n";
  // Declares one byte more than the default bound but sends a single one, so the 413 has to come
  // from the declared length.
  std::string big_body = "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(http::kDefaultBodyLimit + 1) + "\r\n\r\n{";
  std::string chunked = "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The last row differs from the other 400s: its five body bytes match the declared length, so
  // the HTTP is complete and only the JSON is broken.
  const Case cases[] = {
      {"ok", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"header too large", big_header, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body too large", big_body, "HTTP/1.1 413 Payload Too Large"},
      {"bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad chunk", chunked + "zz\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header", "GET / HTTP/1.1\r\nHo st: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"malformed json", "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n{\"a\":",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string out = http::ServeRaw(*router, tc.bytes, limits);
    EXPECT_EQ(StatusLine(out), tc.status_line) << out.substr(0, 300);
  }
  // The malformed JSON answer has the reply envelope.
  std::string out = http::ServeRaw(*router, cases[8].bytes, limits);
  // cases[8] is the malformed JSON row, picked by position. Inserting a row before it would make
  // this check look at another reply.
  EXPECT_NE(out.find("\"success\":false"), std::string::npos);
  // Pipelined requests get their replies in order.
  out = http::ServeRaw(*router, "GET /logo HTTP/1.1\r\nHost: x\r\n\r\nDELETE / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(out.find("308 Permanent Redirect"), std::string::npos);
  EXPECT_NE(out.find("405 Method Not Allowed"), std::string::npos);
  // The redirect belongs to the first request and the 405 to the second, so their positions show
  // the order of the replies.
  EXPECT_LT(out.find("308"), out.find("405"));
}

// Pins down the controller registry: which types it holds, in what order, and that a second
// registration does not double them. It also checks from outside that registered controllers get
// mounted behind their guards.
TEST(ControllerTable, EveryControllerMountedInOrderOnce) {
  namespace ctl = web::controller;
  // dataController is reached by two of these paths, one plain and one under /ws, while
  // productController has none in the list.
  const std::vector<std::string> guarded = {
      "/api/v1/datachannel",      "/api/v1/datachannel_group", "/api/v1/data/findLast", "/ws/api/v1/data/findLast",
      "/api/v1/device_point/paged", "/api/v1/eth/settings", "/api/v1/logs/paged", "/api/v1/me/userGroups",
      "/api/v1/mqtt/settings", "/api/v1/operateRecord/paged", "/api/v1/system/downloadOfflinePackage",
      "/api/v1/tsdb/settings", "/api/v1/user/paged", "/api/v1/userGroup/paged"};
  // Creates a new router on each call, because routes are mounted from the registry at creation. A
  // failed creation yields 0 for each path, which the check for 401 at the end rejects.
  auto statuses = [&] {
    auto r = CreateRouter(testing::TestOptions(nullptr));
    EXPECT_TRUE(r);
    std::vector<int> out;
    for (const auto& path : guarded) out.push_back(r ? Do(**r, "GET", path).status : 0);
    return out;
  };
  // Earlier tests in the same process may have registered controllers, so the empty state has to
  // be made first.
  ctl::ClearControllers();
  for (int s : statuses()) EXPECT_NE(s, 401);  // nothing mounted: no login guard answers

  RegisterControllers();
  RegisterControllers();  // a second run replaces the controllers in their places
  // type_index makes the dynamic type of each controller comparable, so one vector comparison
  // checks kinds, order and count together.
  std::vector<std::type_index> got;
  for (const auto& c : ctl::Controllers()) got.emplace_back(typeid(*c));
  const std::vector<std::type_index> want = {
      typeid(ctl::datachannel::DataChannelController),     typeid(ctl::group::DataChannelGroupController),
      typeid(ctl::data::dataController),                   typeid(ctl::point::devicePointController),
      typeid(ctl::eth::EthController),                     typeid(ctl::logs::LogsController),
      typeid(ctl::user::meController),                     typeid(ctl::mqtt::MQTTController),
      typeid(ctl::operaterecord::OperateRecordController), typeid(ctl::product::productController),
      typeid(ctl::system::SystemController),               typeid(ctl::tsdb::TSDBController),
      typeid(ctl::user::userController),                   typeid(ctl::user::userGroupController)};
  EXPECT_EQ(got, want);
  ASSERT_EQ(got.size(), want.size());
  // The websocket slot must hold the very object at index 2, not a second instance of the same
  // type.
  EXPECT_EQ(ctl::RegisteredRoot(ctl::RootSlot::WsApiData), ctl::Controllers()[2]);
  // typeid on a dereferenced null pointer throws, so each slot is asserted before its type is
  // read.
  ASSERT_NE(ctl::RegisteredRoot(ctl::RootSlot::Info), nullptr);
  EXPECT_EQ(typeid(*ctl::RegisteredRoot(ctl::RootSlot::Info)), typeid(ctl::info::InfoController));
  ASSERT_NE(ctl::RegisteredRoot(ctl::RootSlot::OAuth2), nullptr);
  EXPECT_EQ(typeid(*ctl::RegisteredRoot(ctl::RootSlot::OAuth2)), typeid(ctl::oauth2::oauth2Controller));
  ASSERT_NE(ctl::RegisteredRoot(ctl::RootSlot::OAuth2Login), nullptr);
  EXPECT_EQ(typeid(*ctl::RegisteredRoot(ctl::RootSlot::OAuth2Login)), typeid(ctl::oauth2::OAuth2LoginController));
  for (int s : statuses()) EXPECT_EQ(s, 401);  // each route behind its controller's login guard
  // Leaves the shared registry empty, so tests that run later do not inherit these controllers.
  ctl::ClearControllers();
}

}  // namespace
}  // namespace corvane::web
