// The real program with "Database" channels in its SQLite configuration and the memory cache,
// reading a MariaDB table (the test peer), a PostgreSQL and a ClickHouse table (servers of the
// test's own) whose rows change: values through /api/v1/data/findLast; a write refused with an error; the
// PostgreSQL server killed (the points offline) and started again (good again, new rows read);
// the connection test answering success for good settings, the server's error for a wrong
// password and a clear error for a server that never answers; a channel whose table name holds
// SQL refused at start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "database/clickhouse.h"
#include "database/database.h"
#include "database/postgres.h"
#include "database/silent.h"
#include "driver/database/options.h"
#include "driver/plc/program.h"
#include "util/json.h"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::PointRow;

namespace {

// The id also serves as the name, so one string ties the channel to its point rows and to the
// connection checks in the test below.
models::DataChannel Channel(const std::string& id, const driver::database::DatabaseChannel& o) {
  models::DataChannel ch;
  ch.ID = id;
  ch.Name = id;
  ch.Protocol = "Database";
  // Options has to hold an object before Set can be called through it.
  ch.Options.emplace();
  ch.Options->Set(o);
  return ch;
}

}  // namespace

// The stages share one running program and build on each other: the values one stage leaves in the
// tables are what later stages expect. For example, 23.25 for press/temp is checked after the
// refused write and again while PostgreSQL is down. A stage that is moved or changed needs the
// later expected values adjusted too.
TEST(DatabaseProgram, MariaDBPostgresAndClickHouseTablesServerLossConnectTest) {
  const char* addr = std::getenv("CORVANE_MYSQL_ADDR");
  const char* user = std::getenv("CORVANE_MYSQL_USER");
  const char* pass = std::getenv("CORVANE_MYSQL_PASSWORD");
  // This is decided before anything is created, and one missing variable skips the whole test,
  // including the PostgreSQL and ClickHouse parts.
  if (!addr || !user || !pass) GTEST_SKIP() << "CORVANE_MYSQL_ADDR, CORVANE_MYSQL_USER, CORVANE_MYSQL_PASSWORD not set";
  const std::string a = addr;
  driver::database::DatabaseChannel o;
  o.Driver = "mysql";
  o.Host = a.substr(0, a.rfind(':'));
  o.Port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  o.Username = user;
  o.Password = pass;
  std::random_device rd;
  // The server is not started by this test, so a random suffix from 0 to 999999 keeps runs apart.
  // If the name is already taken, CREATE DATABASE fails and the test stops there instead of
  // working in a database it did not create.
  const std::string dbname = "corvane_prog_" + std::to_string(rd() % 1000000);
  // This connection is opened while o names no database, because the database does not exist yet.
  // It stays open to the end to drop the database, while ext works inside it.
  auto server = corvane::database::ConnectMySQL(o);
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Query("CREATE DATABASE `" + dbname + "`"));
  o.Database = dbname;
  auto ext = corvane::database::ConnectMySQL(o);
  ASSERT_TRUE(ext);
  // There is no timestamp column and none is set in o, so updating a row in place is enough for a
  // later poll to deliver the new values.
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
  // The table exists only in line1 and Table is given without a prefix, so the values expected
  // below depend on this setting being applied.
  po.Schema = "line1";
  po.Table = "readings";
  po.DeviceColumnName = "dev";
  po.Interval = 1;

  corvane::testing::ClickHouse ch;
  ASSERT_TRUE(ch.Start()) << ch.Output();
  ASSERT_EQ(ch.Exec("CREATE DATABASE plant"), "");
  ASSERT_EQ(ch.Exec("CREATE TABLE plant.meters (dev String, kwh Float64, state String) ENGINE = Memory"), "");
  ASSERT_EQ(ch.Exec("INSERT INTO plant.meters VALUES ('E1', 1200.5, 'ON')"), "");
  driver::database::DatabaseChannel co;
  co.Driver = "clickhouse";
  co.Host = "127.0.0.1";
  co.Port = static_cast<uint16_t>(ch.Port());
  co.Username = corvane::testing::kChUser;
  co.Password = corvane::testing::kChPassword;
  co.Database = "plant";
  co.Table = "meters";
  // The table's column is dev in lower case. ClickHouse itself distinguishes case in column names,
  // so the meter values arrive only if the collector matches the device column regardless of case.
  co.DeviceColumnName = "DEV";
  co.Interval = 1;

  // The copy is taken after o is complete, so the two channels differ in the table name alone and
  // nothing else can be the cause of the refusal.
  auto evil = o;
  evil.Table = "Readings; DROP TABLE Readings";
  corvane::testing::PlcProgram program;
  // Each row joins a channel and a device to a cell of the device column and an upper-cased column
  // name: m1 with TEMP makes the 20.5 in the table the value of press/temp. The evil point uses
  // the same m1 and TEMP, so it would have a row to read if its channel ever ran.
  ASSERT_TRUE(program.Start({Channel("db-maria", o), Channel("db-pg", po), Channel("db-ch", co), Channel("db-evil", evil)},
                            {{"db-maria", "press", "m1", "temp", "double", "", "TEMP"},
                             {"db-maria", "press", "m1", "state", "string", "", "STATE"},
                             {"db-pg", "line", "L1", "temp", "double", "", "TEMP"},
                             {"db-pg", "line", "L1", "count", "int", "", "CNT"},
                             {"db-ch", "meter", "E1", "kwh", "double", "", "KWH"},
                             {"db-ch", "meter", "E1", "state", "string", "", "STATE"},
                             {"db-evil", "evil", "m1", "temp", "double", "", "TEMP"}}))
      << program.Output();
  auto& http = program.http();
  auto logged = [&](std::string_view text) { return program.Output().find(text) != std::string::npos; };
  auto last = [&](const std::string& device, const std::string& id) { return program.Last(device, id); };
  auto wait_for = [&](const std::string& device, const std::string& id, const Json& value, int quality,
                      std::chrono::milliseconds t) { return program.Wait(device, id, value, quality, t); };
  // Quality 0 means good, so a matching value that is still marked offline does not end this wait.
  auto wait_last = [&](const std::string& device, const std::string& id, const Json& value, std::chrono::milliseconds t) {
    return wait_for(device, id, value, 0, t);
  };

  // The first value gets 10 s because the channel must connect and poll first. The state column
  // comes from the same row, so it needs little more time.
  EXPECT_TRUE(wait_last("press", "temp", 20.5, 10s)) << last("press", "temp").dump() << "\n" << program.Output();
  EXPECT_TRUE(wait_last("press", "state", "RUN", 3s)) << last("press", "state").dump();
  ASSERT_TRUE((*ext)->Query("UPDATE `Readings` SET temp = 23.25, state = 'STOP' WHERE dev = 'm1'"));
  EXPECT_TRUE(wait_last("press", "temp", 23.25, 5s)) << last("press", "temp").dump();
  EXPECT_TRUE(wait_last("press", "state", "STOP", 3s)) << last("press", "state").dump();

  // Nothing is written to an external table: a write is refused, not reported as done.
  auto w = http.Form("/api/v1/data/setValue", "deviceID=press&pointID=temp&value=1").json();
  ASSERT_TRUE(w.is_object()) << w.dump();
  // The default of true makes an answer without a success key fail here instead of passing as a
  // refusal.
  EXPECT_FALSE(w.value("success", true)) << w.dump();
  EXPECT_NE(w.dump().find("read only"), std::string::npos) << w.dump();
  EXPECT_TRUE(wait_last("press", "temp", 23.25, 1s)) << last("press", "temp").dump();

  // PostgreSQL (schema by the search path): read, lost, back.
  EXPECT_TRUE(wait_last("line", "temp", 70.5, 10s)) << last("line", "temp").dump() << "\n" << program.Output();
  EXPECT_TRUE(wait_last("line", "count", 4, 3s)) << last("line", "count").dump();
  ASSERT_EQ(pg.Exec("plant", "UPDATE line1.readings SET temp = 71.25"), "");
  EXPECT_TRUE(wait_last("line", "temp", 71.25, 5s)) << last("line", "temp").dump();
  pg.Kill();
  // Losing the server changes only the quality: the last value read, 71.25, stays readable and is
  // marked 0x8031 for offline.
  EXPECT_TRUE(wait_for("line", "temp", 71.25, 0x8031, 10s)) << last("line", "temp").dump() << "\n" << program.Output();
  EXPECT_TRUE(wait_for("line", "count", 4, 0x8031, 3s)) << last("line", "count").dump();
  EXPECT_TRUE(program.WaitConnected("db-pg", false, 5s));
  EXPECT_TRUE(wait_last("press", "temp", 23.25, 1s)) << last("press", "temp").dump();  // the other channel goes on
  // The channel keeps the port it was given at the start and the row is not inserted again, so the
  // checks below rely on this second start serving the same port and the same data.
  ASSERT_TRUE(pg.Start()) << pg.Output();
  // The table did not change during the outage, so 71.25 equals the last value. The points must
  // turn good again even though there is no new value to hand on.
  EXPECT_TRUE(wait_last("line", "temp", 71.25, 15s)) << last("line", "temp").dump() << "\n" << program.Output();
  EXPECT_TRUE(wait_last("line", "count", 4, 3s)) << last("line", "count").dump();
  EXPECT_TRUE(program.WaitConnected("db-pg", true, 5s));
  // New values after the return show that polling goes on, not merely that the quality was reset.
  ASSERT_EQ(pg.Exec("plant", "UPDATE line1.readings SET temp = 72.5, cnt = 5"), "");
  EXPECT_TRUE(wait_last("line", "temp", 72.5, 5s)) << last("line", "temp").dump();
  EXPECT_TRUE(wait_last("line", "count", 5, 3s)) << last("line", "count").dump();

  // ClickHouse over its HTTP interface, the whole table every interval.
  EXPECT_TRUE(wait_last("meter", "kwh", 1200.5, 10s)) << last("meter", "kwh").dump() << "\n" << program.Output();
  EXPECT_TRUE(wait_last("meter", "state", "ON", 3s)) << last("meter", "state").dump();
  // A poll may fall between these two statements and find no row. The waits below tolerate that,
  // because they look only for the final values.
  ASSERT_EQ(ch.Exec("TRUNCATE TABLE plant.meters"), "");
  ASSERT_EQ(ch.Exec("INSERT INTO plant.meters VALUES ('E1', 1201.75, 'OFF')"), "");
  EXPECT_TRUE(wait_last("meter", "kwh", 1201.75, 5s)) << last("meter", "kwh").dump();
  EXPECT_TRUE(wait_last("meter", "state", "OFF", 3s)) << last("meter", "state").dump();

  // The table name with SQL in it never reaches the server: refused, the table still there.
  EXPECT_TRUE(logged("invalid table name")) << program.Output();
  // The table does hold a row for m1, so a missing value means the channel never read it.
  EXPECT_FALSE(last("evil", "temp").contains("value"));
  // This query fails if the DROP in the table name was ever carried out.
  EXPECT_TRUE((*ext)->Query("SELECT 1 FROM `Readings`"));

  // The connection test: success for good settings, the server's error for a wrong password.
  Json body = {{"type", "mysql"}, {"host", o.Host}, {"port", o.Port}, {"database", dbname},
               {"username", o.Username}, {"password", o.Password}};
  auto good = http.Send("POST", "/api/v1/datachannel/database/connect_test", body.dump(), "application/json").json();
  EXPECT_TRUE(good.is_object() && good.value("success", false)) << good.dump();
  // Only the password differs from the request that just succeeded, so the failure can come only
  // from the login.
  body["password"] = "wrong-password";
  auto bad = http.Send("POST", "/api/v1/datachannel/database/connect_test", body.dump(), "application/json").json();
  ASSERT_TRUE(bad.is_object()) << bad.dump();
  EXPECT_FALSE(bad.value("success", true)) << bad.dump();
  // "Access denied" is the database server's own wording, so finding it shows that the server's
  // message is passed on to the caller.
  EXPECT_NE(bad.dump().find("Access denied"), std::string::npos) << bad.dump();
  Json chbody = {{"type", "clickhouse"}, {"host", co.Host}, {"port", co.Port}, {"database", "plant"},
                 {"username", co.Username}, {"password", co.Password}};
  auto chgood = http.Send("POST", "/api/v1/datachannel/database/connect_test", chbody.dump(), "application/json").json();
  EXPECT_TRUE(chgood.is_object() && chgood.value("success", false)) << chgood.dump();
  // A server that never answers: a clear error once the test's 5 s have passed.
  corvane::testing::Silent silent;
  Json hung = {{"type", "postgres"}, {"host", "127.0.0.1"}, {"port", silent.Port()}, {"database", "plant"},
               {"username", "u"}, {"password", "p"}};
  const auto t0 = std::chrono::steady_clock::now();
  auto late = http.Send("POST", "/api/v1/datachannel/database/connect_test", hung.dump(), "application/json").json();
  // The bound is the 5 s limit plus 3 s of slack for the request itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  ASSERT_TRUE(late.is_object()) << late.dump();
  // An answer without a code reads as empty text and fails, so a generic error does not pass for
  // this one.
  EXPECT_EQ(late.value("code", ""), "err_database_connect") << late.dump();
  EXPECT_FALSE(late.value("success", true)) << late.dump();
  // The program stops first so that no channel is still polling the database when it is dropped.
  program.Stop();
  (*ext)->Close();
  EXPECT_TRUE((*server)->Query("DROP DATABASE `" + dbname + "`"));
}
