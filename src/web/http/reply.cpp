// Replies as bytes and the chain's fault guard (no networking headers here).
#include "web/http/reply.h"

#include <ctime>
#include <exception>

#include <boost/beast/http/status.hpp>

#include "recovery/recovery.h"
#include "web/http/static.h"

namespace corvane::web::http::detail {

namespace {

// Beast returns text with static storage, so the view stays valid after the call.
std::string_view Reason(int status) {
  auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return {r.data(), r.size()};
}

void AppendStatusLine(std::string& out, unsigned version, int status) {
  // Any version other than 10 is written as HTTP/1.1.
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += Reason(status);
  out += "\r\n";
}

// A header line with CR and LF replaced, so a value from a handler can never end the header.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  // Marks where this line begins, so the replacement covers its name and value only. A value
  // "a\r\nb" becomes "a  b", and the real line end is added after the loop.
  size_t start = out.size();
  out += name;
  out += ": ";
  out += value;
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out += "\r\n";
}

}  // namespace

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Both output strings are cleared first, so a caller may reuse them between replies. The body
// moves out of the Context, which makes this a one-time call per reply.
void SerializeReply(Context& c, unsigned version, bool head_request, bool keep_alive, std::string& head,
                    std::string& body) {
  int status = c.ResponseStatus();
  if (status < 100 || status > 999) status = 500;
  head.clear();
  head.reserve(256);
  AppendStatusLine(head, version, status);
  // A view into the Context's header list, valid because that list is not changed in this
  // function.
  std::string_view explicit_length;
  bool has_date = false, has_type = false;
  for (const auto& [name, value] : c.ResponseHeaders().All()) {
    if (name.empty()) continue;
    if (EqualFold(name, "Content-Length")) {
      explicit_length = value;
      continue;
    }
    // Both describe how this connection frames and ends messages, which is settled here and not by
    // a handler.
    if (EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Date")) has_date = true;
    if (EqualFold(name, "Content-Type")) has_type = true;
    AppendField(head, name, value);
  }
  if (!has_date) AppendField(head, "Date", HttpDate());
  std::string& reply_body = c.MutableResponseBody();
  bool no_body = status < 200 || status == 204 || status == 304;
  // Cleared before the branches, so HEAD and bodiless statuses leave it empty.
  body.clear();
  if (no_body) {
    reply_body.clear();
  } else {
    // Has to run while the bytes are still in reply_body, before the move below.
    if (!reply_body.empty() && !has_type) AppendField(head, "Content-Type", DetectContentType(reply_body));
    if (head_request) {
      // HEAD: the length the GET reply would have (a handler may state it without the bytes).
      std::string length = explicit_length.empty() ? std::to_string(reply_body.size()) : std::string(explicit_length);
      AppendField(head, "Content-Length", length);
    } else {
      // The length is counted from the real body even when the handler stated one, since a wrong
      // number would make the client misread where the next reply begins.
      AppendField(head, "Content-Length", std::to_string(reply_body.size()));
      body = std::move(reply_body);
    }
  }
  // HTTP/1.0 closes by default and 1.1 stays open by default, so the field is written only for the
  // opposite case: 1.0 staying open, or 1.1 closing.
  if (version == 10) {
    if (keep_alive) AppendField(head, "Connection", "keep-alive");
  } else if (!keep_alive) {
    AppendField(head, "Connection", "close");
  }
  // The blank line ends the header; no field may be appended after it.
  head += "\r\n";
}

std::string ErrorReply(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out;
  AppendStatusLine(out, 11, status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  // The length is taken from the finished text: "400 Bad Request" gives 15.
  out += std::to_string(text.size());
  out += "\r\n\r\n";
  out += text;
  return out;
}

void RunGuarded(const Router& router, Context& c) {
  try {
    router.Dispatch(c);
  } catch (const BodyUnavailable&) {
    // The server answers for a body it could not read.
  } catch (...) {
    // Reached only by faults that no middleware caught, and by anything thrown from the dispatch
    // itself. The handler type above comes first because this one would catch BodyUnavailable too.
    recovery::Report(std::current_exception());
    if (!c.Upgraded()) {
      c.ResetResponse();
      c.Status(500);
    }
  }
}

}  // namespace corvane::web::http::detail
