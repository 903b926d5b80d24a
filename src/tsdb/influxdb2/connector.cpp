/*
 * Keeps one InfluxDB 2.x server in use: a background health check maintains connected_, while two
 * write paths and a query path share one client. SaveTSData hands lines to the batching write
 * interface and does not report the server's answer, whereas Store posts them itself and returns
 * the outcome. Both see to it, under mu_, that Init has been run before their first write. Query
 * builds one Flux text per requested point and copies the records into the common result type.
 */
#include "tsdb/influxdb2/connector.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "log/log.h"
#include "tsdb/influxdb2/flux.h"

namespace corvane::tsdb::influxdb2 {

namespace {

const log::Log& Logger() {
  static const log::Log l = log::Module("influxdb2");
  return l;
}

}  // namespace

Result<std::shared_ptr<Connector>> Connector::New(const common::Settings& s, Tuning tuning) {
  if (s.Address.empty()) return Fail("address is empty");
  if (s.Database.empty()) return Fail("database is empty");
  std::string address = s.Address;
  if (!address.starts_with("http://") && !address.starts_with("https://")) address = "http://" + address;
  std::string token = s.Token;
  if (token.empty() && !s.Username.empty() && !s.Password.empty()) token = s.Username + ":" + s.Password;
  std::shared_ptr<Connector> c(new Connector(std::move(address), std::move(token), s, std::move(tuning)));
  // The thread holds a bare pointer because a shared_ptr would keep the connector alive, so its
  // destructor could not run. The pointer stays valid because Close joins the thread.
  c->ping_ = std::jthread([raw = c.get()](std::stop_token st) {
    for (;;) {
      raw->Ping();
      if (!raw->running_.load()) return;
      std::unique_lock lk(raw->ping_mu_);
      // With the default tuning the next check comes after 10 s while connected, otherwise after
      // min(10 s, 1 s) = 1 s. The predicate is constantly false, so only the timeout or a stop
      // request ends the wait.
      const auto wait = raw->connected_.load() ? raw->tuning_.ping_interval
                                               : std::min(raw->tuning_.ping_interval, raw->tuning_.reconnect_interval);
      raw->ping_cv_.wait_for(lk, st, wait, [] { return false; });
      if (st.stop_requested() || !raw->running_.load()) return;
    }
  });
  return c;
}

Result<std::shared_ptr<common::Connector>> NewConnector(const common::Settings& settings, Tuning tuning) {
  auto c = Connector::New(settings, std::move(tuning));
  if (!c) return Fail(c.error());
  return std::shared_ptr<common::Connector>(std::move(*c));
}

// client_ is built from tuning_.client because the parameter has been moved from, so tuning_ must
// stay declared before client_.
Connector::Connector(std::string address, std::string token, const common::Settings& s, Tuning tuning)
    : tuning_(std::move(tuning)),
      client_(std::move(address), std::move(token), tuning_.client),
      bucket_(s.Database),
      retention_(s.Retention) {}

Connector::~Connector() { Close(); }

// "pass" sets connected_, a failed check or another status clears it, and an answer without a
// status leaves it unchanged.
void Connector::Ping() {
  auto h = client_.CheckHealth(tuning_.ping_timeout, &abort_);
  if (!h) {
    connected_.store(false);
    if (!abort_.load()) Logger().WithError(h.error()).Error("Error connecting to InfluxDB");
    return;
  }
  if (h->Status.empty()) return;  // no health answer
  if (h->Status == "pass") {
    connected_.store(true);
    return;
  }
  connected_.store(false);
  Logger().Error("InfluxDB health check fail");
}

Result<> Connector::Init() {
  Logger().Debug("influxdb online, init connector: {}", bucket_);
  if (!connected_.load()) return {};
  auto org = client_.FindOrganization(kOrganization);
  if (!org) {
    org = client_.CreateOrganization(kOrganization);
    if (!org) return Fail(org.error());
  }
  // Retention counts days: 30 becomes 2592000 seconds. The cast comes before the multiplication
  // because an int would overflow above 24855 days.
  int64_t seconds = retention_ > 0 ? int64_t{retention_} * 86400 : 0;
  return client_.CreateBucket(*org, bucket_, seconds);
}

Result<> Connector::SaveTSData(const std::vector<iot::PointData>& values) {
  if (!connected_.load() || !running_.load()) return Fail("influxdb not connected");
  std::lock_guard lk(mu_);
  // Close clears running_ while holding mu_, so a call that waited for the lock must look again
  // before it uses the client.
  if (!running_.load()) return Fail("influxdb not connected");
  if (!inited_) {
    if (auto r = Init(); !r) {
      fmt::print("{}\n", r.error().What());
      std::fflush(stdout);
    }
    inited_ = true;
  }
  WriteApi& w = client_.Writer(kOrganization, bucket_);
  std::string line;
  for (const auto& v : values) {
    line.clear();
    if (AppendLine(line, v)) w.WriteLine(line);
  }
  // Flush returns once the write is answered, even if the batch was kept for a retry or dropped,
  // so success here does not mean stored.
  w.Flush();
  return {};
}

Result<> Connector::Store(const std::vector<iot::PointData>& values) {
  {
    std::lock_guard lk(mu_);
    if (!running_.load()) return Fail("influxdb connector closed");
    if (!store_inited_) {
      auto h = client_.CheckHealth(tuning_.ping_timeout, &abort_);
      if (!h || h->Status != "pass") return Fail("influxdb not connected");
      // Init returns at once while connected_ is false, so the flag is raised first; otherwise the
      // set-up would count as done without a request.
      connected_.store(true);
      // The organisation and bucket must exist before a write. A set-up the server did not answer
      // is tried again; one it refused (a token without the right, say) is printed, as SaveTSData
      // does, and the writes go on: the bucket may well exist.
      if (auto r = Init(); !r) {
        auto again = client_.CheckHealth(tuning_.ping_timeout, &abort_);
        if (!again || again->Status != "pass") return Fail(r.error());
        fmt::print("{}\n", r.error().What());
        std::fflush(stdout);
      }
      store_inited_ = true;
      inited_ = true;
    }
  }
  std::string body;
  for (const auto& v : values) AppendLine(body, v);
  if (body.empty()) return {};
  auto r = client_.Send("POST", client_.WriteUrl(kOrganization, bucket_), std::move(body), "text/plain; charset=utf-8",
                        tuning_.store_timeout);
  if (!r) {
    connected_.store(false);
    return Fail(r.error());
  }
  if (r->status == 204 || r->status == 200) return {};
  // The next Store repeats the set-up, since the bucket or organisation may be gone; this call
  // still fails below.
  if (r->status == 404) {
    std::lock_guard lk(mu_);
    store_inited_ = false;
  }
  // Lines the server cannot parse would be refused for ever; it has stored the others.
  if (r->status == 400 || r->status == 422) {
    Logger().Warn("Write error: {}, {} values refused", ApiError(r->status, r->body), values.size());
    return {};
  }
  return Fail(ApiError(r->status, r->body));
}

Result<common::QueryResponse> Connector::Query(const common::QueryRequest& req) {
  common::QueryResponse out;
  if (req.Points.empty()) return out;
  // Every text is checked before the first query goes out.
  std::vector<std::string> texts;
  for (const auto& p : req.Points) {
    auto f = BuildFlux(bucket_, req, p);
    if (!f) return Fail(f.error());
    texts.push_back(std::move(*f));
  }
  for (size_t i = 0; i < req.Points.size(); ++i) {
    auto records = client_.Query(kOrganization, texts[i]);
    if (!records) return Fail(records.error());
    common::QueryResult qr{req.Points[i].DeviceID, req.Points[i].PointID, {}};
    qr.Values.reserve(records->size());
    for (auto& r : *records) {
      common::DataItem d;
      if (!r.Value.IsNull()) d.Value = std::move(r.Value);
      if (r.Time) d.Time = *r.Time;
      qr.Values.push_back(std::move(d));
    }
    out.Results.push_back(std::move(qr));
  }
  return out;
}

void Connector::FetchHistory(Time, Time, common::RowsFunc, common::DoneFunc done) {
  if (done) done();
}

void Connector::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  Logger().Info("close influxdb connector");
  // The order matters: the flags and the stop request let the health check end, and it is joined
  // before client_ closes because it uses that client. Joining under mu_ works only as long as
  // Ping does not take mu_. connected_ is cleared last, since a final check may have set it.
  running_.store(false);
  abort_.store(true);
  ping_.request_stop();
  ping_cv_.notify_all();
  if (ping_.joinable()) ping_.join();
  client_.Close();
  connected_.store(false);
}

}  // namespace corvane::tsdb::influxdb2
