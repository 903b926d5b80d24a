// The history facade: the connector slot, Start, SaveTSData, RawQuery, FetchHistory; the query
// records and their JSON.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "tsdb/influxdb/connector.h"
#include "tsdb/tsdb.h"

namespace corvane::tsdb {
namespace {

using testing::FakeHttpServer;
using testing::Reply;
using testing::Request;

// Answers as InfluxDB 1.x does.
Reply Influx1(const Request& r) {
  // A 204 with the version header is how a 1.x server answers a ping, so a client that looks at
  // either sees a live 1.6.7 server.
  if (r.path == "/ping") return Reply{204, "", "", {{"X-Influxdb-Version", "1.6.7"}}};
  if (r.path == "/write") return Reply{204, "", "", {{"X-Influxdb-Version", "1.6.7"}}};
  // Every other path, /query included, gets a result for statement 0 with no series in it, so a
  // query succeeds and returns no rows.
  return Reply{200, R"({"results":[{"statement_id":0}]})", "application/json", {{"X-Influxdb-Version", "1.6.7"}}};
}

// An in-memory connector that counts what it is given. The two fields are atomic because a spool
// or swapper thread may be using the connector while the test reads them. The flaky and outage
// connectors further down build on it.
class RecordingConnector : public Connector {
 public:
  // A type other than "InfluxDB" lets the raw query test show that a filled slot alone is not
  // enough.
  std::string_view Type() const override { return "IoTDB"; }
  void Close() override { closed = true; }
  // Ignores the time range and calls both callbacks before returning, one point first and then
  // done, so a test can check its flags right after the call.
  void FetchHistory(Time, Time, RowsFunc rows, DoneFunc done) override {
    rows({iot::PointData{"d", "p", Value(int64_t{1}), 0, Time::FromUnixMilli(1), false}});
    done();
  }
  Result<QueryResponse> Query(const QueryRequest&) override { return QueryResponse{}; }
  Result<> SaveTSData(const std::vector<iot::PointData>& v) override {
    // Counts values, not calls: an empty list adds 0.
    saved += v.size();
    return {};
  }
  std::atomic<bool> closed{false};
  std::atomic<size_t> saved{0};
};

// True once the spool folder holds a segment file (the spool writes them on its own task).
bool EventuallyOnDisk(const std::filesystem::path& dir) {
  // Polls 200 times with 50 ms between, so it gives up after about 10 seconds.
  for (int i = 0; i < 200; ++i) {
    // The folder has to exist already, since directory_iterator throws when it cannot open it.
    for (auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".seg") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The connector slot, the read-only source and the point resolver are shared by the whole process,
// so each test has to leave them empty for the next one.
class Facade : public ::testing::Test {
 protected:
  void TearDown() override {
    // Close also empties the slot, which the restart test checks, so a connector from one test
    // does not serve the next.
    Close();
    SetReadOnlySource(nullptr);
    SetPointResolver(nullptr);
  }
  // Settings that pass the checks of Start. Tests change one field of them to reach the case they
  // want.
  static Settings Influx(const std::string& address) {
    Settings s;
    s.Enabled = true;
    s.Type = "InfluxDB";
    s.Address = address;
    s.Database = "facade";
    return s;
  }
};

TEST_F(Facade, StartRefusesDisabledAndUnknownTypesAndLeavesTheSlot) {
  // Enabled is left at its default. The type and database are filled in, so the refusal can come
  // from nothing else.
  Settings s;
  s.Type = "InfluxDB";
  s.Database = "x";
  auto r = Start(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "tsdb not enabled");
  EXPECT_EQ(CurrentConnector(), nullptr);

  // The type is matched exactly: another case, an empty text and a prefix are all refused. The
  // message repeats the type as given, so for "" it ends at the colon.
  for (const char* type : {"influxdb", "", "IOTDB", "Influx"}) {
    s.Enabled = true;
    s.Type = type;
    auto bad = Start(s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().What(), std::string("tsdb type not supported:") + type);
    EXPECT_EQ(CurrentConnector(), nullptr);
  }
  // A disabled Start keeps a connector that is already there.
  auto held = std::make_shared<RecordingConnector>();
  // Puts a connector in the slot directly, without going through Start.
  ExchangeConnector(held);
  s.Enabled = false;
  EXPECT_FALSE(Start(s));
  EXPECT_EQ(CurrentConnector(), held);
}

TEST_F(Facade, SecondStartReturnsTheFirstConnector) {
  FakeHttpServer server(Influx1);
  auto first = Start(Influx(server.Address()));
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ((*first)->Type(), "InfluxDB");
  // These settings differ in both type and address. Start still succeeds and hands back the
  // connector in the slot, so a change of settings needs a Close first.
  Settings other = Influx("127.0.0.1:1");
  other.Type = "IoTDB";
  auto second = Start(other);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(CurrentConnector().get(), first->get());
}

TEST_F(Facade, FailedStartLeavesTheSlotEmptyAndSavesAreNotConnected) {
  Settings s = Influx("127.0.0.1:1");
  // The missing database is what Start reports, and a refused Start must not leave a half-made
  // connector in the slot.
  s.Database.clear();
  auto r = Start(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "database is empty");
  EXPECT_EQ(CurrentConnector(), nullptr);
  // With nothing in the slot a save is an error of the facade itself, so callers can tell that the
  // values were not taken.
  auto saved = SaveTSData({iot::PointData{"d", "p", Value(1.5), 0, Time::Now(), false}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().What(), "tsdb not connected");
}

TEST_F(Facade, ReadOnlySavesNothingAndSucceedsWithoutAConnector) {
  SetReadOnlySource([] { return true; });
  // The same save fails in the test above with "tsdb not connected". Here it succeeds, so
  // read-only must be decided before the slot is looked at.
  EXPECT_TRUE(SaveTSData({iot::PointData{"d", "p", Value(1.5), 0, Time::Now(), false}}));
  auto held = std::make_shared<RecordingConnector>();
  ExchangeConnector(held);
  EXPECT_TRUE(SaveTSData({iot::PointData{"d", "p", Value(1.5), 0, Time::Now(), false}}));
  EXPECT_EQ(held->saved.load(), 0u);
  // The source is asked again at the next save: the count goes from 0 to 1 without a new Start or
  // a new connector.
  SetReadOnlySource([] { return false; });
  EXPECT_TRUE(SaveTSData({iot::PointData{"d", "p", Value(1.5), 0, Time::Now(), false}}));
  EXPECT_EQ(held->saved.load(), 1u);
}

TEST_F(Facade, ReadOnlyOfTheStartedSettingsCountsWithoutASource) {
  FakeHttpServer server(Influx1);
  Settings s = Influx(server.Address());
  s.ReadOnly = true;
  // No source is set in this test, so the read-only state can come only from the settings that
  // were given to Start.
  ASSERT_TRUE(Start(s));
  // The connector is not connected yet, but nothing is stored anyway.
  EXPECT_TRUE(SaveTSData({iot::PointData{"d", "p", Value(1.5), 0, Time::Now(), false}}));
}

TEST_F(Facade, RawQueryServesOnlyInfluxDB1) {
  auto r = RawQuery("db", "SHOW DATABASES");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "influxdb client is nil");
  // A connector of another kind gives the same error as an empty slot.
  ExchangeConnector(std::make_shared<RecordingConnector>());
  r = RawQuery("db", "SHOW DATABASES");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "influxdb client is nil");
}

TEST_F(Facade, RawQueryRefusesWritingStatementsBeforeSending) {
  FakeHttpServer server(Influx1);
  ASSERT_TRUE(Start(Influx(server.Address())));
  auto c = std::dynamic_pointer_cast<influxdb::Connector>(CurrentConnector());
  // Start returns before the connection is up. Without this wait the statements below could fail
  // for not being connected, and the refusal would go untested.
  ASSERT_TRUE(testing::Eventually([&] { return c->Connected(); }));
  // The text opens with a harmless SELECT and hides the DROP after the semicolon, so looking at
  // the first word alone would let it through.
  auto bad = RawQuery("facade", "SELECT * FROM m; DROP DATABASE facade");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find("raw query refused"), std::string::npos);
  // No request has arrived, so the statement was refused on this side and not by the server.
  EXPECT_TRUE(server.Requests("/query").empty());
  auto ok = RawQuery("facade", "SHOW DATABASES");
  ASSERT_TRUE(ok) << ok.error().What();
  auto sent = server.Requests("/query");
  // Exactly one request: the allowed statement was sent once and the refused one was not sent
  // late.
  ASSERT_EQ(sent.size(), 1u);
  auto form = testing::ParseForm(sent[0].body);
  EXPECT_EQ(form["q"], "SHOW DATABASES");
  EXPECT_EQ(form["db"], "facade");
}

TEST_F(Facade, FetchHistoryWithAnEmptySlotCallsNothing) {
  // With no connector neither callback runs, not even done, so a caller must not wait for done
  // without knowing that the slot is filled.
  bool rows = false, done = false;
  FetchHistory(Time(), Time::Now(), [&](std::vector<iot::PointData>) { rows = true; }, [&] { done = true; });
  EXPECT_FALSE(rows);
  EXPECT_FALSE(done);
  ExchangeConnector(std::make_shared<RecordingConnector>());
  // The flag turns true only for a list of exactly one point, which is what the recording
  // connector hands over.
  FetchHistory(Time(), Time::Now(), [&](std::vector<iot::PointData> l) { rows = l.size() == 1; }, [&] { done = true; });
  EXPECT_TRUE(rows);
  EXPECT_TRUE(done);
}

TEST_F(Facade, RestartSendsToTheNewConnectorAndTheOldOneRefuses) {
  FakeHttpServer a(Influx1), b(Influx1);
  auto first = Start(Influx(a.Address()));
  ASSERT_TRUE(first);
  // This pointer keeps the old connector alive after Close, so that the end of the test can still
  // call it.
  auto old = std::dynamic_pointer_cast<influxdb::Connector>(*first);
  ASSERT_TRUE(testing::Eventually([&] { return old->Connected(); }));
  Close();  // web restart: close, empty the slot, start again
  EXPECT_EQ(CurrentConnector(), nullptr);
  auto second = Start(Influx(b.Address()));
  ASSERT_TRUE(second);
  // The first result still holds the old object, so its address cannot have been reused and
  // different pointers do mean different connectors.
  ASSERT_NE(second->get(), first->get());
  auto now = std::dynamic_pointer_cast<influxdb::Connector>(*second);
  ASSERT_TRUE(testing::Eventually([&] { return now->Connected(); }));
  ASSERT_TRUE(SaveTSData({iot::PointData{"d", "p", Value(int64_t{7}), 0, Time::FromUnixMilli(1000), false}}));
  // The request may reach the server after the save has returned, so wait for it before reading
  // the body.
  ASSERT_TRUE(b.WaitFor("/write", 1));
  // In line protocol, d_p is the device and point joined by "_", 7i is an integer 7, and 1000 is
  // the time in milliseconds.
  EXPECT_EQ(b.Requests("/write")[0].body, "d_p v=7i,q=0i 1000\n");
  EXPECT_TRUE(a.Requests("/write").empty());
  // The old connector answers with its own "influxdb not connected", not the facade's "tsdb not
  // connected": the call goes straight to it, past the slot.
  auto stale = old->SaveTSData({iot::PointData{"d", "p", Value(int64_t{8}), 0, Time::Now(), false}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().What(), "influxdb not connected");
}

TEST_F(Facade, SlotReadsAreWholeWhileItIsSwapped) {
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      // The slot goes back and forth between a fresh connector and none, so the connector being
      // replaced is often one that a save has just picked up.
      ExchangeConnector(std::make_shared<RecordingConnector>());
      ExchangeConnector(nullptr);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // An empty save still reads the slot. It may meet a connector or an empty slot, and both are
    // fine. A pointer read while half swapped, or a connector freed during the call, would not be.
    auto r = SaveTSData({});
    if (!r) {
      EXPECT_EQ(r.error().What(), "tsdb not connected");
    }
  }
  stop = true;
  // The thread has to end before TearDown, or it could fill the slot again after Close.
  swapper.join();
}

// ---- records ----

TEST(QueryRecords, BuildersSetFieldsAndAppendPoints) {
  QueryRequest r;
  Time s = Time::Utc(2024, 1, 2, 3, 4, 5), e = Time::Utc(2024, 1, 3);
  // The setters return the request itself, so the calls chain on one object.
  r.WithStart(s).WithEnd(e).WithOffset(3).WithLimit(10).WithAggregation("max").WithInterval("1m").WithFill("previous");
  r.AppendPoint("d1", "p1").AppendPoint("d2", "p2");
  EXPECT_EQ(r.Start, s);
  EXPECT_EQ(r.End, e);
  EXPECT_EQ(r.Offset, 3);
  EXPECT_EQ(r.Limit, 10);
  EXPECT_EQ(r.Aggregation, "max");
  EXPECT_EQ(r.Interval, "1m");
  EXPECT_EQ(r.Fill, "previous");
  ASSERT_EQ(r.Points.size(), 2u);
  EXPECT_EQ(r.Points[1].DeviceID, "d2");
  // AppendPoint sets the two ids and leaves the name and the aggregations empty.
  EXPECT_TRUE(r.Points[1].Name.empty());
  EXPECT_TRUE(r.Points[1].Aggregations.empty());
  // WithPoints replaces the list where AppendPoint adds to it: two points become one.
  r.WithPoints({Point{"n", "x", "y", {"min"}}});
  ASSERT_EQ(r.Points.size(), 1u);
  EXPECT_EQ(r.Points[0].Aggregations, std::vector<std::string>{"min"});
}

TEST(QueryRecords, RequestDecodesFromTheWebForm) {
  auto r = common::DecodeQueryRequest(R"({"points":[{"name":"温度","deviceID":"d","pointID":"p","aggregations":["max","min"]}],
      "start":"2024-01-01T08:00:00+08:00","end":"2024-01-02T00:00:00Z","aggregation":"mean","interval":"5s",
      "fill":"null","offset":5,"limit":6000,"order":"DESC"})");
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->Points.size(), 1u);
  EXPECT_EQ(r->Points[0].Name, "温度");
  EXPECT_EQ(r->Points[0].Aggregations, (std::vector<std::string>{"max", "min"}));
  // 08:00 at +08:00 is midnight UTC. Equality compares the instant, so the offset that came with
  // the text is checked separately, as 28800 seconds.
  EXPECT_EQ(r->Start, Time::Utc(2024, 1, 1));
  EXPECT_EQ(r->Start.Offset(), 8 * 3600);
  EXPECT_EQ(r->Limit, 6000);  // no cap is applied
  EXPECT_EQ(r->Order, "DESC");
  auto empty = common::DecodeQueryRequest("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Start.IsZero());
  EXPECT_TRUE(empty->Interval.empty());  // no "5s" default
  // A time that does not parse, or a number given as a string, fails the whole request instead of
  // falling back to a default.
  EXPECT_FALSE(common::DecodeQueryRequest(R"({"start":"yesterday"})"));
  EXPECT_FALSE(common::DecodeQueryRequest(R"({"limit":"10"})"));
}

TEST(QueryRecords, ResultJsonLeavesOutAbsentFields) {
  QueryResponse none;
  // A response without results is written as null and not as an empty list.
  EXPECT_EQ(Dump(OrderedJson(none)), R"({"results":null})");

  DataItem d;
  // A number held as text is written in its short form: "21.50" becomes 21.5.
  d.Max = Value::NumberText("21.50");
  // False is a value and is written. Only aggregates that were never set are left out.
  d.Min = Value(false);
  // The last nine digits, 123400000, are the nanoseconds, which print as .1234 once the trailing
  // zeros are dropped. InUtc makes the zone Z.
  d.Time = Time::FromUnixNano(1700000000123400000).InUtc();
  QueryResponse r;
  r.Results.push_back(QueryResult{"d", "p", {d}});
  // An empty list of values also becomes null, but the result keeps its ids.
  r.Results.push_back(QueryResult{"d", "q", {}});
  EXPECT_EQ(Dump(OrderedJson(r)),
            R"({"results":[{"deviceID":"d","pointID":"p","values":[{"max":21.5,"min":false,)"
            R"("time":"2023-11-14T22:13:20.1234Z"}]},{"deviceID":"d","pointID":"q","values":null}]})");
}

TEST(SeriesNames, ResolveAgainstConfiguredPoints) {
  // Both a_b with c and a with b_c join to a_b_c, so that name has two owners. The separator also
  // occurs inside ids, so a name cannot simply be split.
  common::SeriesResolver r({{"a_b", "c"}, {"a", "b_c"}, {"dev", "p_1"}, {"x", "y"}, {"x", "y"}}, "_");
  PointKey k;
  // Split at the last "_" this would be dev_p and 1. The configured points decide that it is dev
  // and p_1.
  EXPECT_EQ(r.Resolve("dev_p_1", k), common::SeriesResolver::Outcome::Resolved);
  EXPECT_EQ(k.DeviceID, "dev");
  EXPECT_EQ(k.PointID, "p_1");
  EXPECT_EQ(r.Resolve("x_y", k), common::SeriesResolver::Outcome::Resolved);  // one point configured twice
  EXPECT_EQ(r.Resolve("a_b_c", k), common::SeriesResolver::Outcome::Ambiguous);
  // The beginning of a configured name is not a match.
  EXPECT_EQ(r.Resolve("dev_p", k), common::SeriesResolver::Outcome::Unknown);
}

// The hand-off's spool: it returns at once whatever the store does, hands the values on in order,
// and waits for a store that refuses them or is not there yet.
class FlakyConnector : public RecordingConnector {
 public:
  Result<> SaveTSData(const std::vector<iot::PointData>& v) override {
    std::unique_lock lk(mu);
    // Waiting gives up the mutex, so Open can get in while a save hangs here.
    cv.wait(lk, [&] { return open; });  // a store that hangs
    // A refused list is not recorded, so it reaches the result only if the spool offers it again.
    if (refusals > 0) {
      --refusals;
      return Fail("influxdb not connected");
    }
    for (const auto& p : v) got.push_back(p.Value.AsInt());
    return {};
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Returns a copy made under the lock, since the spool's thread may still be appending.
  std::vector<int64_t> Got() {
    std::lock_guard lk(mu);
    return got;
  }
  // Guards the three fields below.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int refusals = 2;
  std::vector<int64_t> got;
};

TEST_F(Facade, SpoolNeverHoldsUpTheHandOffAndDeliversInOrder) {
  auto c = std::make_shared<FlakyConnector>();
  ExchangeConnector(c);
  // Nothing has called Open yet, so the whole loop runs against a store that hangs. If a hand-off
  // waited for the store, the test would never reach the time check.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<int64_t> want;
  for (int64_t i = 0; i < 20000; ++i) {
    SpoolTSData({iot::PointData{"d", "p", Value(i), 0, Time::FromUnixMilli(1000 + i), false}});
    want.push_back(i);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Values handed to the hanging call still count as spooled: they leave the count once the store
  // has taken them.
  EXPECT_EQ(SpooledValues(), 20000u);
  c->Open();  // now it answers: twice "not connected", then it takes them
  EXPECT_TRUE(DrainSpool(std::chrono::seconds(20)));
  // Comparing whole lists catches a lost, repeated or reordered value, the two refusals included.
  EXPECT_EQ(c->Got(), want);
  EXPECT_EQ(SpooledValues(), 0u);
}

// Takes nothing until it is up, then records what it is given.
class OutageConnector : public RecordingConnector {
 public:
  // Replaces Store and not SaveTSData, so the list fills from Store calls alone.
  Result<> Store(const std::vector<iot::PointData>& v) override {
    if (!up.load()) return Fail("connection refused");
    std::lock_guard lk(mu);
    for (const auto& p : v) got.push_back(p.Value.AsInt());
    return {};
  }
  // Atomic because the test flips it while the spool is trying to deliver.
  std::atomic<bool> up{false};
  std::mutex mu;
  std::vector<int64_t> got;
};

size_t SegmentFiles(const std::filesystem::path& dir) {
  size_t n = 0;
  // The comparison gives 0 or 1, so the sum is the number of segment files.
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == ".seg";
  return n;
}

TEST_F(Facade, AnOutageLongerThanMemoryHoldsIsKeptOnDiskAndDeliveredInOrder) {
  corvane::testing::TempDir tmp;
  const auto dir = tmp.path() / "tsdb-spool";
  ASSERT_TRUE(OpenSpoolFolder(dir, uint64_t{1} << 30));
  auto c = std::make_shared<OutageConnector>();
  ExchangeConnector(c);
  const int64_t total = static_cast<int64_t>(kSpoolLimit) + 100000;  // memory alone would drop some
  std::vector<iot::PointData> block;
  // Hands over the numbers from up to but not including to, in blocks of 1000. The last block is
  // cut short by the min: 0 to 2500 gives 1000, 1000 and 500.
  auto push = [&](int64_t from, int64_t to) {
    for (int64_t i = from; i < to; i += 1000) {
      // The block is reused, so without this each hand-off would repeat the values before it.
      block.clear();
      for (int64_t k = i; k < std::min(to, i + 1000); ++k)
        block.push_back(iot::PointData{"d", "p", Value(k), 0, Time::FromUnixMilli(1000 + k), false});
      SpoolTSData(block);
    }
  };
  push(0, total);
  // The count covers values in memory and on disk together, as it is above what memory alone may
  // hold.
  EXPECT_EQ(SpooledValues(), static_cast<size_t>(total));  // nothing dropped
  EXPECT_TRUE(EventuallyOnDisk(dir));
  c->up = true;
  push(total, total + 20000);  // live values while the outage is replayed go behind it
  EXPECT_TRUE(DrainSpool(std::chrono::seconds(120)));
  // The connector's list is shared with the spool's thread, so it is read under the lock.
  std::lock_guard lk(c->mu);
  ASSERT_EQ(c->got.size(), static_cast<size_t>(total + 20000));
  // Value i must sit at position i. ASSERT stops at the first mismatch, where EXPECT could print
  // one line for each value after it.
  for (int64_t i = 0; i < total + 20000; ++i) ASSERT_EQ(c->got[static_cast<size_t>(i)], i);
  EXPECT_EQ(SegmentFiles(dir), 0u);  // delivered segments are removed
  EXPECT_EQ(SpooledValues(), 0u);
}

}  // namespace
}  // namespace corvane::tsdb
