// History storage: line-protocol encoding per value, and SaveTSData throughput into a local influxd
// (CORVANE_INFLUXDB_URL) for several call and batch sizes, all values written and counted; the
// spool's disk level (values written to and read back from segment files) and the catch-up rate
// of Store batches of the live and the behind size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "tsdb/influxdb/client.h"
#include "tsdb/influxdb/connector.h"
#include "tsdb/influxdb/influxql.h"
#include "tsdb/influxdb2/flux.h"
#include "tsdb/segments.h"

namespace {

using namespace corvane;

// Makes n values of one point name over 100 devices, each 1 ms after the one before. InfluxDB
// overwrites a point with the same series and time, so the distinct times let the stored count
// reach n. Example: i = 107 gives device-7, 20 + 107/7 ≈ 35.29 and the time t0 + 107 ms.
std::vector<iot::PointData> Values(size_t n, int64_t t0) {
  std::vector<iot::PointData> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    v.push_back(iot::PointData{"device-" + std::to_string(i % 100), "temperature", Value(20.0 + double(i % 1000) / 7.0),
                               0, Time::FromUnixMilli(t0 + int64_t(i)), false});
  }
  return v;
}

void BM_LineProtocolInflux1(benchmark::State& state) {
  auto v = Values(1000, 1700000000000);
  std::string out;
  // clear() in the loop keeps the capacity, so the passes measure the encoding rather than
  // repeated growth of the buffer.
  out.reserve(1 << 16);
  for (auto _ : state) {
    out.clear();
    for (const auto& p : v) tsdb::influxdb::AppendLine(out, p);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(v.size()));
}
BENCHMARK(BM_LineProtocolInflux1);

void BM_LineProtocolInflux2(benchmark::State& state) {
  // The same input as in the Influx 1 benchmark, so the two rates can be compared directly.
  auto v = Values(1000, 1700000000000);
  std::string out;
  out.reserve(1 << 16);
  for (auto _ : state) {
    out.clear();
    for (const auto& p : v) tsdb::influxdb2::AppendLine(out, p);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(v.size()));
}
BENCHMARK(BM_LineProtocolInflux2);

// The local influxd of the store benchmarks (CORVANE_INFLUXDB_URL); nullptr (and the run
// skipped) without one.
const char* InfluxUrl(benchmark::State& state) {
  const char* url = std::getenv("CORVANE_INFLUXDB_URL");
  // An empty variable counts as unset. The run is already marked as skipped when nullptr is
  // returned, so the caller just has to return.
  if (url == nullptr || *url == 0) {
    state.SkipWithError("CORVANE_INFLUXDB_URL not set");
    return nullptr;
  }
  log::Std().SetLevel(log::Level::Warn);
  return url;
}

// Writes `total` values in calls of state.range(0) values through a writer with batches of
// state.range(1); the time runs from the first call until Close has written the last batch.
void BM_SaveTSDataInfluxDB(benchmark::State& state) {
  const char* url = InfluxUrl(state);
  if (url == nullptr) return;
  const size_t per_call = size_t(state.range(0));
  const int64_t batch = state.range(1);
  const size_t total = 200000;
  // Process ID and arguments are part of the name, so the drops before and after a run touch only
  // the database of this variant.
  const std::string db = "corvane_bench_" + std::to_string(::getpid()) + "_" + std::to_string(per_call) + "_" + std::to_string(batch);
  tsdb::influxdb::Client admin(url, "", "", size_t{16} << 20);
  // Starts an hour back: 200,000 values at 1 ms span 200 s, so every timestamp lies in the past.
  const int64_t t0 = Time::Now().UnixMilli() - 3600000;
  auto values = Values(total, t0);
  int64_t stored = 0;
  for (auto _ : state) {
    (void)admin.Query("", "DROP DATABASE \"" + db + "\"", std::chrono::seconds(30));
    tsdb::common::Settings s;
    s.Address = url;
    s.Database = db;
    tsdb::influxdb::Tuning t;
    t.batch_size = batch;
    t.ping_interval = std::chrono::milliseconds(20);
    auto c = tsdb::influxdb::Connector::New(s, t);
    if (!c) {
      state.SkipWithError(c.error().What().c_str());
      return;
    }
    while (!(*c)->Connected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The clock starts once the connection is up, so setup is not charged to the writes.
    auto start = std::chrono::steady_clock::now();
    std::vector<iot::PointData> call;
    for (size_t i = 0; i < total; i += per_call) {
      // min() cuts the last call short when per_call does not divide the total. Copying the values
      // into the call is part of the measured time.
      call.assign(values.begin() + long(i), values.begin() + long(std::min(total, i + per_call)));
      if (auto r = (*c)->SaveTSData(call); !r) {
        state.SkipWithError(r.error().What().c_str());
        return;
      }
    }
    (*c)->Close();
    // UseManualTime takes the time from here, which leaves out the database drops and the count
    // below.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The pattern matches every measurement, so the result may hold several series. Each has one
    // row of time and count, which is why the loop below adds up column 1.
    auto n = admin.Query(db, "SELECT count(\"v\") FROM /.*/", std::chrono::seconds(30));
    stored = 0;
    if (n) {
      for (const auto& r : n->Results) {
        for (const auto& row : r.Series) {
          if (!row.Values.empty() && row.Values[0].size() > 1) stored += row.Values[0][1].ToInt64().value_or(0);
        }
      }
    }
    (void)admin.Query("", "DROP DATABASE \"" + db + "\"", std::chrono::seconds(30));
  }
  state.counters["values/s"] = benchmark::Counter(double(total) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["stored"] = double(stored);
  // Worked out by rounding up, not measured: 200,000 values make 40 requests at a batch of 5000
  // and 4000 at a batch of 50.
  state.counters["requests"] = double((total + size_t(batch) - 1) / size_t(batch));
}
// The first three pairs vary the call size at a fixed batch of 5000; the last three vary the batch
// at a fixed call size of 5000.
BENCHMARK(BM_SaveTSDataInfluxDB)
    ->ArgNames({"per_call", "batch"})
    ->Args({1, 5000})
    ->Args({100, 5000})
    ->Args({5000, 5000})
    ->Args({5000, 500})
    ->Args({5000, 50})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Values through the disk level: encoded, appended (each record flushed to the disk), then read
// back, checked and decoded, in records of the spool's size.
void BM_SpoolDiskLevel(benchmark::State& state) {
  // Together 200,000 values per pass.
  const size_t per_record = 25000, records = 8;
  auto values = Values(per_record, 1700000000000);
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/corvane-bench-spool-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::filesystem::path dir(tmpl);
  double spill_s = 0, replay_s = 0;
  for (auto _ : state) {
    auto s = tsdb::SegmentStore::Open(dir / "spool", {uint64_t{1} << 30, uint64_t{8} << 20});
    if (!s) {
      state.SkipWithError(s.error().What().c_str());
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    // Encoding is inside the loop and so belongs to the spill time. The result of Append is
    // dropped here; a record that was not stored shows up in the count check below.
    for (size_t i = 0; i < records; ++i) (void)(*s)->Append(tsdb::EncodeSpoolRecord(values));
    auto t1 = std::chrono::steady_clock::now();
    size_t back = 0;
    for (;;) {
      auto recs = (*s)->Peek(size_t{2} << 20);
      // A read error ends the loop just as an empty store does; the values it leaves behind then
      // make the count too small.
      if (!recs || recs->empty()) break;
      // A record that cannot be decoded adds 0, so it also fails the check. Pop afterwards takes
      // off as many records as were just read, which lets the next Peek move on.
      for (const auto& r : *recs) back += tsdb::DecodeSpoolRecord(r).value_or(std::vector<iot::PointData>{}).size();
      (void)(*s)->Pop(recs->size());
    }
    auto t2 = std::chrono::steady_clock::now();
    if (back != per_record * records) state.SkipWithError("values lost on the disk level");
    // Both sums run over all passes, to match n below, which is 3 × 200,000 = 600,000 for the
    // three iterations.
    spill_s += std::chrono::duration<double>(t1 - t0).count();
    replay_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  // Removed only after the loop: every pass opens the same "spool" directory, and its store is
  // destroyed at the end of the pass.
  std::filesystem::remove_all(dir);
  const double n = double(per_record * records) * double(state.iterations());
  state.counters["spill values/s"] = n / spill_s;
  state.counters["replay values/s"] = n / replay_s;
}
BENCHMARK(BM_SpoolDiskLevel)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The catch-up: Store calls of the live batch size and of the size used while behind.
void BM_StoreCatchUpInfluxDB(benchmark::State& state) {
  const char* url = InfluxUrl(state);
  if (url == nullptr) return;
  const size_t per_call = size_t(state.range(0));
  const size_t total = 300000;
  const std::string db = "corvane_bench_store_" + std::to_string(::getpid()) + "_" + std::to_string(per_call);
  tsdb::influxdb::Client admin(url, "", "", size_t{16} << 20);
  // At 1 ms apart the 300,000 values cover five minutes, beginning an hour ago.
  auto values = Values(total, Time::Now().UnixMilli() - 3600000);
  for (auto _ : state) {
    (void)admin.Query("", "DROP DATABASE \"" + db + "\"", std::chrono::seconds(30));
    tsdb::common::Settings s;
    s.Address = url;
    s.Database = db;
    // Uses the default tuning, as the batch size under test is set by the size of the Store calls.
    auto c = tsdb::influxdb::Connector::New(s);
    if (!c) {
      state.SkipWithError(c.error().What().c_str());
      return;
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<iot::PointData> call;
    // Makes 60 calls at 5000 values and 6 at 50,000, with the same total, so the rates show the
    // effect of the call size alone.
    for (size_t i = 0; i < total; i += per_call) {
      call.assign(values.begin() + long(i), values.begin() + long(std::min(total, i + per_call)));
      if (auto r = (*c)->Store(call); !r) {
        state.SkipWithError(r.error().What().c_str());
        return;
      }
    }
    // Taken before Close, unlike in BM_SaveTSDataInfluxDB: here the time covers the Store calls,
    // each checked as it returns, and not the shutdown.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (*c)->Close();
    (void)admin.Query("", "DROP DATABASE \"" + db + "\"", std::chrono::seconds(30));
  }
  state.counters["values/s"] = benchmark::Counter(double(total) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreCatchUpInfluxDB)
    ->ArgNames({"per_call"})
    ->Args({5000})
    ->Args({50000})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
