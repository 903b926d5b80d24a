// The real program with three meter channels in its SQLite configuration, to meter bus simulators:
// a "DLT645-2007" channel of two meters on one TCP bus, a "DLT645-2007" channel behind a DTU modem
// that registers at the program's own DTU server, and a "DLT645-1997" channel on a socat pty pair
// (a serial port). Energy, voltage, current, power and time items come through
// /api/v1/data/findLast with the table's factors; the silent meter goes offline at readTimeoutTimes
// while the other stays good; a reply with another meter's address is refused; the TCP bus killed
// turns its points 0x8031 and, started again on its port, is read again without a channel restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/db.h"
#include "driver/dlt645_07/options.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "service/store.h"
#include "sim/dlt645_meter.h"
#include "support/http.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::MeterBus;
using corvane::testing::PtyPair;

namespace {

constexpr const char* kA = "112233445566";
constexpr const char* kB = "000000000002";

void Insert(db::Executor& ex, std::string_view table, auto columns, std::vector<Value> values) {
  db::InsertSpec spec;
  spec.table = table;
  spec.columns.assign(columns.begin(), columns.end());
  auto r = db::InsertRows(ex, spec, {std::move(values)});
  ASSERT_TRUE(r) << r.error().What();
}

struct PointRow {
  const char* device;
  const char* id;
  const char* type;
  const char* addr;
  const char* dev_addr;
};

struct ChannelRow {
  const char* id;
  const char* protocol;
  const char* mode;
  std::vector<PointRow> points;
};

}  // namespace

TEST(Dlt645Program, MeterChannelsValuesOfflineAndRecovery) {
  PtyPair pty;
  ASSERT_TRUE(pty.Start()) << "socat is needed for the serial channel";
  auto tcp = std::make_unique<MeterBus>();
  ASSERT_TRUE(tcp->StartTcp("2007", std::string(kA) + "," + kB)) << tcp->Output();
  const int tcp_port = tcp->Port();
  MeterBus behind_modem, serial;
  ASSERT_TRUE(behind_modem.StartTcp("2007", kA)) << behind_modem.Output();
  ASSERT_TRUE(serial.StartSerial(pty.B(), "1997", kA)) << serial.Output();
  auto preset07 = [](MeterBus& s) {
    ASSERT_TRUE(s.Set(kA, "00010000", "1907.25"));
    ASSERT_TRUE(s.Set(kA, "02010100", "230.4"));
    ASSERT_TRUE(s.Set(kA, "02020100", "-5.125"));
    ASSERT_TRUE(s.Set(kA, "02030000", "1.2345"));
    ASSERT_TRUE(s.Set(kA, "1D000101", "2024-12-31T23:59:30"));
  };
  preset07(*tcp);
  ASSERT_TRUE(tcp->Set(kB, "00010000", "12.5"));
  preset07(behind_modem);
  ASSERT_TRUE(serial.Set(kA, "9010", "321.09"));
  ASSERT_TRUE(serial.Set(kA, "B611", "220"));

  corvane::testing::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const fs::path wd = tmp.Path();
  fs::create_directories(wd / "config");
  fs::create_directories(wd / "db");
  const int http_port = corvane::testing::FreePort();
  const int dtu_port = corvane::testing::FreePort();
  const std::string dtu_id = "METER-E2E-000001";
  {
    std::ofstream f(wd / "config" / "config.toml");
    f << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"meter-e2e-pass\"\n\n[DTUServer]\nEnabled = true\nPort = "
      << dtu_port << "\n";
  }
  const std::vector<PointRow> points07 = {
      {"meter-a", "energy", "float", "00010000", kA}, {"meter-a", "volts", "float", "02010100", kA},
      {"meter-a", "amps", "float", "02020100", kA},   {"meter-a", "power", "float", "02030000", kA},
      {"meter-a", "tripped", "datetime", "1D000101", kA},
  };
  std::vector<PointRow> net_points = points07;
  net_points.push_back({"meter-b", "energy", "float", "00010000", kB});
  const std::vector<ChannelRow> channels = {
      {"net", "DLT645-2007", "net", net_points},
      {"dtu", "DLT645-2007", "dtu", points07},
      {"97", "DLT645-1997", "", {{"meter-a", "energy", "float", "9010", kA}, {"meter-a", "volts", "int", "B611", kA}}},
  };
  {
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (wd / "db").string();
    o.DefaultAdminPassword = "meter-e2e-pass";
    ASSERT_TRUE(service::Start(o));
    auto db = models::DB();
    for (const auto& c : channels) {
      models::DataChannel ch;
      ch.ID = std::string("dl645-") + c.id;
      ch.Name = std::string("meters ") + c.id;
      ch.Protocol = c.protocol;
      ch.Options.emplace();
      driver::dlt645_07::DL645Channel fo;
      fo.LinkMode = c.mode;
      if (fo.LinkMode == "net") {
        fo.IP = "127.0.0.1";
        fo.Port = tcp_port;
      } else if (fo.LinkMode == "dtu") {
        fo.DTUID = dtu_id;
      } else {
        fo.SerialPort = pty.A();
        fo.Baudrate = 2400;
        fo.Databit = 8;
        fo.Stopbit = 1;
        fo.Parity = "E";
      }
      fo.ReadTimeout = 300;
      fo.ReadTimeoutTimes = 3;
      ch.Options->Set(fo);
      ch.CreatedAt = ch.UpdatedAt = Time::Now();
      auto values = models::DataChannelColumnValues(ch);
      ASSERT_TRUE(values);
      Insert(*db, models::kDataChannelTable, models::kDataChannelColumns, *values);
      for (const auto& r : c.points) {
        models::DevicePoint p;
        p.DeviceID = std::string(r.device) + "-" + c.id;
        p.PointID = r.id;
        p.Name = r.id;
        p.Type = r.type;
        p.Addr = r.addr;
        p.DevAddr = r.dev_addr;
        p.AccessMode = "r";
        p.UpdateInterval = 300;
        p.Factor = 10;  // the item's factor replaces it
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
  // The program's output is read as the test goes: wait for a line before counting it.
  auto wait_logged = [&](std::string_view text, std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (!logged(text) && std::chrono::steady_clock::now() < until) pump(50ms);
    return logged(text);
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (count("channel inited") < 3 && !logged("protocols not supported: DLT645") && !logged("failed to start") &&
         std::chrono::steady_clock::now() < until)
    pump(100ms);
  if (logged("protocols not supported: DLT645")) FAIL() << "start-up does not register the DL/T 645 collectors";
  ASSERT_EQ(count("channel inited"), 3u) << c.Output();

  ChildProcess modem;
  ASSERT_TRUE(modem.Start({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/sim/modbus_dtu_modem.py",
                           "127.0.0.1:" + std::to_string(dtu_port), dtu_id,
                           "127.0.0.1:" + std::to_string(behind_modem.Port())}));
  ASSERT_TRUE(modem.WaitFor("READY", 10s)) << modem.Output();

  corvane::testing::Http http(http_port);
  auto login = http.Form("/api/v1/login", "username=admin&password=meter-e2e-pass").json();
  if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
    http.token = login["data"]["token"].get<std::string>();
  ASSERT_FALSE(http.token.empty()) << login.dump();
  auto last = [&](const std::string& device, const std::string& id) -> Json {
    auto j = http.Send("GET", "/api/v1/data/findLast?deviceID=" + device + "&pointID=" + id).json();
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  auto wait_last = [&](const std::string& device, const std::string& id, double value, int quality,
                       std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      Json d = last(device, id);
      if (d.contains("value") && d["value"].is_number() && std::abs(d["value"].get<double>() - value) < 1e-9 &&
          d["quality"] == quality)
        return true;
      pump(50ms);
    }
    return false;
  };

  for (const std::string ch : {"net", "dtu"}) {
    SCOPED_TRACE(ch);
    const std::string dev = "meter-a-" + ch;
    EXPECT_TRUE(wait_last(dev, "energy", 1907.25, 0, 15s)) << last(dev, "energy").dump() << "\n" << c.Output();
    EXPECT_TRUE(wait_last(dev, "volts", 230.4, 0, 2s)) << last(dev, "volts").dump();
    EXPECT_TRUE(wait_last(dev, "amps", -5.125, 0, 2s)) << last(dev, "amps").dump();
    EXPECT_TRUE(wait_last(dev, "power", 1.2345, 0, 2s)) << last(dev, "power").dump();
    Json t = last(dev, "tripped");
    EXPECT_NE(t.dump().find("2024-12-31"), std::string::npos) << t.dump();
  }
  EXPECT_TRUE(wait_last("meter-b-net", "energy", 12.5, 0, 2s)) << last("meter-b-net", "energy").dump();
  EXPECT_TRUE(wait_last("meter-a-97", "energy", 321.09, 0, 5s)) << last("meter-a-97", "energy").dump() << c.Output();
  EXPECT_TRUE(wait_last("meter-a-97", "volts", 220, 0, 2s)) << last("meter-a-97", "volts").dump();

  // Meter B of the TCP bus falls silent: offline at three time-outs in a row, once; A stays good.
  ASSERT_TRUE(tcp->Silent(kB, true));
  EXPECT_TRUE(wait_last("meter-b-net", "energy", 12.5, 0x8031, 10s)) << last("meter-b-net", "energy").dump();
  EXPECT_TRUE(wait_logged("device offline: 000000000002", 3s)) << c.Output();
  ASSERT_TRUE(tcp->Set(kA, "00010000", "1908"));
  EXPECT_TRUE(wait_last("meter-a-net", "energy", 1908, 0, 3s));
  pump(500ms);  // more time-outs of B meanwhile: offline is reported once
  EXPECT_EQ(count("device offline: 000000000002"), 1u) << c.Output();

  // Meter A answers with meter B's address: refused, its value stays.
  ASSERT_TRUE(tcp->ReplyAs(kA, kB));
  ASSERT_TRUE(tcp->Set(kA, "00010000", "5000"));
  EXPECT_TRUE(wait_logged("response address mismatch: expected 112233445566, got 000000000002", 5s)) << c.Output();
  EXPECT_TRUE(wait_last("meter-a-net", "energy", 1908, 0, 1s)) << last("meter-a-net", "energy").dump();
  ASSERT_TRUE(tcp->ReplyAs(kA, "-"));
  ASSERT_TRUE(tcp->Silent(kB, false));
  EXPECT_TRUE(wait_last("meter-a-net", "energy", 5000, 0, 5s));
  EXPECT_TRUE(wait_last("meter-b-net", "energy", 12.5, 0, 5s));

  // The TCP bus is killed: its points offline; started again on its port: read again.
  tcp->Kill();
  EXPECT_TRUE(wait_last("meter-a-net", "energy", 5000, 0x8031, 10s)) << last("meter-a-net", "energy").dump();
  EXPECT_TRUE(wait_last("meter-b-net", "energy", 12.5, 0x8031, 3s));
  tcp = std::make_unique<MeterBus>();
  ASSERT_TRUE(tcp->StartTcp("2007", std::string(kA) + "," + kB, tcp_port)) << tcp->Output();
  preset07(*tcp);
  ASSERT_TRUE(tcp->Set(kB, "00010000", "13"));
  EXPECT_TRUE(wait_last("meter-a-net", "energy", 1907.25, 0, 15s)) << last("meter-a-net", "energy").dump() << "\n"
                                                                   << c.Output();
  EXPECT_TRUE(wait_last("meter-b-net", "energy", 13, 0, 3s));
  EXPECT_EQ(count("channel inited"), 3u) << "a channel restarted";
  // The other channels went on meanwhile.
  EXPECT_TRUE(wait_last("meter-a-dtu", "energy", 1907.25, 0, 2s));
  EXPECT_TRUE(wait_last("meter-a-97", "volts", 220, 0, 2s));
  c.Stop();
  modem.Stop();
}
