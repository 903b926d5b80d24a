/*
 * Turns start-up settings into the sink's Config and speaks the InfluxDB 1.x HTTP API for the rest
 * of the sink. Create checks the address once and keeps a copy of the config; Ping, Query and
 * Write then build a request from both, run it through http_client::Perform and map transport
 * errors and bad statuses onto Result. The atomic stopped_ is shared by them: it is tested before
 * a request and again through the request's cancelled callback, so Stop may come from another
 * thread.
 */
#include <cstdlib>

#include "net/http_client/http_client.h"
#include "log/influxdb/influxdb.h"
#include "util/url.h"

namespace corvane::log::influxdb {

namespace http_client = ::corvane::net::http_client;

Settings DefaultSettings() {
  Settings s;
  // getenv needs a terminated string, so the string_view is copied first. An unset or empty
  // variable keeps the default host.
  if (const char* v = std::getenv(std::string(kHostEnv).c_str()); v && *v) s.host = v;
  return s;
}

void ApplyHostFlag(Settings& s, std::string value) { s.host = std::move(value); }

Config ConfigFor(const Settings& s) {
  Config c;
  c.Host = s.host;
  c.Username = s.username;
  c.Password = s.password;
  return c;
}

namespace {

std::string Excerpt(const std::string& body) { return body.size() > 512 ? body.substr(0, 512) + "..." : body; }

// The "error" text of an answer, else its first bytes.
std::string ErrorText(const std::string& body) {
  // With exceptions switched off, parse returns a discarded value for text that is not JSON, such
  // as a proxy's HTML page, which then goes to Excerpt.
  auto j = Json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_string()) {
    return j["error"].get<std::string>();
  }
  return Excerpt(body);
}

}  // namespace

Result<std::shared_ptr<Client>> Client::Create(const Config& c) {
  std::string host = c.Host;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  std::string addr = fmt::format("{}://{}:{}", c.UseHTTPS ? "https" : "http", host, c.Port);
  auto parts = http_client::SplitUrl(addr);
  // Request paths are appended straight to addr_, so a host that brings a path of its own is
  // refused.
  bool ok = parts && parts->path == "/";
  if (c.Host.empty() || !ok || c.Port <= 0 || c.Port > 65535) return Failf("invalid influxdb address \"{}\"", addr);
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Client> cl(new Client());
  cl->addr_ = std::move(addr);
  cl->conf_ = c;
  return cl;
}

Result<> Client::Ping(std::chrono::milliseconds timeout) {
  if (stopped_) return Fail("influxdb client is stopped");
  http_client::Request req;
  req.url = addr_ + "/ping";
  req.timeout = timeout;
  req.connect_timeout = timeout;
  req.max_response = 1 << 16;
  req.username = conf_.Username;
  req.password = conf_.Password;
  req.cancelled = [this] { return stopped_.load(); };
  auto r = http_client::Perform(req);
  if (!r) return std::unexpected(r.error());
  if (r->status != 204 && r->status != 200) return Failf("ping: status {}: {}", r->status, ErrorText(r->body));
  return {};
}

Result<Json> Client::Query(std::string_view q, std::string_view db, bool post) {
  if (stopped_) return Fail("influxdb client is stopped");
  http_client::Request req;
  // The same encoded parameters serve as the form body of a POST or as the query string of a GET.
  std::string params = "q=" + PercentEncode(q);
  if (!db.empty()) params += "&db=" + PercentEncode(db);
  if (post) {
    req.method = "POST";
    req.url = addr_ + "/query";
    req.body = std::move(params);
    req.headers = {"Content-Type: application/x-www-form-urlencoded"};
  } else {
    req.url = addr_ + "/query?" + params;
  }
  req.timeout = conf_.Timeout;
  req.max_response = conf_.MaxResponse;
  req.username = conf_.Username;
  req.password = conf_.Password;
  req.cancelled = [this] { return stopped_.load(); };
  auto r = http_client::Perform(req);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status >= 300) return Failf("query: status {}: {}", r->status, ErrorText(r->body));
  auto j = Json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("query: answer is not a JSON object");
  // InfluxDB can report a failed statement inside a 200 answer, so the status check alone would
  // miss it.
  if (auto e = AnswerError(j)) return std::unexpected(*e);
  return j;
}

Result<> Client::Write(std::string_view db, std::string_view precision, std::string body,
                       std::function<bool()> cancelled) {
  if (stopped_) return Fail("influxdb client is stopped");
  http_client::Request req;
  req.method = "POST";
  req.url = addr_ + "/write?db=" + PercentEncode(db) + "&precision=" + PercentEncode(precision);
  req.body = std::move(body);
  req.headers = {"Content-Type: text/plain; charset=utf-8"};
  req.timeout = conf_.Timeout;
  req.max_response = 1 << 20;
  req.username = conf_.Username;
  req.password = conf_.Password;
  // Either Stop or the caller can end the write. The callback is tested first because calling an
  // empty std::function throws.
  req.cancelled = [this, cancelled = std::move(cancelled)] { return stopped_.load() || (cancelled && cancelled()); };
  auto r = http_client::Perform(req);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status >= 300) return Failf("write: status {}: {}", r->status, ErrorText(r->body));
  return {};
}

void Client::Stop() { stopped_ = true; }

std::optional<Error> AnswerError(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  if (auto e = answer.find("error"); e != answer.end() && e->is_string()) return Error(e->get<std::string>());
  if (auto rs = answer.find("results"); rs != answer.end() && rs->is_array()) {
    // An answer holds one result per statement; the first error found is returned and later ones
    // are not looked at.
    for (const auto& r : *rs) {
      if (!r.is_object()) continue;
      if (auto e = r.find("error"); e != r.end() && e->is_string()) return Error(e->get<std::string>());
    }
  }
  return std::nullopt;
}

}  // namespace corvane::log::influxdb
