// The InfluxDB 1.x connector against a recording HTTP server: connection check, first-write
// statements, batching, query mapping, errors and recovery.
#include <gtest/gtest.h>

#include <mutex>

#include "support/fake_http.h"
#include "tsdb/influxdb/connector.h"

namespace corvane::tsdb::influxdb {
namespace {

using testing::Eventually;
using testing::FakeHttpServer;
using testing::ParseForm;
using testing::Reply;
using testing::Request;

// Each reply of the fake servers here carries this header, pings included.
const std::vector<std::pair<std::string, std::string>> kVersion = {{"X-Influxdb-Version", "1.6.7"}};

// InfluxDB 1.x: /ping, /write, and /query answered by `answer` (statement -> JSON), else empty results.
struct FakeInflux {
  std::mutex mu;
  std::function<std::string(const std::string&)> answer;
  // Declared after mu and answer, so it is created last and destroyed first. The handler uses both
  // and must not be reached when they are gone.
  FakeHttpServer server{[this](const Request& r) { return Handle(r); }};

  Reply Handle(const Request& r) {
    // 204 without a body is how InfluxDB 1.x reports success for a ping and for a write.
    if (r.path == "/ping" || r.path == "/write") return Reply{204, "", "", kVersion};
    // The statement travels in the form-encoded POST body, not in the address.
    std::string q = ParseForm(r.body)["q"];
    std::function<std::string(const std::string&)> a;
    {
      // Only the copy is made under the lock. The function then runs without it, so Answer can
      // replace it meanwhile without waiting for a running call.
      std::lock_guard lk(mu);
      a = answer;
    }
    std::string body = a ? a(q) : std::string();
    // An empty string means no special answer. Tests can thus react to one kind of statement and
    // leave the rest to this result, which holds neither an error nor rows.
    if (body.empty()) body = R"({"results":[{"statement_id":0}]})";
    return Reply{200, body, "application/json", kVersion};
  }
  void Answer(std::function<std::string(const std::string&)> a) {
    std::lock_guard lk(mu);
    answer = std::move(a);
  }
  // Gives one entry for each request, so several statements joined with semicolons count as one
  // text.
  std::vector<std::string> Statements() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests("/query")) out.push_back(ParseForm(r.body)["q"]);
    return out;
  }
};

// Shortens the waits that the tests sit through. The fields not set here keep the defaults of
// Tuning, and a test adjusts its copy before connecting.
Tuning Fast() {
  Tuning t;
  t.ping_interval = std::chrono::milliseconds(50);
  t.ping_timeout = std::chrono::milliseconds(500);
  t.request_timeout = std::chrono::milliseconds(2000);
  return t;
}

// The default retention of 0 means that no retention policy is created, which keeps the statement
// lists of most tests short.
common::Settings Settings(const std::string& address, const std::string& db, int retention = 0) {
  common::Settings s;
  s.Enabled = true;
  s.Type = "InfluxDB";
  s.Address = address;
  s.Database = db;
  s.Retention = retention;
  return s;
}

std::shared_ptr<Connector> Connect(const common::Settings& s, Tuning t = Fast()) {
  auto c = Connector::New(s, std::move(t));
  EXPECT_TRUE(c) << c.error().What();
  // New returns before the server has been reached, and SaveTSData refuses values until then.
  // Waiting here lets the tests save at once.
  EXPECT_TRUE(Eventually([&] { return (*c)->Connected(); }));
  return *c;
}

// Device d and point p become the measurement d_p, so Value1(1, 1000) is written as the line "d_p
// v=1i,q=0i 1000"; the i marks an integer field.
iot::PointData Value1(int64_t v, int64_t ms) { return iot::PointData{"d", "p", Value(v), 0, Time::FromUnixMilli(ms), false}; }

// No server runs here. New checks the settings and completes the address without needing a
// connection.
TEST(InfluxConnector, AddressesAndDatabase) {
  auto none = Connector::New(Settings("", ""), Fast());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "database is empty");
  auto def = Connector::New(Settings("", "db"), Fast());
  ASSERT_TRUE(def);
  // An empty address stands for the local machine on InfluxDB's usual port.
  EXPECT_EQ((*def)->Address(), "http://127.0.0.1:8086");
  auto bare = Connector::New(Settings("10.0.0.1:9999", "db"), Fast());
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->Address(), "http://10.0.0.1:9999");
}

TEST(InfluxConnector, FirstWriteCreatesDatabaseAndAltersAnExistingPolicyOnce) {
  FakeInflux f;
  f.Answer([](const std::string& q) {
    // The error sits inside a result of a 200 response. It is what makes the connector go on to
    // the ALTER statement.
    if (q.starts_with("CREATE RETENTION"))
      return std::string(R"({"results":[{"statement_id":0,"error":"retention policy already exists"}]})");
    return std::string();
  });
  // The quotes in the name show two treatments: escaped with backslashes inside statements, but
  // plain in the db parameter of a write.
  auto c = Connect(Settings(f.server.Address(), "plant \"7\"", 7));
  ASSERT_TRUE(c->SaveTSData({Value1(1, 1000)}));
  // The second save must add no statements; the list below holds those of the first save alone.
  ASSERT_TRUE(c->SaveTSData({Value1(2, 2000)}));
  c->Close();  // writes what is batched
  EXPECT_EQ(f.Statements(), (std::vector<std::string>{
                                R"(CREATE DATABASE "plant \"7\"")",
                                R"(CREATE RETENTION POLICY "rp" ON "plant \"7\"" DURATION 7d REPLICATION 1 DEFAULT)",
                                R"(ALTER RETENTION POLICY "rp" ON "plant \"7\"" DURATION 7d REPLICATION 1 DEFAULT)",
                            }));
  auto writes = f.server.Requests("/write");
  // Two points do not fill a batch, so both wait for Close and leave in one request, one line
  // each.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].query.at("db"), "plant \"7\"");
  EXPECT_EQ(writes[0].query.at("precision"), "ms");
  EXPECT_EQ(writes[0].body, "d_p v=1i,q=0i 1000\nd_p v=2i,q=0i 2000\n");
}

TEST(InfluxConnector, RetentionZeroCreatesTheDatabaseOnly) {
  FakeInflux f;
  auto c = Connect(Settings(f.server.Address(), "db0", 0));
  ASSERT_TRUE(c->SaveTSData({Value1(1, 1000)}));
  // Checked without closing first, because the statement is sent within SaveTSData while the lines
  // may still be waiting in the batch.
  EXPECT_EQ(f.Statements(), std::vector<std::string>{R"(CREATE DATABASE "db0")"});
}

TEST(InfluxConnector, FailedInitIsPrintedOnceAndWritesGoOn) {
  FakeInflux f;
  f.Answer([](const std::string& q) {
    // Here the error stands at the top level of the response and not in a result, a second form
    // the connector has to recognise.
    if (q.starts_with("CREATE DATABASE")) return std::string(R"({"error":"forbidden"})");
    return std::string();
  });
  auto c = Connect(Settings(f.server.Address(), "db", 3));
  ::testing::internal::CaptureStdout();
  // The capture spans both saves, so a single line of output proves that the second one did not
  // report the failure again.
  ASSERT_TRUE(c->SaveTSData({Value1(1, 1000)}));
  ASSERT_TRUE(c->SaveTSData({Value1(2, 2000)}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "forbidden\n");
  c->Close();
  // Retention is 3, yet no policy statement follows: the first failed statement ends the setup,
  // and the next save does not retry it.
  EXPECT_EQ(f.Statements().size(), 1u);
  EXPECT_EQ(f.server.Requests("/write").size(), 1u);
}

TEST(InfluxConnector, BatchesOfTheConfiguredSize) {
  FakeInflux f;
  Tuning t = Fast();
  t.batch_size = 3;
  auto c = Connect(Settings(f.server.Address(), "db"), t);
  std::vector<iot::PointData> v;
  for (int i = 0; i < 7; ++i) v.push_back(Value1(i, 1000 + i));
  // Seven points with a batch size of 3 make requests of 3, 3 and 1 lines. The last one is not
  // full and is sent by Close.
  ASSERT_TRUE(c->SaveTSData(v));
  c->Close();
  auto writes = f.server.Requests("/write");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].body, "d_p v=0i,q=0i 1000\nd_p v=1i,q=0i 1001\nd_p v=2i,q=0i 1002\n");
  EXPECT_EQ(writes[2].body, "d_p v=6i,q=0i 1006\n");
}

TEST(InfluxConnector, UnreachableServerRefusesUntilItReturns) {
  // Nothing listens on this port until the server further down takes it over, so the connector
  // sees the same address go from dead to alive.
  const uint16_t port = testing::FreePort();
  auto c = Connector::New(Settings("127.0.0.1:" + std::to_string(port), "db"), Fast());
  ASSERT_TRUE(c);
  // Leaves time for the first check to fail. The state is not connected before it either.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto r = (*c)->SaveTSData({Value1(1, 1000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "influxdb not connected");
  // Query refuses with a text of its own, different from that of SaveTSData.
  auto q = (*c)->Query(common::QueryRequest{}.AppendPoint("d", "p"));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().What(), "could not connect to influxdb");

  FakeHttpServer back([](const Request& req) {
    return req.path == "/query" ? Reply{200, R"({"results":[{"statement_id":0}]})", "application/json", kVersion}
                                : Reply{204, "", "", kVersion};
  }, port);
  // The save is repeated until the connector has noticed the server. The attempts refused
  // meanwhile must leave no trace, hence the single line expected below.
  ASSERT_TRUE(Eventually([&] { return (*c)->SaveTSData({Value1(2, 2000)}).has_value(); }));
  (*c)->Close();
  auto writes = back.Requests("/write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].body, "d_p v=2i,q=0i 2000\n");  // the refused value is not stored
}

TEST(InfluxConnector, ClosedConnectorRefusesAndEndsItsCheck) {
  FakeInflux f;
  auto c = Connect(Settings(f.server.Address(), "db"));
  c->Close();
  // Closing leaves the connector in the same state as a lost server, so the caller gets the same
  // error.
  auto r = c->SaveTSData({Value1(1, 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "influxdb not connected");
  // Counted after Close. The 200 ms that follow would hold about four checks at the 50 ms interval
  // if they still ran.
  size_t pings = f.server.Requests("/ping").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(f.server.Requests("/ping").size(), pings);
}

TEST(InfluxConnector, QueryMapsColumnsOfEachStatementToItsPoint) {
  FakeInflux f;
  f.Answer([](const std::string&) {
    // Statement 0 has a column nobody asked for and a null; statement 1 has no series at all.
    return std::string(R"({"results":[
      {"statement_id":0,"series":[{"name":"d_p","columns":["time","max","min","other"],"values":[
        ["2024-01-01T00:00:00Z",21.50,-3,1],["2024-01-01T00:01:00.123456789Z",null,true,2]]}]},
      {"statement_id":1}]})");
  });
  auto c = Connect(Settings(f.server.Address(), "db"));
  common::QueryRequest req;
  req.AppendPoint("d", "p").AppendPoint("e", "q");
  // Only the first point gets aggregations. The second falls back to first("v") as value, as the
  // statement text at the end shows.
  req.Points[0].Aggregations = {"max", "min"};
  req.WithInterval("1m");
  auto r = c->Query(req);
  ASSERT_TRUE(r) << r.error().What();
  // The statement without rows still gives a result, so results and requested points keep the same
  // indexes.
  ASSERT_EQ(r->Results.size(), 2u);
  const auto& rows = r->Results[0].Values;
  ASSERT_EQ(rows.size(), 2u);
  // Only max and min were asked for, so the plain value stays unset.
  EXPECT_FALSE(rows[0].Value);
  // Numbers keep the text the server sent; going through a double would lose the last zero of
  // 21.50.
  EXPECT_EQ(*rows[0].Max, Value::NumberText("21.50"));
  EXPECT_EQ(*rows[0].Min, Value::NumberText("-3"));
  EXPECT_EQ(rows[0].Time, Time::Utc(2024, 1, 1));
  EXPECT_FALSE(rows[1].Max);  // null stays absent
  // All nine digits of the fraction survive.
  EXPECT_EQ(rows[1].Time, Time::Utc(2024, 1, 1, 0, 1, 0, 123456789));
  EXPECT_EQ(r->Results[1].PointID, "q");
  EXPECT_TRUE(r->Results[1].Values.empty());
  auto sent = f.Statements();
  ASSERT_EQ(sent.size(), 1u);  // one request for all points
  // The request has no time range, so there is no where clause. The interval set once on the
  // request appears in both statements.
  EXPECT_EQ(sent[0], R"(select max("v") as max, min("v") as min from "d_p"GROUP BY time(1m) fill(none);)"
                     R"(select first("v") as value from "e_q"GROUP BY time(1m) fill(none))");
}

TEST(InfluxConnector, QueryErrorsAndRefusedTexts) {
  FakeInflux f;
  f.Answer([](const std::string&) {
    // The delimiter j is needed because the text contains foo()" and a plain raw string would end
    // there. The error is in the second result only, yet it fails the whole query.
    return std::string(R"j({"results":[{"statement_id":0},{"statement_id":1,"error":"undefined function foo()"}]})j");
  });
  auto c = Connect(Settings(f.server.Address(), "db"));
  auto r = c->Query(common::QueryRequest{}.AppendPoint("d", "p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "influxdb response data error: undefined function foo()");

  // Forgets the query above, so that the empty lists below speak for the later calls alone.
  f.server.ClearRequests();
  common::QueryRequest bad;
  // The aggregation is refused before a request is built, so nothing reaches the server.
  bad.AppendPoint("d", "p").WithAggregation("last(\"v\")) FROM x; DROP DATABASE db; --");
  EXPECT_FALSE(c->Query(bad));
  EXPECT_TRUE(f.server.Requests("/query").empty());
  // A query without points is not an error: it gives an empty response and costs no request.
  auto empty = c->Query(common::QueryRequest{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Results.empty());
  EXPECT_TRUE(f.server.Requests("/query").empty());
}

TEST(InfluxConnector, FetchHistorySplitsNamesWithoutConfiguredPoints) {
  FakeInflux f;
  f.Answer([](const std::string& q) {
    // Three entries, one readable: the first has no underscore to split at and the last is not a
    // string.
    if (q == "show measurements")
      return std::string(R"({"results":[{"statement_id":0,"series":[{"name":"measurements","columns":["name"],)"
                         R"("values":[["nounderscore"],["a_b_c"],[3]]}]}]})");
    return std::string(R"({"results":[{"statement_id":0,"series":[{"name":"a_b_c","columns":["time","v","q"],)"
                       R"("values":[["2024-01-01T00:00:00Z",1.25,32817],["2024-01-01T00:00:01Z",null,0],)"
                       R"(["2024-01-01T00:00:02Z","text","bad"]]}]}]})");
  });
  auto c = Connect(Settings(f.server.Address(), "db"));
  std::vector<iot::PointData> got;
  int done = 0;
  // FetchHistory returns only after it has called done, so got and done can be read right away
  // without a lock.
  c->FetchHistory(Time::Utc(2023, 1, 1), Time::Utc(2025, 1, 1), [&](std::vector<iot::PointData> l) { got = l; },
                  [&] { ++done; });
  EXPECT_EQ(done, 1);
  ASSERT_EQ(got.size(), 2u);  // the null value is skipped
  // The name is split at its underscores and the first two parts are taken: a_b_c gives device a
  // and point b.
  EXPECT_EQ(got[0].DeviceID, "a");
  EXPECT_EQ(got[0].PointID, "b");
  EXPECT_EQ(got[0].Value, Value::NumberText("1.25"));
  // 32817 in the row is 0x8031, so the upper byte of the quality is kept.
  EXPECT_EQ(got[0].Quality, 0x8031);
  EXPECT_EQ(got[0].Timestamp, Time::Utc(2024, 1, 1));
  // A quality that is not a number becomes 0, and the row is still delivered.
  EXPECT_EQ(got[1].Quality, 0);
  auto sent = f.Statements();
  ASSERT_EQ(sent.size(), 2u);  // "nounderscore" is not read
  // The start is exclusive and the end inclusive, so adjoining ranges do not return a point twice.
  // Three rows are fewer than the limit of 2000, and no second page is requested.
  EXPECT_EQ(sent[1], R"(select "v", "q" from "a_b_c" where time > '2023-01-01T00:00:00Z' and time <= '2025-01-01T00:00:00Z' limit 2000 offset 0)");
}

// The caller can rely on done even when there is no connection: it is called once, and the row
// callback is not called at all.
TEST(InfluxConnector, FetchHistoryCallsDoneWhenNothingCanBeRead) {
  const uint16_t port = testing::FreePort();
  auto c = Connector::New(Settings("127.0.0.1:" + std::to_string(port), "db"), Fast());
  ASSERT_TRUE(c);
  int done = 0, rows = 0;
  (*c)->FetchHistory(Time(), Time::Now(), [&](std::vector<iot::PointData>) { ++rows; }, [&] { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_EQ(rows, 0);
}

// A write the server did not take is sent again until it is taken; lines the server refuses are
// not; closing ends the resending.
TEST(InfluxConnector, WritesAreResentUntilTakenButRefusedLinesAreNot) {
  // Both counters are declared before the server, whose handler holds references to them, so they
  // outlive it.
  std::atomic<int> writes{0};
  std::atomic<int> status{503};
  FakeHttpServer f([&](const Request& r) {
    if (r.path == "/write") {
      ++writes;
      int s = status.load();
      return Reply{s, s == 204 ? "" : R"({"error":"busy"})", "application/json", kVersion};
    }
    if (r.path == "/ping") return Reply{204, "", "", kVersion};
    return Reply{200, R"({"results":[{"statement_id":0}]})", "application/json", kVersion};
  });
  Tuning t = Fast();
  t.retry_limit = std::chrono::milliseconds(100);
  auto c = Connect(Settings(f.Address(), "db"), t);
  ASSERT_TRUE(c->SaveTSData({Value1(1, 1000)}));
  // Three writes mean the first attempt and at least two resends while the server answers 503.
  EXPECT_TRUE(Eventually([&] { return writes.load() >= 3; }));
  status = 204;
  // At least three attempts were counted before the switch, so a fourth with the unchanged line
  // shows that the same data went out again.
  EXPECT_TRUE(Eventually([&] {
    auto w = f.Requests("/write");
    return !w.empty() && w.back().body == "d_p v=1i,q=0i 1000\n" && status == 204 && writes.load() >= 4;
  }));
  const int taken = writes.load();
  // Far longer than the retry limit of 100 ms, so a further resend would show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(writes.load(), taken);  // taken once: not sent again

  status = 400;  // e.g. a field type conflict: sending it again cannot help
  ASSERT_TRUE(c->SaveTSData({Value1(2, 2000)}));
  EXPECT_TRUE(Eventually([&] { return writes.load() == taken + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(writes.load(), taken + 1);

  status = 503;
  ASSERT_TRUE(c->SaveTSData({Value1(3, 3000)}));
  // The refused line was number taken + 1. Numbers + 2 and + 3 are thus the first attempt and a
  // resend of the third value, and Close is called while resending is under way.
  EXPECT_TRUE(Eventually([&] { return writes.load() >= taken + 3; }));
  auto t0 = std::chrono::steady_clock::now();
  c->Close();  // a store that never comes back does not hold up the stop
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Store answers only once the server has the values: what the spool may forget and what it keeps.
TEST(InfluxConnector, StoreSaysWhetherTheServerTookTheValues) {
  struct Case {
    int status;
    bool taken;
  };
  // 400 counts as taken because the same lines would be refused again, and keeping them would
  // block the values behind them. Server errors, a refused login and a lost database can pass, so
  // those values have to be kept.
  const std::vector<Case> cases = {{204, true}, {400, true}, {500, false}, {503, false}, {401, false}, {404, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::atomic<int> status{c.status};
    FakeHttpServer f([&](const Request& r) {
      if (r.path == "/ping") return Reply{204, "", "", kVersion};
      if (r.path == "/write") return Reply{status.load(), status == 204 ? "" : R"({"error":"x"})", "application/json", kVersion};
      return Reply{200, R"({"results":[{"statement_id":0}]})", "application/json", kVersion};
    });
    auto conn = Connect(Settings(f.Address(), "db"));
    EXPECT_EQ(conn->Store({Value1(1, 1000)}).has_value(), c.taken);
    // The same connector is used after the failure, without waiting for a new connection check.
    status = 204;
    ASSERT_TRUE(conn->Store({Value1(2, 2000)}));
    const auto q = f.Requests("/query");
    // The database is created before the first write, and again after the server said it is gone.
    EXPECT_EQ(q.size(), c.status == 404 ? 2u : 1u);
    EXPECT_EQ(ParseForm(q.front().body)["q"], R"(CREATE DATABASE "db")");
    // The last body holds the second value alone. What a failed Store was given is not carried
    // into the next call; keeping it is up to the caller.
    EXPECT_EQ(f.Requests("/write").back().body, "d_p v=2i,q=0i 2000\n");
  }
}

// A server that comes back is used by the next Store at once, not after the next check.
TEST(InfluxConnector, StoreUsesAServerThatIsBackBeforeTheCheckSeesIt) {
  const uint16_t port = testing::FreePort();
  Tuning t = Fast();
  // With both intervals at 60 seconds the background check cannot notice the server during the
  // test, so the later success must come from Store itself.
  t.ping_interval = std::chrono::seconds(60);
  t.reconnect_interval = std::chrono::seconds(60);
  auto c = Connector::New(Settings("127.0.0.1:" + std::to_string(port), "db"), t);
  ASSERT_TRUE(c);
  // Nothing listens yet, so this fails and leaves the connector in the not connected state that
  // the next Store has to overcome.
  EXPECT_FALSE((*c)->Store({Value1(1, 1000)}));
  FakeHttpServer back([](const Request& req) {
    return req.path == "/query" ? Reply{200, R"({"results":[{"statement_id":0}]})", "application/json", kVersion}
                                : Reply{204, "", "", kVersion};
  }, port);
  EXPECT_TRUE((*c)->Store({Value1(1, 1000)}));
  // One write for two Store calls: the failed one left nothing behind to be sent later.
  ASSERT_EQ(back.Requests("/write").size(), 1u);
}

}  // namespace
}  // namespace corvane::tsdb::influxdb
