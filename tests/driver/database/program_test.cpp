// The real program with "Database" channels in its SQLite configuration and the memory cache,
// reading a MariaDB table (the test peer) and a PostgreSQL table (a server of the test's own)
// whose rows change: values through /api/v1/data/findLast; a write refused with an error; the
// PostgreSQL server killed (the points offline) and started again (good again, new rows read);
// the connection test answering success for good settings and the server's error for a wrong
// password; a channel whose table name holds SQL refused at start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "database/database.h"
#include "database/postgres.h"
#include "database/silent.h"
#include "db/db.h"
#include "driver/database/options.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "service/store.h"
#include "support/http.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;

namespace {

void Insert(db::Executor& ex, std::string_view table, auto columns, std::vector<Value> values) {
  db::InsertSpec spec;
  spec.table = table;
  spec.columns.assign(columns.begin(), columns.end());
  auto r = db::InsertRows(ex, spec, {std::move(values)});
  ASSERT_TRUE(r) << r.error().What();
}

void AddChannel(db::Executor& ex, const std::string& id, const driver::database::DatabaseChannel& o) {
  models::DataChannel ch;
  ch.ID = id;
  ch.Name = id;
  ch.Protocol = "Database";
  ch.Options.emplace();
  ch.Options->Set(o);
  ch.CreatedAt = ch.UpdatedAt = Time::Now();
  auto values = models::DataChannelColumnValues(ch);
  ASSERT_TRUE(values);
  Insert(ex, models::kDataChannelTable, models::kDataChannelColumns, *values);
}

void AddPoint(db::Executor& ex, const std::string& channel, const std::string& device, const std::string& dev_addr,
              const std::string& id, const std::string& type, const std::string& addr) {
  models::DevicePoint p;
  p.DeviceID = device;
  p.DevAddr = dev_addr;
  p.PointID = id;
  p.Name = id;
  p.Type = type;
  p.Addr = addr;
  p.AccessMode = "rw";
  p.DataChannelID = channel;
  Insert(ex, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
}

}  // namespace

TEST(DatabaseProgram, MariaDBAndPostgresTablesServerLossConnectTest) {
  const char* addr = std::getenv("CORVANE_MYSQL_ADDR");
  const char* user = std::getenv("CORVANE_MYSQL_USER");
  const char* pass = std::getenv("CORVANE_MYSQL_PASSWORD");
  if (!addr || !user || !pass) GTEST_SKIP() << "CORVANE_MYSQL_ADDR, CORVANE_MYSQL_USER, CORVANE_MYSQL_PASSWORD not set";
  const std::string a = addr;
  driver::database::DatabaseChannel o;
  o.Driver = "mysql";
  o.Host = a.substr(0, a.rfind(':'));
  o.Port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  o.Username = user;
  o.Password = pass;
  std::random_device rd;
  const std::string dbname = "corvane_prog_" + std::to_string(rd() % 1000000);
  auto server = corvane::database::ConnectMySQL(o);
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Query("CREATE DATABASE `" + dbname + "`"));
  o.Database = dbname;
  auto ext = corvane::database::ConnectMySQL(o);
  ASSERT_TRUE(ext);
  ASSERT_TRUE((*ext)->Query("CREATE TABLE `Readings` (dev VARCHAR(20), temp DOUBLE, state VARCHAR(20))"));
  ASSERT_TRUE((*ext)->Query("INSERT INTO `Readings` VALUES ('m1', 20.5, 'RUN')"));
  o.Table = "Readings";
  o.DeviceColumnName = "dev";
  o.Interval = 1;

  corvane::testing::Postgres pg;
  ASSERT_TRUE(pg.Start()) << pg.Output();
  ASSERT_EQ(pg.Exec("postgres", "CREATE DATABASE plant"), "");
  ASSERT_EQ(pg.Exec("plant", "CREATE SCHEMA line1; CREATE TABLE line1.readings (dev text, temp float8, cnt int8); "
                             "INSERT INTO line1.readings VALUES ('L1', 70.5, 4)"),
            "");
  driver::database::DatabaseChannel po;
  po.Driver = "postgres";
  po.Host = "127.0.0.1";
  po.Port = static_cast<uint16_t>(pg.Port());
  po.Username = corvane::testing::kPgUser;
  po.Password = corvane::testing::kPgPassword;
  po.Database = "plant";
  po.Schema = "line1";
  po.Table = "readings";
  po.DeviceColumnName = "dev";
  po.Interval = 1;

  corvane::testing::TempDir tmp;
  const fs::path wd = tmp.Path();
  fs::create_directories(wd / "config");
  fs::create_directories(wd / "db");
  const int http_port = corvane::testing::FreePort();
  std::ofstream(wd / "config" / "config.toml") << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"db-e2e-pass\"\n";
  {
    service::StartOptions so;
    so.DatabaseType = "SQLite";
    so.DataDir = (wd / "db").string();
    so.DefaultAdminPassword = "db-e2e-pass";
    ASSERT_TRUE(service::Start(so));
    auto db = models::DB();
    AddChannel(*db, "db-maria", o);
    AddPoint(*db, "db-maria", "press", "m1", "temp", "double", "TEMP");
    AddPoint(*db, "db-maria", "press", "m1", "state", "string", "STATE");
    AddChannel(*db, "db-pg", po);
    AddPoint(*db, "db-pg", "line", "L1", "temp", "double", "TEMP");
    AddPoint(*db, "db-pg", "line", "L1", "count", "int", "CNT");
    auto evil = o;
    evil.Table = "Readings; DROP TABLE Readings";
    AddChannel(*db, "db-evil", evil);
    AddPoint(*db, "db-evil", "evil", "m1", "temp", "double", "TEMP");
    service::Stop();
  }

  ::setenv("VELMORA_WD", wd.c_str(), 1);
  ::setenv("DATABASE_TYPE", "SQLite", 1);
  ::setenv("HTTP_PORT", std::to_string(http_port).c_str(), 1);
  ::setenv("LOG_LEVEL", "info", 1);
  ChildProcess c;
  ASSERT_TRUE(c.Start({CORVANE_BINARY}));
  auto pump = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
      if (!c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
        break;
  };
  auto logged = [&](std::string_view text) { return c.Output().find(text) != std::string::npos; };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!logged("Startup complete") && std::chrono::steady_clock::now() < until) pump(100ms);
  ASSERT_TRUE(logged("Startup complete")) << c.Output();
  ASSERT_TRUE(corvane::testing::EventuallyTrue([&] { pump(50ms); return corvane::testing::PortOpen(http_port); }, 20s))
      << c.Output();
  corvane::testing::Http http(http_port);
  auto login = http.Form("/api/v1/login", "username=admin&password=db-e2e-pass").json();
  if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
    http.token = login["data"]["token"].get<std::string>();
  ASSERT_FALSE(http.token.empty()) << login.dump() << "\n" << c.Output();
  auto last = [&](const std::string& device, const std::string& id) -> Json {
    auto j = http.Send("GET", "/api/v1/data/findLast?deviceID=" + device + "&pointID=" + id).json();
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  auto wait_for = [&](const std::string& device, const std::string& id, const Json& value, int quality,
                      std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      Json d = last(device, id);
      if (d.contains("value") && d["value"] == value && d["quality"] == quality) return true;
      pump(100ms);
    }
    return false;
  };
  auto wait_last = [&](const std::string& device, const std::string& id, const Json& value, std::chrono::milliseconds t) {
    return wait_for(device, id, value, 0, t);
  };

  EXPECT_TRUE(wait_last("press", "temp", 20.5, 10s)) << last("press", "temp").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait_last("press", "state", "RUN", 3s)) << last("press", "state").dump();
  ASSERT_TRUE((*ext)->Query("UPDATE `Readings` SET temp = 23.25, state = 'STOP' WHERE dev = 'm1'"));
  EXPECT_TRUE(wait_last("press", "temp", 23.25, 5s)) << last("press", "temp").dump();
  EXPECT_TRUE(wait_last("press", "state", "STOP", 3s)) << last("press", "state").dump();

  // Nothing is written to an external table: a write is refused, not reported as done.
  auto w = http.Form("/api/v1/data/setValue", "deviceID=press&pointID=temp&value=1").json();
  ASSERT_TRUE(w.is_object()) << w.dump();
  EXPECT_FALSE(w.value("success", true)) << w.dump();
  EXPECT_NE(w.dump().find("read only"), std::string::npos) << w.dump();
  EXPECT_TRUE(wait_last("press", "temp", 23.25, 1s)) << last("press", "temp").dump();

  // PostgreSQL (schema by the search path): read, lost, back.
  EXPECT_TRUE(wait_last("line", "temp", 70.5, 10s)) << last("line", "temp").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait_last("line", "count", 4, 3s)) << last("line", "count").dump();
  ASSERT_EQ(pg.Exec("plant", "UPDATE line1.readings SET temp = 71.25"), "");
  EXPECT_TRUE(wait_last("line", "temp", 71.25, 5s)) << last("line", "temp").dump();
  pg.Kill();
  EXPECT_TRUE(wait_for("line", "temp", 71.25, 0x8031, 10s)) << last("line", "temp").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait_for("line", "count", 4, 0x8031, 3s)) << last("line", "count").dump();
  EXPECT_TRUE(wait_last("press", "temp", 23.25, 1s)) << last("press", "temp").dump();  // the other channel goes on
  ASSERT_TRUE(pg.Start()) << pg.Output();
  EXPECT_TRUE(wait_last("line", "temp", 71.25, 15s)) << last("line", "temp").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait_last("line", "count", 4, 3s)) << last("line", "count").dump();
  ASSERT_EQ(pg.Exec("plant", "UPDATE line1.readings SET temp = 72.5, cnt = 5"), "");
  EXPECT_TRUE(wait_last("line", "temp", 72.5, 5s)) << last("line", "temp").dump();
  EXPECT_TRUE(wait_last("line", "count", 5, 3s)) << last("line", "count").dump();

  // The table name with SQL in it never reaches the server: refused, the table still there.
  EXPECT_TRUE(logged("invalid table name")) << c.Output();
  EXPECT_FALSE(last("evil", "temp").contains("value"));
  EXPECT_TRUE((*ext)->Query("SELECT 1 FROM `Readings`"));

  // The connection test: success for good settings, the server's error for a wrong password.
  Json body = {{"type", "mysql"}, {"host", o.Host}, {"port", o.Port}, {"database", dbname},
               {"username", o.Username}, {"password", o.Password}};
  auto good = http.Send("POST", "/api/v1/datachannel/database/connect_test", body.dump(), "application/json").json();
  EXPECT_TRUE(good.is_object() && good.value("success", false)) << good.dump();
  body["password"] = "wrong-password";
  auto bad = http.Send("POST", "/api/v1/datachannel/database/connect_test", body.dump(), "application/json").json();
  ASSERT_TRUE(bad.is_object()) << bad.dump();
  EXPECT_FALSE(bad.value("success", true)) << bad.dump();
  EXPECT_NE(bad.dump().find("Access denied"), std::string::npos) << bad.dump();
  // A server that never answers: a clear error once the test's 5 s have passed.
  corvane::testing::Silent silent;
  Json hung = {{"type", "postgres"}, {"host", "127.0.0.1"}, {"port", silent.Port()}, {"database", "plant"},
               {"username", "u"}, {"password", "p"}};
  const auto t0 = std::chrono::steady_clock::now();
  auto late = http.Send("POST", "/api/v1/datachannel/database/connect_test", hung.dump(), "application/json").json();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  ASSERT_TRUE(late.is_object()) << late.dump();
  EXPECT_EQ(late.value("code", ""), "err_database_connect") << late.dump();
  EXPECT_FALSE(late.value("success", true)) << late.dump();
  c.Stop();
  (*ext)->Close();
  EXPECT_TRUE((*server)->Query("DROP DATABASE `" + dbname + "`"));
}
