/*
 * Writes points to IoTDB, answers point queries and reads stored history back, all through one
 * Session. Writes take two routes: SaveTSData hands values to a batch writer that later calls
 * Flush, while Store sends at once and reports whether a retry makes sense. Both run Init before
 * the first write, with mu_ guarding the writer, that one-time step and closing. Reads take no
 * lock here and rely on the session's own. Close shuts the writer before the session, so a last
 * Flush still finds it open.
 */
#include "tsdb/iotdb/connector.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "log/log.h"
#include "tsdb/iotdb/sql.h"

namespace corvane::tsdb::iotdb {

namespace {

const log::Log& Logger() {
  static const log::Log l = log::Module("iotdb");
  return l;
}

// Cuts at commas, trims blanks and tabs, and drops empty pieces: "a:1, ,b:2," gives "a:1" and
// "b:2". An address of only commas and blanks gives an empty list, which New replaces with
// kDefaultNode.
std::vector<std::string> SplitNodes(std::string_view address) {
  std::vector<std::string> nodes;
  size_t start = 0;
  for (;;) {
    size_t comma = address.find(',', start);
    std::string_view n = address.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.remove_prefix(1);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
    if (!n.empty()) nodes.emplace_back(n);
    // Tested after the piece is stored, because the last node has no comma behind it.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return nodes;
}

// BuildStatement names the last_value column "la", so that alias is mapped to Last by hand. Query
// skips a column for which this returns null.
std::optional<corvane::Value>* FieldOf(common::DataItem& d, std::string_view column) {
  if (column == "la") return &d.Last;
  return d.Field(column);
}

}  // namespace

Result<std::shared_ptr<Connector>> Connector::New(const common::Settings& s, Tuning tuning) {
  if (s.Database.empty()) return Fail("database is empty");
  std::vector<std::string> nodes = SplitNodes(s.Address);
  if (nodes.empty()) nodes.emplace_back(kDefaultNode);
  auto session = std::make_unique<Session>(std::move(nodes), s.Username, s.Password, tuning.open_timeout,
                                           tuning.max_response);
  // The session is opened before the connector exists, so a Connector is never handed out with a
  // session that failed to open.
  if (auto r = session->Open(); !r) return Fail(r.error());
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Connector>(new Connector(std::move(session), s, std::move(tuning)));
}

Result<std::shared_ptr<common::Connector>> NewConnector(const common::Settings& settings, Tuning tuning) {
  auto c = Connector::New(settings, std::move(tuning));
  if (!c) return Fail(c.error());
  return std::shared_ptr<common::Connector>(std::move(*c));
}

Connector::Connector(std::unique_ptr<Session> session, const common::Settings& s, Tuning tuning)
    : tuning_(std::move(tuning)), session_(std::move(session)), database_(s.Database), keep_(s.Retention) {}

Connector::~Connector() { Close(); }

// Success means the values were handed to the writer, not that IoTDB has them; later write errors
// show up only in Flush's log. Unlike Store, this does not reopen a lost session.
Result<> Connector::SaveTSData(const std::vector<iot::PointData>& values) {
  std::lock_guard lk(mu_);
  if (!running_.load() || !session_->IsOpen()) return Fail("session not opened");
  if (!writer_) {
    // The callback captures this, so the writer must not run on after the connector is gone; the
    // destructor's Close sees to its shutdown.
    writer_ = batch::NewBatchWriter<iot::PointData>(tuning_.batch_size, tuning_.batch_interval,
                                                    [this](std::vector<iot::PointData> b) { Flush(std::move(b)); });
  }
  if (!inited_) {
    inited_ = true;
    Init();
  }
  for (const auto& v : values) writer_->AppendData(v);
  return {};
}

// Returns an error only where sending the same values again can help: session closed, reopening
// failed, or no node answered. Values IoTDB refuses, or that RecordOf cannot represent, count as
// done. The lock covers only the preparation, so a slow insert does not hold up SaveTSData.
Result<> Connector::Store(const std::vector<iot::PointData>& values) {
  {
    std::lock_guard lk(mu_);
    if (!running_.load()) return Fail("session not opened");
    // A session whose nodes all went away is opened again here, so a store that is back is used.
    if (!session_->IsOpen()) {
      if (auto r = session_->Open(); !r) return Fail(r.error());
    }
    if (!inited_) {
      inited_ = true;
      Init();
    }
  }
  std::vector<InsertRecord> records;
  records.reserve(values.size());
  for (const auto& p : values) {
    if (auto r = RecordOf(database_, p)) records.push_back(std::move(*r));
  }
  // Nothing here has a storable form, and a retry would not change that, so the caller is told to
  // move on.
  if (records.empty()) return {};
  bool unanswered = true;
  auto r = session_->InsertRecords(records, tuning_.write_timeout, &unanswered);
  if (r) return {};
  if (unanswered) return Fail(r.error());
  // An answered refusal (a type the series does not have) would be refused again for ever.
  Logger().WithError(r.error()).Warn("iotdb write error: {} values refused", values.size());
  return {};
}

// Both callers hold mu_ and set inited_ first, so this runs once per connector. Results are
// ignored: a failed count leaves exists false, and creating a group that is already there is
// merely refused. The TTL is sent even for an existing group, so a changed retention takes effect
// at the next start.
void Connector::Init() {
  bool exists = false;
  auto counted = session_->ExecuteQuery(CountStorageGroupStatement(database_), tuning_.query_timeout);
  if (counted) {
    // A missing column gives -1, for which At returns null, so exists stays false without a
    // separate check.
    int col = counted->Column("storage group");
    for (size_t row = 0; row < counted->Rows(); ++row) {
      const Value* v = counted->At(col, row);
      if (v != nullptr && v->ToInt64().value_or(0) > 0) exists = true;
    }
  }
  if (!exists) (void)session_->ExecuteNonQuery(SetStorageGroupStatement(database_), tuning_.query_timeout);
  (void)session_->ExecuteNonQuery(TtlStatement(database_, keep_), tuning_.query_timeout);
}

// Must not lock mu_: SaveTSData and Close hold it while calling into the writer, and a flush on
// their thread would deadlock. There is no caller to report to, so a failed batch is logged and
// dropped.
void Connector::Flush(std::vector<iot::PointData> batch) {
  if (batch.empty()) return;
  std::vector<InsertRecord> records;
  records.reserve(batch.size());
  for (const auto& p : batch) {
    if (auto r = RecordOf(database_, p)) records.push_back(std::move(*r));
  }
  if (records.empty()) return;
  if (auto r = session_->InsertRecords(records, tuning_.write_timeout); !r) {
    Logger().WithError(r.error()).Warn("iotdb write error");
  }
}

Result<common::QueryResponse> Connector::Query(const common::QueryRequest& req) {
  if (!running_.load() || !session_->IsOpen()) return Fail("iotdb session not opened");
  common::QueryResponse out;
  if (req.Points.empty()) return out;
  // All statements are built before the first is sent, so one invalid ID or aggregation fails the
  // request without any query having run.
  std::vector<std::string> statements;
  for (const auto& p : req.Points) {
    auto s = BuildStatement(database_, req, p);
    if (!s) return Fail(s.error());
    statements.push_back(std::move(*s));
  }
  for (size_t i = 0; i < req.Points.size(); ++i) {
    fmt::print("{}\n", statements[i]);
    std::fflush(stdout);
    auto ds = session_->ExecuteQuery(statements[i], tuning_.query_timeout);
    if (!ds) return Fail(ds.error());
    // Results follow the order of req.Points; a point without rows still gets an entry, with empty
    // Values.
    common::QueryResult qr{req.Points[i].DeviceID, req.Points[i].PointID, {}};
    const size_t rows = ds->Rows();
    qr.Values.reserve(rows);
    for (size_t row = 0; row < rows; ++row) {
      common::DataItem d;
      if (row < ds->Timestamps.size()) d.Time = Time::FromUnixMilli(ds->Timestamps[row]);
      for (size_t c = 0; c < ds->Columns.size(); ++c) {
        auto* f = FieldOf(d, ds->Columns[c]);
        const Value* v = ds->At(static_cast<int>(c), row);
        // A null leaves the optional unset, which keeps "no value in this window" apart from a
        // real 0.
        if (f != nullptr && v != nullptr && !v->IsNull()) *f = *v;
      }
      qr.Values.push_back(std::move(d));
    }
    out.Results.push_back(std::move(qr));
  }
  return out;
}

// done is called at the end even when the device list could not be read or single devices failed,
// so it marks the end of the run, not its success.
void Connector::FetchHistory(Time start, Time end, common::RowsFunc rows, common::DoneFunc done) {
  std::vector<std::string> paths;
  if (auto ds = session_->ExecuteQuery("show devices " + StorageGroup(database_) + ".**", tuning_.query_timeout)) {
    int col = ds->Column("devices");
    for (size_t row = 0; row < ds->Rows(); ++row) {
      const Value* v = ds->At(col, row);
      if (v != nullptr && v->IsString()) paths.push_back(v->AsString());
    }
  }
  std::unique_ptr<common::SeriesResolver> resolver;
  if (tuning_.resolver && !paths.empty()) {
    try {
      resolver = std::make_unique<common::SeriesResolver>(tuning_.resolver(), ".");
    } catch (const std::exception& e) {
      Logger().Error("configured points unavailable: {}", e.what());
      // With no resolver object, ReadDevice would fall back to splitting paths and could re-send
      // under wrong IDs, so nothing is read at all.
      paths.clear();
    }
  }
  const int64_t start_ms = start.UnixMilli();
  const int64_t end_ms = end.UnixMilli();
  // The lambda borrows locals and rows by reference, so it must have finished for every path
  // before this function returns. Exceptions are caught per device, so one bad device does not
  // stop the others.
  common::ForEachInGroups(paths, tuning_.parallel_reads, [&](const std::string& path) {
    try {
      ReadDevice(path, start_ms, end_ms, resolver.get(), rows);
    } catch (const std::exception& e) {
      Logger().Error("read history of {}: {}", path, e.what());
    }
  });
  if (done) done();
}

void Connector::ReadDevice(const std::string& path, int64_t start_ms, int64_t end_ms,
                           const common::SeriesResolver* resolver, const common::RowsFunc& rows) {
  // The path goes into the statement text exactly as the server listed it, and these characters
  // would break that statement up.
  if (path.find_first_of(";\r\n") != std::string::npos) {
    Logger().Warn("device path {} cannot be read back, not re-sent", path);
    return;
  }
  auto nodes = SplitPath(path);
  if (!nodes || nodes->size() < 2) return;
  common::PointKey key;
  if (resolver != nullptr) {
    // The nodes after "root.<database>" are the device ID and the point ID, each may hold ".".
    std::string rest;
    // "root.plant.line1.pump.temp" gives "line1.pump.temp"; the resolver decides where the device
    // ID ends. A path of another shape leaves rest empty.
    if (nodes->size() >= 4 && (*nodes)[0] == "root" && (*nodes)[1] == database_) {
      for (size_t i = 2; i < nodes->size(); ++i) {
        if (i > 2) rest += '.';
        rest += (*nodes)[i];
      }
    }
    switch (resolver->Resolve(rest, key)) {
      case common::SeriesResolver::Outcome::Resolved: break;
      case common::SeriesResolver::Outcome::Unknown:
        Logger().Warn("history device {} matches no configured point, not re-sent", path);
        return;
      case common::SeriesResolver::Outcome::Ambiguous:
        Logger().Warn("history device {} matches more than one configured point, not re-sent", path);
        return;
    }
  } else {
    // Here the same path gives device "pump" and point "temp".
    key.DeviceID = (*nodes)[nodes->size() - 2];
    key.PointID = (*nodes)[nodes->size() - 1];
  }
  const int64_t page = tuning_.page_size > 0 ? tuning_.page_size : 2000;
  // With a page of 2000, 4500 rows arrive as 2000, 2000 and 500. Exactly 4000 rows cost a third,
  // empty query.
  for (int64_t offset = 0;; offset += page) {
    auto ds = session_->ExecuteQuery(FetchStatement(path, start_ms, end_ms, page, offset), tuning_.query_timeout);
    if (!ds) return;
    const int vc = ds->Column("v");
    const int qc = ds->Column("q");
    const size_t n = ds->Rows();
    std::vector<iot::PointData> list;
    list.reserve(n);
    for (size_t row = 0; row < n; ++row) {
      const Value* v = ds->At(vc, row);
      if (v == nullptr || v->IsNull()) continue;
      iot::PointData p;
      p.DeviceID = key.DeviceID;
      p.PointID = key.PointID;
      p.Value = *v;
      if (const Value* q = ds->At(qc, row); q != nullptr && q->IsInteger()) {
        auto qi = q->ToInt64();
        if (qi && *qi >= INT32_MIN && *qi <= INT32_MAX) p.Quality = static_cast<uint16_t>(*qi);
      }
      p.Timestamp = row < ds->Timestamps.size() ? Time::FromUnixMilli(ds->Timestamps[row]) : Time();
      list.push_back(std::move(p));
    }
    if (!list.empty() && rows) rows(std::move(list));
    // Counts the rows received, not list.size(): rows with a null "v" were skipped, and a full
    // page containing some must not end the loop.
    if (static_cast<int64_t>(n) < page) return;
  }
}

// Safe to repeat: running_ is cleared the first time, so the destructor's call after an explicit
// Close returns early.
void Connector::Close() {
  std::lock_guard lk(mu_);
  if (!running_.load()) return;
  Logger().Info("close iotdb connector");
  if (writer_) writer_->Close();
  running_.store(false);
  session_->Close();
}

}  // namespace corvane::tsdb::iotdb
