/*
 * Talks to the InfluxDB 2 HTTP API: health, organizations, buckets, Flux queries and batched
 * writes. Client makes the requests and keeps one WriteApi per organization and bucket. Lines
 * gather in a WriteApi buffer until it is full or the flush interval passes, then go out as a
 * batch; a batch that fails for a passing reason waits in a retry queue that the background thread
 * works off. Buffer, sending and retry queue have separate locks, so new lines can be added during
 * a request. Closing stops the thread first, then makes one last attempt at what is left.
 */
#include "tsdb/influxdb2/client.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "log/log.h"
#include "tsdb/common/http.h"
#include "util/json.h"
#include "util/url.h"

namespace corvane::tsdb::influxdb2 {

namespace {

const log::Log& Logger() {
  static const log::Log l = log::Module("influxdb2");
  return l;
}

// A missing key and a value that is not a string both give an empty string, so callers need only
// one test.
std::string Text(const OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A body with code "invalid" and message "bad line" gives "invalid: bad line". Without a message,
// or when the body is not a JSON object, the status number is reported.
std::string ApiError(long status, const std::string& body) {
  // These arguments make the parser return a discarded value instead of throwing, since an error
  // body need not be JSON.
  auto j = OrderedJson::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    std::string code = Text(j, "code"), message = Text(j, "message");
    if (!code.empty() && !message.empty()) return code + ": " + message;
    if (!message.empty()) return message;
  }
  return fmt::format("Unexpected status code {}", status);
}

// ---- Client ----

Client::Client(std::string address, std::string token, Options options)
    : addr_([&] {
        while (!address.empty() && address.back() == '/') address.pop_back();
        // The paths added later start with "/", so trailing slashes are removed to avoid doubling
        // them.
        return address;
      }()),
      token_(std::move(token)),
      opts_(options) {}

// Closing here, before members are destroyed, matters because the writers send their last batches
// through this client.
Client::~Client() { Close(); }

// An error means that no answer came back. An answer with any HTTP status counts as success here,
// so each caller has to check the status itself.
Result<HttpAnswer> Client::Send(std::string method, std::string url, std::string body, std::string content_type,
                                std::chrono::milliseconds timeout) const {
  auto req = common::NewRequest(std::move(method), std::move(url), timeout);
  req.body = std::move(body);
  if (!token_.empty()) req.headers.push_back("Authorization: Token " + token_);
  if (!content_type.empty()) req.headers.push_back("Content-Type: " + content_type);
  req.max_response = opts_.max_response;
  auto r = common::http_client::Perform(req);
  if (!r) return Fail(r.error());
  return HttpAnswer{r->status, std::move(r->body), r->Header("Retry-After")};
}

Result<Health> Client::CheckHealth(std::chrono::milliseconds timeout, const std::atomic<bool>* abort) const {
  auto req = common::NewRequest("GET", addr_ + "/health", timeout, abort);
  if (!token_.empty()) req.headers.push_back("Authorization: Token " + token_);
  req.max_response = 1 << 20;
  auto r = common::http_client::Perform(req);
  if (!r) return Fail(r.error());
  // A 503 is let through because the server uses it to report itself unhealthy, with the details
  // in the body. Callers must therefore look at the status text, not just at success.
  if (r->status != 200 && r->status != 503) return Fail(ApiError(r->status, r->body));
  auto j = OrderedJson::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(ApiError(r->status, r->body));
  return Health{Text(j, "status"), Text(j, "message")};
}

Result<std::string> Client::FindOrganization(std::string_view name) const {
  auto r = Send("GET", addr_ + "/api/v2/orgs?org=" + PercentEncode(name), "", "", opts_.http_timeout);
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(ApiError(r->status, r->body));
  auto j = OrderedJson::parse(r->body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("orgs");
    if (it != j.end() && it->is_array()) {
      for (const auto& o : *it) {
        // The name is compared again, so only an exact match counts. An unreadable answer or an
        // empty list falls through to "not found".
        if (o.is_object() && Text(o, "name") == name) return Text(o, "id");
      }
    }
  }
  return Failf("organization '{}' not found", name);
}

Result<std::string> Client::CreateOrganization(std::string_view name) const {
  OrderedJson body{{"name", name}};
  auto r = Send("POST", addr_ + "/api/v2/orgs", Dump(body), "application/json; charset=utf-8", opts_.http_timeout);
  if (!r) return Fail(r.error());
  if (r->status != 201) return Fail(ApiError(r->status, r->body));
  auto j = OrderedJson::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("organization created without an ID");
  return Text(j, "id");
}

Result<> Client::CreateBucket(std::string_view org_id, std::string_view name, int64_t every_seconds) const {
  // The retention is in seconds: 30 days is 2592000.
  OrderedJson rule{{"everySeconds", every_seconds}, {"type", "expire"}};
  OrderedJson body{{"orgID", org_id}, {"name", name}, {"retentionRules", OrderedJson::array({rule})}};
  auto r = Send("POST", addr_ + "/api/v2/buckets", Dump(body), "application/json; charset=utf-8", opts_.http_timeout);
  if (!r) return Fail(r.error());
  if (r->status != 201) return Fail(ApiError(r->status, r->body));
  return {};
}

// The two vectors are parallel: entry i of writer_keys_ belongs to entry i of writers_, so both
// change together under the lock. The returned reference survives later growth because each writer
// has its own heap allocation.
WriteApi& Client::Writer(std::string_view org, std::string_view bucket) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < writer_keys_.size(); ++i) {
    if (writer_keys_[i].first == org && writer_keys_[i].second == bucket) return *writers_[i];
  }
  writers_.push_back(std::make_unique<WriteApi>(*this, std::string(org), std::string(bucket)));
  writer_keys_.emplace_back(std::string(org), std::string(bucket));
  return *writers_.back();
}

Result<std::vector<Record>> Client::Query(std::string_view org, std::string_view flux) const {
  // The annotation rows are requested because the answer goes to ParseAnnotatedCsv.
  OrderedJson dialect{{"annotations", OrderedJson::array({"datatype", "group", "default"})},
                      {"delimiter", ","},
                      {"header", true}};
  OrderedJson body{{"dialect", dialect}, {"query", flux}, {"type", "flux"}};
  auto req = common::NewRequest("POST", addr_ + "/api/v2/query?org=" + PercentEncode(org), opts_.http_timeout);
  req.body = Dump(body);
  if (!token_.empty()) req.headers.push_back("Authorization: Token " + token_);
  req.headers.push_back("Content-Type: application/json; charset=utf-8");
  req.headers.push_back("Accept: application/csv");
  req.max_response = opts_.max_response;
  auto r = common::http_client::Perform(req);
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(ApiError(r->status, r->body));
  return ParseAnnotatedCsv(r->body);
}

void Client::Close() {
  // The pointers are copied so that closing, which may wait for requests, runs without mu_ held.
  // The writers stay in writers_, so references handed out earlier remain valid until the client
  // is destroyed.
  std::vector<WriteApi*> list;
  {
    std::lock_guard lk(mu_);
    for (auto& w : writers_) list.push_back(w.get());
  }
  for (auto* w : list) w->Close();
}

std::string Client::WriteUrl(std::string_view org, std::string_view bucket) const {
  // Times in the lines must be in nanoseconds to match the declared precision.
  return fmt::format("{}/api/v2/write?org={}&bucket={}&precision=ns", addr_, PercentEncode(org), PercentEncode(bucket));
}

// ---- WriteApi ----

WriteApi::WriteApi(const Client& client, std::string org, std::string bucket)
    : client_(client),
      url_(client.WriteUrl(org, bucket)) {
  // Started in the constructor body, once the members that Run uses are initialized.
  task_ = std::jthread([this](std::stop_token st) { Run(st); });
}

WriteApi::~WriteApi() { Close(); }

// The text is appended as it is, so each line must bring its own line break. The caller whose line
// fills the batch sends it on its own thread: with a batch size of 3, the third call blocks for
// the request.
void WriteApi::WriteLine(std::string_view line) {
  Batch full;
  {
    std::lock_guard lk(buf_mu_);
    buf_.append(line);
    if (++buf_points_ < client_.Opts().batch_size) return;
    full.body = std::move(buf_);
    full.points = buf_points_;
    // A moved-from string has no guaranteed content, so it is cleared before reuse.
    buf_.clear();
    buf_points_ = 0;
  }
  // The retry time limit is counted from here, not from when the first line arrived.
  full.first = std::chrono::steady_clock::now();
  Send(std::move(full));
}

void WriteApi::SendBuffered() {
  Batch b;
  {
    std::lock_guard lk(buf_mu_);
    if (buf_points_ == 0) return;
    b.body = std::move(buf_);
    b.points = buf_points_;
    buf_.clear();
    buf_points_ = 0;
  }
  b.first = std::chrono::steady_clock::now();
  Send(std::move(b));
}

void WriteApi::Flush() { SendBuffered(); }

// True means the server took the batch. False covers both a batch kept for a retry and one that
// was dropped.
bool WriteApi::Send(Batch b) {
  const Options& o = client_.Opts();
  Result<HttpAnswer> r;
  {
    // One request at a time per writer. The lock is released before Keep, so queueing does not
    // hold up the next send.
    std::lock_guard lk(send_mu_);
    // The body is passed as a copy, because the batch must still be whole if it has to be kept.
    r = client_.Send("POST", url_, b.body, "text/plain; charset=utf-8", o.http_timeout);
  }
  if (r && (r->status == 204 || r->status == 200)) return true;
  long status = r ? r->status : 0;
  std::string why = r ? ApiError(r->status, r->body) : r.error().What();
  // Status 0 stands for no answer at all. Thus 429 and 503 are retried, while 400 is dropped,
  // since the same lines would be rejected again.
  bool retryable = o.max_retries > 0 && (status == 0 || status >= 429);
  if (!retryable) {
    Logger().Error("Write error: {}", why);
    return false;
  }
  std::chrono::milliseconds after{0};
  if (r && !r->retry_after.empty()) {
    int64_t sec = 0;
    // Only a number of seconds is used: "120" waits two minutes. A Retry-After holding a date does
    // not parse, and Keep then computes the delay itself.
    auto [p, ec] = std::from_chars(r->retry_after.data(), r->retry_after.data() + r->retry_after.size(), sec);
    if (ec == std::errc() && sec > 0) after = std::chrono::seconds(sec);
  }
  Keep(std::move(b), after, why);
  return false;
}

void WriteApi::Keep(Batch b, std::chrono::milliseconds after, const std::string& why) {
  const Options& o = client_.Opts();
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(retry_mu_);
  // Tested under the same lock with which Close sets the flag, so no batch can enter the queue
  // after closing has begun.
  if (closed_) {
    Logger().Error("Write error: {}, {} points dropped at close", why, b.points);
    return;
  }
  ++b.attempts;
  // With max_retries = 5 the first five failures queue the batch again and the sixth drops it.
  if (b.attempts > o.max_retries) {
    Logger().Error("Write error: {}, {} points dropped after {} retries", why, b.points, o.max_retries);
    return;
  }
  if (now - b.first > o.max_retry_time) {
    Logger().Error("Write error: {}, {} points dropped after {} ms of retries", why, b.points, o.max_retry_time.count());
    return;
  }
  Logger().Error("Write error: {}, batch kept for retrying", why);
  std::chrono::milliseconds delay = after;
  // A delay named by the server is used as given, without the cap below.
  if (delay.count() == 0) {
    double base = std::max(1u, o.exponential_base);
    // With a retry interval of 5000 ms and base 2, the first failure gives a range of 5000 to
    // 10000 ms and the third 20000 to 40000 ms. Jitter picks a point in that range, so that
    // batches do not all return at once; the cap applies last.
    double lo = static_cast<double>(o.retry_interval.count()) * std::pow(base, b.attempts - 1);
    double hi = lo * base;
    double d = lo;
    if (o.retry_jitter && hi > lo) d = std::uniform_real_distribution<double>(lo, hi)(rng_);
    d = std::min(d, static_cast<double>(o.max_retry_interval.count()));
    delay = std::chrono::milliseconds(static_cast<int64_t>(d));
  }
  b.due = now + delay;
  // Oldest batches give way first. With a limit of 10 points, 8 waiting and 5 arriving, the front
  // is dropped until the new batch fits. A batch above the limit on its own is still queued once
  // the queue is empty.
  while (!retries_.empty() && retry_points_ + b.points > o.retry_buffer_limit) {
    Logger().Warn("retry buffer full, {} points of the oldest batch dropped", retries_.front().points);
    retry_points_ -= retries_.front().points;
    retries_.pop_front();
  }
  retry_points_ += b.points;
  retries_.push_back(std::move(b));
  // The sleeping thread must recompute its deadline, since this batch may be due sooner.
  wake_ = true;
  retry_cv_.notify_all();
}

// Each batch is taken out under the lock and sent without it, because a failed Send calls Keep,
// which takes the same lock.
void WriteApi::RetryDue(bool all) {
  for (;;) {
    Batch b;
    {
      std::lock_guard lk(retry_mu_);
      auto now = std::chrono::steady_clock::now();
      auto it = std::find_if(retries_.begin(), retries_.end(), [&](const Batch& x) { return all || x.due <= now; });
      if (it == retries_.end()) return;
      b = std::move(*it);
      retry_points_ -= b.points;
      retries_.erase(it);
    }
    // While closing, one failure ends the attempts, so that an unreachable server does not cost a
    // full timeout for each waiting batch.
    if (!Send(std::move(b)) && all) {
      std::lock_guard lk(retry_mu_);
      if (!retries_.empty()) Logger().Warn("{} points waiting for a retry dropped at close", retry_points_);
      retries_.clear();
      retry_points_ = 0;
      return;
    }
  }
}

void WriteApi::Run(std::stop_token st) {
  const auto interval = client_.Opts().flush_interval;
  auto next_flush = std::chrono::steady_clock::now() + interval;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(retry_mu_);
      // Sleeps until the next flush or the earliest retry, whichever comes first; a stop request
      // or wake_ ends the wait early.
      auto until = next_flush;
      for (const auto& b : retries_) until = std::min(until, b.due);
      retry_cv_.wait_until(lk, st, until, [&] { return wake_; });
      wake_ = false;
    }
    // What is still buffered or queued is left to Close, which handles it after the join.
    if (st.stop_requested()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= next_flush) {
      SendBuffered();
      // Counted from now, so a slow request does not lead to a burst of overdue flushes.
      next_flush = now + interval;
    }
    RetryDue(false);
  }
}

size_t WriteApi::PendingRetries() const {
  std::lock_guard lk(retry_mu_);
  // A batch being resent at this moment is not counted, as RetryDue has already removed it.
  return retries_.size();
}

void WriteApi::Close() {
  {
    std::lock_guard lk(retry_mu_);
    if (closed_) return;
    closed_ = true;  // from now on a failed write is dropped, not kept
  }
  // The thread is joined before the last attempts so that it does not work on the queue at the
  // same time. Queued batches go before the buffer because they hold the older lines. Each gets at
  // most one more try, since Keep now drops failures.
  task_.request_stop();
  retry_cv_.notify_all();
  if (task_.joinable()) task_.join();
  RetryDue(true);
  SendBuffered();
}

}  // namespace corvane::tsdb::influxdb2
