// The time-series settings against a real InfluxDB 1.x (CORVANE_INFLUXDB_URL): a settings POST
// with a new database name makes history land there without a gateway restart, while collectors
// keep storing and readers keep querying through the connector being replaced.
#include <cstdlib>

#include "settings_fixture.h"
#include "tsdb/influxdb/client.h"
#include "tsdb/influxdb/connector.h"

namespace corvane::web::settingstest {
namespace {

class TsdbInflux : public SettingsTest {
 protected:
  void SetUp() override {
    const char* url = std::getenv("CORVANE_INFLUXDB_URL");
    if (!url || !*url) GTEST_SKIP() << "CORVANE_INFLUXDB_URL is not set";
    url_ = url;
    SettingsTest::SetUp();
    admin_client_ = std::make_unique<tsdb::influxdb::Client>(url_, "", "", size_t{16} << 20);
  }
  void TearDown() override {
    SettingsTest::TearDown();
    if (admin_client_) {
      for (const auto& db : {db1_, db2_}) (void)admin_client_->Query("", "DROP DATABASE \"" + db + "\"", 10s);
    }
  }
  Json Settings(const std::string& database) {
    return {{"enabled", true}, {"type", "InfluxDB"}, {"address", url_}, {"database", database}};
  }
  // Values stored under device "dev", point "p" of that database.
  int64_t Stored(const std::string& database) {
    auto r = admin_client_->Query(database, "SELECT count(\"v\") FROM \"dev_p\"", 10s);
    if (!r || r->Results.empty() || r->Results[0].Series.empty() || r->Results[0].Series[0].Values.empty()) return 0;
    const auto& row = r->Results[0].Series[0].Values[0];
    return row.size() > 1 ? row[1].ToInt64().value_or(0) : 0;
  }
  bool Ready() {
    auto c = std::dynamic_pointer_cast<tsdb::influxdb::Connector>(tsdb::CurrentConnector());
    return c && c->Connected();
  }

  std::string url_;
  const std::string db1_ = "corvane_api_tsdb_a_" + std::to_string(::getpid());
  const std::string db2_ = "corvane_api_tsdb_b_" + std::to_string(::getpid());
  std::unique_ptr<tsdb::influxdb::Client> admin_client_;
};

TEST_F(TsdbInflux, ANewDatabaseNameTakesTheHistoryWithoutARestart) {
  ASSERT_EQ(JsonCall("POST", "/api/v1/tsdb/settings", admin_, Settings(db1_)).status, 200);
  ASSERT_TRUE(Eventually([&] { return Ready(); }, 15s));

  // A collector storing history and a reader querying it, all along.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> next{Time::Now().UnixMilli() - 600000};
  std::jthread writer([&] {
    while (!stop) {
      iot::PointData v;
      v.DeviceID = "dev";
      v.PointID = "p";
      v.Value = Value(1.5);
      v.Timestamp = Time::FromUnixMilli(next += 10);
      (void)tsdb::SaveTSData({v});
      std::this_thread::sleep_for(1ms);
    }
  });
  std::jthread reader([&] {
    while (!stop) {
      if (auto c = tsdb::CurrentConnector()) (void)c->Query(tsdb::QueryRequest{}.AppendPoint("dev", "p").WithLimit(5));
      std::this_thread::sleep_for(5ms);
    }
  });

  ASSERT_TRUE(Eventually([&] { return Stored(db1_) > 0; }, 20s));
  ASSERT_EQ(JsonCall("POST", "/api/v1/tsdb/settings", admin_, Settings(db2_)).status, 200);
  EXPECT_EQ(FileConfig().TSDB.Database, db2_);
  ASSERT_TRUE(Eventually([&] { return Stored(db2_) > 0; }, 20s)) << "history goes to the new database";
  const int64_t in_first = Stored(db1_);
  // More reconnects under load; each hands the slot over while the tasks use it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Call("POST", "/api/v1/tsdb/restart", admin_).status, 200);
    std::this_thread::sleep_for(100ms);
  }
  const int64_t before = Stored(db2_);
  ASSERT_TRUE(Eventually([&] { return Stored(db2_) > before; }, 20s));
  stop = true;
  writer.join();
  reader.join();
  EXPECT_EQ(Stored(db1_), in_first) << "nothing more reaches the former database";
}

}  // namespace
}  // namespace corvane::web::settingstest
