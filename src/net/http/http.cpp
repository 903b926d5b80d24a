/*
 * Runs one blocking libcurl transfer per call, on an easy handle of its own. Perform sets the
 * options, then libcurl calls back into OnData, which fills the body through a Sink, and
 * OnProgress, which polls for cancellation. Either callback can stop the transfer, and Perform
 * turns the outcome into a response or an error whose URL has passed through Redact.
 */
#include "net/http/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace corvane::net::http {

namespace {

// Global set-up must be finished before the first handle is created; concurrent first callers wait
// here until it is.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* out;
  size_t max;
  bool overflow = false;
};

// A chunk is kept whole or not at all: with max 10 and 8 bytes held, 2 more fit, while 3 set
// overflow and leave the body at 8.
size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->out->size() + len > s->max) {
    s->overflow = true;
    return 0;  // aborts the transfer
  }
  s->out->append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled && (*cancelled)()) ? 1 : 0;
}

}  // namespace

std::string Redact(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

Result<Response> Perform(const Request& req) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return Fail("http: cannot create a request handle");
  CURL* c = h.get();

  Response resp;
  Sink sink{&resp.body, req.max_response};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");
  if (!req.content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + req.content_type).c_str());
  // libcurl keeps the list pointer without copying it, so the list must live until the transfer
  // has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  // libcurl reads a time-out of 0 as no limit, hence the 10 s substitute.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count() > 0 ? req.timeout.count() : 10000));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &req.cancelled);
  if (!req.username.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, req.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    // The body is not copied either. Its size is set separately so that zero bytes inside it do
    // not cut it short.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because libcurl reports the refused chunk only as a general write error.
  if (sink.overflow) return Failf("{} {}: response larger than {} bytes", req.method, Redact(req.url), req.max_response);
  if (rc != CURLE_OK) return Failf("{} {}: {}", req.method, Redact(req.url), curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace corvane::net::http
