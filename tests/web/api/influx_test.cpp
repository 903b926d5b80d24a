// The data API against a real InfluxDB 1.x (CORVANE_INFLUXDB_URL): raw queries limited to reading
// statements, history uploaded through the API read back by query and by the paged export.
#include <unistd.h>

#include <cstdlib>

#include "api_fixture.h"
#include "tsdb/influxdb/client.h"
#include "tsdb/influxdb/connector.h"
#include "util/url.h"

namespace corvane::web::apitest {
namespace {

// Runs the data API against a live InfluxDB, with a database named for the test and the process.
// SetUp starts the connector through tsdb::Start and waits for its connection. The tests then
// upload history over HTTP and poll until it can be seen, because the upload's reply does not
// prove that the points are stored. A separate admin client looks at the server directly, to see
// whether the database exists and to drop it in TearDown.
class Influx : public ApiTest {
 protected:
  void SetUp() override {
    const char* url = std::getenv("CORVANE_INFLUXDB_URL");
    if (!url || !*url) GTEST_SKIP() << "CORVANE_INFLUXDB_URL is not set";
    url_ = url;
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // For a parameterised test gtest gives "Name/param". The part from the slash on is cut so that
    // it does not end up in the database name.
    test = test.substr(0, test.find('/'));
    db_name_ = "corvane_api_" + test + "_" + std::to_string(::getpid());
    tsdb::Settings s;
    s.Enabled = true;
    s.Type = "InfluxDB";
    s.Address = url_;
    s.Database = db_name_;
    auto c = tsdb::Start(s);
    ASSERT_TRUE(c) << c.error().What();
    // The cast gives null if Start made some other connector, and the next assertion then stops
    // the setup.
    auto influx = std::dynamic_pointer_cast<tsdb::influxdb::Connector>(*c);
    ASSERT_TRUE(influx);
    ASSERT_TRUE(Eventually([&] { return influx->Connected(); }, 10s)) << "no answer from " << url_;
    flags_ = {true, false};
    admin_client_ = std::make_unique<tsdb::influxdb::Client>(url_, "", "", size_t{64} << 20);
  }
  void TearDown() override {
    // The connector is closed first, so that the database is not dropped while it is still in use.
    tsdb::Close();
    // gtest runs TearDown even when SetUp skipped, and then the client is still null. The result
    // is discarded, so a failed drop does not fail the test.
    if (admin_client_) (void)admin_client_->Query("", "DROP DATABASE \"" + db_name_ + "\"", std::chrono::seconds(10));
    ApiTest::TearDown();
  }
  bool DatabaseExists() {
    auto r = admin_client_->Query("", "SHOW DATABASES", std::chrono::seconds(10));
    // A failed or empty answer counts as "not there", which lets a caller polling with Eventually
    // simply try again.
    if (!r || r->Results.empty() || r->Results[0].Series.empty()) return false;
    for (const auto& row : r->Results[0].Series[0].Values) {
      if (!row.empty() && row[0].ToText() == db_name_) return true;
    }
    return false;
  }
  std::string url_, db_name_;
  std::unique_ptr<tsdb::influxdb::Client> admin_client_;
};

// Unix milliseconds of a recent whole second.
int64_t Recent() { return Time::Now().UnixMilli() / 1000 * 1000 - 3600000; }

// 1001 values, one second apart, are one more than a page holds, so the export has to fetch a
// second page to be complete.
TEST_P(Influx, HistoryUploadedIsReadBackByQueryAndByThePagedExport) {
  const std::string dev = "api-dev-" + std::to_string(::getpid());
  const int64_t t0 = Recent();
  Json values = Json::array();
  for (int i = 0; i < 1001; ++i) {
    values.push_back({{"deviceID", dev}, {"pointID", "v"}, {"value", i + 0.5}, {"timestamp", t0 + i * 1000}});
  }
  auto r = JsonCall("POST", "/api/v1/data/upload/his", op_, values);
  ASSERT_EQ(r.status, 200) << r.body;

  Json q = {{"points", {{{"deviceID", dev}, {"pointID", "v"}}}}, {"order", "asc"}};
  // Polls until all 1001 values can be read. "success" is tested first, so an error reply without
  // "data" is not indexed.
  ASSERT_TRUE(Eventually(
      [&] {
        auto res = JsonCall("POST", "/api/v1/data/query", user_, q).json();
        return res.value("success", false) && res["data"]["results"][0]["values"].size() == 1001;
      },
      20s));
  auto res = JsonCall("POST", "/api/v1/data/query", user_, q).json();
  EXPECT_EQ(res["data"]["results"][0]["values"][0]["value"], 0.5) << res.dump().substr(0, 300);

  // Two pages of 1000 values; the snapshot keeps InfluxDB's UTC times.
  r = JsonCall("POST", "/api/v1/data/exportSnapshot", user_, q);
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> lines;
  // Splits on newlines. The newline after the last row moves pos to the end of the body, so no
  // empty entry is added.
  for (size_t pos = 0; pos < r.body.size();) {
    size_t nl = r.body.find('\n', pos);
    lines.push_back(r.body.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // One header line and 1001 values. Index 1001 is therefore value i = 1000, at t0 + 1000 s,
  // written as 1000.5.
  ASSERT_EQ(lines.size(), 1002u);
  EXPECT_EQ(lines[0], "time," + dev + ".v");
  EXPECT_EQ(lines[1], Time::FromUnixMilli(t0).InUtc().Format("%Y-%m-%d %H:%M:%S") + ",0.5");
  EXPECT_EQ(lines[1001], Time::FromUnixMilli(t0 + 1000000).InUtc().Format("%Y-%m-%d %H:%M:%S") + ",1000.5");

  // The report with one aggregate per minute, in local time.
  Json agg = {{"points", {{{"name", "V"}, {"deviceID", dev}, {"pointID", "v"}, {"aggregations", {"max", "min"}}}}},
              {"interval", "1m"},
              {"start", Time::FromUnixMilli(t0).InUtc().Rfc3339()},
              {"end", Time::FromUnixMilli(t0 + 1001000).InUtc().Rfc3339()}};
  r = JsonCall("POST", "/api/v1/data/exportReport", user_, agg);
  ASSERT_EQ(r.status, 200);
  // The body starts with the UTF-8 byte order mark. The columns follow the requested order, max
  // before min, and use the point's "name" instead of its ID.
  EXPECT_TRUE(r.body.starts_with("\xEF\xBB\xBFtime,V max,V min\n")) << r.body.substr(0, 200);
  // The range is 1001 s, or 16 minutes and 41 seconds. The header and 16 rows give 17 newlines;
  // the exact number depends on where t0 falls within a minute, hence a lower bound.
  EXPECT_GE(std::count(r.body.begin(), r.body.end(), '\n'), 17);
}

TEST_P(Influx, RawQueryRunsReadingStatementsForAdminsOnly) {
  // Make the database exist.
  auto up = JsonCall("POST", "/api/v1/data/upload/his", op_,
                     Json::array({{{"deviceID", "raw"}, {"pointID", "p"}, {"value", 1}, {"timestamp", Recent()}}}));
  ASSERT_EQ(up.status, 200);
  ASSERT_TRUE(Eventually([&] { return DatabaseExists(); }, 20s));

  auto r = Call("GET", "/api/v1/data/raw_query?sql=" + PercentEncode("SHOW DATABASES"), admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  Json stmt = r.json()["data"][0];
  EXPECT_TRUE(stmt.contains("Series") && stmt.contains("Messages")) << r.body;
  EXPECT_NE(r.body.find(db_name_), std::string::npos) << r.body;

  // Covers a plain drop, a SELECT that writes through INTO, a drop hidden behind an allowed first
  // statement, and a user creation. They go through the /ws prefix, so the refusal is checked
  // there too.
  for (const std::string& bad : std::vector<std::string>{"DROP DATABASE \"" + db_name_ + "\"", "SELECT * INTO \"x\" FROM \"raw\"",
                                "SHOW DATABASES; DROP DATABASE \"" + db_name_ + "\"", "CREATE USER x WITH PASSWORD 'y'"}) {
    SCOPED_TRACE(bad);
    r = Call("GET", "/ws/api/v1/data/raw_query?sql=" + PercentEncode(bad), admin_);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.json()["success"], false);
  }
  // The refusals alone would not show that nothing ran; the database still being there does.
  EXPECT_TRUE(DatabaseExists());
  EXPECT_EQ(Call("GET", "/api/v1/data/raw_query?sql=SHOW%20DATABASES", op_).status, 403);
}

CORVANE_API_SQLITE(Influx);

}  // namespace
}  // namespace corvane::web::apitest
