#include <gtest/gtest.h>

#include <cmath>

#include "support/fake_http.h"
#include "log/influxdb/influxdb.h"

using namespace corvane;
using namespace corvane::log;
using namespace std::chrono_literals;
using corvane::testing::FakeHttpServer;

namespace {

Entry At(Level level, std::string message, Fields fields) {
  return Entry{Time::FromUnixNano(1'700'000'000'123'456'789), level, std::move(message), std::move(fields)};
}

TEST(InfluxLine, PointsAreBuiltAsStored) {
  influxdb::Config c;
  struct Case {
    const char* name;
    Entry entry;
    std::string line;
  } cases[] = {
      {"example", At(Level::Info, "hello", {{"module", Value("web")}, {"points", Value(int64_t{3})}}),
       "logs,level=info,module=web message=\"hello\",points=3i 1700000000123456789"},
      {"measurement and logger are tags and stay fields",
       At(Level::Warn, "m", {{"measurement", Value("audit")}, {"logger", Value("ch1")}}),
       "audit,level=warning,logger=ch1 logger=\"ch1\",measurement=\"audit\",message=\"m\" 1700000000123456789"},
      {"error stays a field, host becomes a tag",
       At(Level::Error, "boom", {{"error", Value("dial: refused")}, {"host", Value("gw 1,a=b")}}),
       "logs,host=gw\\ 1\\,a\\=b,level=error error=\"dial: refused\",message=\"boom\" 1700000000123456789"},
      {"values keep their types",
       At(Level::Debug, "say \"hi\"\\",
          {{"b", Value(true)}, {"f", Value(1.5)}, {"g", Value(0.1f)}, {"u", Value(uint64_t{18446744073709551615ull})},
           {"n", Value::NumberText("12")}, {"x", Value::NumberText("1.25")}, {"nil", Value()},
           {"l", Value(ValueList{Value(int64_t{1}), Value("a")})}}),
       "logs,level=debug b=true,f=1.5,g=0.1,l=\"[1 a]\",message=\"say \\\"hi\\\"\\\\\",n=12i,u=\"18446744073709551615\","
       "x=1.25 1700000000123456789"},
      {"tag-able kinds: int32, uint32, byte; others stay fields",
       At(Level::Trace, "",
          {{"module", Value(int32_t{7})}, {"host", Value(uint8_t{'A'})}, {"logger", Value(int16_t{5})}}),
       "logs,host=A,level=trace,module=7 logger=5i,message=\"\" 1700000000123456789"},
      {"texts a tag cannot carry stay fields",
       At(Level::Info, "m", {{"module", Value("")}, {"host", Value("a\nb")}, {"measurement", Value("x\\")}}),
       "logs,level=info host=\"a\nb\",measurement=\"x\\\\\",message=\"m\",module=\"\" 1700000000123456789"},
  };
  for (const auto& cs : cases) {
    auto line = influxdb::BuildLine(cs.entry, c);
    ASSERT_TRUE(line) << cs.name << ": " << line.error().What();
    EXPECT_EQ(*line, cs.line) << cs.name;
  }

  auto bad = influxdb::BuildLine(At(Level::Info, "m", {{"v", Value(std::nan(""))}}), c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "Fire: NaN is an unsupported value for field v");

  c.Precision = "ms";
  EXPECT_TRUE(influxdb::BuildLine(At(Level::Info, "m", {}), c)->ends_with(" 1700000000123"));
}

TEST(InfluxQueryStatements, IdentifiersAndLiteralsAreQuoted) {
  auto start = Time::Utc(2024, 5, 6, 0, 0, 0);
  auto end = Time::Utc(2024, 5, 7, 0, 0, 0);
  auto [list, count] = influxdb::BuildQueryStatements("lo\"gs", "h1", "it's \\", "info", start, end, 20, 10);
  EXPECT_EQ(list,
            "SELECT * FROM \"lo\\\"gs\" WHERE time > '2024-05-06T00:00:00Z' AND time <= '2024-05-07T00:00:00Z' AND "
            "\"host\"::tag = 'h1' AND \"module\"::tag = 'it\\'s \\\\' AND \"level\"::tag = 'info' LIMIT 10 OFFSET 20");
  EXPECT_EQ(count,
            "SELECT count(\"message\") FROM \"lo\\\"gs\" WHERE time > '2024-05-06T00:00:00Z' AND time <= "
            "'2024-05-07T00:00:00Z' AND \"host\"::tag = 'h1' AND \"module\"::tag = 'it\\'s \\\\' AND \"level\"::tag = "
            "'info'");
  auto [all, n] = influxdb::BuildQueryStatements("logs", "", "", "", start, end, 0, 0);
  EXPECT_EQ(all, "SELECT * FROM \"logs\" WHERE time > '2024-05-06T00:00:00Z' AND time <= '2024-05-07T00:00:00Z'");
  // Unset bounds (the zero time) and times past InfluxDB's range become its ends, which it accepts.
  auto [unset, m] = influxdb::BuildQueryStatements("logs", "", "", "", Time(), Time::Utc(2300, 1, 1), 0, 0);
  EXPECT_EQ(unset, "SELECT * FROM \"logs\" WHERE time > '1677-09-21T00:12:43.145224195Z' AND time <= "
                   "'2262-04-11T23:47:16.854775806Z'");
}

// An InfluxDB stand-in: ping, SHOW DATABASES, CREATE DATABASE, write and query.
struct FakeInflux {
  std::mutex mu;
  std::string databases = R"({"results":[{"statement_id":0,"series":[{"name":"databases","columns":["name"],"values":[["_internal"]]}]}]})";
  bool write_hangs = false;
  int write_status = 204;
  std::string query_answer = R"({"results":[{},{}]})";

  FakeHttpServer server{[this](const corvane::testing::Request& r) -> corvane::testing::Reply {
    std::lock_guard lk(mu);
    if (r.path == "/ping") return {204, ""};
    if (r.path == "/write") {
      if (write_hangs) return {.status = 204, .body = "", .content_type = "application/json", .hang = true};
      return {write_status, write_status == 204 ? "" : R"({"error":"database not found"})"};
    }
    if (r.path == "/query" && r.method == "POST") return {200, R"({"results":[{"statement_id":0}]})"};
    if (r.path == "/query" && r.raw_query.starts_with("q=SHOW%20DATABASES")) return {200, databases};
    if (r.path == "/query") return {200, query_answer};
    return {404, ""};
  }};

  influxdb::Config Config() {
    influxdb::Config c;
    c.Host = "127.0.0.1";
    c.Port = server.Port();
    c.Database = "sink_unit";
    return c;
  }
};

TEST(InfluxHookStart, ChecksTheServerAndCreatesTheDatabase) {
  FakeInflux fake;
  auto hook = influxdb::NewInfluxDB(fake.Config());
  ASSERT_TRUE(hook) << hook.error().What();
  auto creates = fake.server.Requests("POST", "/query");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].body, "q=CREATE%20DATABASE%20%22sink_unit%22");
  EXPECT_EQ(fake.server.Requests("GET", "/ping").size(), 1u);

  // Listed already: not created again.
  fake.databases = R"({"results":[{"series":[{"name":"databases","columns":["name"],"values":[["sink_unit"]]}]}]})";
  ASSERT_TRUE(influxdb::NewInfluxDB(fake.Config()));
  EXPECT_EQ(fake.server.Requests("POST", "/query").size(), 1u);

  // An error inside the answer is returned.
  fake.databases = R"({"results":[{"error":"not authorized"}]})";
  auto denied = influxdb::NewInfluxDB(fake.Config());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().What(), "not authorized");

  auto c = fake.Config();
  c.Port = corvane::testing::ClosedPort();
  auto down = influxdb::NewInfluxDB(c);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().What().starts_with("NewInfluxDB: Error connecting to InfluxDB, ")) << down.error().What();

  auto c1 = influxdb::Client::Create(fake.Config());
  auto c2 = influxdb::Client::Create(fake.Config());
  auto many = influxdb::NewInfluxDB(fake.Config(), {*c1, *c2});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().What(), "NewInfluxDB: Error creating InfluxDB Client, 2 is too many influxdb clients");
}

TEST(InfluxHookStart, UserAndPasswordAreSentAsBasicAuthentication) {
  FakeInflux fake;
  auto c = fake.Config();
  c.Username = "corvane";
  c.Password = "s3cret";
  ASSERT_TRUE(influxdb::NewInfluxDB(c));
  for (const auto& r : fake.server.Requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Basic Y29ydmFuZTpzM2NyZXQ=") << r.target;  // corvane:s3cret
    EXPECT_EQ(r.target.find("s3cret"), std::string::npos);
  }
}

TEST(InfluxHookSend, FullBatchErrorsReachTheLoggerThroughTheNextEntry) {
  FakeInflux fake;
  fake.write_status = 404;
  auto c = fake.Config();
  c.BatchCount = 2;
  c.BatchInterval = 0ms;
  auto hook = influxdb::NewInfluxDB(c);
  ASSERT_TRUE(hook);
  auto e = At(Level::Info, "m", {});
  EXPECT_TRUE((*hook)->Fire(e));
  EXPECT_TRUE((*hook)->Fire(e));  // full: handed to the sender
  ASSERT_TRUE(fake.server.WaitFor([&](auto&) { return (*hook)->Stats().failed == 2; }));
  auto r = (*hook)->Fire(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "write: status 404: database not found");
  EXPECT_TRUE((*hook)->Fire(e));  // reported once
  auto writes = fake.server.Requests("POST", "/write");
  ASSERT_GE(writes.size(), 1u);
  EXPECT_EQ(writes[0].raw_query, "db=sink_unit&precision=ns");
  EXPECT_EQ(writes[0].body, "logs,level=info message=\"m\" 1700000000123456789\n"
                            "logs,level=info message=\"m\" 1700000000123456789\n");
}

TEST(InfluxHookSend, HungServerNeverStallsLogging) {
  FakeInflux fake;
  fake.write_hangs = true;
  auto c = fake.Config();
  c.BatchCount = 10;
  c.BatchInterval = 50ms;
  c.QueueBatches = 2;
  c.Timeout = 30s;
  c.CloseTimeout = 200ms;
  auto hook = influxdb::NewInfluxDB(c);
  ASSERT_TRUE(hook);
  Logger logger;
  logger.SetOutput([](std::string_view) {});
  logger.AddHook(*hook);
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) Log(logger, {{"module", Value("web")}}).Info("entry {}", i);
  auto took = std::chrono::steady_clock::now() - start;
  std::string err = ::testing::internal::GetCapturedStderr();
  // 500 full batches against a server that never answers: no entry waited for it.
  EXPECT_LT(took, 3s);
  EXPECT_GT((*hook)->Stats().dropped, 0u);
  EXPECT_NE(err.find("Failed to fire hook: influxdb log sink: 10 points dropped, the server does not keep up"),
            std::string::npos);
  start = std::chrono::steady_clock::now();
  (*hook)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ((*hook)->Stats().written, 0u);
}

TEST(InfluxFactoryQuery, AnswersAreDecoded) {
  FakeInflux fake;
  Logger exit_logger;
  auto f = influxdb::CreateFactory(fake.Config(), exit_logger);
  // Before CreateHook: nothing, no error.
  auto none = f->Query("logs", "", "", "", "", Time::Now(), Time::Now(), 0, 0, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Total, 0);
  ASSERT_TRUE(f->CreateHook());

  fake.query_answer = R"({"results":[
    {"statement_id":0,"series":[{"name":"logs","columns":["time","error","host","level","message","module","points","x"],
      "values":[["2024-05-06T07:08:09.5Z","boom",null,"info","hello","web",3,null],
                ["2024-05-06T07:08:10Z",null,"gw","info","again","web",null,"y"]]}]},
    {"statement_id":1,"series":[{"name":"logs","columns":["time","count"],"values":[["1970-01-01T00:00:00Z",7]]}]}]})";
  ::testing::internal::CaptureStdout();
  auto start = Time::Utc(2024, 5, 6, 0, 0, 0);
  auto page = f->Query("logs", "", "web", "info", "ignored", start, start.Add(24h), 0, 2, nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(page) << page.error().What();
  auto [list, count] = influxdb::BuildQueryStatements("logs", "", "web", "info", start, start.Add(24h), 0, 2);
  EXPECT_EQ(out, list + ";" + count + "\n");
  EXPECT_EQ(page->Total, 7);
  ASSERT_EQ(page->Messages.size(), 2u);
  log::Message first;
  first.Timestamp = "2024-05-06T07:08:09.5Z";
  first.Error = "boom";
  first.Level = "info";
  first.Msg = "hello";
  first.Module = "web";
  first.Tags = {{"points", Value(int64_t{3})}};
  EXPECT_EQ(page->Messages[0], first);
  EXPECT_EQ(page->Messages[1].Host, "gw");
  EXPECT_EQ(page->Messages[1].Tags, (ValueMap{{"x", Value("y")}}));

  // Fewer than two results: nothing, no error; an error of the answer is returned.
  fake.query_answer = R"({"results":[{"statement_id":0}]})";
  ::testing::internal::CaptureStdout();
  page = f->Query("logs", "", "", "", "", start, start, 0, 0, nullptr);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 0);
  EXPECT_TRUE(page->Messages.empty());
  fake.query_answer = R"({"results":[{"statement_id":0,"error":"measurement not found"},{}]})";
  ::testing::internal::CaptureStdout();
  page = f->Query("logs", "", "", "", "", start, start, 0, 0, nullptr);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().What(), "measurement not found");
}

TEST(InfluxSettings, HostFromEnvironmentAndFlag) {
  ::setenv("INFLUXDB_HOST", "10.1.2.3", 1);
  auto s = influxdb::DefaultSettings();
  ::unsetenv("INFLUXDB_HOST");
  EXPECT_EQ(s.host, "10.1.2.3");
  EXPECT_EQ(influxdb::DefaultSettings().host, "localhost");
  influxdb::ApplyHostFlag(s, "db.local");
  auto c = influxdb::ConfigFor(s);
  EXPECT_EQ(c.Host, "db.local");
  EXPECT_EQ(c.Port, 8086);
  EXPECT_EQ(c.Database, "corvane_logs");
  EXPECT_EQ(c.Measurement, "logs");
  EXPECT_EQ(c.BatchCount, 1000);
  EXPECT_EQ(c.BatchInterval, 3s);
  c.Host = "db.local/evil?x=";
  EXPECT_FALSE(influxdb::Client::Create(c));
}

}  // namespace
