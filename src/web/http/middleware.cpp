/*
 * Builds handlers that wrap or precede the rest of a request's chain. The log and the fault
 * catcher call Next themselves and act once it returns or throws, while the CORS handler only sets
 * reply headers, or ends a preflight, and returns. They affect each other through the Context
 * alone: its status, its headers and whether the chain is aborted. The log reads the status after
 * Next, so it belongs before the fault catcher in the chain. Apart from settings captured when a
 * handler is built and the lock around standard output, requests share nothing here.
 */
#include "web/http/middleware.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "recovery/recovery.h"
#include "util/time.h"
#include "util/url.h"

namespace corvane::web::http {

namespace {

char LowerC(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerC(c);
  return out;
}

// Header names in their canonical form: "x-accesskey" -> "X-Accesskey".
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after each character, so the letter following a hyphen is raised and the others are
    // lowered.
    upper = c == '-';
  }
  return out;
}

std::string JoinCanonical(const std::vector<std::string>& v, bool canonical) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += canonical ? Canonical(s) : s;
  }
  return out;
}

// A quoted, escaped text, so that a request path can never break the log line.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and fall
  // under the 0x20 test. They pass through unchanged here, so UTF-8 paths stay readable, while
  // 0x1b becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Picks the largest unit that keeps the value at 1 or more: 1500 ns gives 1.500µs, 999 ns stays
// 999ns.
std::string Latency(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

// Keeps the lines of requests that finish at the same time from mixing on standard output.
std::mutex g_stdout_mu;

}  // namespace

bool IsSecretParam(std::string_view name) {
  std::string n = Lower(name);
  // "code" must match whole, so "zipcode" stays visible; the other words match anywhere, so
  // "access_token" is hidden.
  return n == "code" || n == "code_verifier" || n.find("token") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("password") != std::string::npos || n.find("passwd") != std::string::npos;
}

std::string MaskedTarget(std::string_view path, std::string_view raw_query) {
  std::string out(path);
  if (raw_query.empty()) return out;
  out += '?';
  size_t pos = 0;
  bool first = true;
  // The bound is inclusive so that an empty last part is still visited: "a=1&" comes out as
  // "a=1&", with its ampersand. The last part sets pos to size + 1, which ends the loop.
  while (pos <= raw_query.size()) {
    size_t amp = raw_query.find('&', pos);
    std::string_view part =
        raw_query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? raw_query.size() + 1 : amp + 1;
    if (!first) out += '&';
    first = false;
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    // The name is decoded for the test only, so "%74oken=x" is masked too and is written as
    // "%74oken=***". A part without "=" has no value to hide and is copied as it is.
    if (eq != std::string_view::npos && IsSecretParam(PercentDecodeLenient(key, true))) {
      out += key;
      out += "=***";
    } else {
      out += part;
    }
  }
  return out;
}

Handler AccessLog(std::function<void(std::string_view)> writer) {
  return [writer = std::move(writer)](Context& c) {
    auto start = std::chrono::steady_clock::now();
    // Everything after this line runs only when Next returns; an exception passing through would
    // leave the request without a log line.
    c.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    std::string line = fmt::format("[WEB] {} | {:3d} | {:>13} | {:>15} | {:<7} {}\n",
                                   Time::Now().Format("%Y/%m/%d - %H:%M:%S"), c.ResponseStatus(),
                                   Latency(latency), c.ClientIP(), c.Method(),
                                   Quote(MaskedTarget(c.Path(), c.RawQuery())));
    if (writer) {
      // A given writer is called on the request's own thread without the lock, so it has to cope
      // with concurrent calls itself.
      writer(line);
    } else {
      std::lock_guard lk(g_stdout_mu);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  };
}

Handler Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const BodyUnavailable& e) {
      // Not a fault: the server answers for a body it could not read (logged with its status).
      c.ResetResponse();
      // A positive status is the answer to send; -1 means the client is gone, so the chain is only
      // stopped.
      if (e.status > 0) {
        c.AbortWithStatus(e.status);
      } else {
        c.Abort();
      }
    } catch (...) {
      recovery::Report(std::current_exception());
      // After an upgrade the connection belongs to the websocket, so no 500 can be written on it.
      if (!c.Upgraded()) {
        c.ResetResponse();
        c.AbortWithStatus(500);
      } else {
        c.Abort();
      }
    }
  };
}

Handler Cors(CorsOptions o) {
  struct Prepared {
    std::string methods, headers, expose, max_age;
  };
  // The header values are joined once, when the handler is built; copies of the handler in many
  // chains share the one result.
  auto p = std::make_shared<Prepared>();
  std::vector<std::string> methods;
  for (auto& m : o.allow_methods) {
    std::string u = m;
    for (char& ch : u) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    methods.push_back(u);
  }
  p->methods = JoinCanonical(methods, false);
  p->headers = JoinCanonical(o.allow_headers, true);
  p->expose = JoinCanonical(o.expose_headers, true);
  if (o.max_age_seconds > 0) p->max_age = std::to_string(o.max_age_seconds);
  return [p](Context& c) {
    std::string_view origin = c.GetHeader("Origin");
    if (origin.empty()) return;
    std::string host(c.Host());
    if (origin == "http://" + host || origin == "https://" + host) return;  // same origin
    if (c.Method() == "OPTIONS") {
      c.Header("Access-Control-Allow-Origin", "*");
      if (!p->methods.empty()) c.Header("Access-Control-Allow-Methods", p->methods);
      if (!p->headers.empty()) c.Header("Access-Control-Allow-Headers", p->headers);
      if (!p->max_age.empty()) c.Header("Access-Control-Max-Age", p->max_age);
      c.AbortWithStatus(204);
      return;
    }
    // Set before the later handlers run, so a reply they write carries the header unless they
    // reset or change it.
    c.Header("Access-Control-Allow-Origin", "*");
    if (!p->expose.empty()) c.Header("Access-Control-Expose-Headers", p->expose);
  };
}

}  // namespace corvane::web::http
