/*
 * Builds the gateway's router and serves it on up to two listeners, plain HTTP and TLS. Run takes
 * a process-wide lock, has CreateRouter register middleware and routes in a fixed order, binds the
 * configured listeners and then starts them. The order counts: middleware applies to what is
 * registered after it, which is why the proxy route comes before CORS. The running servers sit in
 * one shared state, which Shutdown empties and the port getters read. A live-view websocket
 * request is authenticated here and then handed to the service given in Options.
 */
#include "web/web.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "log/log.h"
#include "web/controller/controller.h"
#include "web/controller/login.h"
#include "web/http/middleware.h"
#include "web/http/server.h"
#include "web/internal.h"

namespace corvane::web {

namespace {

// Guarded by mu. A set router marks the server as running: Run refuses to start again until
// Shutdown resets it.
struct Running {
  std::mutex mu;
  std::shared_ptr<http::Router> router;
  std::unique_ptr<http::Server> http;
  std::unique_ptr<http::Server> https;
};

Running& R() {
  static Running r;
  return r;
}

// The routes that take uploads: workbooks, deploy packages, upgrades, bulk value uploads and the
// MQTT link's TLS files.
constexpr std::pair<const char*, const char*> kUploadRoutes[] = {
    {"POST", "/api/v1/datachannel/import"},   {"POST", "/api/v1/datachannel/import_points"},
    {"POST", "/api/v1/device_point/import"},  {"POST", "/api/v1/system/uploadDatas"},
    {"POST", "/api/v1/system/uploadUpgrade"}, {"POST", "/api/v1/data/upload/real"},
    {"POST", "/api/v1/data/upload/his"},      {"POST", "/ws/api/v1/data/upload/real"},
    {"POST", "/ws/api/v1/data/upload/his"},   {"POST", "/api/v1/mqtt/settings"},
};

// GET and HEAD: the start page with status 200; any other method: 405 with no body.
void Fallback(http::Context& c) {
  if (c.Method() == "GET" || c.Method() == "HEAD") {
    auto fs = detail::StaticFS();
    auto page = fs->Open("index.html");
    std::string body = page ? std::string(*page) : std::string();
    // The type is detected from the full page even for HEAD, and the length is set by hand because
    // no body goes out: a 1200-byte page answers HEAD with "Content-Length: 1200" and nothing
    // after the headers.
    c.Data(200, http::DetectContentType(body), c.Method() == "HEAD" ? std::string() : body);
    if (c.Method() == "HEAD") c.Header("Content-Length", std::to_string(body.size()));
    return;
  }
  c.Data(405, "", "");
}

// Every check that may refuse the client comes before the upgrade, while a plain HTTP status can
// still be sent.
void WebsocketEntry(const WebsocketService& service, http::Context& c) {
  auto log = log::Module("ws");
  authz::HandleAuth(c);
  if (c.IsAborted()) {
    log.Warn("websocket auth failed");
    return;
  }
  auto user = authz::GetCurrentUser(c);
  if (!user) {
    Json body = {{"code", "login_3"}, {"msg", "user not login"}};
    c.AbortWithJSON(401, body);
    return;
  }
  // Groups are looked up only for a local user with an ID; external identities keep what they came
  // with. A failed look-up leaves UserGroups as it was and the connection goes on.
  if (auto users = authz::Users(); users && !user->ID.empty() && !authz::Identity(c)->External) {
    if (auto groups = users->FindAllUserGroups(*user)) user->UserGroups = std::move(*groups);
  }
  log.Info("websocket init: {}", user->Username);
  auto ws = c.UpgradeWebsocket();
  if (!ws) {
    log.Info("websocket init error: {}", ws.error().What());
    // The failed upgrade may have sent its own answer; a second one must not follow it.
    if (!c.Written()) c.String(400, "Bad Request");
    return;
  }
  // Without a service the upgraded socket is closed at once with 1000, the websocket code for a
  // normal closure.
  if (service) {
    service(c, std::move(*ws), *user);
  } else {
    (*ws)->Close(1000, "");
  }
}

std::string OwnAddress() {
  // The first non-loopback address would need the interface list; the host name serves the
  // description's host just as well.
  char name[256] = {};
  // gethostname need not terminate a name it cuts short, so the last byte of the zeroed buffer is
  // kept out of its reach. A host called "gw1" gives "gw1:9005".
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) return std::string(name) + ":9005";
  return "localhost:9005";
}

}  // namespace

Options DefaultOptions() {
  Options o;
  const char* sw = std::getenv("SWAGGER_DISABLE");
  // Only emptiness is tested, so SWAGGER_DISABLE=0 disables the documentation as well.
  o.SwaggerDisabled = sw && *sw;
  return o;
}

Result<std::shared_ptr<http::Router>> CreateRouter(const Options& o) {
  auto router = std::make_shared<http::Router>();
  // 1. Mode.
  if (auto r = router->SetMode(o.Mode.empty() ? std::string("release") : o.Mode); !r) return std::unexpected(r.error());
  try {
    // 2. Access log and fault catcher first.
    router->Use(http::AccessLog(o.AccessLogWriter));
    router->Use(http::Recovery());
    // 3. Profiling.
    if (o.Debug) detail::RegisterProfiling(*router);
    // 4. Forwarding proxy: login, then admin or operator; no CORS. It forwards bodies of any kind.
    {
      auto proxy = router->Group("");
      proxy.SetBodyLimit(http::kUploadBodyLimit);
      // The handlers are listed in the order they must pass: session, login, role, and only then
      // the forwarding.
      proxy.Any("/api/v1/proxy", authz::Session, authz::HandleAuth, detail::ProxyRoleGuard, detail::Proxy);
    }
    // 5. CORS for every later route.
    http::CorsOptions cors;
    cors.allow_methods = {"GET", "POST", "PUT", "HEAD", "DELETE", "PATCH"};
    cors.allow_headers = {"Origin",    "Content-Length", "Content-Type", "Authorization", "AccessKey",
                          "X-AccessKey", "X-Token",      "X-ProjectID",  "X-Page-Token"};
    cors.expose_headers = {"Authorization"};
    // 43200 s is 12 hours, the time a browser may reuse a preflight answer.
    cors.max_age_seconds = 43200;
    router->Use(http::Cors(cors));
    // 6. API documentation.
    router->GET("/swagger/*any", detail::SwaggerHandler(o.SwaggerDisabled, o.SwaggerHost.empty() ? OwnAddress() : o.SwaggerHost));
    // 7. The embedded application, one route per top-level entry.
    auto fs = detail::StaticFS();
    for (const auto& dir : fs->TopDirs()) {
      auto h = http::ServeDir(fs, dir, "filepath", Fallback);
      router->GET("/" + dir + "/*filepath", h);
      router->HEAD("/" + dir + "/*filepath", h);
    }
    for (const auto& file : fs->TopFiles()) {
      auto h = http::ServeFile(fs, file, Fallback);
      router->GET("/" + file, h);
      router->HEAD("/" + file, h);
    }
    // 8. Fallback.
    router->NoRoute(Fallback);
    // 9. Sessions (and the OAuth2 server).
    authz::SetUserDirectory(o.Users ? o.Users : authz::StoreUsers());
    controller::SetDemoFlag(o.Demo);
    authz::SessionSettings s;
    s.MaxAge = o.SessionMaxAge;
    s.AppSecret = o.AppSecret;
    s.DemoHost = o.DemoHost;
    s.InitOAuth2 = o.InitOAuth2;
    s.SigningKey = o.SigningKey;
    s.RedisPrefix = o.RedisTokenPrefix;
    if (!o.RedisTokens && s.SigningKey.empty()) {
      // No key set: make one and keep it in the configuration; it is never logged.
      s.SigningKey = authz::tokenstore::NewSigningKey();
      if (o.SaveSigningKey) {
        // A failed save does not stop start-up: the key serves this run, but if the setting stays
        // empty the next start makes another key and tokens signed with this one no longer verify.
        if (auto r = o.SaveSigningKey(s.SigningKey); !r) {
          log::Module("web").WithError(r.error()).Warn("failed to save the new token signing key");
        }
      }
    }
    if (auto r = authz::InitSession(*router, std::move(s), o.RedisTokens); !r) return std::unexpected(r.error());
    // 10. Websocket of the live view.
    router->GET("/ws/msg/v1", [service = o.Websocket](http::Context& c) { WebsocketEntry(service, c); });
    // 11. Root controllers.
    http::RouterGroup root = *router;
    auto captcha = std::make_shared<controller::CaptchaController>();
    auto login = std::make_shared<controller::LoginController>();
    router->Keep(captcha);
    router->Keep(login);
    // Slots are optional: when no controller is registered for one, its routes are simply absent.
    if (auto info = controller::RegisteredRoot(controller::RootSlot::Info)) info->Init(root);
    captcha->Init(root);
    if (auto oauth2 = controller::RegisteredRoot(controller::RootSlot::OAuth2)) oauth2->Init(root);
    login->Init(root);
    // 12. Logo.
    router->GET("/logo", [](http::Context& c) { c.Redirect(308, "/imgs/logo.png"); });
    // 13. Login through an outside OAuth2 provider.
    if (auto ext = controller::RegisteredRoot(controller::RootSlot::OAuth2Login)) ext->Init(root);
    // 14. The data API again under "/ws/api".
    if (auto data = controller::RegisteredRoot(controller::RootSlot::WsApiData)) {
      // The same controller is initialised under a second prefix, which is why kUploadRoutes names
      // the data uploads twice, with and without "/ws".
      auto g = router->Group("/ws/api");
      data->Init(g);
    }
    // 15. The registry under "/api".
    auto api = router->Group("/api");
    // Must run before the loop below, which sets body limits on routes that are already
    // registered.
    for (const auto& c : controller::Controllers()) c->Init(api);
    // Only the upload routes read large bodies (a controller left out of this build has none).
    for (const auto& [method, path] : kUploadRoutes) (void)router->SetRouteBodyLimit(method, path, http::kUploadBodyLimit);
  } catch (const std::exception& e) {
    return Failf("create router: {}", e.what());
  }
  return router;
}

Result<> Run(Options o) {
  auto& st = R();
  std::lock_guard lk(st.mu);
  if (st.router) return Fail("web server already running");
  if (!o.Io) return Fail("web: no I/O context");
  auto router = CreateRouter(o);
  if (!router) return std::unexpected(router.error());
  std::shared_ptr<const http::Router> shared = *router;
  std::unique_ptr<http::Server> plain, tls;
  // Both listeners are bound before either is started, so a TLS port that is taken fails Run while
  // no request is being served yet.
  if (o.Port > 0) {
    http::ServerOptions so;
    so.host = o.ListenHost;
    so.port = static_cast<uint16_t>(o.Port);
    plain = std::make_unique<http::Server>(shared, so, *o.Io);
    if (auto r = plain->Listen(); !r) return std::unexpected(r.error());
  }
  if (o.HTTPSPort > 0) {
    // Opened only to report an unreadable file early and by name; the server gets the path, not
    // this stream.
    std::ifstream ca(o.CAFile);
    if (!ca) return Failf("ReadFile err: open {}: no such file or not readable", o.CAFile);
    http::ServerOptions so;
    so.host = o.ListenHost;
    so.port = static_cast<uint16_t>(o.HTTPSPort);
    so.tls = true;
    so.cert_file = o.CertFile;
    so.key_file = o.KeyFile;
    so.client_ca_file = o.CAFile;
    tls = std::make_unique<http::Server>(shared, so, *o.Io);
    if (auto r = tls->Listen(); !r) return std::unexpected(r.error());
  }
  st.router = *router;
  if (plain) {
    if (auto r = plain->Start(); !r) return std::unexpected(r.error());
    std::printf("HTTP 服务: %d\n", o.Port);
    // Standard output is fully buffered when it is not a terminal; the flush makes the line appear
    // at once.
    std::fflush(stdout);
    st.http = std::move(plain);
  }
  if (tls) {
    if (auto r = tls->Start(); !r) return std::unexpected(r.error());
    std::printf("HTTPS 服务: %d\n", o.HTTPSPort);
    std::fflush(stdout);
    st.https = std::move(tls);
  }
  return {};
}

Result<> Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& st = R();
  std::unique_ptr<http::Server> plain, tls;
  {
    // The servers are moved out under the lock and shut down without it, so the port getters do
    // not wait for the deadline. A second call finds nothing to stop and succeeds.
    std::lock_guard lk(st.mu);
    plain = std::move(st.http);
    tls = std::move(st.https);
    st.router.reset();
  }
  Result<> result;
  for (auto* srv : {plain.get(), tls.get()}) {
    if (!srv) continue;
    // A failure of one listener does not keep the other from being shut down; the first error is
    // the one returned.
    if (auto r = srv->Shutdown(deadline); !r && result) result = r;
  }
  return result;
}

void Stop() {
  // The 5 s are one deadline shared by both listeners, not 5 s each.
  if (auto r = Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)); !r) {
    log::Module("web").WithError(r.error()).Fatal("Server Shutdown: {}", r.error().What());
  }
}

int BoundPort() {
  std::lock_guard lk(R().mu);
  return R().http ? R().http->Port() : 0;
}

int BoundTLSPort() {
  std::lock_guard lk(R().mu);
  return R().https ? R().https->Port() : 0;
}

}  // namespace corvane::web
