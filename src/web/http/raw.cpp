// Beast messages <-> Context, and serving from bytes (no networking headers here).
#include "web/http/raw.h"

#include <ctime>
#include <cstring>
#include <exception>
#include <sstream>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/ostream.hpp>

#include "recovery/recovery.h"
#include "web/http/beast_glue.h"
#include "web/http/static.h"

namespace corvane::web::http {

namespace detail {

Request FromBeast(BeastRequest&& req, std::string remote_addr, bool tls) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.version = req.version();
  // Add rather than Set, so a field sent twice keeps both values.
  for (const auto& f : req) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(req.body());
  r.remote_addr = std::move(remote_addr);
  r.tls = tls;
  return r;
}

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The format gives 29 characters with the usual English names, well within the buffer.
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Turns the finished Context into a Beast message. For a reply with a payload the body is moved
// out of the Context, so this is to be called once per request.
BeastResponse ToBeast(Context& c, unsigned version, bool head, bool keep_alive) {
  int status = c.ResponseStatus();
  // A status line holds three digits, so a value such as 0 or 1000 is sent as 500.
  if (status < 100 || status > 999) status = 500;
  BeastResponse res{static_cast<bhttp::status>(status), version};
  std::string explicit_length;
  for (const auto& [name, value] : c.ResponseHeaders().All()) {
    // Held back because it is used only for HEAD; for other requests prepare_payload works the
    // length out from the real body.
    if (EqualFold(name, "Content-Length")) {
      explicit_length = value;
      continue;
    }
    // Connection persistence and framing are decided below; a handler's own values could
    // contradict them.
    if (EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding")) continue;
    // insert keeps repeated fields such as Set-Cookie, where set would leave only the last one.
    res.insert(name, value);
  }
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, HttpDate());
  std::string& body = c.MutableResponseBody();
  // These statuses have no body by the HTTP rules; bytes sent anyway would be read as the start of
  // the next reply.
  bool no_body = status < 200 || status == 204 || status == 304;
  if (no_body) {
    body.clear();
  } else {
    // The type is detected from the bytes, so this has to come before the body is moved away.
    if (!body.empty() && res.find(bhttp::field::content_type) == res.end()) {
      res.set(bhttp::field::content_type, DetectContentType(body));
    }
    if (head) {
      // HEAD sends no bytes but states a length: the handler's own if it gave one, else the size
      // of the body it wrote.
      res.set(bhttp::field::content_length, explicit_length.empty() ? std::to_string(body.size()) : explicit_length);
    } else {
      res.body() = std::move(body);
      res.prepare_payload();
    }
  }
  // Beast adds a Connection field only where the choice differs from the default of the message's
  // HTTP version.
  res.keep_alive(keep_alive);
  return res;
}

// Builds a reply without a Context, for input that never reached a handler. A version below 10 is
// answered as 1.1.
BeastResponse ErrorReply(int status, unsigned version) {
  BeastResponse res{static_cast<bhttp::status>(status), version < 10 ? 11u : version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(status) + " " + std::string(StatusText(status));
  res.prepare_payload();
  res.keep_alive(false);
  return res;
}

void RunGuarded(const Router& router, Context& c) {
  try {
    router.Dispatch(c);
  } catch (...) {
    recovery::Report(std::current_exception());
    // The partial reply is dropped so that no half-written body goes out with the 500; an upgraded
    // connection is left alone.
    if (!c.Upgraded()) {
      c.ResetResponse();
      c.Status(500);
    }
  }
}

}  // namespace detail

// Each turn of the loop parses one request in two steps, header first and then body, runs the
// chain and appends the reply. Unconsumed bytes stay in the buffer for the next turn, which is how
// pipelined requests are served in order.
std::string ServeRaw(const Router& router, std::string_view bytes, const RawLimits& limits,
                     std::string_view remote_addr) {
  namespace bhttp = boost::beast::http;
  std::string out;
  boost::beast::flat_buffer buf;
  if (!bytes.empty()) {  // an empty input has no buffer to copy from
    auto mb = buf.prepare(bytes.size());
    std::memcpy(mb.data(), bytes.data(), bytes.size());
    buf.commit(bytes.size());
  }
  auto write_error = [&](int status) {
    std::ostringstream os;
    os << detail::ErrorReply(status, 11);
    out += os.str();
  };
  while (buf.size() > 0) {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    p.body_limit(boost::none);  // the route's bound is applied once the header is known
    // Makes the parser stop after the header, so the route's limit can be looked up before any
    // body is parsed.
    p.eager(false);
    boost::beast::error_code ec;
    size_t n = p.put(buf.data(), ec);
    buf.consume(n);
    if (ec == bhttp::error::need_more) return out;  // truncated: the connection would wait
    if (ec) {
      write_error(ec == bhttp::error::header_limit ? 431 : 400);
      return out;
    }
    auto& hdr = p.get();
    if (hdr.version() != 10 && hdr.version() != 11) {
      write_error(505);
      return out;
    }
    std::size_t limit = router.BodyLimitFor(std::string(hdr.method_string()), std::string(hdr.target()));
    p.body_limit(limit);
    // A stated length is refused before the body is parsed. With a limit of 10, a length of 10
    // passes and 11 gets 413. A chunked body states no length and is caught by the parser's own
    // limit in the loop below.
    if (auto cl = p.content_length(); cl && *cl > limit) {
      write_error(413);
      return out;
    }
    p.eager(true);
    while (!p.is_done()) {
      n = p.put(buf.data(), ec);
      buf.consume(n);
      if (ec == bhttp::error::need_more) return out;  // truncated body
      if (ec) break;
      // No progress without an error would otherwise loop forever.
      if (n == 0) return out;
    }
    if (ec) {
      write_error(ec == bhttp::error::body_limit ? 413 : 400);
      return out;
    }
    auto msg = p.release();
    // These three are read before the message is moved into the Context, since the reply needs
    // them afterwards.
    bool keep = msg.keep_alive();
    unsigned version = msg.version();
    bool head = msg.method() == bhttp::verb::head;
    Context c(detail::FromBeast(std::move(msg), std::string(remote_addr), false));
    detail::RunGuarded(router, c);
    std::ostringstream os;
    os << detail::ToBeast(c, version, head, keep);
    out += os.str();
    // Bytes after a request that closes the connection are not served.
    if (!keep) break;
  }
  return out;
}

}  // namespace corvane::web::http
