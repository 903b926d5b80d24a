#include "tsdb/tsdb.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

// Values of the hand-off on their way to the connector in the slot.
class Spool {
 public:
  ~Spool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (task_.joinable()) task_.join();
  }

  void Push(const std::vector<iot::PointData>& values) {
    std::lock_guard lk(mu_);
    if (!task_.joinable()) task_ = std::thread([this] { Run(); });
    for (const auto& v : values) q_.push_back(v);
    while (q_.size() > kSpoolLimit) {
      q_.pop_front();
      ++dropped_;
    }
    cv_.notify_all();
  }

  size_t Size() {
    std::lock_guard lk(mu_);
    return q_.size() + in_flight_;
  }

  bool Drain(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return empty_cv_.wait_for(lk, limit, [&] { return q_.empty() && in_flight_ == 0; });
  }

 private:
  static constexpr size_t kChunk = 5000;

  void Run() {
    const auto& logger = log::Module("tsdb");
    std::unique_lock lk(mu_);
    auto last_report = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    while (true) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      if (dropped_ > 0 && std::chrono::steady_clock::now() - last_report >= std::chrono::minutes(1)) {
        logger.Error("history spool full: {} values dropped", dropped_);
        dropped_ = 0;
        last_report = std::chrono::steady_clock::now();
      }
      const size_t n = std::min(q_.size(), kChunk);
      std::vector<iot::PointData> chunk(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.begin() + n));
      q_.erase(q_.begin(), q_.begin() + n);
      in_flight_ = n;
      lk.unlock();
      bool warned = false;
      while (true) {
        if (ReadOnly()) break;
        auto c = g_slot.load();
        auto r = c ? c->SaveTSData(chunk) : Result<>(Fail("tsdb not connected"));
        if (r) break;
        if (!warned) {
          logger.Warn("save tsdb error: {}; {} values wait", r.error().What(), chunk.size());
          warned = true;
        }
        std::unique_lock w(mu_);
        if (cv_.wait_for(w, std::chrono::seconds(1), [&] { return stop_; })) return;
      }
      lk.lock();
      in_flight_ = 0;
      if (q_.empty()) empty_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, empty_cv_;
  std::deque<iot::PointData> q_;
  size_t in_flight_ = 0;
  size_t dropped_ = 0;
  bool stop_ = false;
  std::thread task_;
};

Spool& TheSpool() {
  static Spool* s = new Spool();  // lives to the end of the process: collectors may hand on late
  return *s;
}

}  // namespace

void SpoolTSData(const std::vector<iot::PointData>& values) {
  if (values.empty() || ReadOnly()) return;
  TheSpool().Push(values);
}

size_t SpooledValues() { return TheSpool().Size(); }

bool DrainSpool(std::chrono::milliseconds limit) { return TheSpool().Drain(limit); }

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
