/*
 * Fetches a deploy package over HTTP, unpacks a gzip body when the response declares one, and
 * passes the bytes to LoadDatas, which does the rest. The whole body is held in memory, and the
 * package limit applies both to the body as received and to its unpacked form. Nothing in the
 * configuration is touched before LoadDatas runs.
 */
#include <zlib.h>

#include <limits>
#include <memory>

#include <fmt/format.h>

#include "deploy/deploy.h"
#include "deploy/internal.h"
#include "log/log.h"
#include "net/http_client/http_client.h"

namespace corvane::deploy {

namespace http_client = ::corvane::net::http_client;

namespace detail {

Result<std::string> Gunzip(std::string_view data, size_t max) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
  // one.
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
    // Checked before appending, so out does not grow past max however well the data compresses.
    if (out.size() + got > max) return Failf("deploy package larger than {} bytes", max);
    out.append(reinterpret_cast<const char*>(buf), got);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      if (inflateReset(&zs) != Z_OK) return Fail("gzip: inflate reset failed");  // next member
      continue;
    }
    // Input that ends before the stream does leaves inflate unable to progress. An empty body ends
    // here too.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && got == 0)) return Fail("gzip: unexpected EOF");
    if (rc != Z_OK) return Failf("gzip: {}", zs.msg ? zs.msg : "invalid data");
  }
}

}  // namespace detail

Result<> DownloadDeployFile(std::string_view url, const Options& opts) {
  log::Log().Info("download deploy file: {}", http_client::Redact(url));
  http_client::Request req;
  req.url = std::string(url);
  req.headers = {"Accept-Encoding: gzip"};
  req.connect_timeout = opts.download_timeout;
  req.timeout = opts.download_timeout;
  req.max_response = opts.limits.max_package;
  req.max_redirects = 10;
  auto r = http_client::Perform(req);
  if (!r) {
    if (r.error().Is(http_client::kCodeTooLarge)) return Failf("deploy package larger than {} bytes", req.max_response);
    return Fail(r.error());
  }
  if (r->status != 200) return Failf("failure to download sofeware file: {}.\n{}", r->status, r->body);

  if (r->Header("Content-Encoding") == "gzip") {
    auto plain = detail::Gunzip(r->body, opts.limits.max_package);
    if (!plain) return Fail(plain.error());
    // The packed bytes are no longer needed, so their memory is released before the load starts.
    r->body.clear();
    r->body.shrink_to_fit();
    return LoadDatas(std::string_view(*plain), opts);
  }
  return LoadDatas(std::string_view(r->body), opts);
}

}  // namespace corvane::deploy
