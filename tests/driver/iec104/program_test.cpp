// The real program with an "IEC-60870-5-104" channel in its SQLite configuration and the memory
// cache, talking to the station simulator on 127.0.0.1:2404: points of every monitor family with
// their qualities through /api/v1/data/findLast, setValue writes that reach the station as
// commands (select, execute, time-tagged, float set-point), the station killed (points 0x8031,
// channel disconnected) and started again (reconnected and interrogated at once, values good)
// without a channel restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/http.h"
#include "db/db.h"
#include "driver/iec104/options.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "support/ports.h"
#include "support/process.h"
#include "protocol/iec104/station.h"
#include "service/store.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::Station;

namespace {

constexpr int kStationPort = 2404;
constexpr const char* kChannel = "iec104-e2e";
constexpr const char* kDevice = "rtu-e2e";
// [type, ioa, value, qds]: 0x81 is IV with OV, 0x10 substituted.
constexpr const char* kStationPoints =
    "[[1,100,1,0],[3,101,2,0],[7,200,32,0],[9,102,16384,0],[11,103,-7,16],[13,104,2.5,0],[13,105,1.0,129],"
    "[15,300,42,0]]";

void Insert(db::Executor& ex, std::string_view table, auto columns, std::vector<Value> values) {
  db::InsertSpec spec;
  spec.table = table;
  spec.columns.assign(columns.begin(), columns.end());
  auto r = db::InsertRows(ex, spec, {std::move(values)});
  ASSERT_TRUE(r) << r.error().What();
}

struct PointRow {
  const char* id;
  const char* type;
  const char* addr;
};

const PointRow kPoints[] = {
    {"sp", "bool", "M_SP.100.X"},         {"dp", "int", "M_DP.101.X"},
    {"bit5", "bool", "M_BO.200.X.5"},     {"nv", "double", "M_ME_NV.102.X"},
    {"sv", "int", "M_ME_SV.103.X"},       {"fv", "float", "M_ME_FV.104.X"},
    {"fvbad", "float", "M_ME_FV.105.X"},  {"it", "int", "M_IT.300.X"},
    {"sel", "bool", "C_SC.24577.SELECT.SHORTPULSE"},
    {"exe", "bool", "C_SC.24577.DIRECTVALUE.SHORTPULSE"},
    {"exet", "bool", "C_SC.24578.DIRECTVALUE.LONGPULSE.TIMESTAMP"},
    {"setf", "float", "C_SE_FV.16385.DIRECTVALUE"},
};

}  // namespace

TEST(Iec104Program, ValuesCommandsStationLossAndRecovery) {
  auto station = std::make_unique<Station>();
  ASSERT_TRUE(station->Start({"--points", kStationPoints}, kStationPort)) << station->Output();

  corvane::testing::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const fs::path wd = tmp.Path();
  fs::create_directories(wd / "config");
  fs::create_directories(wd / "db");
  const int http_port = corvane::testing::FreePort();
  {
    std::ofstream f(wd / "config" / "config.toml");
    f << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"iec104-e2e-pass\"\n";
  }
  {
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (wd / "db").string();
    o.DefaultAdminPassword = "iec104-e2e-pass";  // this start creates the administrator the test logs in as
    ASSERT_TRUE(service::Start(o));
    auto db = models::DB();
    models::DataChannel ch;
    ch.ID = kChannel;
    ch.Name = "iec104 e2e";
    ch.Protocol = "IEC-60870-5-104";
    ch.Options.emplace();
    driver::iec104::IEC104Channel io;
    io.IP = "127.0.0.1";
    io.Port = kStationPort;
    io.CauseSize = 2;
    io.CommonAddress = 1;
    io.GIInterval = 600;  // only the start and every new connection interrogate within the test
    io.CIInterval = 5;
    io.TimeSyncInterval = 600;
    ch.Options->Set(io);
    ch.CreatedAt = ch.UpdatedAt = Time::Now();
    auto values = models::DataChannelColumnValues(ch);
    ASSERT_TRUE(values);
    Insert(*db, models::kDataChannelTable, models::kDataChannelColumns, *values);
    for (const auto& r : kPoints) {
      models::DevicePoint p;
      p.DeviceID = kDevice;
      p.PointID = r.id;
      p.Name = r.id;
      p.Type = r.type;
      p.Addr = r.addr;
      p.AccessMode = "rw";
      p.DataChannelID = kChannel;
      Insert(*db, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
    }
    service::Stop();
  }

  ::setenv("VELMORA_WD", wd.c_str(), 1);
  ::setenv("DATABASE_TYPE", "SQLite", 1);
  ::setenv("HTTP_PORT", std::to_string(http_port).c_str(), 1);
  ::setenv("LOG_LEVEL", "info", 1);
  ChildProcess c;
  ASSERT_TRUE(c.Start({CORVANE_BINARY}));
  // Reads the program's output for d (its pipe never fills).
  auto pump = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
      if (!c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
        break;
  };
  auto logged = [&](std::string_view text) { return c.Output().find(text) != std::string::npos; };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!logged("channel init") && !logged("protocols not supported: IEC-60870-5-104") && !logged("failed to start") &&
         std::chrono::steady_clock::now() < until)
    pump(100ms);
  if (logged("protocols not supported: IEC-60870-5-104")) FAIL() << "start-up does not register the IEC 104 collector";
  ASSERT_TRUE(logged("channel init")) << c.Output();
  auto gi = station->WaitFor("gi ", 10s);
  ASSERT_TRUE(gi) << station->Output();
  EXPECT_EQ(*gi, "qoi=20 cot=6 ca=1");

  corvane::testing::Http http(http_port);
  auto login = http.Form("/api/v1/login", "username=admin&password=iec104-e2e-pass").json();
  if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
    http.token = login["data"]["token"].get<std::string>();
  ASSERT_FALSE(http.token.empty()) << login.dump();
  auto last = [&](const std::string& id) -> Json {
    auto j = http.Send("GET", std::string("/api/v1/data/findLast?deviceID=") + kDevice + "&pointID=" + id).json();
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  auto wait_last = [&](const std::string& id, const Json& value, int quality, std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      Json d = last(id);
      if (d.contains("value") && d["value"] == value && d["quality"] == quality) return true;
      pump(50ms);
    }
    return false;
  };
  // The reply of a write: "success" true, or false with the collector's error in "msg".
  auto set = [&](const std::string& id, const std::string& value) {
    auto j = http.Form("/api/v1/data/setValue", std::string("deviceID=") + kDevice + "&pointID=" + id + "&value=" + value)
                 .json();
    return j.is_discarded() ? Json() : j;
  };
  auto ok = [](const Json& reply) { return reply.is_object() && reply.value("success", false); };
  auto connected = [&]() -> std::optional<bool> {
    auto db = db::Database::OpenSQLite((wd / "db" / "iot-quillmark.db").string());
    if (!db) return std::nullopt;
    auto row = (*db)->QueryRow("SELECT connected FROM data_channels WHERE id = ?", {kChannel});
    std::optional<bool> out;
    if (row && *row) out = (**row).Bool("connected");
    (*db)->Close();
    return out;
  };

  // The interrogation's answer, and the counters of the counter interrogation.
  EXPECT_TRUE(wait_last("sp", true, 0, 5s)) << last("sp").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait_last("dp", 2, 0, 2s)) << last("dp").dump();
  EXPECT_TRUE(wait_last("bit5", true, 0, 2s)) << last("bit5").dump();
  EXPECT_TRUE(wait_last("nv", 0.5, 0, 2s)) << last("nv").dump();
  EXPECT_TRUE(wait_last("sv", -7, 0x4000, 2s)) << last("sv").dump();
  EXPECT_TRUE(wait_last("fv", 2.5, 0, 2s)) << last("fv").dump();
  EXPECT_TRUE(wait_last("fvbad", 1.0, 0x8000, 2s)) << last("fvbad").dump();
  EXPECT_TRUE(wait_last("it", 42, 0, 8s)) << last("it").dump() << "\n" << station->Output();

  // Spontaneous data, time-tagged too.
  EXPECT_EQ(station->Control(R"({"cmd":"spont","type":13,"objects":[[104,-3.25,0]],"time":true})"), "ok");
  EXPECT_TRUE(wait_last("fv", -3.25, 0, 3s)) << last("fv").dump();

  // Writes reach the station as commands: select, then execute; time-tagged; a float set-point.
  EXPECT_TRUE(ok(set("sel", "1")));
  auto cmd = station->WaitFor("cmd ", 5s);
  ASSERT_TRUE(cmd) << station->Output();
  EXPECT_EQ(*cmd, "type=45 ioa=24577 value=1 select=1 qu=1 cot=6");
  EXPECT_TRUE(ok(set("exe", "1")));
  cmd = station->WaitFor("cmd ", 5s);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "type=45 ioa=24577 value=1 select=0 qu=1 cot=6");
  EXPECT_TRUE(ok(set("exet", "false")));
  cmd = station->WaitFor("cmd ", 5s);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->rfind("type=58 ioa=24578 value=0 select=0 qu=2 cot=6 time=20", 0), 0u) << *cmd;
  EXPECT_TRUE(ok(set("setf", "12.5")));
  cmd = station->WaitFor("cmd ", 5s);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "type=50 ioa=16385 value=12.5 select=0 qu=0 cot=6");
  auto refused = set("sel", "yes");
  EXPECT_FALSE(ok(refused)) << refused.dump();
  EXPECT_NE(refused.value("msg", "").find("parse bool value error"), std::string::npos) << refused.dump();

  // The station is killed: the points offline, the channel row disconnected, writes refused.
  until = std::chrono::steady_clock::now() + 6s;
  while (connected() != true && std::chrono::steady_clock::now() < until) pump(100ms);
  ASSERT_EQ(connected(), true);
  station->Stop();
  EXPECT_TRUE(wait_last("fv", -3.25, 0x8031, 6s)) << last("fv").dump();
  EXPECT_TRUE(wait_last("sp", true, 0x8031, 2s)) << last("sp").dump();
  until = std::chrono::steady_clock::now() + 8s;
  while (connected() != false && std::chrono::steady_clock::now() < until) pump(100ms);
  EXPECT_EQ(connected(), false);
  EXPECT_FALSE(ok(set("setf", "1.5")));

  // It comes back with other values: the client, pausing a minute after a failed attempt, takes
  // the link up again and interrogates at once (the interval of 600 s has not run out).
  station = std::make_unique<Station>();
  ASSERT_TRUE(station->Start({"--points", "[[1,100,0,0],[13,104,7.5,0]]"}, kStationPort)) << station->Output();
  gi = station->WaitFor("gi ", 75s);
  ASSERT_TRUE(gi) << station->Output() << "\n" << c.Output();
  EXPECT_TRUE(wait_last("fv", 7.5, 0, 5s)) << last("fv").dump();
  EXPECT_TRUE(wait_last("sp", false, 0, 2s)) << last("sp").dump();
  until = std::chrono::steady_clock::now() + 8s;
  while (connected() != true && std::chrono::steady_clock::now() < until) pump(100ms);
  EXPECT_EQ(connected(), true);
  EXPECT_TRUE(ok(set("setf", "1.5")));
  cmd = station->WaitFor("cmd ", 5s);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "type=50 ioa=16385 value=1.5 select=0 qu=0 cot=6");
  EXPECT_EQ(c.Output().find("channel init", c.Output().find("channel init") + 1), std::string::npos) << "restarted";
  c.Stop();
  station->Stop();
}
