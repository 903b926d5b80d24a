// The InfluxDB log sink against a real InfluxDB 1.x (CORVANE_INFLUXDB_URL); each test has its own
// database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log/influxdb/influxdb.h"

using namespace corvane;
using namespace corvane::log;
using namespace std::chrono_literals;

namespace {

class InfluxSinkIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("CORVANE_INFLUXDB_URL");
    if (!url || !*url) GTEST_SKIP() << "CORVANE_INFLUXDB_URL is not set";
    std::string u = url;
    auto hostpos = u.find("://");
    hostpos = hostpos == std::string::npos ? 0 : hostpos + 3;
    auto colon = u.rfind(':');
    ASSERT_NE(colon, std::string::npos) << u;
    host = u.substr(hostpos, colon - hostpos);
    port = std::stoi(u.substr(colon + 1));
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    conf.Host = host;
    conf.Port = port;
    conf.Database = "sinktest_" + name + "_" + std::to_string(::getpid());
    logger.SetOutput([](std::string_view) {});
    logger.SetLevel(Level::Trace);
    auto c = influxdb::Client::Create(conf);
    ASSERT_TRUE(c);
    client = *c;
  }
  void TearDown() override {
    if (factory) factory->Stop();
    if (client) (void)client->Query("DROP DATABASE \"" + conf.Database + "\"", "", true);
  }

  void Start() {
    factory = influxdb::CreateFactory(conf, exit_logger);
    auto r = SetLoggerFactory(factory, logger);
    ASSERT_TRUE(r) << r.error().What();
  }
  Log Mod(std::string_view module) { return Log(logger, {{"module", Value(module)}}); }

  // Rows of the first series of a statement, as the HTTP query API answers them.
  Json Series(const std::string& q) {
    auto a = client->Query(q, conf.Database);
    EXPECT_TRUE(a) << q << ": " << a.error().What();
    if (!a) return Json();
    const auto& r = (*a)["results"][0];
    if (!r.contains("series")) return Json::array();
    return r["series"];
  }
  int64_t Count(const std::string& measurement = "logs") {
    auto s = Series("SELECT count(\"message\") FROM \"" + measurement + "\"");
    if (!s.is_array() || s.empty()) return 0;
    return s[0]["values"][0][1].get<int64_t>();
  }
  bool WaitCount(int64_t want, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Count() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return Count() == want;
  }
  Result<QueryPage> Query(std::string_view module, std::string_view level, int offset = 0, int limit = 0) {
    ::testing::internal::CaptureStdout();
    auto now = Time::Now();
    auto r = factory->Query("logs", "", module, level, "", now.Add(-1h), now.Add(1h), offset, limit, nullptr);
    ::testing::internal::GetCapturedStdout();
    return r;
  }

  std::string host;
  int port = 0;
  influxdb::Config conf;
  Logger logger;
  Logger exit_logger;
  std::shared_ptr<influxdb::Client> client;
  std::shared_ptr<influxdb::Factory> factory;
};

TEST_F(InfluxSinkIntegration, ExamplePointIsStoredWithItsTagsAndFields) {
  conf.BatchInterval = 100ms;
  Start();
  Mod("web").WithField("points", int64_t{3}).Info("hello");
  Mod("web").WithError(Error("save", Error("timeout"))).Error("failed");
  ASSERT_TRUE(WaitCount(2));

  // The influx command line sees the point; tags and field types as written.
  std::string cmd = "influx -host " + host + " -port " + std::to_string(port) + " -database " + conf.Database +
                    " -format json -execute 'SELECT * FROM logs WHERE \"level\" = '\\''info'\\''; "
                    "SHOW TAG KEYS FROM logs; SHOW FIELD KEYS FROM logs' 2>&1";
  if (::system("command -v influx >/dev/null 2>&1") == 0) {
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    auto j = Json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    const auto& rows = j["results"][0]["series"][0];
    EXPECT_EQ(rows["columns"], Json::parse(R"(["time","error","level","message","module","points"])"));
    ASSERT_EQ(rows["values"].size(), 1u);
    const auto& row = rows["values"][0];
    EXPECT_EQ(row[2], "info");
    EXPECT_EQ(row[3], "hello");
    EXPECT_EQ(row[4], "web");
    EXPECT_EQ(row[5], 3);
    EXPECT_EQ(j["results"][1]["series"][0]["values"], Json::parse(R"([["level"],["module"]])"));
    EXPECT_EQ(j["results"][2]["series"][0]["values"],
              Json::parse(R"([["error","string"],["message","string"],["points","integer"]])"));
  } else {
    ADD_FAILURE() << "the influx command line is not installed";
  }

  // The sink's own query reads them back, time ascending.
  auto page = Query("web", "");
  ASSERT_TRUE(page) << page.error().What();
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Messages.size(), 2u);
  EXPECT_EQ(page->Messages[0].Msg, "hello");
  EXPECT_EQ(page->Messages[0].Level, "info");
  EXPECT_EQ(page->Messages[0].Tags, (ValueMap{{"points", Value(int64_t{3})}}));
  EXPECT_TRUE(Time::ParseRfc3339(page->Messages[0].Timestamp));
  EXPECT_EQ(page->Messages[1].Error, "save: timeout");
  EXPECT_EQ(page->Messages[1].Level, "error");
}

TEST_F(InfluxSinkIntegration, MeasurementComesFromTheEntryField) {
  conf.BatchInterval = 100ms;
  Start();
  Mod("web").WithField("measurement", "audit").Info("changed");
  Mod("web").Info("plain");
  ASSERT_TRUE(WaitCount(1));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (Count("audit") != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Count("audit"), 1);
  auto rows = Series("SELECT \"message\", \"measurement\" FROM \"audit\"");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]["values"][0][1], "changed");
  EXPECT_EQ(rows[0]["values"][0][2], "audit");
}

TEST_F(InfluxSinkIntegration, QueryFiltersByLevelAndMatchesQuotesLiterally) {
  conf.BatchInterval = 100ms;
  Start();
  Mod("it's").Info("a");
  Mod("it's").Warn("b");
  Mod("its").Info("c");
  Mod("it\\'s").Info("d");
  Mod("x' OR '1'='1").Debug("e");
  for (int i = 0; i < 5; ++i) Mod("pages").Info("p{}", i);
  ASSERT_TRUE(WaitCount(10));

  struct Case {
    std::string module, level;
    int offset, limit;
    int64_t total;
    std::vector<std::string> messages;
  } cases[] = {
      {"it's", "info", 0, 0, 1, {"a"}},
      {"it's", "", 0, 0, 2, {"a", "b"}},
      {"it\\'s", "", 0, 0, 1, {"d"}},
      {"", "info", 0, 0, 8, {"a", "c", "d", "p0", "p1", "p2", "p3", "p4"}},
      {"", "warning", 0, 0, 1, {"b"}},
      {"x' OR '1'='1", "", 0, 0, 1, {"e"}},
      {"pages", "info", 2, 2, 5, {"p2", "p3"}},
  };
  for (const auto& c : cases) {
    auto page = Query(c.module, c.level, c.offset, c.limit);
    ASSERT_TRUE(page) << c.module << ": " << page.error().What();
    EXPECT_EQ(page->Total, c.total) << c.module << "/" << c.level;
    std::vector<std::string> got;
    for (const auto& m : page->Messages) got.push_back(m.Msg);
    EXPECT_EQ(got, c.messages) << c.module << "/" << c.level;
  }
}

TEST_F(InfluxSinkIntegration, ThousandthPointTriggersTheWrite) {
  conf.BatchInterval = 0ms;  // no periodic write
  Start();
  for (int i = 0; i < 999; ++i) Mod("batch").Info("entry {}", i);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(), 0);
  Mod("batch").Info("entry 999");
  EXPECT_TRUE(WaitCount(1000));
}

TEST_F(InfluxSinkIntegration, PeriodicFlushWritesAPartialBatch) {
  conf.BatchInterval = 300ms;
  Start();
  for (int i = 0; i < 999; ++i) Mod("batch").Info("entry {}", i);
  EXPECT_TRUE(WaitCount(999));
}

TEST_F(InfluxSinkIntegration, CloseWritesTheOpenBatch) {
  conf.BatchInterval = 0ms;
  Start();
  for (int i = 0; i < 10; ++i) Mod("close").Info("entry {}", i);
  exit_logger.RunExitHandlers();
  EXPECT_EQ(Count(), 10);
}

}  // namespace
