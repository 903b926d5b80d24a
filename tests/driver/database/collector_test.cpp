// The Database collector against MariaDB (the test peer) and PostgreSQL and ClickHouse servers
// of the test's own: rows of a table whose rows change reach their devices' points (column names
// upper-cased, the device column naming the device), only the last interval's rows with a
// timestamp column, values through the cloud data event; settings checked before anything opens;
// writes to table points refused, to virtual points taken; an opening retried until the server
// is up, a lost server reported and the points good again once it is back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "database/clickhouse.h"
#include "database/database.h"
#include "database/postgres.h"
#include "driver/channel_logger.h"
#include "driver/database/collector.h"
#include "driver/database/descriptor.h"
#include "driver/protocol.h"
#include "eventbus/eventbus.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::database;
using namespace std::chrono_literals;

namespace {

class DatabaseCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> { return rows_; });
    SetChannelStateWriter([this](std::string_view, bool, bool connected, const Time&) -> Result<> {
      std::lock_guard lk(mu_);
      states_.push_back(connected);
      return {};
    });
    SetChannelConsole([](std::string_view) {});
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list) {
        last_[d.DeviceID + "/" + d.PointID] = d;
        if (d.Value.kind() == Kind::Float64) seen_[d.DeviceID + "/" + d.PointID].push_back(d.Value.AsDouble());
      }
    });
  }
  void TearDown() override {
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }
  void Point(std::string device, std::string dev_addr, std::string id, std::string type, std::string addr,
             bool is_virtual = false) {
    models::DevicePoint p;
    p.DeviceID = std::move(device);
    p.DevAddr = std::move(dev_addr);
    p.PointID = id;
    p.Name = id;
    p.Type = std::move(type);
    p.Addr = std::move(addr);
    p.Virtual = is_virtual;
    p.AccessMode = "rw";
    rows_.push_back(p);
  }
  void Run(const DatabaseChannel& o) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "ch-db";
    row->Name = "db";
    row->Protocol = "Database";
    row->Options.emplace();
    row->Options->Set(o);
    collector_ = std::make_shared<corvane::driver::database::Collector>(row);
    task_ = std::jthread([c = collector_] { (void)c->Start(); });
  }
  bool WaitValue(const std::string& key, const std::function<bool(const Value&)>& ok, std::chrono::milliseconds t = 10s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        auto it = last_.find(key);
        if (it != last_.end() && ok(it->second.Value)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool WaitQuality(const std::string& key, uint16_t quality, std::chrono::milliseconds t = 10s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        auto it = last_.find(key);
        if (it != last_.end() && it->second.Quality == quality) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool Has(const std::string& key) {
    std::lock_guard lk(mu_);
    return last_.contains(key);
  }
  bool WaitState(bool connected, std::chrono::milliseconds t = 10s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        if (!states_.empty() && states_.back() == connected) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Two devices of the table, a point whose address is not upper case (never fed), a virtual one.
  void Points() {
    Point("press1", "m1", "temp", "double", "TEMP");
    Point("press1", "m1", "count", "int", "CNT");
    Point("press1", "m1", "lower", "double", "temp");
    Point("press2", "m2", "temp", "double", "TEMP");
    Point("press1", "m1", "target", "double", "", true);
  }

  std::vector<models::DevicePoint> rows_;
  std::mutex mu_;
  std::map<std::string, iot::PointData> last_;
  std::map<std::string, std::vector<double>> seen_;  // every double value handed on, per point
  std::vector<bool> states_;
  eventbus::Subscriber sub_;
  std::shared_ptr<corvane::driver::database::Collector> collector_;
  std::jthread task_;
};

std::string Suffix() {
  std::random_device rd;
  return std::to_string(rd() % 1000000);
}

}  // namespace

TEST(DatabaseCollectorOptions, SettingsAreCheckedBeforeAnythingOpens) {
  DatabaseChannel o;
  EXPECT_EQ(CheckOptions(nullptr).error().What(), "channel communication option is required");
  o.Driver = "postgres";
  o.Table = "readings";
  EXPECT_EQ(CheckOptions(&o).error().What(), "device column name not set");
  o.DeviceColumnName = "dev";
  EXPECT_TRUE(CheckOptions(&o));
  for (const char* bad : {"readings; DROP TABLE users", "readings WHERE 1=1", "`readings`", "a.b.c", ""}) {
    o.Table = bad;
    auto r = CheckOptions(&o);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().What().find("table name"), std::string::npos);
  }
  o.Table = "plant.readings";
  o.TimestampColumnName = "ts OR 1=1";
  ASSERT_FALSE(CheckOptions(&o));
  EXPECT_NE(CheckOptions(&o).error().What().find("timestamp column"), std::string::npos);
  o.TimestampColumnName = "ts";
  for (const char* kind : {"MySQL", "sqlite", ""}) {
    o.Driver = kind;
    ASSERT_FALSE(CheckOptions(&o)) << kind;
    EXPECT_EQ(CheckOptions(&o).error().What(), std::string("unsupported database driver: ") + kind);
  }
  for (const char* kind : {"mysql", "postgres", "mssql", "clickhouse", "oracle"}) {
    o.Driver = kind;
    EXPECT_TRUE(CheckOptions(&o)) << kind;
  }
}

TEST(DatabaseCollectorOptions, IntervalOfZeroOrLessIsSixtySeconds) {
  for (int64_t interval : {int64_t{0}, int64_t{-5}, int64_t{7}}) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "ch-db";
    row->Protocol = "Database";
    row->Options.emplace();
    DatabaseChannel o;
    o.Interval = interval;
    row->Options->Set(o);
    corvane::driver::database::Collector c(row);
    EXPECT_EQ(row->Options->Get<DatabaseChannel>()->Interval, interval > 0 ? interval : 60);
  }
}

TEST_F(DatabaseCollector, MariaDBRowsOfTheLastIntervalReachTheirPoints) {
  const char* addr = std::getenv("CORVANE_MYSQL_ADDR");
  const char* user = std::getenv("CORVANE_MYSQL_USER");
  const char* pass = std::getenv("CORVANE_MYSQL_PASSWORD");
  if (!addr || !user || !pass) GTEST_SKIP() << "CORVANE_MYSQL_ADDR, CORVANE_MYSQL_USER, CORVANE_MYSQL_PASSWORD not set";
  std::string a = addr;
  DatabaseChannel o;
  o.Driver = "mysql";
  o.Host = a.substr(0, a.rfind(':'));
  o.Port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  o.Username = user;
  o.Password = pass;
  const std::string dbname = "corvane_coll_" + Suffix();
  auto server = corvane::database::ConnectMySQL(o);
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Query("CREATE DATABASE `" + dbname + "`"));
  o.Database = dbname;
  auto h = corvane::database::ConnectMySQL(o);
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Query("CREATE TABLE `Readings` (dev VARCHAR(20), temp DOUBLE, cnt BIGINT, ts DATETIME(3))"));
  // Times are the gateway's local wall clock. An old row is outside the interval and never read;
  // the new rows are dated a little ahead, so the first poll after them sees them whenever it runs.
  const auto now = [] { return Time::Now().Add(2s); };
  ASSERT_TRUE((*h)->Query("INSERT INTO `Readings` VALUES ('m1', -1, -1, ?)",
                          {Time::FromUnixMilli(Time::Now().UnixMilli() - 3600 * 1000)}));
  ASSERT_TRUE((*h)->Query("INSERT INTO `Readings` VALUES ('m1', 20.5, 1, ?), ('m2', 30.25, 9, ?), ('zz', 1, 1, ?), "
                          "(NULL, 5.5, 0, ?)",
                          {now(), now(), now(), now()}));
  o.Table = "Readings";
  o.DeviceColumnName = "dev";
  o.TimestampColumnName = "ts";
  o.Interval = 1;
  Points();
  Point("nodev", "<nil>", "temp", "double", "TEMP");  // the key a NULL device cell is written as
  Run(o);
  EXPECT_TRUE(WaitState(true));
  EXPECT_TRUE(WaitValue("press1/temp", [](const Value& v) { return v.AsDouble() == 20.5; }));
  EXPECT_TRUE(WaitValue("nodev/temp", [](const Value& v) { return v.AsDouble() == 5.5; }));
  EXPECT_TRUE(WaitValue("press1/count", [](const Value& v) { return v.ToText() == "1"; }));
  EXPECT_TRUE(WaitValue("press2/temp", [](const Value& v) { return v.AsDouble() == 30.25; }));
  // The table changes: the next poll takes the new row.
  ASSERT_TRUE((*h)->Query("INSERT INTO `Readings` VALUES ('m1', 22.75, 2, ?)", {now()}));
  EXPECT_TRUE(WaitValue("press1/temp", [](const Value& v) { return v.AsDouble() == 22.75; }));
  EXPECT_TRUE(WaitValue("press1/count", [](const Value& v) { return v.ToText() == "2"; }));
  EXPECT_FALSE(Has("press1/lower"));

  // Writes never reach the table; a virtual point takes its value.
  iot::SetValueRequest w;
  w.DeviceID = "press1";
  w.PointID = "temp";
  w.Value = "5";
  EXPECT_FALSE(collector_->SetValue(w));
  w.PointID = "target";
  EXPECT_TRUE(collector_->SetValue(w));
  w.PointID = "missing";
  EXPECT_FALSE(collector_->SetValue(w));
  (void)collector_->Stop();
  task_ = {};
  (*h)->Close();
  EXPECT_TRUE((*server)->Query("DROP DATABASE `" + dbname + "`"));
}

TEST_F(DatabaseCollector, PostgresOpeningRetriedServerLostAndBack) {
  auto pg = std::make_unique<corvane::testing::Postgres>();
  ASSERT_TRUE(pg->Start()) << pg->Output();
  ASSERT_EQ(pg->Exec("postgres", "CREATE DATABASE plant"), "");
  ASSERT_EQ(pg->Exec("plant", "CREATE TABLE \"Readings\" (dev text, temp float8, cnt int4); "
                              "INSERT INTO \"Readings\" VALUES ('m1', 20.5, 1), ('m2', 30.25, 9)"),
            "");
  DatabaseChannel o;
  o.Driver = "postgres";
  o.Host = "127.0.0.1";
  o.Port = static_cast<uint16_t>(pg->Port());
  o.Username = corvane::testing::kPgUser;
  o.Password = corvane::testing::kPgPassword;
  o.Database = "plant";
  o.Table = "Readings";
  o.DeviceColumnName = "DEV";
  o.Interval = 1;
  Points();
  // The server is down when the channel starts: the opening is tried again at every interval.
  pg->Kill();
  Run(o);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(Has("press1/temp"));
  ASSERT_TRUE(pg->Start()) << pg->Output();
  EXPECT_TRUE(WaitState(true));
  EXPECT_TRUE(WaitValue("press1/temp", [](const Value& v) { return v.AsDouble() == 20.5; }));
  EXPECT_TRUE(WaitValue("press2/temp", [](const Value& v) { return v.AsDouble() == 30.25; }));
  ASSERT_EQ(pg->Exec("plant", "UPDATE \"Readings\" SET temp = 21.5, cnt = 3 WHERE dev = 'm1'"), "");
  EXPECT_TRUE(WaitValue("press1/temp", [](const Value& v) { return v.AsDouble() == 21.5; }));
  EXPECT_TRUE(WaitValue("press1/count", [](const Value& v) { return v.ToText() == "3"; }));

  // The server goes away: the ping fails, the channel is disconnected and its points offline.
  pg->Kill();
  EXPECT_TRUE(WaitState(false, 15s));
  EXPECT_TRUE(WaitQuality("press1/temp", 0x8031));
  // It comes back: connected again, the unchanged values good again at once.
  ASSERT_TRUE(pg->Start()) << pg->Output();
  EXPECT_TRUE(WaitState(true, 15s));
  EXPECT_TRUE(WaitQuality("press1/temp", 0));
  EXPECT_TRUE(WaitQuality("press2/temp", 0));
  ASSERT_EQ(pg->Exec("plant", "UPDATE \"Readings\" SET temp = 22.5 WHERE dev = 'm1'"), "");
  EXPECT_TRUE(WaitValue("press1/temp", [](const Value& v) { return v.AsDouble() == 22.5; }));
}

TEST_F(DatabaseCollector, ClickHouseRowsOfTheLastIntervalByTheirTimestamp) {
  corvane::testing::ClickHouse ch;
  ASSERT_TRUE(ch.Start()) << ch.Output();
  ASSERT_EQ(ch.Exec("CREATE DATABASE plant"), "");
  ASSERT_EQ(ch.Exec("CREATE TABLE plant.readings (dev String, temp Float64, cnt Int64, ts DateTime) ENGINE = Memory"),
            "");
  // An hour-old row is outside the interval; the rows of one device are applied oldest first.
  // (The column counts whole seconds, so the new rows are dated a little ahead.)
  ASSERT_EQ(ch.Exec("INSERT INTO plant.readings VALUES ('m1', -1, -1, now() - 3600), ('m1', 24.5, 2, now() + 2), "
                    "('m1', 20.5, 1, now() + 1)"),
            "");
  DatabaseChannel o;
  o.Driver = "clickhouse";
  o.Host = "127.0.0.1";
  o.Port = static_cast<uint16_t>(ch.Port());
  o.Username = corvane::testing::kChUser;
  o.Password = corvane::testing::kChPassword;
  o.Database = "plant";
  o.Table = "readings";
  o.DeviceColumnName = "dev";
  o.TimestampColumnName = "ts";
  o.Interval = 1;
  Points();
  Run(o);
  EXPECT_TRUE(WaitState(true));
  EXPECT_TRUE(WaitValue("press1/temp", [](const Value& v) { return v.AsDouble() == 24.5; }, 15s));
  EXPECT_TRUE(WaitValue("press1/count", [](const Value& v) { return v.ToText() == "2"; }));
  EXPECT_FALSE(Has("press2/temp"));
  {
    std::lock_guard lk(mu_);
    // Only the newest row of the poll is handed on; the old row is never read.
    for (const auto& v : seen_["press1/temp"]) {
      EXPECT_NE(v, -1) << "the old row was read";
      EXPECT_NE(v, 20.5) << "an earlier row of the poll was handed on";
    }
  }
  ASSERT_EQ(ch.Exec("INSERT INTO plant.readings VALUES ('m1', 25.75, 3, now() + 3)"), "");
  EXPECT_TRUE(WaitValue("press1/temp", [](const Value& v) { return v.AsDouble() == 25.75; }, 15s));
}
