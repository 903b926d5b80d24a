// The real program with three "FATEK" channels in its SQLite configuration, one per link mode, to
// FATEK simulators: over TCP, over a socat pty pair (a serial port) and through a DTU modem that
// registers at the program's own DTU server. Bit, word, double-word, BCD and string points come
// through /api/v1/data/findLast; setValue writes reach the PLC (a bit write keeps the other bits
// of its register); a silent station goes offline after readTimeoutTimes + 1 time-outs; the TCP
// PLC killed turns its points 0x8031 and, started again on its port, is polled again without a
// channel restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/db.h"
#include "driver/fatek/options.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "support/http.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "service/store.h"
#include "sim/fatek_sim.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::FatekSim;
using corvane::testing::PtyPair;

namespace {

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
  const char* vt;
  const char* addr;
  const char* dev_addr = "1";
};

const PointRow kPoints[] = {
    {"flag", "bool", "bool", "Y0003"},         {"bit", "bool", "bit", "R00030.3"},
    {"word", "int", "int16", "D00100"},        {"dword", "int", "int32", "DD00110"},
    {"bcd", "int", "bcd16", "R00020"},         {"text", "string", "ascii", "D00200.4L"},
    {"other", "int", "int16", "D00000", "2"},  // station 2
};

void Preset(FatekSim& sim) {
  ASSERT_TRUE(sim.Set("Y", 3, {1}));
  ASSERT_TRUE(sim.Set("R", 30, {0x1200}));
  ASSERT_TRUE(sim.Set("D", 100, {-1234 & 0xFFFF}));
  ASSERT_TRUE(sim.Set("D", 110, {0x86A0, 0x0001}));
  ASSERT_TRUE(sim.Set("R", 20, {0x2024}));
  ASSERT_TRUE(sim.Set("D", 200, {0x4142, 0x4344}));
  ASSERT_TRUE(sim.Set("D@2", 0, {42}));
}

}  // namespace

TEST(FatekProgram, EveryLinkModeValuesWritesOfflineAndRecovery) {
  PtyPair pty;
  ASSERT_TRUE(pty.Start()) << "socat is needed for the serial channel";
  auto tcp = std::make_unique<FatekSim>();
  ASSERT_TRUE(tcp->StartTcp(0, "1,2")) << tcp->Output();
  const int tcp_port = tcp->Port();
  FatekSim serial, behind_modem;
  ASSERT_TRUE(serial.StartSerial(pty.B(), "1,2")) << serial.Output();
  ASSERT_TRUE(behind_modem.StartTcp(0, "1,2")) << behind_modem.Output();
  for (FatekSim* s : {tcp.get(), &serial, &behind_modem}) Preset(*s);

  corvane::testing::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const fs::path wd = tmp.Path();
  fs::create_directories(wd / "config");
  fs::create_directories(wd / "db");
  const int http_port = corvane::testing::FreePort();
  const int dtu_port = corvane::testing::FreePort();
  const std::string dtu_id = "FATEK-E2E-000001";
  {
    std::ofstream f(wd / "config" / "config.toml");
    f << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"fatek-e2e-pass\"\n\n[DTUServer]\nEnabled = true\nPort = "
      << dtu_port << "\n";
  }
  const std::vector<std::string> modes = {"net", "serial", "dtu"};
  {
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (wd / "db").string();
    o.DefaultAdminPassword = "fatek-e2e-pass";
    ASSERT_TRUE(service::Start(o));
    auto db = models::DB();
    for (const auto& mode : modes) {
      models::DataChannel ch;
      ch.ID = "fatek-" + mode;
      ch.Name = "fatek " + mode;
      ch.Protocol = "FATEK";
      ch.Options.emplace();
      driver::fatek::FatekChannel fo;
      fo.LinkMode = mode;
      if (mode == "net") {
        fo.IP = "127.0.0.1";
        fo.Port = tcp_port;
      } else if (mode == "dtu") {
        fo.DTUID = dtu_id;
      } else {
        fo.SerialPort = pty.A();
        fo.Baudrate = 9600;
        fo.Databit = 8;
        fo.Stopbit = 1;
        fo.Parity = "N";
      }
      fo.ReadTimeout = 300;
      fo.ReadTimeoutTimes = 3;
      ch.Options->Set(fo);
      ch.CreatedAt = ch.UpdatedAt = Time::Now();
      auto values = models::DataChannelColumnValues(ch);
      ASSERT_TRUE(values);
      Insert(*db, models::kDataChannelTable, models::kDataChannelColumns, *values);
      for (const auto& r : kPoints) {
        models::DevicePoint p;
        p.DeviceID = "fatek-e2e-" + mode + (std::string_view(r.dev_addr) == "2" ? "-2" : "");
        p.PointID = r.id;
        p.Name = r.id;
        p.Type = r.type;
        p.ValueType = r.vt;
        p.Addr = r.addr;
        p.DevAddr = r.dev_addr;
        p.AccessMode = "rw";
        p.UpdateInterval = 300;
        p.DataChannelID = ch.ID;
        Insert(*db, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
      }
    }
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
  auto count = [&](std::string_view text) {
    size_t n = 0;
    for (size_t at = c.Output().find(text); at != std::string::npos; at = c.Output().find(text, at + 1)) ++n;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (count("channel inited, device count: 2") < 3 && !logged("protocols not supported: FATEK") &&
         !logged("failed to start") && std::chrono::steady_clock::now() < until)
    pump(100ms);
  if (logged("protocols not supported: FATEK")) FAIL() << "start-up does not register the FATEK collector";
  ASSERT_EQ(count("channel inited, device count: 2"), 3u) << c.Output();

  // The modem registers with the program's DTU server and bridges to its PLC.
  ChildProcess modem;
  ASSERT_TRUE(modem.Start({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/sim/modbus_dtu_modem.py",
                           "127.0.0.1:" + std::to_string(dtu_port), dtu_id,
                           "127.0.0.1:" + std::to_string(behind_modem.Port())}));
  ASSERT_TRUE(modem.WaitFor("READY", 10s)) << modem.Output();

  corvane::testing::Http http(http_port);
  auto login = http.Form("/api/v1/login", "username=admin&password=fatek-e2e-pass").json();
  if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
    http.token = login["data"]["token"].get<std::string>();
  ASSERT_FALSE(http.token.empty()) << login.dump();
  auto last = [&](const std::string& device, const std::string& id) -> Json {
    auto j = http.Send("GET", "/api/v1/data/findLast?deviceID=" + device + "&pointID=" + id).json();
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  auto wait_last = [&](const std::string& device, const std::string& id, const Json& value, int quality,
                       std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      Json d = last(device, id);
      if (d.contains("value") && d["value"] == value && d["quality"] == quality) return true;
      pump(50ms);
    }
    return false;
  };
  auto set = [&](const std::string& device, const std::string& id, const std::string& value) {
    auto j = http.Form("/api/v1/data/setValue", "deviceID=" + device + "&pointID=" + id + "&value=" + value).json();
    return j.is_discarded() ? Json() : j;
  };
  auto ok = [](const Json& reply) { return reply.is_object() && reply.value("success", false); };

  std::map<std::string, FatekSim*> sims = {{"net", tcp.get()}, {"serial", &serial}, {"dtu", &behind_modem}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode);
    const std::string dev = "fatek-e2e-" + mode;
    FatekSim& sim = *sims[mode];
    EXPECT_TRUE(wait_last(dev, "flag", true, 0, 10s)) << last(dev, "flag").dump() << "\n" << c.Output();
    EXPECT_TRUE(wait_last(dev, "bit", false, 0, 2s)) << last(dev, "bit").dump();
    EXPECT_TRUE(wait_last(dev, "word", -1234, 0, 2s)) << last(dev, "word").dump();
    EXPECT_TRUE(wait_last(dev, "dword", 100000, 0, 2s)) << last(dev, "dword").dump();
    EXPECT_TRUE(wait_last(dev, "bcd", 2024, 0, 2s)) << last(dev, "bcd").dump();
    EXPECT_TRUE(wait_last(dev, "text", "ABCD", 0, 2s)) << last(dev, "text").dump();
    EXPECT_TRUE(wait_last(dev + "-2", "other", 42, 0, 2s)) << last(dev + "-2", "other").dump();

    // Writes reach the PLC; the bit write keeps the other bits of R30 (0x1200).
    EXPECT_TRUE(ok(set(dev, "bit", "true")));
    EXPECT_EQ(sim.Get("R", 30), (std::vector<long>{0x1208}));
    EXPECT_TRUE(ok(set(dev, "word", "4321")));
    EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{4321}));
    EXPECT_TRUE(ok(set(dev, "dword", "-2")));
    EXPECT_EQ(sim.Get("D", 110, 2), (std::vector<long>{0xFFFE, 0xFFFF}));
    EXPECT_TRUE(ok(set(dev, "flag", "0")));
    EXPECT_EQ(sim.Get("Y", 3), (std::vector<long>{0}));
    EXPECT_TRUE(ok(set(dev + "-2", "other", "7")));
    EXPECT_EQ(sim.Get("D@2", 0), (std::vector<long>{7}));
    EXPECT_TRUE(wait_last(dev, "word", 4321, 0, 3s)) << last(dev, "word").dump();
    EXPECT_TRUE(wait_last(dev, "bit", true, 0, 3s)) << last(dev, "bit").dump();
    auto refused = set(dev, "word", "70000");
    EXPECT_FALSE(ok(refused)) << refused.dump();
    EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{4321}));
  }

  // Station 2 of the TCP PLC falls silent: offline after three tolerated time-outs, once.
  ASSERT_TRUE(tcp->Silent(2, true));
  EXPECT_TRUE(wait_last("fatek-e2e-net-2", "other", 7, 0x8031, 10s)) << last("fatek-e2e-net-2", "other").dump();
  // The line may still be in the pipe when the value is already offline.
  for (int i = 0; i < 40 && count("plc offline, pc number: 2") == 0; ++i) pump(50ms);
  pump(300ms);
  EXPECT_EQ(count("plc offline, pc number: 2"), 1u) << c.Output();
  EXPECT_TRUE(wait_last("fatek-e2e-net", "word", 4321, 0, 1s));  // station 1 stays good
  ASSERT_TRUE(tcp->Silent(2, false));
  EXPECT_TRUE(wait_last("fatek-e2e-net-2", "other", 7, 0, 5s)) << last("fatek-e2e-net-2", "other").dump();

  // The TCP PLC is killed: its points offline; started again on its port: polled again.
  tcp->Kill();
  EXPECT_TRUE(wait_last("fatek-e2e-net", "word", 4321, 0x8031, 10s)) << last("fatek-e2e-net", "word").dump();
  EXPECT_TRUE(wait_last("fatek-e2e-net-2", "other", 7, 0x8031, 2s));
  tcp = std::make_unique<FatekSim>();
  ASSERT_TRUE(tcp->StartTcp(tcp_port, "1,2")) << tcp->Output();
  Preset(*tcp);
  EXPECT_TRUE(wait_last("fatek-e2e-net", "word", -1234, 0, 15s)) << last("fatek-e2e-net", "word").dump() << "\n"
                                                                   << c.Output();
  EXPECT_TRUE(wait_last("fatek-e2e-net-2", "other", 42, 0, 3s));
  EXPECT_EQ(count("channel inited, device count: 2"), 3u) << "a channel restarted";
  // The other channels went on meanwhile.
  EXPECT_TRUE(wait_last("fatek-e2e-serial", "word", 4321, 0, 2s));
  EXPECT_TRUE(wait_last("fatek-e2e-dtu", "word", 4321, 0, 2s));
  c.Stop();
  modem.Stop();
}
