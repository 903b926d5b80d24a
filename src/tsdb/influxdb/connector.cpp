/*
 * Saves point values to InfluxDB 1.x, answers history queries and reads stored series back. A ping
 * thread maintains connected_, which SaveTSData and DoQuery check first. Values go out by two
 * paths, each with a database set-up on first use: SaveTSData hands them to a batch writer whose
 * Flush retries, while Store sends them at once and returns the outcome. mu_ guards the writer,
 * the set-up flags and closing; ping_mu_ goes with the condition variable on which the ping thread
 * and Flush sleep. Close ends both, and saving fails from then on.
 */
#include "tsdb/influxdb/connector.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "log/log.h"
#include "tsdb/influxdb/influxql.h"

namespace corvane::tsdb::influxdb {

namespace {

const log::Log& Logger() {
  static const log::Log l = log::Module("influxdb");
  return l;
}

// Accepts a whole decimal number from 0 to 65535 and gives 0 otherwise: "192" gives 192, while
// "-1", "65536" and "1.5" give 0. For "1.5" from_chars stops at the dot, which the end-pointer
// test catches.
uint16_t QualityOf(const Value& v) {
  std::string_view text;
  std::string tmp;
  if (v.IsNumberText()) {
    text = v.AsString();
  } else if (v.IsInteger()) {
    tmp = v.ToText();
    text = tmp;
  } else {
    return 0;
  }
  int64_t q = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), q, 10);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || q < 0 || q > 0xFFFF) return 0;
  return static_cast<uint16_t>(q);
}

Time TimeOf(const Value& v) {
  if (!v.IsString()) return Time();
  auto t = Time::ParseRfc3339(v.AsString());
  return t ? *t : Time();
}

}  // namespace

Result<std::shared_ptr<Connector>> Connector::New(const common::Settings& s, Tuning tuning) {
  std::string address = s.Address.empty() ? std::string("http://127.0.0.1:8086") : s.Address;
  if (s.Database.empty()) return Fail("database is empty");
  if (!address.starts_with("http://") && !address.starts_with("https://")) address = "http://" + address;
  std::shared_ptr<Connector> c(new Connector(s, std::move(address), std::move(tuning)));
  // Started after construction, since the thread uses the members at once. The server need not be
  // up: New succeeds anyway and a later ping finds it.
  c->StartPing();
  return c;
}

Result<std::shared_ptr<common::Connector>> NewConnector(const common::Settings& settings, Tuning tuning) {
  auto c = Connector::New(settings, std::move(tuning));
  if (!c) return Fail(c.error());
  return std::shared_ptr<common::Connector>(std::move(*c));
}

Connector::Connector(const common::Settings& s, std::string address, Tuning tuning)
    : tuning_(std::move(tuning)),
      client_(std::move(address), s.Username, s.Password, tuning_.max_response),
      database_(s.Database),
      retention_(s.Retention) {}

// The ping thread and the writer's callback hold a bare this, so Close has to end them before the
// members go.
Connector::~Connector() { Close(); }

void Connector::StartPing() {
  ping_ = std::jthread([this](std::stop_token st) {
    for (;;) {
      // Runs without ping_mu_, so a slow server does not hold up Flush or Close, which take that
      // lock.
      Ping();
      if (!running_.load()) return;
      std::unique_lock lk(ping_mu_);
      const auto wait = connected_.load() ? tuning_.ping_interval : std::min(tuning_.ping_interval, tuning_.reconnect_interval);
      // The predicate stays false, so notifications meant for Flush do not cut the wait short; the
      // time-out or a stop request ends it.
      ping_cv_.wait_for(lk, st, wait, [] { return false; });
      if (st.stop_requested() || !running_.load()) return;
    }
  });
}

void Connector::Ping() {
  auto r = client_.Ping(tuning_.ping_timeout, &abort_);
  if (!r) {
    connected_.store(false);
    if (!abort_.load()) Logger().WithError(r.error()).Error("Error connecting to InfluxDB");
    return;
  }
  connected_.store(true);
}

// Success means that the writer has taken the values, not that the server has: a failure in Flush
// shows up just in the log.
Result<> Connector::SaveTSData(const std::vector<iot::PointData>& values) {
  if (!connected_.load() || !running_.load()) return Fail("influxdb not connected");
  std::lock_guard lk(mu_);
  // Tested again because Close may have run while this call waited for mu_, and no writer may be
  // created after that.
  if (!running_.load()) return Fail("influxdb not connected");
  if (!writer_) {
    writer_ = batch::NewBatchWriter<iot::PointData>(tuning_.batch_size, tuning_.batch_interval,
                                                    [this](std::vector<iot::PointData> b) { Flush(std::move(b)); });
  }
  if (!inited_) {
    if (auto r = Init(); !r) {
      fmt::print("{}\n", r.error().What());
      std::fflush(stdout);
    }
    // Set even after a failed Init, so this path tries the set-up once.
    inited_ = true;
  }
  for (const auto& v : values) writer_->AppendData(v);
  return {};
}

// Store's first write runs the database set-up once the server answers; a failed set-up is tried
// again by the next Store, since a write into a missing database would be refused.
Result<> Connector::EnsureInit() {
  std::lock_guard lk(mu_);
  if (!running_.load()) return Fail("influxdb connector closed");
  if (store_inited_) return {};
  // Init does nothing while connected_ is false, so a direct ping sets the flag here instead of
  // waiting for the ping thread.
  if (!connected_.load()) {
    if (auto p = client_.Ping(tuning_.ping_timeout, &abort_); !p) return Fail("influxdb not connected");
    connected_.store(true);
  }
  if (auto r = Init(); !r) {
    // A server that answers but refuses the set-up (a user without the right, say) gets the
    // writes anyway, as SaveTSData does: the database may well exist.
    if (!client_.Ping(tuning_.ping_timeout, &abort_)) return Fail(r.error());
    fmt::print("{}\n", r.error().What());
    std::fflush(stdout);
  }
  store_inited_ = true;
  inited_ = true;
  return {};
}

// Writes in the calling thread and waits for the answer, so the caller learns of a failure and can
// store the values again. A body left empty by AppendLine counts as success.
Result<> Connector::Store(const std::vector<iot::PointData>& values) {
  if (auto r = EnsureInit(); !r) return r;
  std::string body;
  body.reserve(values.size() * 48);
  for (const auto& p : values) AppendLine(body, p);
  if (body.empty()) return {};
  bool retry = false;
  long status = 0;
  auto r = client_.Write(database_, "ms", body, tuning_.store_timeout, &retry, &status);
  if (r) return {};
  // Without an answer the link is marked down now, so SaveTSData and queries refuse at once until
  // a ping succeeds.
  if (status == 0) connected_.store(false);
  if (status == 404) {
    std::lock_guard lk(mu_);
    store_inited_ = false;  // the database went away: set it up again before the next write
  }
  // Lines the server cannot take (bad syntax, a field's type changed) would be refused for ever;
  // the server has stored the other lines of the batch.
  if (status == 400) {
    Logger().WithError(r.error()).Warn("influxDB Write: {} values refused", values.size());
    return {};
  }
  return Fail(r.error());
}

Result<> Connector::Init() {
  Logger().Debug("influxdb online, init connector: {}", database_);
  if (!connected_.load()) return {};
  auto created = client_.Query("", CreateDatabaseStatement(database_), tuning_.request_timeout);
  if (!created) return Fail(created.error());
  if (auto e = created->Error(); !e.empty()) return Fail(e);
  if (retention_ <= 0) return {};
  // Creating fails when the policy exists already, so the alter below then applies the configured
  // days to it. The create error is not reported; the outcome of the alter decides.
  auto rp = client_.Query("", CreateRetentionStatement(database_, retention_), tuning_.request_timeout);
  if (rp && rp->Error().empty()) return {};
  auto alter = client_.Query("", AlterRetentionStatement(database_, retention_), tuning_.request_timeout);
  if (!alter) return Fail(alter.error());
  if (auto e = alter->Error(); !e.empty()) return Fail(e);
  return {};
}

// The writer's callback. It must not take mu_: Close holds that lock while it calls
// writer_->Close, and the two could block each other.
void Connector::Flush(std::vector<iot::PointData> batch) {
  if (batch.empty()) return;
  std::string body;
  body.reserve(batch.size() * 48);
  for (const auto& p : batch) AppendLine(body, p);
  if (body.empty()) return;
  // A batch the server did not take is sent again (1 s, doubling to 10 s) until it is taken, the
  // server refuses its lines, or the connector closes: an outage of the store loses nothing.
  auto wait = std::chrono::milliseconds(1000);
  for (int attempt = 0;; ++attempt) {
    bool retry = false;
    auto r = client_.Write(database_, "ms", body, tuning_.request_timeout, &retry);
    if (r) {
      if (attempt > 0) Logger().Info("influxDB Write: {} values written after {} retries", batch.size(), attempt);
      return;
    }
    if (!retry) {
      Logger().WithError(r.error()).Warn("influxDB Write: {} values refused", batch.size());
      return;
    }
    // Tested after the write, so a batch that waits when Close begins gets one more try: closing_
    // ends the wait, the loop writes again, and another failure drops the batch.
    if (closing_.load()) {
      Logger().WithError(r.error()).Warn("influxDB Write: closing, {} values dropped", batch.size());
      return;
    }
    if (attempt == 0) Logger().WithError(r.error()).Warn("influxDB Write: {} values wait for the server", batch.size());
    std::unique_lock lk(ping_mu_);
    ping_cv_.wait_for(lk, wait, [&] { return closing_.load(); });
    wait = std::min(wait * 2, tuning_.retry_limit);
  }
}

Result<std::vector<StatementResult>> Connector::DoQuery(std::string_view database, std::string_view command) {
  if (!connected_.load()) return Fail("could not connect to influxdb");
  Logger().Debug("{}", command);
  auto r = client_.Query(database, command, tuning_.request_timeout);
  if (!r) return Fail(r.error());
  // One failing statement fails the whole command even if others brought rows, so a query over
  // several points gives a full answer or an error.
  if (auto e = r->Error(); !e.empty()) {
    Error err(e);
    Logger().WithError(err).Error("influxdb query data error");
    return Wrap("influxdb response data error", err);
  }
  return std::move(r->Results);
}

Result<std::vector<StatementResult>> Connector::RawQuery(std::string_view database, std::string_view command) {
  if (auto ok = CheckReadOnly(command); !ok) return Fail(ok.error());
  return DoQuery(database, command);
}

Result<common::QueryResponse> Connector::Query(const common::QueryRequest& req) {
  common::QueryResponse out;
  if (req.Points.empty()) return out;
  auto cmd = BuildQuery(req);
  if (!cmd) return Fail(cmd.error());
  auto res = DoQuery(database_, *cmd);
  if (!res) return Fail(res.error());
  out.Results.reserve(req.Points.size());
  // Result j belongs to point j, which relies on BuildQuery writing one statement per point in the
  // same order. A point without a series still gets an entry, with no values, so the answer lines
  // up with the request.
  for (size_t j = 0; j < req.Points.size(); ++j) {
    common::QueryResult qr{req.Points[j].DeviceID, req.Points[j].PointID, {}};
    if (j < res->size() && !(*res)[j].Series.empty()) {
      const Row& s = (*res)[j].Series.front();
      qr.Values.reserve(s.Values.size());
      for (const auto& row : s.Values) {
        common::DataItem d;
        for (size_t k = 0; k < s.Columns.size() && k < row.size(); ++k) {
          const std::string& col = s.Columns[k];
          if (col == "time") {
            d.Time = TimeOf(row[k]);
          } else if (auto* f = d.Field(col); f != nullptr && !row[k].IsNull()) {
            *f = row[k];
          }
        }
        qr.Values.push_back(std::move(d));
      }
    }
    out.Results.push_back(std::move(qr));
  }
  return out;
}

// Lists the measurements, then hands the rows of each to the callback page by page. done is called
// even when the listing failed or found nothing, so it signals the end, not success.
void Connector::FetchHistory(Time start, Time end, common::RowsFunc rows, common::DoneFunc done) {
  std::vector<std::string> names;
  if (auto res = DoQuery(database_, "show measurements"); res && !res->empty() && !res->front().Series.empty()) {
    for (const auto& row : res->front().Series.front().Values) {
      if (!row.empty() && row.front().IsString()) names.push_back(row.front().AsString());
    }
  }
  std::unique_ptr<common::SeriesResolver> resolver;
  if (tuning_.resolver && !names.empty()) {
    try {
      resolver = std::make_unique<common::SeriesResolver>(tuning_.resolver(), "_");
    } catch (const std::exception& e) {
      Logger().Error("configured points unavailable: {}", e.what());
      // With the resolver missing, ReadSeries would split names at '_' and might credit rows to
      // the wrong point, so nothing is read.
      names.clear();
    }
  }
  common::ForEachInGroups(names, tuning_.parallel_reads, [&](const std::string& name) {
    try {
      ReadSeries(name, start, end, resolver.get(), rows);
    } catch (const std::exception& e) {
      Logger().Error("read history of {}: {}", name, e.what());
    }
  });
  if (done) done();
}

void Connector::ReadSeries(const std::string& measurement, const Time& start, const Time& end,
                           const common::SeriesResolver* resolver, const common::RowsFunc& rows) {
  common::PointKey key;
  if (resolver != nullptr) {
    switch (resolver->Resolve(measurement, key)) {
      case common::SeriesResolver::Outcome::Resolved: break;
      case common::SeriesResolver::Outcome::Unknown:
        Logger().Warn("history series {} matches no configured point, not re-sent", measurement);
        return;
      case common::SeriesResolver::Outcome::Ambiguous:
        Logger().Warn("history series {} matches more than one configured point, not re-sent", measurement);
        return;
    }
  } else {
    // Without a resolver the name is split: "d1_p1" gives device d1 and point p1. A second '_'
    // ends the point ID, and a name without '_' is skipped.
    auto first = measurement.find('_');
    if (first == std::string::npos) return;
    auto second = measurement.find('_', first + 1);
    key.DeviceID = measurement.substr(0, first);
    key.PointID = measurement.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  const int64_t page = tuning_.page_size > 0 ? tuning_.page_size : 2000;
  for (int64_t offset = 0;; offset += page) {
    auto res = DoQuery(database_, FetchStatement(measurement, start, end, page, offset));
    if (!res || res->empty() || res->front().Series.empty()) return;
    const Row& s = res->front().Series.front();
    // SIZE_MAX marks an absent column and fails the tests against row.size() below: without q the
    // quality is 0, without v the row is skipped.
    size_t ti = SIZE_MAX, vi = SIZE_MAX, qi = SIZE_MAX;
    for (size_t k = 0; k < s.Columns.size(); ++k) {
      if (s.Columns[k] == "time") ti = k;
      if (s.Columns[k] == "v") vi = k;
      if (s.Columns[k] == "q") qi = k;
    }
    std::vector<iot::PointData> list;
    list.reserve(s.Values.size());
    for (const auto& row : s.Values) {
      if (vi >= row.size() || row[vi].IsNull()) continue;
      iot::PointData p;
      p.DeviceID = key.DeviceID;
      p.PointID = key.PointID;
      p.Value = row[vi];
      p.Quality = qi < row.size() ? QualityOf(row[qi]) : 0;
      p.Timestamp = ti < row.size() ? TimeOf(row[ti]) : Time();
      list.push_back(std::move(p));
    }
    if (!list.empty() && rows) rows(std::move(list));
    // Counts the rows received, not those in list, which lacks the null values. At 2000 a page,
    // 4500 rows are read at offsets 0, 2000 and 4000, and the last 500 end the loop; with exactly
    // 4000 rows the third answer has no series and returns above.
    if (static_cast<int64_t>(s.Values.size()) != page) return;
  }
}

void Connector::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  Logger().Info("close influxdb connector");
  {
    // Set under ping_mu_ so that a Flush between its test and its sleep cannot miss the
    // notification, and before writer_->Close so that a Flush in its retry loop gives up.
    std::lock_guard pl(ping_mu_);
    closing_.store(true);
  }
  ping_cv_.notify_all();
  if (writer_) writer_->Close();
  running_.store(false);
  // Cuts short a ping under way, so the join need not sit out its time-out.
  abort_.store(true);
  ping_.request_stop();
  ping_cv_.notify_all();
  if (ping_.joinable()) ping_.join();
  // Cleared after the join, because a last successful ping could set it again.
  connected_.store(false);
}

}  // namespace corvane::tsdb::influxdb
