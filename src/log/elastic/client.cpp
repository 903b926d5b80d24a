/*
 * Reaches the Elasticsearch nodes over HTTP. Connect checks and stores the node URLs and needs one
 * live node; Do then starts each request at the next node in turn and moves on when a node gives
 * no HTTP answer. The node list and settings do not change after Connect, so concurrent calls to
 * Do share only two atomics, the turn counter and the stop flag.
 */
#include <cstdlib>
#include <memory>

#include "log/elastic/elastic.h"
#include "net/http_client/http_client.h"

namespace corvane::log::elastic {

namespace http_client = ::corvane::net::http_client;

Settings DefaultSettings() {
  Settings s;
  if (const char* v = std::getenv(std::string(kAddrEnv).c_str()); v && *v) s.addr = v;
  return s;
}

void ApplyAddrFlag(Settings& s, std::string value) { s.addr = std::move(value); }

namespace {

// An http or https URL with a host, without a trailing "/".
Result<std::string> NodeUrl(std::string_view text) {
  std::string url(text);
  while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.erase(url.begin());
  while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.pop_back();
  auto parts = http_client::SplitUrl(url);
  if (!parts || parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https")) {
    return Failf("invalid elasticsearch URL \"{}\"", http_client::Redact(url));
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::Connect(const std::vector<std::string>& urls, const Settings& s) {
  std::shared_ptr<Client> c(new Client());
  c->settings_ = s;
  // One bad address fails the whole connection, even when the others are good.
  for (const auto& u : urls) {
    auto n = NodeUrl(u);
    if (!n) return std::unexpected(n.error());
    c->nodes_.push_back(std::move(*n));
  }
  if (c->nodes_.empty()) return Fail("no Elasticsearch node available");
  // Health check: at least one node answers HEAD / with a success status.
  bool alive = false;
  // The check stops at the first live node. Nodes that did not answer stay in the list, as Do
  // passes over them while they are down.
  for (const auto& node : c->nodes_) {
    http_client::Request req;
    req.method = "HEAD";
    req.url = node + "/";
    req.connect_timeout = std::min(s.connect_timeout, s.healthcheck_timeout);
    req.timeout = s.healthcheck_timeout;
    req.max_response = 1 << 16;
    auto r = http_client::Perform(req);
    if (r && r->status >= 200 && r->status < 300) {
      alive = true;
      break;
    }
  }
  if (!alive) return Fail("no Elasticsearch node available");
  return c;
}

Result<HttpResult> Client::Do(std::string_view method, std::string_view path, std::string body,
                              std::string_view content_type, std::chrono::milliseconds timeout,
                              std::function<bool()> cancelled) {
  if (stopped_) return Fail("elastic client is stopped");
  http_client::Request req;
  req.method = std::string(method);
  req.body = std::move(body);
  if (!content_type.empty()) req.headers.push_back("Content-Type: " + std::string(content_type));
  req.connect_timeout = settings_.connect_timeout;
  req.timeout = timeout.count() > 0 ? timeout : settings_.request_timeout;
  req.max_response = settings_.max_response;
  // Either the client's stop flag or the caller's own test ends the request; BulkProcessor passes
  // its close deadline this way.
  req.cancelled = [this, cancelled = std::move(cancelled)] { return stopped_.load() || (cancelled && cancelled()); };

  size_t n = nodes_.size();
  // n is at least 1 because Connect refuses an empty list. With three nodes and the counter at 4,
  // the order is 1, 2, 0.
  size_t start = next_.fetch_add(1) % n;
  Error last("no Elasticsearch node available");
  for (size_t i = 0; i < n; ++i) {
    req.url = nodes_[(start + i) % n] + std::string(path);
    auto r = http_client::Perform(req);
    // Any HTTP answer ends the loop, a 503 too; judging the status and retrying is left to the
    // caller.
    if (r) return HttpResult{r->status, std::move(r->body)};
    last = r.error();
    // Without this, a cancelled request would go on to the remaining nodes.
    if (req.cancelled()) break;
  }
  return Fail(last);
}

void Client::Stop() { stopped_ = true; }

}  // namespace corvane::log::elastic
