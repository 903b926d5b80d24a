// The forwarding proxy: the request goes to the URL of "X-ORIGIN-URL" (http or https only) and
// the target's reply comes back. The caller's credentials never reach the target.
#include "log/log.h"
#include "net/http_client/http_client.h"
#include "web/authz/authz.h"
#include "web/internal.h"

namespace corvane::web::detail {

namespace {

namespace client = ::corvane::net::http_client;

// Forwards a request to the address named in one of its headers and copies the reply back, leaving
// out headers that must not cross. Proxy checks the address, builds the outgoing request from the
// filtered headers and the body, performs it and relays status, headers and body. A bad address or
// a failed exchange ends in an empty 502 with the reason in the log. ProxyRoleGuard is a separate
// handler that admits two roles, and Proxy itself doesn't look at the role.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kTimeout{30};
// That is 64 MiB, or 67108864 bytes. A larger reply is reported as an error instead of being
// passed on in part.
constexpr size_t kMaxReplyBytes = 64u << 20;

// Headers that never cross the proxy: the caller's credentials and the target header.
bool Dropped(std::string_view name) {
  // Header names don't depend on case, so the comparison must not either, or "cookie" would slip
  // through.
  for (const char* h : {"Cookie", "Authorization", "X-Token", "X-Page-Token", "X-ORIGIN-URL"}) {
    if (http::EqualFold(name, h)) return true;
  }
  return false;
}

// Names headers that concern a single connection. Proxy applies it in both directions, because
// each side of the proxy negotiates its own connection.
bool HopByHop(std::string_view name) {
  for (const char* h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                        "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (http::EqualFold(name, h)) return true;
  }
  return false;
}

void BadGateway(http::Context& c, const std::string& why) {
  // The caller learns nothing but the status; the reason stays in the log.
  log::Module("web").WithError(Error(why)).Error("http: proxy error");
  c.Data(502, "", "");
}

}  // namespace

void ProxyRoleGuard(http::Context& c) {
  auto user = authz::GetCurrentUser(c);
  // Without a signed-in user the role is empty, which matches neither name below and ends in the
  // 403.
  std::string role = user ? user->Role : std::string();
  if (role == "admin" || role == "operator") return;
  Json body = {{"msg", "permission denied"}};
  c.AbortWithJSON(403, body);
}

void Proxy(http::Context& c) {
  std::string target(c.GetHeader("X-ORIGIN-URL"));
  if (target.empty()) return BadGateway(c, "X-ORIGIN-URL is missing");
  // Only absolute http and https URLs.
  auto parts = client::SplitUrl(target);
  if (!parts || parts->host.empty()) return BadGateway(c, "X-ORIGIN-URL is not an absolute URL");
  if (parts->scheme != "http" && parts->scheme != "https") {
    return BadGateway(c, "X-ORIGIN-URL scheme is not http or https");
  }

  client::Request req;
  req.method = c.Method();
  req.url = std::move(target);
  req.body = c.Body();
  req.connect_timeout = kConnectTimeout;
  req.timeout = kTimeout;
  req.max_response = kMaxReplyBytes;
  bool has_accept = false, has_ctype = false;
  for (const auto& [name, value] : c.Req().headers.All()) {
    // Host and Content-Length describe the incoming request; the outgoing one has its own address
    // and body to derive them from.
    if (Dropped(name) || HopByHop(name) || http::EqualFold(name, "Host") || http::EqualFold(name, "Content-Length") ||
        http::EqualFold(name, "Expect")) {
      continue;
    }
    // Name and value are joined into one header line below, so a line break inside the value would
    // start another header. The whole header is skipped.
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    // The flags are set after the filters, so they tell what is really sent and not what came in.
    if (http::EqualFold(name, "Accept")) has_accept = true;
    if (http::EqualFold(name, "Content-Type")) has_ctype = true;
    req.headers.push_back(name + ": " + value);
  }
  // No headers of the client's own: no default Accept or Content-Type.
  if (!has_accept) req.headers.push_back("Accept:");
  if (!has_ctype) req.headers.push_back("Content-Type:");

  auto reply = client::Perform(req);
  if (!reply) {
    const Error& e = reply.error();
    // An oversized reply gets a plain text of its own. Otherwise the underlying cause is logged
    // when there is one, as it says more than the outer message.
    return BadGateway(c, e.Is(client::kCodeTooLarge) ? std::string("reply too large")
                                                     : (e.Cause() ? e.Cause()->Message() : e.Message()));
  }
  for (const auto& [name, value] : reply->headers) {
    // The body is passed on as one complete block, so the target's length and transfer framing
    // don't apply to it.
    if (HopByHop(name) || http::EqualFold(name, "Content-Length")) continue;
    c.ResponseHeaders().Add(name, value);
  }
  // The content type is left empty because the target's own was copied with the headers above.
  c.Data(static_cast<int>(reply->status), "", std::move(reply->body));
}

}  // namespace corvane::web::detail
