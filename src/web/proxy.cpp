// The forwarding proxy: the request goes to the URL of "X-ORIGIN-URL" (http or https only) and
// the target's reply comes back. The caller's credentials never reach the target.
#include <curl/curl.h>

#include <mutex>

#include "log/log.h"
#include "web/authz/authz.h"
#include "web/internal.h"

namespace corvane::web::detail {

namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTimeoutSeconds = 30;
constexpr size_t kMaxReplyBytes = 64u << 20;

// Headers that never cross the proxy: the caller's credentials and the target header.
bool Dropped(std::string_view name) {
  for (const char* h : {"Cookie", "Authorization", "X-Token", "X-Page-Token", "X-ORIGIN-URL"}) {
    if (http::EqualFold(name, h)) return true;
  }
  return false;
}

bool HopByHop(std::string_view name) {
  for (const char* h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                        "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (http::EqualFold(name, h)) return true;
  }
  return false;
}

struct Reply {
  long status = 0;
  http::Headers headers;
  std::string body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  size_t len = size * n;
  if (r->body.size() + len > kMaxReplyBytes) {
    r->too_large = true;
    return 0;  // aborts the transfer
  }
  r->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    r->headers.Clear();  // a new status line (after 1xx replies)
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  r->headers.Add(name, value);
  return len;
}

void BadGateway(http::Context& c, const std::string& why) {
  log::Module("web").WithError(Error(why)).Error("http: proxy error");
  c.Data(502, "", "");
}

}  // namespace

void ProxyRoleGuard(http::Context& c) {
  auto user = authz::GetCurrentUser(c);
  std::string role = user ? user->Role : std::string();
  if (role == "admin" || role == "operator") return;
  Json body = {{"msg", "permission denied"}};
  c.AbortWithJSON(403, body);
}

void Proxy(http::Context& c) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string target(c.GetHeader("X-ORIGIN-URL"));
  if (target.empty()) return BadGateway(c, "X-ORIGIN-URL is missing");
  // Only absolute http and https URLs.
  CURLU* u = curl_url();
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, target.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  std::string sch = scheme ? scheme : "";
  bool has_host = host && *host;
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK || !has_host) return BadGateway(c, "X-ORIGIN-URL is not an absolute URL");
  if (sch != "http" && sch != "https") return BadGateway(c, "X-ORIGIN-URL scheme is not http or https");

  CURL* h = curl_easy_init();
  if (!h) return BadGateway(c, "curl_easy_init failed");
  Reply reply;
  curl_slist* hdrs = nullptr;
  bool has_accept = false, has_ctype = false;
  for (const auto& [name, value] : c.Req().headers.All()) {
    if (Dropped(name) || HopByHop(name) || http::EqualFold(name, "Host") || http::EqualFold(name, "Content-Length") ||
        http::EqualFold(name, "Expect")) {
      continue;
    }
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    if (http::EqualFold(name, "Accept")) has_accept = true;
    if (http::EqualFold(name, "Content-Type")) has_ctype = true;
    hdrs = curl_slist_append(hdrs, (name + ": " + value).c_str());
  }
  // No headers of curl's own: no default Accept, Content-Type or Expect.
  if (!has_accept) hdrs = curl_slist_append(hdrs, "Accept:");
  if (!has_ctype) hdrs = curl_slist_append(hdrs, "Content-Type:");
  hdrs = curl_slist_append(hdrs, "Expect:");

  const std::string& method = c.Method();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !c.Body().empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.Body().data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.Body().size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    return BadGateway(c, reply.too_large ? std::string("reply too large") : std::string(curl_easy_strerror(rc)));
  }
  for (const auto& [name, value] : reply.headers.All()) {
    if (HopByHop(name) || http::EqualFold(name, "Content-Length")) continue;
    c.ResponseHeaders().Add(name, value);
  }
  c.Data(static_cast<int>(reply.status), "", std::move(reply.body));
}

}  // namespace corvane::web::detail
