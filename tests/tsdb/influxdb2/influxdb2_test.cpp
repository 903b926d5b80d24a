// The InfluxDB 2.x connector against a recording server that answers as InfluxDB 2.x documents:
// health, organisation and bucket set-up, writes with retries, Flux texts and annotated CSV.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/fake_http.h"
#include "tsdb/influxdb2/connector.h"
#include "tsdb/influxdb2/flux.h"

namespace corvane::tsdb::influxdb2 {
namespace {

using testing::Eventually;
using testing::FakeHttpServer;
using testing::Reply;
using testing::Request;

// Answers the endpoints the connector uses from a little state that tests change while it runs.
// Requests arrive on the server's side while the test thread goes on, so mu guards all of it. A
// missing organisation can be created and then found, and buckets are remembered, so repeated
// set-up meets the same conflict as on a real server.
struct FakeInflux2 {
  std::mutex mu;
  std::string health = "pass";
  bool org_exists = false;
  std::vector<std::string> buckets;
  // Replaceable per test. Both handlers are called with mu held, so they must not call Set, which
  // would wait for the same lock.
  std::function<Reply(const Request&)> on_write = [](const Request&) { return Reply{204, "", "", {}}; };
  std::function<Reply(const Request&)> on_query = [](const Request&) { return Reply{200, "", "text/csv", {}}; };
  // Declared last on purpose: members are built in order and destroyed in reverse, so the state
  // and handlers exist before the first request and outlive the server.
  FakeHttpServer server{[this](const Request& r) { return Handle(r); }};

  Reply Handle(const Request& r) {
    std::lock_guard lk(mu);
    if (r.path == "/health") {
      // An empty health stands for an answer that parses but has no status, a third case besides
      // pass and fail.
      if (health.empty()) return Reply{200, R"({"name":"influxdb"})", "application/json", {}};
      return Reply{health == "pass" ? 200 : 503,
                   R"({"name":"influxdb","message":"ready for queries and writes","status":")" + health +
                       R"(","checks":[],"version":"2.7.1","commit":"407fa622e9"})",
                   "application/json", {}};
    }
    if (r.path == "/api/v2/orgs" && r.method == "GET") {
      // The lookup fails with 404 until the POST below has set org_exists, which leads the
      // connector from search to creation.
      if (!org_exists)
        return Reply{404, R"({"code":"not found","message":"organization name \"velmora\" not found"})", "application/json", {}};
      return Reply{200, R"({"links":{},"orgs":[{"id":"0f00ba4","name":"velmora"}]})", "application/json", {}};
    }
    if (r.path == "/api/v2/orgs" && r.method == "POST") {
      org_exists = true;
      return Reply{201, R"({"id":"0f00ba4","name":"velmora"})", "application/json", {}};
    }
    if (r.path == "/api/v2/buckets") {
      auto j = OrderedJson::parse(r.body);
      std::string name = j["name"];
      // A second creation of the same name is refused with 422 and doesn't change the list.
      if (std::find(buckets.begin(), buckets.end(), name) != buckets.end())
        return Reply{422, R"({"code":"conflict","message":"bucket with name )" + name + R"( already exists"})", "application/json", {}};
      buckets.push_back(name);
      return Reply{201, R"({"id":"b0c4e7","name":")" + name + R"("})", "application/json", {}};
    }
    if (r.path == "/api/v2/write") return on_write(r);
    if (r.path == "/api/v2/query") return on_query(r);
    return Reply{404, R"({"code":"not found","message":"path not found"})", "application/json", {}};
  }
  // Changes go through here, so a request sees the state either before or after the whole change.
  void Set(std::function<void(FakeInflux2&)> f) {
    std::lock_guard lk(mu);
    f(*this);
  }
};

// Short intervals keep the tests quick. Jitter is off so that the waits and request counts in the
// retry tests can be relied on.
Tuning Fast() {
  Tuning t;
  t.ping_interval = std::chrono::milliseconds(30);
  t.ping_timeout = std::chrono::milliseconds(500);
  t.client.retry_interval = std::chrono::milliseconds(20);
  t.client.retry_jitter = false;
  t.client.http_timeout = std::chrono::milliseconds(2000);
  return t;
}

// No organisation is set here, yet the tests expect one in the requests: the connector supplies
// it.
common::Settings Settings(const std::string& address, const std::string& bucket, int retention = 0) {
  common::Settings s;
  s.Enabled = true;
  s.Type = "InfluxDB2";
  s.Address = address;
  s.Database = bucket;
  s.Retention = retention;
  s.Token = "tok";
  return s;
}

// Waits for the first good health answer, because saves are refused until then. A server that
// reports fail can't be used with this helper.
std::shared_ptr<Connector> Connect(const common::Settings& s, Tuning t = Fast()) {
  auto c = Connector::New(s, std::move(t));
  EXPECT_TRUE(c) << c.error().What();
  EXPECT_TRUE(Eventually([&] { return (*c)->Connected(); }));
  return *c;
}

// Every value goes to the measurement d_p, with its time given in milliseconds.
iot::PointData P(Value v, int64_t ms, uint16_t q = 0) { return iot::PointData{"d", "p", std::move(v), q, Time::FromUnixMilli(ms), false}; }

TEST(Influx2, SettingsCheckedInOrderAndTokenFromUserAndPassword) {
  common::Settings s;
  // Address and database are both missing and only the address is reported, which fixes the order
  // of the checks. New fails here before any server is needed.
  auto r = Connector::New(s, Fast());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "address is empty");
  s.Address = "127.0.0.1:1";
  r = Connector::New(s, Fast());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "database is empty");

  FakeInflux2 f;
  common::Settings up = Settings(f.server.Address(), "b");
  // Without a token, user and password are joined by a colon and sent in its place.
  up.Token.clear();
  up.Username = "admin";
  up.Password = "secret";
  auto c = Connect(up);
  EXPECT_EQ(c->client().Address(), f.server.Url());
  EXPECT_EQ(f.server.Requests("/health")[0].Header("authorization"), "Token admin:secret");
  // Closed before the next connector starts; otherwise its pings could be the last health request
  // that is inspected below.
  c->Close();

  up.Token = "tok";  // a token wins over user and password
  auto t = Connect(up);
  EXPECT_EQ(f.server.Requests("/health").back().Header("authorization"), "Token tok");
}

TEST(Influx2, HealthDecidesConnected) {
  FakeInflux2 f;
  auto c = Connect(Settings(f.server.Address(), "b"));
  f.Set([](FakeInflux2& x) { x.health = ""; });  // an answer without a status changes nothing
  size_t n = f.server.Requests("/health").size();
  // One ping may already have been under way when the state changed. Three more make sure that
  // some were answered without a status before the connection is checked.
  ASSERT_TRUE(f.server.WaitFor("/health", n + 3));
  EXPECT_TRUE(c->Connected());
  // Here the status is readable and bad, which does end the connection, and a save then fails at
  // once with an error.
  f.Set([](FakeInflux2& x) { x.health = "fail"; });
  ASSERT_TRUE(Eventually([&] { return !c->Connected(); }));
  auto r = c->SaveTSData({P(Value(1.0), 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "influxdb not connected");
  f.Set([](FakeInflux2& x) { x.health = "pass"; });
  ASSERT_TRUE(Eventually([&] { return c->Connected(); }));
  // A server that no longer answers counts as not connected, just like one that reports fail.
  f.server.Stop();
  ASSERT_TRUE(Eventually([&] { return !c->Connected(); }));
}

TEST(Influx2, FirstWriteSetsUpOrganisationAndBucketThenWritesEachCallAtOnce) {
  FakeInflux2 f;
  auto c = Connect(Settings(f.server.Address(), "plant", 30));
  // Eight values in one call, of which the NaN is left out and the other seven share one request.
  ASSERT_TRUE(c->SaveTSData({P(Value(int64_t{-3}), 1700000000123), P(Value(uint32_t{4}), 1700000000124, 0x8031),
                             P(Value(2.5), 1700000000125), P(Value(true), 1700000000126),
                             P(Value("a \"b\""), 1700000000127), P(Value(Time::FromUnixNano(1500000000000000001).InUtc()), 1700000000128),
                             P(Value(std::nan("")), 1700000000129), P(Value(ValueList{Value(1.0), Value(2.0)}), 1700000000130)}));
  // The flush ends the call: the write is there before SaveTSData returns.
  auto writes = f.server.Requests("/api/v2/write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].query.at("org"), "velmora");
  EXPECT_EQ(writes[0].query.at("bucket"), "plant");
  EXPECT_EQ(writes[0].query.at("precision"), "ns");
  EXPECT_EQ(writes[0].Header("authorization"), "Token tok");
  // Times are in nanoseconds, so 1700000000123 ms gains six zeros. Unsigned values and the quality
  // carry the suffix u, while signed ones have i; 0x8031 is 32817. A time value is stored as text
  // in UTC and keeps its last nanosecond.
  EXPECT_EQ(writes[0].body,
            "d_p v=-3i,q=0u 1700000000123000000\n"
            "d_p v=4u,q=32817u 1700000000124000000\n"
            "d_p v=2.5,q=0u 1700000000125000000\n"
            "d_p v=true,q=0u 1700000000126000000\n"
            "d_p v=\"a \\\"b\\\"\",q=0u 1700000000127000000\n"
            "d_p v=\"2017-07-14T02:40:00.000000001Z\",q=0u 1700000000128000000\n"
            "d_p v=\"[1 2]\",q=0u 1700000000130000000\n");
  auto orgs = f.server.Requests("/api/v2/orgs");
  // The search comes first, and creation follows because the fake knew no organisation.
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(orgs[0].method, "GET");
  EXPECT_EQ(orgs[0].query.at("org"), "velmora");
  EXPECT_EQ(orgs[1].body, R"({"name":"velmora"})");
  auto buckets = f.server.Requests("/api/v2/buckets");
  ASSERT_EQ(buckets.size(), 1u);
  // The ID comes from the answer to the creation of the organisation, so the bucket can only be
  // made after it. 30 days × 86400 seconds are 2592000.
  EXPECT_EQ(buckets[0].body, R"({"orgID":"0f00ba4","name":"plant","retentionRules":[{"everySeconds":2592000,"type":"expire"}]})");

  ASSERT_TRUE(c->SaveTSData({P(Value(1.0), 1700000000200)}));
  // A single value is sent at once as well, without waiting for a fuller batch.
  EXPECT_EQ(f.server.Requests("/api/v2/write").size(), 2u);
  EXPECT_EQ(f.server.Requests("/api/v2/buckets").size(), 1u);  // set up once
}

TEST(Influx2, AnExistingBucketIsReportedAndWritesGoOn) {
  FakeInflux2 f;
  f.Set([](FakeInflux2& x) {
    x.org_exists = true;
    x.buckets = {"plant"};
  });
  auto c = Connect(Settings(f.server.Address(), "plant", 0));
  ::testing::internal::CaptureStdout();
  // The capture starts after Connect, so the exact comparison below sees only what the save
  // prints. The save succeeds although creating the bucket was refused: an existing bucket is all
  // it needs.
  ASSERT_TRUE(c->SaveTSData({P(Value(1.0), 1000)}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "conflict: bucket with name plant already exists\n");
  EXPECT_EQ(f.server.Requests("/api/v2/orgs").size(), 1u);  // found, not created
  // Retention 0 is sent as a rule of 0 seconds, which InfluxDB takes as keeping data without end.
  EXPECT_EQ(OrderedJson::parse(f.server.Requests("/api/v2/buckets")[0].body)["retentionRules"][0]["everySeconds"], 0);
  EXPECT_EQ(f.server.Requests("/api/v2/write").size(), 1u);
}

TEST(Influx2, FailedWritesAreRetriedWithinTheLimits) {
  FakeInflux2 f;
  // fetch_sub returns the value before the subtraction: 2 and 1 give a 503, and 0 on the third
  // request lets the write through.
  std::atomic<int> failures{2};
  f.Set([&](FakeInflux2& x) {
    x.org_exists = true;
    x.on_write = [&](const Request&) {
      if (failures.fetch_sub(1) > 0) return Reply{503, R"({"code":"unavailable","message":"try later"})", "application/json", {}};
      return Reply{204, "", "", {}};
    };
  });
  auto c = Connect(Settings(f.server.Address(), "b"));
  // Succeeds despite the first 503, since the retries go on after the call. The requests therefore
  // have to be waited for.
  ASSERT_TRUE(c->SaveTSData({P(Value(1.0), 1000)}));
  ASSERT_TRUE(f.server.WaitFor("/api/v2/write", 3));
  auto w = f.server.Requests("/api/v2/write");
  // A retry sends the same lines, not a rebuilt or merged batch.
  EXPECT_EQ(w[0].body, w[2].body);
  // Ten times the retry interval set in Fast, time enough for a surplus request to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(f.server.Requests("/api/v2/write").size(), 3u);  // written on the third try, then nothing more

  // A refusal that will not pass is not retried.
  f.server.ClearRequests();
  // The code decides about the retry: 400 says the lines themselves are bad, and sending them
  // again would give the same answer. The save still reports success.
  f.Set([](FakeInflux2& x) {
    x.on_write = [](const Request&) { return Reply{400, R"({"code":"invalid","message":"unable to parse"})", "application/json", {}}; };
  });
  ASSERT_TRUE(c->SaveTSData({P(Value(2.0), 2000)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(f.server.Requests("/api/v2/write").size(), 1u);
}

TEST(Influx2, RetriesStopAfterTheMaximumAndTheBufferKeepsTheNewest) {
  FakeInflux2 f;
  f.Set([](FakeInflux2& x) {
    x.org_exists = true;
    x.on_write = [](const Request&) { return Reply{500, R"({"code":"internal error","message":"boom"})", "application/json", {}}; };
  });
  Tuning t = Fast();
  // Two retries after the first attempt make three requests in all.
  t.client.max_retries = 2;
  auto c = Connect(Settings(f.server.Address(), "b"), t);
  ASSERT_TRUE(c->SaveTSData({P(Value(1.0), 1000)}));
  ASSERT_TRUE(f.server.WaitFor("/api/v2/write", 3));
  // The failed batch must leave the buffer once its retries are used up, or it would take room
  // from later ones.
  ASSERT_TRUE(Eventually([&] { return c->client().Writer("velmora", "b").PendingRetries() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.server.Requests("/api/v2/write").size(), 3u);  // one write and two retries

  Tuning small = Fast();
  small.client.retry_buffer_limit = 2;
  // A minute is far longer than the test, so no retry empties the buffer while it is being
  // counted.
  small.client.retry_interval = std::chrono::milliseconds(60000);
  auto d = Connect(Settings(f.server.Address(), "b2"), small);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d->SaveTSData({P(Value(double(i)), 1000 + i)}));
  // Four writes failed and the limit is 2, so two remain waiting.
  EXPECT_EQ(d->client().Writer("velmora", "b2").PendingRetries(), 2u);
}

TEST(Influx2, RetryAfterIsHonoured) {
  FakeInflux2 f;
  std::atomic<int> calls{0};
  f.Set([&](FakeInflux2& x) {
    x.org_exists = true;
    x.on_write = [&](const Request&) {
      // Only the first call is turned away. Its header asks for one second, far more than the 20
      // ms of Fast, so the elapsed time shows which of the two was used.
      if (calls++ == 0) return Reply{429, R"({"code":"too many requests","message":"slow down"})", "application/json", {{"Retry-After", "1"}}};
      return Reply{204, "", "", {}};
    };
  });
  auto c = Connect(Settings(f.server.Address(), "b"));
  // Taken before the save so that the whole wait is measured; the bound of 900 ms leaves room for
  // timing differences around the full second.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->SaveTSData({P(Value(1.0), 1000)}));
  ASSERT_TRUE(f.server.WaitFor("/api/v2/write", 2, std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

TEST(Influx2, CloseWritesWhatIsBuffered) {
  FakeInflux2 f;
  f.Set([](FakeInflux2& x) { x.org_exists = true; });
  auto c = Connect(Settings(f.server.Address(), "b"));
  // Written straight to the writer, past SaveTSData, whose flush would have sent the line at once.
  // Only so is something left for Close to write.
  c->client().Writer("velmora", "b").WriteLine("d_p v=1,q=0u 1\n");
  c->Close();
  auto w = f.server.Requests("/api/v2/write");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].body, "d_p v=1,q=0u 1\n");
  // After Close a save is refused with the same error as without a connection.
  auto r = c->SaveTSData({P(Value(1.0), 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "influxdb not connected");
}

TEST(Flux, QueryTexts) {
  // With .7 seconds a rounded start would read 00:00:01Z; the expected text has 00:00:00Z, so the
  // fraction is cut.
  const Time start = Time::Utc(2024, 1, 1, 0, 0, 0, 700000000), end = Time::Utc(2024, 1, 2);
  struct Case {
    const char* name;
    common::QueryRequest req;
    const char* want;
  };
  auto one = [] {
    common::QueryRequest r;
    r.AppendPoint("d", "p");
    return r;
  };
  common::QueryRequest none = one();
  common::QueryRequest bounded = one();
  bounded.WithStart(start).WithEnd(end).WithLimit(10).WithOffset(5);
  // An offset has no effect unless a limit is given too: the limit step is missing from the
  // expected text.
  common::QueryRequest offset_only = one();
  offset_only.WithOffset(50).WithStart(start);
  common::QueryRequest grouped = one();
  grouped.WithInterval("1m").WithFill("previous");
  grouped.Points[0].Aggregations = {"max"};  // not used
  common::QueryRequest filled = one();
  // Fill takes two forms: previous becomes usePrevious, and a number becomes a value.
  filled.WithInterval("1h").WithAggregation("sum").WithFill("-2.5");
  common::QueryRequest mean = one();
  // Fill only matters for windows. Without an interval it is dropped and the function becomes a
  // step of its own.
  mean.WithAggregation("mean").WithFill("previous");
  const Case cases[] = {
      {"no bounds", none, R"(from(bucket:"b") |> range(start: 0) |> filter(fn: (r) => r._measurement == "d_p" and r._field == "v"))"},
      {"bounds and limit", bounded,
       R"(from(bucket:"b") |> range(start: 2024-01-01T00:00:00Z, end: 2024-01-02T00:00:00Z) |> limit(n: 10, offset: 5) |> filter(fn: (r) => r._measurement == "d_p" and r._field == "v"))"},
      {"offset without limit", offset_only,
       R"(from(bucket:"b") |> range(start: 2024-01-01T00:00:00Z) |> filter(fn: (r) => r._measurement == "d_p" and r._field == "v"))"},
      {"window, previous", grouped,
       R"(from(bucket:"b") |> range(start: 0) |> filter(fn: (r) => r._measurement == "d_p" and r._field == "v") |> aggregateWindow(every: 1m, fn: first) |> fill(usePrevious: true))"},
      {"window, number", filled,
       R"(from(bucket:"b") |> range(start: 0) |> filter(fn: (r) => r._measurement == "d_p" and r._field == "v") |> aggregateWindow(every: 1h, fn: sum) |> fill(value: -2.5))"},
      {"aggregate without window", mean,
       R"(from(bucket:"b") |> range(start: 0) |> filter(fn: (r) => r._measurement == "d_p" and r._field == "v") |> mean())"},
  };
  // A Flux text covers one point, passed separately from the request, while InfluxQL joins the
  // statements of all points.
  for (const auto& c : cases) {
    auto f = BuildFlux("b", c.req, c.req.Points[0]);
    ASSERT_TRUE(f) << c.name << ": " << f.error().What();
    EXPECT_EQ(*f, c.want) << c.name;
  }
}

TEST(Flux, RequestTextsCannotChangeTheQuery) {
  common::QueryRequest r;
  // In a Flux string ${ begins an expression, so the dollar sign has to be escaped along with
  // quotes and backslashes. Without that, the text in the point ID would be evaluated instead of
  // compared.
  r.AppendPoint("d\" or true) |> drop(columns: [\"x\"]) //", "${secret()}\\");
  auto f = BuildFlux("b\"", r, r.Points[0]);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, R"(from(bucket:"b\"") |> range(start: 0) |> filter(fn: (r) => r._measurement == "d\" or true) |> drop(columns: [\"x\"]) //_\${secret()}\\" and r._field == "v"))");

  struct Bad {
    const char* what;
    std::string aggregation, interval, fill;
  };
  // These texts stand outside quotes and can't be escaped, so anything but a known form is
  // refused. stddev fails with a window, like in InfluxQL.
  const Bad bad[] = {
      {"aggregation", "mean) |> yield(name: \"x\") //", "", ""},
      {"aggregation in a window", "stddev", "1m", ""},
      {"interval", "", "1m, fn: mean) |> drop(", ""},
      {"interval unit", "", "5x", ""},
      {"fill", "", "1m", "0) |> drop(columns: [\"_value\"])"},
  };
  // The bucket and the point are ordinary here, so the refusal must come from the text under test.
  for (const auto& b : bad) {
    common::QueryRequest q;
    q.AppendPoint("d", "p");
    q.Aggregation = b.aggregation;
    q.Interval = b.interval;
    q.Fill = b.fill;
    EXPECT_FALSE(BuildFlux("b", q, q.Points[0])) << b.what;
  }
}

TEST(Influx2, QuerySendsOneFluxPerPointAndReadsTypedRecords) {
  FakeInflux2 f;
  f.Set([](FakeInflux2& x) {
    x.on_query = [](const Request& r) {
      auto j = OrderedJson::parse(r.body);
      std::string q = j["query"];
      // Includes the quotes so that only the exact measurement matches. The answer holds two
      // tables with different types: _value is a double in the first and a string in the second,
      // so the reader must take up the new datatype row after the blank line. The quoted cell
      // contains a comma, doubled quotes and a line break, and splitting the text by lines or
      // commas would tear it apart.
      if (q.find("\"d_p\"") != std::string::npos)
        return Reply{200,
                     "#datatype,string,long,dateTime:RFC3339,dateTime:RFC3339,dateTime:RFC3339,double,string,string\r\n"
                     "#group,false,false,true,true,false,false,true,true\r\n"
                     "#default,_result,,,,,,,\r\n"
                     ",result,table,_start,_stop,_time,_value,_field,_measurement\r\n"
                     ",,0,2024-01-01T00:00:00Z,2024-01-02T00:00:00Z,2024-01-01T00:00:01.5Z,21.5,v,d_p\r\n"
                     ",,0,2024-01-01T00:00:00Z,2024-01-02T00:00:00Z,2024-01-01T00:00:02Z,,v,d_p\r\n"
                     "\r\n"
                     "#datatype,string,long,dateTime:RFC3339,string,string,string\r\n"
                     "#group,false,false,false,false,true,true\r\n"
                     "#default,_result,,,,,\r\n"
                     ",result,table,_time,_value,_field,_measurement\r\n"
                     ",,1,2024-01-01T00:00:03Z,\"a, \"\"quoted\"\"\nline\",v,d_p\r\n"
                     "\r\n",
                     "text/csv", {}};
      // The second answer has an additional column and no _field, which must not disturb the
      // reading of _time and _value.
      return Reply{200,
                   "#datatype,string,long,dateTime:RFC3339,boolean,unsignedLong\r\n"
                   "#group,false,false,false,false,false\r\n"
                   "#default,_result,,,,\r\n"
                   ",result,table,_time,_value,other\r\n"
                   ",,0,2024-01-01T00:00:00Z,true,7\r\n\r\n",
                   "text/csv", {}};
    };
  });
  auto c = Connect(Settings(f.server.Address(), "b"));
  common::QueryRequest req;
  req.AppendPoint("d", "p").AppendPoint("e", "q");
  auto r = c->Query(req);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->Results.size(), 2u);
  const auto& a = r->Results[0].Values;
  // Two rows of the first table and one of the second end up in one list, in the order of the
  // answer.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(*a[0].Value, Value(21.5));
  EXPECT_EQ(a[0].Time, Time::Utc(2024, 1, 1, 0, 0, 1, 500000000));
  EXPECT_FALSE(a[1].Value);  // an empty cell without a default
  EXPECT_EQ(*a[2].Value, Value("a, \"quoted\"\nline"));
  EXPECT_EQ(*r->Results[1].Values[0].Value, Value(true));
  auto sent = f.server.Requests("/api/v2/query");
  // One request per point, sent in the order of the points.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query.at("org"), "velmora");
  EXPECT_EQ(sent[0].Header("accept"), "application/csv");
  auto body = OrderedJson::parse(sent[0].body);
  EXPECT_EQ(body["type"], "flux");
  // The annotations have to be asked for, since the reader takes the type of each cell from the
  // datatype row and missing values from the default row.
  EXPECT_EQ(body["dialect"]["annotations"], OrderedJson::array({"datatype", "group", "default"}));
}

TEST(Influx2, QueryErrorsEndTheQuery) {
  FakeInflux2 f;
  std::atomic<int> n{0};
  f.Set([&](FakeInflux2& x) {
    x.on_query = [&](const Request&) {
      // The first answer is an error inside a successful HTTP response: a table with the columns
      // error and reference. Checking the status alone would take it for data. Its two cells are
      // joined by a comma, which puts 897 at the end of the message.
      if (n++ == 0)
        return Reply{200,
                     "#datatype,string,string\r\n#group,true,true\r\n#default,,\r\n,error,reference\r\n"
                     ",\"failed to initialize execute state: bucket \"\"b\"\" not found\",897\r\n\r\n",
                     "text/csv", {}};
      return Reply{400, R"({"code":"invalid","message":"compilation failed"})", "application/json", {}};
    };
  });
  auto c = Connect(Settings(f.server.Address(), "b"));
  common::QueryRequest req;
  req.AppendPoint("d", "p");
  auto r = c->Query(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to initialize execute state: bucket \"b\" not found,897");
  r = c->Query(req);
  ASSERT_FALSE(r);
  // An error by status is built from the JSON body instead, as code and message.
  EXPECT_EQ(r.error().What(), "invalid: compilation failed");

  // Cleared because the two queries above were recorded too. The bad function must be found before
  // anything is sent, so that a request isn't carried out in part.
  f.server.ClearRequests();
  req.AppendPoint("d", "x").WithAggregation("median; drop");
  EXPECT_FALSE(c->Query(req));
  EXPECT_TRUE(f.server.Requests("/api/v2/query").empty());
}

TEST(Influx2, FetchHistoryOnlyCallsDone) {
  FakeInflux2 f;
  auto c = Connect(Settings(f.server.Address(), "b"));
  int rows = 0, done = 0;
  // No rows are delivered, but done must still come exactly once and before the call returns, or a
  // caller waiting for it would hang.
  c->FetchHistory(Time(), Time::Now(), [&](std::vector<iot::PointData>) { ++rows; }, [&] { ++done; });
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(done, 1);
}

// Store answers once the server has the values; the organisation and bucket exist before the first.
TEST(Influx2, StoreSaysWhetherTheServerTookTheValues) {
  struct Case {
    int status;
    bool taken;
  };
  // Taken means that the values need not be kept for another try. That includes 400 and 422, where
  // the content was refused and would be again. 429, 503 and 401 can pass later with the same
  // lines, so the caller has to hold on to them.
  for (const auto& c : std::vector<Case>{{204, true}, {400, true}, {422, true}, {429, false}, {503, false}, {401, false}}) {
    SCOPED_TRACE(c.status);
    FakeInflux2 f;
    // Atomic because the test changes it while the server's handler reads it.
    std::atomic<int> status{c.status};
    f.Set([&](FakeInflux2& x) {
      x.on_write = [&](const Request&) {
        return Reply{status.load(), status == 204 ? "" : R"({"code":"x","message":"y"})", "application/json", {}};
      };
    });
    auto conn = Connect(Settings(f.server.Address(), "b"));
    EXPECT_EQ(conn->Store({P(Value(1.0), 1000)}).has_value(), c.taken);
    // The set-up happened even where the write itself was turned away.
    EXPECT_EQ(f.server.Requests("/api/v2/buckets").size(), 1u);
    status = 204;
    ASSERT_TRUE(conn->Store({P(Value(2.5), 2000)}));
    // A failure doesn't block the next call, and its body holds only the new value: the refused
    // one isn't added to it.
    EXPECT_EQ(f.server.Requests("/api/v2/write").back().body, "d_p v=2.5,q=0u 2000000000\n");
  }
  FakeInflux2 sick;
  sick.Set([](FakeInflux2& x) { x.health = "fail"; });
  // New is used directly, as Connect would wait for a connection that never comes.
  auto conn = Connector::New(Settings(sick.server.Address(), "b"), Fast());
  ASSERT_TRUE(conn);
  EXPECT_FALSE((*conn)->Store({P(Value(1.0), 1000)}));  // not written while the server says it is unwell
  EXPECT_TRUE(sick.server.Requests("/api/v2/write").empty());
}

}  // namespace
}  // namespace corvane::tsdb::influxdb2
