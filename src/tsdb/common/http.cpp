/*
 * Performs one blocking HTTP request per call on a fresh libcurl handle. HttpDo sets the options,
 * and during the transfer the callbacks fill the response through a shared Sink, which also
 * carries the size cap and the abort flag. Afterwards HttpDo turns a curl failure into an error
 * text. Any HTTP status, 404 or 500 included, is a successful result, so callers must check it
 * themselves.
 */
#include "tsdb/common/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace corvane::tsdb::common {

namespace {

void GlobalInit() {
  static std::once_flag once;
  // Global setup must not race with itself, so concurrent first requests wait here until one has
  // finished it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  size_t cap;
  bool too_large = false;
  HttpResponse* resp;
  const std::atomic<bool>* abort;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // The cap covers the sum of all pieces: with a cap of 100 and 90 bytes held, 10 more are taken
  // and 11 end the transfer. The flag lets HttpDo name the cause instead of reporting curl's
  // general write error.
  if (s->body->size() + len > s->cap) {
    s->too_large = true;
    return 0;  // ends the transfer
  }
  s->body->append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    s->resp->headers.clear();  // a new response (after 100 Continue or a proxy's answer)
    return len;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank one ending the headers, are accepted and skipped;
  // returning less than len would fail the transfer.
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  s->resp->headers.emplace_back(std::move(name), std::string(value));
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  // A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK.
  return s->abort != nullptr && s->abort->load() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Gives the method's form in error texts: "POST" becomes "Post".
std::string MethodTitle(const std::string& m) {
  std::string t;
  for (size_t i = 0; i < m.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(m[i]);
    t += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return t;
}

}  // namespace

// Stored names are already lower case, so only the argument is folded. The first match wins, and a
// missing header gives an empty string.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = k[i] == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return {};
}

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return Fail("curl: cannot create a handle");
  CURL* c = h.get();
  HttpResponse resp;
  Sink sink{&resp.body, req.max_response, false, &resp, req.abort};
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Curl reads a timeout of 0 as no limit, so zero and negative values become 1 ms.
  auto timeout = std::max<long>(1, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout);
  // Connecting gets at most 10 s: a timeout of 30000 gives 10000, one of 5000 stays 5000.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(timeout, 10000));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned to the caller as an ordinary response.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (req.abort != nullptr) {
    // Curl leaves the progress callback uncalled unless this is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  }
  if (!req.username.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // Curl keeps only the pointer, so req.body must stay unchanged until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* raw = nullptr;
  for (const auto& hdr : req.headers) raw = curl_slist_append(raw, hdr.c_str());
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
  // Curl does not copy the list either; this owner frees it on return, after the transfer.
  std::unique_ptr<curl_slist, ListDeleter> list(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string why;
    // Tested first, because curl itself sees only a failed write.
    if (sink.too_large) {
      why = fmt::format("response larger than {} bytes", req.max_response);
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      why = "request aborted";
    } else {
      why = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    return Failf("{} \"{}\": {}", MethodTitle(req.method), req.url, why);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace corvane::tsdb::common
