/*
 * Compares where two URLs point, using libcurl's URL functions to parse them. CheckCommandUrl
 * reduces the base and then the candidate to scheme, host and port through OriginOf, and returns
 * the candidate unchanged when all three are equal; the rest of the URL is not compared.
 * JoinEncoded builds an address by text alone, without parsing it.
 */
#include "transpond/common/command_url.h"

#include "net/http_client/curl_api.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "util/url.h"

namespace corvane::transpond::common {
namespace {

struct Origin {
  std::string scheme, host, port;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Result<Origin> OriginOf(std::string_view url) {
  auto api = net::http_client::LoadCurlApi();
  if (!api) return std::unexpected(api.error());
  const auto& curl = **api;
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl.url(), curl.url_cleanup);
  if (!h) return Fail("out of memory");
  std::string text(url);
  if (curl.url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return Failf("invalid url {:?}", text);
  // libcurl allocates the text it hands out, so it is copied and then released with curl.free. A
  // part that cannot be read becomes empty text, which the scheme and host checks below reject.
  auto part = [&](CURLUPart p, unsigned flags) -> std::string {
    char* v = nullptr;
    if (curl.url_get(h.get(), p, &v, flags) != CURLUE_OK || !v) return {};
    std::string s(v);
    curl.free(v);
    return s;
  };
  Origin o{Lower(part(CURLUPART_SCHEME, 0)), Lower(part(CURLUPART_HOST, 0)), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (o.scheme != "http" && o.scheme != "https") return Failf("invalid url {:?}: only http and https", text);
  if (o.host.empty()) return Failf("invalid url {:?}: no host", text);
  return o;
}

}  // namespace

Result<std::string> CheckCommandUrl(std::string_view base, std::string_view url) {
  auto b = OriginOf(base);
  if (!b) return Wrap("iot server base url", b.error());
  auto u = OriginOf(url);
  if (!u) return Failf("url {} refused: {}", url, u.error().What());
  if (u->scheme != b->scheme || u->host != b->host || u->port != b->port) {
    return Failf("url {} refused: it does not point to {}://{}:{}", url, b->scheme, b->host, b->port);
  }
  return std::string(url);
}

std::string JoinEncoded(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string out(base);
  for (auto p : parts) {
    // The slash is added unconditionally: a base ending in "/" gets a second one.
    out += '/';
    out += PercentEncode(p);
  }
  return out;
}

}  // namespace corvane::transpond::common
