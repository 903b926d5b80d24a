#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "deploy/deploy.h"
#include "deploy/internal.h"
#include "log/log.h"

namespace corvane::deploy {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  size_t max = 0;
  bool too_large = false;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case name -> first value, of the last response
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (x->body.size() + len > x->max) {
    x->too_large = true;
    return 0;
  }
  x->body.append(data, len);
  return len;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    x->headers.clear();  // a new response (after a redirect or an interim reply)
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(Trim(line.substr(0, colon)));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  x->headers.emplace(std::move(name), std::string(Trim(line.substr(colon + 1))));
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

namespace detail {

Result<std::string> Gunzip(std::string_view data, size_t max) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: inflate init failed");
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* z) { inflateEnd(z); });
  if (data.size() > std::numeric_limits<uInt>::max()) return Fail("gzip: body too large");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  unsigned char buf[65536];
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    if (out.size() + got > max) return Failf("deploy package larger than {} bytes", max);
    out.append(reinterpret_cast<const char*>(buf), got);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      if (inflateReset(&zs) != Z_OK) return Fail("gzip: inflate reset failed");  // next member
      continue;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && got == 0)) return Fail("gzip: unexpected EOF");
    if (rc != Z_OK) return Failf("gzip: {}", zs.msg ? zs.msg : "invalid data");
  }
}

}  // namespace detail

Result<> DownloadDeployFile(std::string_view url, const Options& opts) {
  const std::string shown = detail::RedactUrl(url);
  log::Log().Info("download deploy file: {}", shown);
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("download deploy file: curl init failed");
  const std::string u(url);
  Exchange x;
  x.max = opts.limits.max_package;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> hdrs(curl_slist_append(nullptr, "Accept-Encoding: gzip"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, u.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.download_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (x.too_large) return Failf("deploy package larger than {} bytes", x.max);
  if (rc != CURLE_OK) {
    return Failf("Get \"{}\": {}", shown, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Failf("failure to download sofeware file: {}.\n{}", status, x.body);

  auto enc = x.headers.find("content-encoding");
  if (enc != x.headers.end() && enc->second == "gzip") {
    auto plain = detail::Gunzip(x.body, opts.limits.max_package);
    if (!plain) return Fail(plain.error());
    x.body.clear();
    x.body.shrink_to_fit();
    return LoadDatas(std::string_view(*plain), opts);
  }
  return LoadDatas(std::string_view(x.body), opts);
}

}  // namespace corvane::deploy
