/*
 * Performs blocking HTTP requests through a libcurl that is bound at run time, so calls go through
 * the CurlApi table instead of linked symbols. Perform loads the table, sets up one easy handle
 * and lets three callbacks share an Exchange: OnHeader and OnBody fill the response, and
 * OnProgress polls for cancellation. After the transfer, the flag in the Exchange and curl's
 * result code decide which coded error, if any, is returned. SplitUrl uses the same table for
 * libcurl's URL parser, while Redact works on plain text and needs no library.
 */
#include "net/http_client/http_client.h"

#include "net/http_client/curl_api.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace corvane::net::http_client {

namespace {


// State of one transfer, handed to the callbacks as their user pointer. It borrows the response
// and the cancel function, so both must outlive easy_perform.
struct Exchange {
  Response* resp;
  size_t max;
  const std::function<bool()>* cancelled;
  bool too_large = false;
};

// The limit is checked before appending, so the body never grows past max; an answer of exactly
// max bytes is accepted. Returning fewer bytes than were offered makes libcurl stop.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (x->resp->body.size() + len > x->max) {
    x->too_large = true;
    return 0;  // ends the transfer
  }
  x->resp->body.append(data, len);
  return len;
}

// Line ends are stripped only at the back, because libcurl delivers each header line with its CR
// LF.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    x->resp->headers.clear();  // a new answer (after 1xx replies or a redirect)
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  x->resp->headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))), std::string(TrimBlanks(line.substr(colon + 1))));
  return len;
}

// A non-zero return aborts the transfer; an empty cancel function never does.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* x = static_cast<const Exchange*>(user);
  return (*x->cancelled && (*x->cancelled)()) ? 1 : 0;
}

// The four-iterator form of equal makes texts of different length unequal instead of reading past
// the shorter one. The unsigned parameters keep tolower defined for bytes above 0x7f.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// "GET" -> "Get", as the messages name the method.
std::string MethodTitle(std::string_view m) {
  std::string t;
  for (size_t i = 0; i < m.size(); ++i) {
    auto c = static_cast<unsigned char>(m[i]);
    t += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return t;
}

}  // namespace

namespace {
CORVANE_DYNLIB_LOADER(BindCurl, CurlApi, CORVANE_CURL_API, "HTTP client", "libcurl.so.4", "libcurl-gnutls.so.4")
}  // namespace

// The static keeps a failure as well as a success: once loading has failed, later calls return the
// same error without another attempt.
Result<const CurlApi*> LoadCurlApi() {
  // Initialised once, before any handle exists (curl_global_init is not thread-safe).
  static const Result<const CurlApi*> api = []() -> Result<const CurlApi*> {
    auto lib = BindCurl();
    if (!lib) return std::unexpected(lib.error());
    const CurlApi* a = *lib;
    if (a->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail("HTTP client library failed to initialise");
    return a;
  }();
  return api;
}

// A missing field and a field with an empty value both give an empty string.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::string Redact(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t auth = scheme + 3;
  size_t end = url.find_first_of("/?#", auth);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(auth, end - auth);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}:***{}", url.substr(0, auth), userinfo.substr(0, colon), url.substr(auth + at));
}

std::optional<UrlParts> SplitUrl(std::string_view url) {
  auto api = LoadCurlApi();
  if (!api) return std::nullopt;
  const CurlApi& curl = **api;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl.url(), curl.url_cleanup);
  const std::string text(url);
  // Flags of 0 let libcurl neither guess nor default a scheme, so "host/path" is refused.
  if (!u || curl.url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host},
                           std::pair{CURLUPART_PATH, &parts.path}}) {
    char* raw = nullptr;
    const CURLUcode rc = curl.url_get(u.get(), part, &raw, 0);
    // url_get allocates the text, and it has to go back through the library's own free.
    std::unique_ptr<char, decltype(&curl_free)> value(raw, curl.free);
    // A host or path that cannot be read leaves its field empty; only a missing scheme rejects the
    // URL.
    if (rc == CURLUE_OK && value) *out = value.get();
    else if (part == CURLUPART_SCHEME) return std::nullopt;
  }
  return parts;
}

Result<Response> Perform(const Request& req) {
  // Builds the two-level error: the inner one holds the reason and the code, the outer one names
  // the method and the redacted URL.
  auto fail = [&](std::string reason, std::string_view code) {
    Error why(std::move(reason));
    why.WithCode(std::string(code));
    return std::unexpected<Error>(Error(fmt::format("{} \"{}\"", MethodTitle(req.method), Redact(req.url)), why));
  };
  auto api = LoadCurlApi();
  if (!api) return fail(api.error().What(), kCodeTransport);
  const CurlApi& curl = **api;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl.easy_init(), curl.easy_cleanup);
  if (!h) return fail("cannot create a request handle", kCodeTransport);
  CURL* c = h.get();

  Response resp;
  Exchange x{&resp, req.max_response, &req.cancelled};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& line : req.headers) headers = curl.slist_append(headers, line.c_str());
  headers = curl.slist_append(headers, "Expect:");  // no 100-continue round trip
  // The handle stores only the list's pointer, so the guard must keep the list alive past
  // easy_perform.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl.slist_free_all);

  // A request is never unlimited: 10 s when the caller gave no time-out.
  const long timeout = req.timeout.count() > 0 ? static_cast<long>(req.timeout.count()) : 10000;
  curl.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Connecting may not outlast the whole request: with a time-out of 2000 ms and the default 5000
  // ms for connecting, 2000 is used.
  curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout, static_cast<long>(req.connect_timeout.count())));
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout);
  // The two checks are separate: one verifies the certificate chain, the other that the
  // certificate matches the host name.
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this block a 3xx answer comes back as an ordinary response with its Location header.
  if (req.max_redirects > 0) {
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl writes here during the transfer. The buffer starts zeroed, so a non-zero first byte
  // later means that a detailed message exists.
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl.easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl.easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  if (!req.username.empty()) {
    curl.easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl.easy_setopt(c, CURLOPT_USERNAME, req.username.c_str());
    curl.easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }
  // NOBODY is needed for HEAD: with just the method name replaced, libcurl would wait for a body
  // that does not come.
  if (req.method == "HEAD") {
    curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    // POSTFIELDS borrows the body and switches the handle to POST; other methods then replace only
    // the name on the request line. A GET with a body takes this path too.
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl.easy_perform(c);
  // Checked first, since libcurl sees the size limit only as a failed write and would hide the
  // reason.
  if (x.too_large) return fail(fmt::format("response larger than {} bytes", req.max_response), kCodeTooLarge);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("request aborted", kCodeAborted);
  if (rc != CURLE_OK) return fail(errbuf[0] != 0 ? std::string(errbuf) : std::string(curl.easy_strerror(rc)), kCodeTransport);
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace corvane::net::http_client
