/*
 * Turns log entries into line-protocol points, collects them in batches and sends them from a
 * background thread; it also builds the InfluxQL for log queries. Fire formats an entry, adds it
 * to batch_ and queues the batch once it is full, while Send drains the queue and writes the open
 * batch at intervals. Errors of full batches travel back through pending_ to a later Fire. mu_
 * guards the open batch and send_mu_ the queue; they are taken one after the other, not nested,
 * and neither is held during a request. NewInfluxDB must finish its checks before it starts the
 * thread, and Close must join it before the hook's members go away.
 */
#include <cmath>
#include <limits>
#include <map>

#include "log/influxdb/influxdb.h"

namespace corvane::log::influxdb {

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// A value that can serve as a tag value, as its text: text, 32/64-bit integers in decimal, a byte
// as the character it codes, values with a text form of their own (times, JSON numbers). Texts the
// line protocol cannot carry in a tag (empty, a line break, a trailing backslash) stay fields.
std::optional<std::string> TagText(const Value& v) {
  std::string s;
  switch (v.kind()) {
    case Kind::String: s = v.AsString(); break;
    case Kind::Int32:
    case Kind::Int64: s = std::to_string(v.AsInt()); break;
    case Kind::Uint32:
    case Kind::Uint64: s = std::to_string(v.AsUint()); break;
    case Kind::Uint8: s = std::string(1, static_cast<char>(v.AsUint())); break;
    case Kind::Number: s = v.AsString(); break;
    case Kind::Time: s = v.ToText(); break;
    default: return std::nullopt;
  }
  // In a tag, a trailing backslash would escape the separator that follows, and a line break would
  // end the point early.
  if (s.empty() || s.find('\n') != std::string::npos || s.find('\r') != std::string::npos || s.back() == '\\') {
    return std::nullopt;
  }
  return s;
}

// Measurement: "," and " " escaped; tag keys, tag values and field keys: "," "=" and " ".
void AppendEscaped(std::string& out, std::string_view s, bool measurement) {
  for (char c : s) {
    if (c == ',' || c == ' ' || (!measurement && c == '=')) out += '\\';
    out += c;
  }
}

// Within quotes just the quote and the backslash need escaping: say "hi" becomes "say \"hi\"".
// Line breaks are legal in a string field and pass unchanged.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Appends the value alone; the key serves the error messages. On failure the line is left half
// built, and BuildLine discards it.
Result<> AppendField(std::string& out, const std::string& key, const Value& v) {
  switch (v.kind()) {
    case Kind::Bool: out += v.AsBool() ? "true" : "false"; return {};
    // The suffix "i" makes the field an integer: 42 is written as 42i, whereas a bare 42 would be
    // stored as a float.
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: out += std::to_string(v.AsInt()) + "i"; return {};
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      // InfluxDB 1.x integers are signed 64-bit: a larger value is kept as its text.
      if (v.AsUint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out += std::to_string(v.AsUint()) + "i";
      } else {
        AppendString(out, std::to_string(v.AsUint()));
      }
      return {};
    case Kind::Float32:
    case Kind::Float64: {
      double d = v.AsDouble();
      if (std::isnan(d)) return Failf("NaN is an unsupported value for field {}", key);
      if (std::isinf(d)) return Failf("+/-Inf is an unsupported value for field {}", key);
      // A 32-bit float is narrowed back before formatting, because 0.1f widened to double is about
      // 0.100000001490116.
      out += v.kind() == Kind::Float32 ? FloatText(static_cast<float>(d)) : DoubleText(d);
      return {};
    }
    case Kind::Number: {
      // The spelling decides the type: "42" becomes 42i, but "42.0" and "4e1" go on to the double
      // branch although their values are whole.
      if (auto i = v.ToInt64(); i && v.AsString().find_first_of(".eE") == std::string::npos) {
        out += std::to_string(*i) + "i";
        return {};
      }
      if (auto d = v.ToDouble(); d && std::isfinite(*d)) {
        out += DoubleText(*d);
        return {};
      }
      AppendString(out, v.AsString());
      return {};
    }
    case Kind::String: AppendString(out, v.AsString()); return {};
    default: AppendString(out, v.ToText()); return {};
  }
}

// 1.5 s after the epoch gives 1500000 for "u", 1500 for "ms" and 1 for "s"; an unknown precision
// falls back to nanoseconds, 1500000000.
int64_t Stamp(const Time& t, std::string_view precision) {
  if (precision == "u" || precision == "us") return t.UnixNano() / 1000;
  if (precision == "ms") return t.UnixMilli();
  if (precision == "s") return t.Unix();
  return t.UnixNano();
}

}  // namespace

Result<std::string> BuildLine(const Entry& e, const Config& c) {
  std::string measurement = c.Measurement;
  std::map<std::string, std::string> tags;
  // Works on a copy, because promoted fields are removed and the message is added, while the
  // caller's entry is const.
  Fields fields = e.fields;
  tags["level"] = std::string(LevelText(e.level));
  // The field overrides the configured measurement but is not removed from the fields; the same
  // holds for "logger" below.
  if (auto it = e.fields.find("measurement"); it != e.fields.end()) {
    if (auto t = TagText(it->second)) measurement = *t;
  }
  if (auto it = e.fields.find("logger"); it != e.fields.end()) {
    if (auto t = TagText(it->second)) tags["logger"] = *t;
  }
  for (const auto& name : c.Tags) {
    // Errors are attached as their text; they stay fields.
    if (name == "error") continue;
    auto it = fields.find(name);
    if (it == fields.end()) continue;
    // A promoted field is erased so that the same name does not appear as both tag and field. When
    // TagText refuses the value, it stays a field and nothing is lost.
    if (auto t = TagText(it->second)) {
      tags[name] = *t;
      fields.erase(it);
    }
  }
  // Set after the promotion, so the entry's message replaces a field that is itself called
  // "message" and is not turned into a tag.
  fields["message"] = Value(e.message);

  std::string line;
  AppendEscaped(line, measurement, true);
  for (const auto& [k, v] : tags) {
    line += ',';
    AppendEscaped(line, k, false);
    line += '=';
    AppendEscaped(line, v, false);
  }
  // A space ends the tags and commas part the fields, as in: logs,level=info message="hi"
  // 1500000000.
  char sep = ' ';
  for (const auto& [k, v] : fields) {
    // Line protocol has no null, so such a field is left out.
    if (v.IsNull()) continue;
    if (k.find('\n') != std::string::npos) return Failf("Fire: invalid field key \"{}\"", k);
    line += sep;
    sep = ',';
    AppendEscaped(line, k, false);
    line += '=';
    if (auto r = AppendField(line, k, v); !r) return Wrap("Fire", r.error());
  }
  line += ' ';
  line += std::to_string(Stamp(e.time, c.Precision));
  return line;
}

// The sender works through a raw pointer to this hook, so it has to be joined before the members
// are destroyed.
InfluxDBHook::~InfluxDBHook() { Close(); }

Result<> InfluxDBHook::Fire(const Entry& e) {
  // Formatting happens outside the lock, and an entry that cannot be encoded fails alone without
  // touching the open batch.
  auto line = BuildLine(e, conf_);
  if (!line) return std::unexpected(line.error());
  std::optional<Batch> full;
  std::optional<Error> pending;
  {
    std::lock_guard lk(mu_);
    batch_.body += *line;
    batch_.body += '\n';
    ++batch_.points;
    // With BatchCount 1000 the 1000th point closes the batch; with 0 or less each entry is a batch
    // of its own.
    if (conf_.BatchCount <= 0 || batch_.points >= static_cast<size_t>(conf_.BatchCount)) {
      full = std::move(batch_);
      full->full = true;
      // Moving a Batch leaves its point count in place, so the open batch is reset explicitly.
      batch_ = Batch{};
    }
    // Swapping takes the stored error out, so it is not handed to a second Fire.
    pending.swap(pending_);
  }
  if (full) {
    // The count is read before the batch is moved away, since a refused batch is still counted as
    // dropped.
    size_t n = full->points;
    if (!Enqueue(std::move(*full))) {
      dropped_ += n;
      return Failf("influxdb log sink: {} points dropped, the server does not keep up", n);
    }
  }
  if (pending) return std::unexpected(*pending);
  return {};
}

bool InfluxDBHook::Enqueue(Batch b) {
  {
    std::lock_guard lk(send_mu_);
    // The lower bound of 1 lets a QueueBatches of 0 still pass one batch at a time to the sender.
    if (closing_ || queue_.size() >= std::max<size_t>(conf_.QueueBatches, 1)) return false;
    queue_.push_back(std::move(b));
  }
  send_cv_.notify_all();
  return true;
}

bool InfluxDBHook::GiveUp() const {
  int64_t at = give_up_at_.load();
  return at != 0 && SteadyNs() > at;
}

// Runs on the sender thread, without a lock during the request. The body is moved out, but the
// point count stays usable for the counters.
void InfluxDBHook::Write(Batch& b) {
  // Passing GiveUp as the cancel callback lets the deadline set by Close cut short a request that
  // is already running.
  auto r = client_->Write(conf_.Database, conf_.Precision, std::move(b.body), [this] { return GiveUp(); });
  if (r) {
    written_ += b.points;
  } else {
    failed_ += b.points;
  }
  std::lock_guard lk(mu_);
  // The time is updated after a failed write as well.
  last_update_ = Time::Now();
  if (!r && b.full) pending_ = r.error();
}

void InfluxDBHook::Send(std::stop_token st) {
  // With BatchCount at 0 or below Fire leaves no open batch behind, so there is nothing to write
  // periodically.
  bool periodic = conf_.BatchInterval.count() > 0 && conf_.BatchCount > 0;
  auto next_tick = SteadyClock::now() + conf_.BatchInterval;
  while (!st.stop_requested()) {
    std::optional<Batch> b;
    bool closing;
    {
      std::unique_lock lk(send_mu_);
      // The wait also ends on a stop request and, when periodic, at next_tick, so an empty queue
      // afterwards is normal.
      auto ready = [&] { return !queue_.empty() || closing_; };
      if (periodic) {
        send_cv_.wait_until(lk, st, next_tick, ready);
      } else {
        send_cv_.wait(lk, st, ready);
      }
      if (!queue_.empty()) {
        b = std::move(queue_.front());
        queue_.pop_front();
      }
      closing = closing_;
    }
    if (b) {
      // Past the deadline the remaining batches are counted as failed without contacting the
      // server, so the queue empties quickly.
      if (GiveUp()) {
        failed_ += b->points;
      } else {
        Write(*b);
      }
      // Going back to the queue first means that closing is acted on once the queue is empty.
      continue;
    }
    if (closing) return;
    if (periodic && SteadyClock::now() >= next_tick) {
      next_tick += conf_.BatchInterval;
      // After a slow write the schedule restarts from now instead of catching up in a burst: with
      // a 3 s interval, a tick due at 3 s but seen at 10 s moves to 6 s, which is past, and then
      // to 13 s.
      if (next_tick < SteadyClock::now()) next_tick = SteadyClock::now() + conf_.BatchInterval;
      Batch open;
      {
        std::lock_guard lk(mu_);
        open = std::move(batch_);
        batch_ = Batch{};
      }
      if (open.points > 0) Write(open);  // errors of the periodic write are ignored
    }
  }
}

void InfluxDBHook::Close() {
  // Concurrent calls wait here for the first one, then find the thread no longer joinable and
  // return. A hook whose set-up failed has no thread and returns the same way.
  std::lock_guard close_lk(close_mu_);
  if (!sender_.joinable()) return;
  Batch open;
  {
    std::lock_guard lk(mu_);
    open = std::move(batch_);
    batch_ = Batch{};
  }
  {
    std::lock_guard lk(send_mu_);
    // Pushed directly rather than through Enqueue, so the last points are kept even when the queue
    // is at its limit.
    if (open.points > 0) queue_.push_back(std::move(open));
    closing_ = true;
  }
  // Must be set before the join, which would otherwise wait for the full time-out of each queued
  // request. A CloseTimeout of 2000 ms puts the deadline 2000000000 ns ahead.
  give_up_at_ = SteadyNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(conf_.CloseTimeout).count();
  send_cv_.notify_all();
  sender_.join();
  std::lock_guard lk(send_mu_);
  // The sender has ended, so batches still in the queue can no longer be written and count as
  // failed.
  for (auto& b : queue_) failed_ += b.points;
  queue_.clear();
}

// The counters are loaded one by one, so the result is not a single snapshot while the sender is
// running.
HookStats InfluxDBHook::Stats() const { return HookStats{written_.load(), failed_.load(), dropped_.load()}; }

Time InfluxDBHook::LastBatchUpdate() const {
  std::lock_guard lk(mu_);
  return last_update_;
}

namespace {

// InfluxQL identifiers take double quotes and string literals single ones, so the two helpers are
// not interchangeable. The name my"db becomes "my\"db".
std::string QuoteIdent(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string QuoteString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Whether the first series of the first result of SHOW DATABASES lists the database.
Result<> FindDatabase(const Json& answer, const std::string& db) {
  auto rs = answer.find("results");
  if (rs == answer.end() || !rs->is_array() || rs->empty()) return Fail("Missing results from InfluxDB query response");
  const auto& r0 = (*rs)[0];
  auto series = r0.find("series");
  if (series == r0.end() || !series->is_array() || series->empty()) {
    return Fail("Missing series from InfluxDB query response");
  }
  const auto& s0 = (*series)[0];
  if (auto values = s0.find("values"); values != s0.end() && values->is_array()) {
    for (const auto& row : *values) {
      if (!row.is_array()) continue;
      for (const auto& v : row) {
        if (v.is_string() && v.get<std::string>() == db) return {};
      }
    }
  }
  return Fail("No matching database can be detected");
}

}  // namespace

Result<std::shared_ptr<InfluxDBHook>> NewInfluxDB(const Config& conf, std::vector<std::shared_ptr<Client>> clients) {
  if (clients.size() > 1) {
    return Failf("NewInfluxDB: Error creating InfluxDB Client, {} is too many influxdb clients", clients.size());
  }
  std::shared_ptr<Client> client;
  if (clients.empty() || !clients[0]) {
    auto c = Client::Create(conf);
    if (!c) return Wrap("NewInfluxDB: Error creating InfluxDB Client", c.error());
    client = *c;
  } else {
    client = clients[0];
  }
  // Checked first, so an unreachable server is reported after 5 s at most instead of after the
  // configured time-out.
  if (auto r = client->Ping(std::chrono::seconds(5)); !r) {
    return Failf("NewInfluxDB: Error connecting to InfluxDB, {}", r.error().What());
  }

  std::shared_ptr<InfluxDBHook> hook(new InfluxDBHook());
  hook->client_ = client;
  hook->conf_ = conf;

  auto answer = client->Query("SHOW DATABASES", conf.Database);
  if (!answer) return std::unexpected(answer.error());
  // A failure of FindDatabase is not passed on: it means that the database was not seen and has to
  // be created. InfluxDB 1.x accepts CREATE DATABASE for an existing name.
  if (!FindDatabase(*answer, conf.Database)) {
    auto created = client->Query("CREATE DATABASE " + QuoteIdent(conf.Database), "", true);
    if (!created) return std::unexpected(created.error());
  }
  // Started last, when client_ and conf_ are set and no error return can follow. The raw pointer
  // is deliberate: a shared one held by the thread would keep the hook alive and its destructor
  // from running.
  hook->sender_ = std::jthread([h = hook.get()](std::stop_token st) { h->Send(st); });
  return hook;
}

namespace {

// InfluxDB refuses time literals outside its nanosecond range ("underflows time literal"; its very
// first instant fails too), the zero time of an unset bound among them; such bounds are moved to
// the ends of the range.
std::string TimeLiteral(const Time& t) {
  static const Time kMin = Time::FromUnixNano(std::numeric_limits<int64_t>::min() + 3).InUtc();
  static const Time kMax = Time::FromUnixNano(std::numeric_limits<int64_t>::max() - 1).InUtc();
  // The nanosecond form matters here: the lower limit lies at 12:43.145 past the hour, and cutting
  // it to whole seconds would fall below the range again.
  if (t < kMin) return QuoteString(kMin.Rfc3339Nano());
  if (t > kMax) return QuoteString(kMax.Rfc3339Nano());
  return QuoteString(t.Rfc3339());
}

}  // namespace

std::pair<std::string, std::string> BuildQueryStatements(std::string_view measurement, std::string_view host,
                                                         std::string_view module, std::string_view level,
                                                         const Time& start, const Time& end, int offset, int limit) {
  // The start is exclusive and the end inclusive, so adjoining time windows do not return the same
  // point twice.
  std::string where = " WHERE time > " + TimeLiteral(start) + " AND time <= " + TimeLiteral(end);
  for (auto [tag, value] : {std::pair{"host", host}, {"module", module}, {"level", level}}) {
    // The ::tag suffix selects the tag even if a field has the same name. Host "a" adds: AND
    // "host"::tag = 'a'. An empty filter adds nothing.
    if (!value.empty()) where += " AND " + QuoteIdent(tag) + "::tag = " + QuoteString(value);
  }
  std::string from = " FROM " + QuoteIdent(measurement);
  std::string list = "SELECT *" + from + where;
  if (limit > 0) list += " LIMIT " + std::to_string(limit);
  if (offset > 0) list += " OFFSET " + std::to_string(offset);
  // The count has the same conditions but no LIMIT or OFFSET, so it covers all pages. It counts
  // "message" because BuildLine sets that field on each point.
  std::string count = "SELECT count(" + QuoteIdent("message") + ")" + from + where;
  return {list, count};
}

}  // namespace corvane::log::influxdb
