/*
 * Plays both sides of OAuth2: it exposes the gateway's own authorization server and also takes a
 * user through an outside provider. The server routes fetch the current server object at each
 * request and leave the protocol to it. The outside login issues a state and redirects to the
 * provider; the callback takes that state, exchanges the code for an access token and uses the
 * token to fetch the user information it shows. IssuedStates is the memory shared between these
 * two steps and does its own locking.
 */
#include "web/controller/oauth2/oauth2.h"

#include <cstdio>

#include "config/config.h"
#include "log/log.h"
#include "net/http_client/http_client.h"
#include "random/random.h"
#include "util/url.h"
#include "web/http/static.h"
#include "web/oauth2/oauth2.h"

namespace corvane::web::controller::oauth2 {

namespace server = web::oauth2;

// ---- The gateway as authorization server ----

void oauth2Controller::Init(http::RouterGroup& root) {
  root.GET("/oauth2/authorize", [this](http::Context& c) { authorize(c); });
  root.POST("/oauth2/authorize", [this](http::Context& c) { authorize(c); });
  root.GET("/oauth2/token", [this](http::Context& c) { token(c); });
  root.POST("/oauth2/token", [this](http::Context& c) { token(c); });
  root.GET("/oauth2/userinfo", [this](http::Context& c) { userinfo(c); });
  root.GET("/oauth2/callback", [this](http::Context& c) { callback(c); });
}

void oauth2Controller::authorize(http::Context& c) const {
  std::string username = GetCurrentUsername(c);
  if (username.empty()) {
    // Not logged in: the application logs the user in, who then repeats the request.
    std::string page = start_page_ ? start_page_() : std::string();
    // Detected before the next call moves the page away; without a start page function the content
    // is an empty string.
    std::string type(http::DetectContentType(page));
    c.Data(200, type, std::move(page));
    return;
  }
  auto s = server::Current();
  // Fetched per request and possibly null, which is answered as an internal error instead of being
  // dereferenced.
  if (!s) {
    Error e("oauth2 server is not initialised");
    InternalErrorResponse(c, &e);
    return;
  }
  if (auto r = s->HandleAuthorizeRequest(c, username); !r) c.String(400, r.error().What());
}

void oauth2Controller::token(http::Context& c) const {
  auto s = server::Current();
  if (!s) {
    Error e("oauth2 server is not initialised");
    InternalErrorResponse(c, &e);
    return;
  }
  // The server may have written its own error reply before returning a failure; the Written test
  // keeps a second reply from being added to it.
  if (auto r = s->HandleTokenRequest(c); !r && !c.Written()) InternalErrorResponse(c, &r.error());
}

void oauth2Controller::userinfo(http::Context& c) const {
  auto user = GetCurrentUser(c);
  if (!user) {
    c.JSON(401, Json{{"msg", "user not login"}});
    return;
  }
  SuccessResponse(c, authz::UserJson(*user));
}

void oauth2Controller::callback(http::Context& c) const { c.Data(200, "", ""); }

// ---- Login through an outside provider ----

void IssuedStates::Issue(const std::string& state) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  // Expired states go first, so live ones are evicted only when the table is still full without
  // them.
  std::erase_if(issued_, [&](const auto& kv) { return now - kv.second.at >= kLifetime; });
  // The map is ordered by state text, so age has to be found by scanning for the lowest seq. With
  // 1024 live entries one is removed, and the insert below brings the size back to 1024, never
  // above.
  while (issued_.size() >= kMax) {
    auto oldest = issued_.begin();
    for (auto it = issued_.begin(); it != issued_.end(); ++it) {
      if (it->second.seq < oldest->second.seq) oldest = it;
    }
    issued_.erase(oldest);
  }
  issued_[state] = Entry{now, next_++};
}

// Lookup and erase happen under one lock, so of two callbacks with the same state at most one
// succeeds. An expired state is erased too, and an age of exactly kLifetime already counts as
// expired.
bool IssuedStates::Take(const std::string& state) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  auto it = issued_.find(state);
  if (it == issued_.end()) return false;
  bool fresh = now - it->second.at < kLifetime;
  issued_.erase(it);
  return fresh;
}

namespace {

// Always the "http" scheme, as the provider was told at the start.
std::string CallbackAddress(const http::Context& c) { return "http://" + std::string(c.Host()) + "/oauth2_callback"; }

// Both provider requests are built here, so the time limits and the reply bound apply to the token
// exchange and the user information alike.
net::http_client::Request ProviderRequest(std::string method, std::string url) {
  net::http_client::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = kProviderConnectTimeout;
  r.timeout = kProviderTimeout;
  r.max_response = kProviderMaxReply;
  return r;
}

// The access token of the provider's token reply (JSON, or a form-encoded body as some
// providers send).
Result<std::string> Exchange(const config::OAuth2Config& cfg, const std::string& code, const std::string& callback) {
  auto req = ProviderRequest("POST", cfg.TokenURL);
  req.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  // OAuth2 expects "redirect_uri" to equal the one in the authorization request. Both come from
  // CallbackAddress, so the user has to return under the same Host as at the start.
  req.body = FormEncode({{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", callback},
                         {"client_id", cfg.ClientID},
                         {"client_secret", cfg.ClientSecret}});
  auto resp = net::http_client::Perform(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Failf("oauth2: cannot fetch token: status {}: {}", resp->status, resp->body);
  }
  std::string access, error;
  // With exceptions off, text that is not JSON yields a discarded value, for which is_object is
  // false. A body such as "access_token=abc&scope=x" therefore reaches the form branch, which
  // gives "abc".
  Json j = Json::parse(resp->body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("access_token"); it != j.end() && it->is_string()) access = it->get<std::string>();
    if (auto it = j.find("error"); it != j.end() && it->is_string()) error = it->get<std::string>();
  } else {
    auto form = http::ParseUrlEncoded(resp->body);
    if (auto it = form.find("access_token"); it != form.end()) access = it->second;
    if (auto it = form.find("error"); it != form.end()) error = it->second;
  }
  // An "error" entry wins over a token in the same reply, even with a 2xx status.
  if (!error.empty()) return Failf("oauth2: cannot fetch token: {}", resp->body);
  if (access.empty()) return Fail("oauth2: server response missing access_token");
  // The token goes into a header line of the user-info request.
  for (unsigned char ch : access) {
    if (ch <= 0x20 || ch >= 0x7f) return Fail("oauth2: server response has an invalid access_token");
  }
  return access;
}

// Outside bytes on the console: control characters escaped, so the body stays one line.
std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A line feed comes out as the four characters \x0a, while bytes from 0x80 up pass unchanged and
  // keep UTF-8 text readable.
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) {
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

}  // namespace

void OAuth2LoginController::Init(http::RouterGroup& root) {
  root.GET("/oauth2_login", [this](http::Context& c) { oauth2Login(c); });
  root.POST("/oauth2_login", [this](http::Context& c) { oauth2Login(c); });
  root.GET("/oauth2_callback", [this](http::Context& c) { oauth2Callback(c); });
  root.POST("/oauth2_callback", [this](http::Context& c) { oauth2Callback(c); });
}

void OAuth2LoginController::oauth2Login(http::Context& c) {
  // Copies the settings out of the snapshot, so the values used below stay the same if the
  // configuration is updated meanwhile.
  const auto cfg = config::Get()->OAuth2;
  std::string state = random::RandString(4);
  // Recorded before the redirect goes out, so the callback cannot arrive ahead of it.
  states_.Issue(state);
  std::string url = cfg.AuthURL;
  // The configured address may already have a query: "/auth" is continued with "?", "/auth?x=1"
  // with "&".
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += FormEncode({{"client_id", cfg.ClientID},
                     {"redirect_uri", CallbackAddress(c)},
                     {"response_type", "code"},
                     {"state", state}});
  c.Redirect(307, url);
}

void OAuth2LoginController::oauth2Callback(http::Context& c) {
  const std::string code = c.Query("code");
  const std::string state = c.Query("state");
  // Taken before the provider is contacted, so a forged or repeated callback causes no outgoing
  // request. A state is also spent when the exchange fails later, and the user then starts again
  // at "/oauth2_login".
  if (!states_.Take(state)) {
    c.String(400, "oauth2: unknown or used state");
    return;
  }
  const auto cfg = config::Get()->OAuth2;
  auto access = Exchange(cfg, code, CallbackAddress(c));
  if (!access) {
    c.String(200, access.error().What());
    return;
  }
  auto req = ProviderRequest("GET", cfg.UserInfoURL);
  req.headers.push_back("Authorization: Bearer " + *access);
  auto info = net::http_client::Perform(req);
  if (!info) {
    c.String(200, info.error().What());
    return;
  }
  // Printable turns a NUL byte into text as well, so %s does not stop in the middle of the body.
  // The print comes before the reply because the reply moves the body away.
  std::printf("getUserInfo: %s\n", Printable(info->body).c_str());
  std::fflush(stdout);
  c.String(200, std::move(info->body));
}

// ---- Registration ----

void Register(StartPage start_page) {
  RegisterRoot(RootSlot::OAuth2, std::make_shared<oauth2Controller>(std::move(start_page)));
}

void RegisterLogin() { RegisterRoot(RootSlot::OAuth2Login, std::make_shared<OAuth2LoginController>()); }

}  // namespace corvane::web::controller::oauth2
