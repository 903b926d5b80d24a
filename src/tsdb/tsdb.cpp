#include "tsdb/tsdb.h"

#include <atomic>
#include <mutex>

#include "log/log.h"
#include "tsdb/influxdb/connector.h"
#include "tsdb/influxdb2/connector.h"
#include "tsdb/iotdb/connector.h"

namespace corvane::tsdb {

namespace {

std::atomic<std::shared_ptr<Connector>> g_slot;
std::mutex g_start_mu;  // one Start at a time, so two never both create a connector
std::atomic<bool> g_read_only{false};
std::atomic<std::shared_ptr<const std::function<bool()>>> g_read_only_source;
std::atomic<std::shared_ptr<const PointResolver>> g_resolver;

// Reads the installed resolver when the re-send asks, so a later SetPointResolver counts.
PointResolver ForwardingResolver() {
  if (!g_resolver.load()) return {};
  return [] {
    auto r = g_resolver.load();
    return r && *r ? (*r)() : std::vector<PointKey>{};
  };
}

bool ReadOnly() {
  if (auto src = g_read_only_source.load(); src && *src) return (*src)();
  return g_read_only.load();
}

}  // namespace

std::shared_ptr<Connector> CurrentConnector() { return g_slot.load(); }

std::shared_ptr<Connector> ExchangeConnector(std::shared_ptr<Connector> c) { return g_slot.exchange(std::move(c)); }

Result<std::shared_ptr<Connector>> Start(const Settings& s) {
  if (!s.Enabled) return Fail("tsdb not enabled");
  std::lock_guard lk(g_start_mu);
  if (auto c = g_slot.load()) return c;
  g_read_only.store(s.ReadOnly);
  log::Module("tsdb").Info("创建 {} 连接器: {}", s.Type, s.Address);
  Result<std::shared_ptr<Connector>> c;
  if (s.Type == "InfluxDB") {
    influxdb::Tuning t;
    t.resolver = ForwardingResolver();
    c = influxdb::NewConnector(s, std::move(t));
  } else if (s.Type == "InfluxDB2") {
    c = influxdb2::NewConnector(s);
  } else if (s.Type == "IoTDB") {
    iotdb::Tuning t;
    t.resolver = ForwardingResolver();
    c = iotdb::NewConnector(s, std::move(t));
  } else {
    return Failf("tsdb type not supported:{}", s.Type);
  }
  if (!c) return Fail(c.error());
  g_slot.store(*c);
  return *c;
}

void Close() {
  if (auto c = g_slot.exchange(nullptr)) c->Close();
}

Result<> SaveTSData(const std::vector<iot::PointData>& values) {
  if (ReadOnly()) return {};
  auto c = g_slot.load();
  if (!c) return Fail("tsdb not connected");
  return c->SaveTSData(values);
}

Result<std::vector<influxdb::StatementResult>> RawQuery(std::string_view database, std::string_view command) {
  auto c = std::dynamic_pointer_cast<influxdb::Connector>(g_slot.load());
  if (!c) return Fail("influxdb client is nil");
  return c->RawQuery(database, command);
}

void FetchHistory(Time start, Time end, RowsFunc rows, DoneFunc done) {
  auto c = g_slot.load();
  if (!c) return;
  c->FetchHistory(start, end, std::move(rows), std::move(done));
}

void SetReadOnlySource(std::function<bool()> source) {
  g_read_only_source.store(source ? std::make_shared<const std::function<bool()>>(std::move(source)) : nullptr);
}

void SetPointResolver(PointResolver resolver) {
  g_resolver.store(resolver ? std::make_shared<const PointResolver>(std::move(resolver)) : nullptr);
}

}  // namespace corvane::tsdb
