#include "tsdb/tsdb.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "tsdb/segments.h"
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

// Values of the hand-off on their way to the connector in the slot. Memory is the first level;
// with a disk level open, values go to segment files while the store does not take them (and
// whenever older ones already wait there), and are replayed from there in order. One task does
// all sending and all disk writes, so the order of the values is kept across both levels.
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

  Result<> OpenDisk(const std::filesystem::path& dir, uint64_t limit_bytes) {
    std::lock_guard lk(mu_);
    if (disk_) return {};
    auto s = SegmentStore::Open(dir, SegmentStore::Options{limit_bytes, kSegmentBytes});
    if (!s) return Fail(s.error());
    const auto& found = (*s)->Found();
    const auto& logger = log::Module("tsdb");
    if (found.cut_files > 0)
      logger.Warn("history spool: {} bytes of a torn or damaged tail cut off in {} segment files", found.cut_bytes,
                  found.cut_files);
    if (found.records > 0) logger.Info("history spool: {} batches from before the restart wait on the disk", found.records);
    disk_ = std::move(*s);
    disk_records_ = disk_->Records();
    recovered_left_ = disk_records_;
    EnsureTask();
    cv_.notify_all();
    return {};
  }

  void Push(const std::vector<iot::PointData>& values) {
    std::lock_guard lk(mu_);
    EnsureTask();
    for (const auto& v : values) q_.push_back(v);
    while (q_.size() > kSpoolLimit) {
      q_.pop_front();
      ++dropped_;
    }
    cv_.notify_all();
  }

  size_t Size() {
    std::lock_guard lk(mu_);
    return q_.size() + in_flight_ + disk_values_;
  }

  bool Drain(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    draining_ = true;
    cv_.notify_all();
    // While it waits, memory goes to the disk at once; what is still in memory at the end too.
    const bool done = empty_cv_.wait_for(lk, limit, [&] { return Idle(); });
    if (!done && disk_) {
      spill_all_ = true;
      cv_.notify_all();
      empty_cv_.wait_for(lk, std::chrono::seconds(2), [&] { return q_.empty() && in_flight_ == 0; });
    }
    draining_ = false;
    return q_.empty() && in_flight_ == 0 && disk_records_ == 0;
  }

 private:
  static constexpr size_t kChunk = 5000;            // values per write while the spool keeps up
  static constexpr size_t kCatchUpChunk = 50000;     // while it is behind
  static constexpr size_t kRecordValues = 25000;     // values per disk record at most
  static constexpr size_t kPeekBytes = size_t{2} << 20;  // disk records read for one write
  static constexpr size_t kMemoryLevel = 100000;     // memory beyond this goes to the disk at once
  static constexpr uint64_t kSegmentBytes = uint64_t{8} << 20;
  // While behind, memory goes to the disk this often: the most a kill of the process can lose.
  static constexpr auto kSpillEvery = std::chrono::milliseconds(500);
  static constexpr auto kRetryFirst = std::chrono::milliseconds(1000);
  static constexpr auto kRetryLimit = std::chrono::milliseconds(5000);

  void EnsureTask() {
    if (!task_.joinable()) task_ = std::thread([this] { Run(); });
  }

  bool Idle() const { return q_.empty() && in_flight_ == 0 && disk_records_ == 0; }

  // Writes values (older than anything in memory, newer than anything on disk) to the disk.
  // What could not be written goes back to the front of memory. Called by the task, unlocks.
  void SpillValues(std::unique_lock<std::mutex>& lk, std::vector<iot::PointData> values) {
    in_flight_ += values.size();
    lk.unlock();
    size_t written = 0, dropped = 0;
    Result<size_t> a = size_t{0};
    while (written < values.size()) {
      const size_t n = std::min(kRecordValues, values.size() - written);
      std::vector<iot::PointData> part(values.begin() + written, values.begin() + written + n);
      a = disk_->Append(EncodeSpoolRecord(part));
      if (!a) break;
      dropped += *a;
      written += n;
    }
    lk.lock();
    in_flight_ -= values.size();
    const auto& logger = log::Module("tsdb");
    if (!a && !disk_error_logged_) {
      logger.WithError(a.error()).Error("history spool: cannot write to the disk; values wait in memory");
      disk_error_logged_ = true;
    } else if (a) {
      disk_error_logged_ = false;
    }
    if (written < values.size())
      q_.insert(q_.begin(), std::make_move_iterator(values.begin() + written), std::make_move_iterator(values.end()));
    disk_values_ += written;
    if (dropped > 0) {
      // Whole oldest segments went: their values are no longer counted.
      logger.Error("history spool on disk full: the oldest {} batches dropped", dropped);
      const size_t from_before = std::min(dropped, recovered_left_);
      recovered_left_ -= from_before;
      disk_values_ -= std::min(disk_values_, (dropped - from_before) * kRecordValues);
    }
    disk_records_ = disk_->Records();
    if (disk_records_ == 0) disk_values_ = 0;
    last_spill_ = std::chrono::steady_clock::now();
  }

  void Spill(std::unique_lock<std::mutex>& lk) {
    std::vector<iot::PointData> all(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
    q_.clear();
    spill_all_ = false;
    SpillValues(lk, std::move(all));
  }

  void ReportDrops(const log::Log& logger) {
    if (dropped_ > 0 && std::chrono::steady_clock::now() - last_report_ >= std::chrono::minutes(1)) {
      logger.Error("history spool full: {} values dropped", dropped_);
      dropped_ = 0;
      last_report_ = std::chrono::steady_clock::now();
    }
  }

  void Run() {
    const auto& logger = log::Module("tsdb");
    std::unique_lock lk(mu_);
    last_report_ = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    auto wait = kRetryFirst;
    std::chrono::steady_clock::time_point next_try{};
    bool warned = false;
    while (true) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty() || disk_records_ > 0; });
      if (stop_) return;
      ReportDrops(logger);
      const auto now = std::chrono::steady_clock::now();
      const bool behind = failing_ || disk_records_ > 0;
      if (disk_ && !q_.empty() &&
          (spill_all_ || q_.size() >= kMemoryLevel || (behind && (draining_ || now - last_spill_ >= kSpillEvery)))) {
        Spill(lk);
        if (Idle()) empty_cv_.notify_all();
        continue;
      }
      if (failing_ && now < next_try) {
        auto until = next_try;
        if (disk_ && !q_.empty()) until = std::min(until, last_spill_ + kSpillEvery);
        cv_.wait_until(lk, until, [&] {
          return stop_ || (disk_ && !q_.empty() && (spill_all_ || draining_ || q_.size() >= kMemoryLevel));
        });
        continue;
      }

      std::vector<iot::PointData> batch;
      size_t from_disk = 0;        // records of the disk in the batch
      std::vector<size_t> counts;  // their values
      if (disk_records_ > 0) {
        lk.unlock();
        auto recs = disk_->Peek(kPeekBytes);
        std::vector<iot::PointData> values;
        size_t bad = 0;
        if (recs) {
          for (const auto& r : *recs) {
            auto d = DecodeSpoolRecord(r);
            if (!d) {
              ++bad;
              break;
            }
            counts.push_back(d->size());
            values.insert(values.end(), std::make_move_iterator(d->begin()), std::make_move_iterator(d->end()));
            ++from_disk;
          }
        }
        lk.lock();
        if (!recs) logger.WithError(recs.error()).Error("history spool");
        if (from_disk == 0 && bad > 0) {
          // A record that passed its check yet does not decode cannot be replayed: skip it.
          logger.Error("history spool: an unreadable batch skipped");
          lk.unlock();
          auto popped = disk_->Pop(1);
          lk.lock();
          (void)popped;
        }
        disk_records_ = disk_->Records();
        if (from_disk == 0) {
          if (disk_records_ == 0) disk_values_ = 0;
          if (Idle()) empty_cv_.notify_all();
          continue;
        }
        batch = std::move(values);
      } else {
        const size_t n = std::min(q_.size(), q_.size() > 2 * kChunk ? kCatchUpChunk : kChunk);
        batch.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.begin() + n));
        q_.erase(q_.begin(), q_.begin() + n);
        in_flight_ = n;
      }
      lk.unlock();
      Result<> r;
      if (!ReadOnly()) {
        auto c = g_slot.load();
        r = c ? c->Store(batch) : Result<>(Fail("tsdb not connected"));
      }
      lk.lock();
      if (r) {
        if (failing_) logger.Info("history store takes values again; {} batches wait on the disk", disk_records_);
        failing_ = false;
        warned = false;
        wait = kRetryFirst;
        if (from_disk > 0) {
          lk.unlock();
          auto popped = disk_->Pop(from_disk);
          lk.lock();
          if (!popped) logger.WithError(popped.error()).Error("history spool");
          for (size_t n : counts) {
            if (recovered_left_ > 0) {
              --recovered_left_;
            } else {
              disk_values_ -= std::min(disk_values_, n);
            }
          }
          disk_records_ = disk_->Records();
          if (disk_records_ == 0) disk_values_ = 0;
        }
        in_flight_ = 0;
        if (Idle()) empty_cv_.notify_all();
        continue;
      }
      if (!warned) {
        logger.Warn("save tsdb error: {}; {} values wait", r.error().What(), batch.size() + q_.size());
        warned = true;
      }
      failing_ = true;
      next_try = std::chrono::steady_clock::now() + wait;
      wait = std::min(wait * 2, kRetryLimit);
      if (from_disk == 0) {
        in_flight_ = 0;
        if (disk_) {
          SpillValues(lk, std::move(batch));  // the oldest values of all: the disk is empty
          last_spill_ = {};                   // and memory follows them at once
        } else {
          q_.insert(q_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        }
      }
      if (Idle()) empty_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, empty_cv_;
  std::deque<iot::PointData> q_;
  size_t in_flight_ = 0;
  size_t dropped_ = 0;
  bool stop_ = false;
  bool failing_ = false;    // the last write was not taken
  bool draining_ = false;   // the stop sequence waits
  bool spill_all_ = false;  // the stop sequence gave up waiting: memory goes to the disk
  bool disk_error_logged_ = false;
  std::unique_ptr<SegmentStore> disk_;  // set once; used by the task only
  size_t disk_records_ = 0;
  size_t disk_values_ = 0;     // values this run wrote to the disk and not yet delivered
  size_t recovered_left_ = 0;  // records found at start not yet delivered (their values uncounted)
  std::chrono::steady_clock::time_point last_spill_{}, last_report_{};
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

Result<> OpenSpoolFolder(const std::filesystem::path& dir, uint64_t limit_bytes) {
  return TheSpool().OpenDisk(dir, limit_bytes);
}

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
