// The real program with two "SNMP" channels in its SQLite configuration and the memory cache,
// reading snmpd: one over TCP with SNMPv2c (sysUpTime, sysName, the first interface's input
// octets), one over UDP with a version 3 user (sysName), through /api/v1/data/findLast; a write
// refused because it reaches no agent; the agent killed (TCP points 0x8031, channel disconnected)
// and started again on its port (values good, channel connected) without a channel restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "db/db.h"
#include "driver/snmp/options.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "service/store.h"
#include "snmpd.h"
#include "support/http.h"
#include "support/ports.h"
#include "support/process.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;

namespace {

// Inserts one row; the values must stand in the order of the columns. A failed ASSERT leaves only
// this helper: the calling test is marked failed but runs on.
void Insert(db::Executor& ex, std::string_view table, auto columns, std::vector<Value> values) {
  db::InsertSpec spec;
  spec.table = table;
  spec.columns.assign(columns.begin(), columns.end());
  auto r = db::InsertRows(ex, spec, {std::move(values)});
  ASSERT_TRUE(r) << r.error().What();
}

void AddChannel(db::Executor& ex, const std::string& id, const driver::snmp::SnmpChannel& so) {
  models::DataChannel ch;
  ch.ID = id;
  ch.Name = id;
  ch.Protocol = "SNMP";
  ch.Options.emplace();
  ch.Options->Set(so);
  ch.CreatedAt = ch.UpdatedAt = Time::Now();
  auto values = models::DataChannelColumnValues(ch);
  ASSERT_TRUE(values);
  Insert(ex, models::kDataChannelTable, models::kDataChannelColumns, *values);
}

void AddPoint(db::Executor& ex, const std::string& channel, const std::string& device, const std::string& id,
              const std::string& type, const std::string& dev_addr, const std::string& addr) {
  models::DevicePoint p;
  p.DeviceID = device;
  p.PointID = id;
  p.Name = id;
  p.Type = type;
  p.DevAddr = dev_addr;
  p.Addr = addr;
  // With "rw" on the point, the refused write further down cannot be put down to a read-only
  // access mode.
  p.AccessMode = "rw";
  p.UpdateInterval = 500;
  p.DataChannelID = channel;
  Insert(ex, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
}

}  // namespace

TEST(SnmpProgram, ReadsAgentOverTcpAndUdpRefusesWritesRecoversFromLoss) {
  corvane::testing::Snmpd agent;
  ASSERT_TRUE(agent.Start()) << agent.Output();
  // Kept for the restart near the end: the channels store this port, and Start without an argument
  // would pick a free one they do not know.
  const int port = agent.Port();

  corvane::testing::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const fs::path wd = tmp.Path();
  fs::create_directories(wd / "config");
  fs::create_directories(wd / "db");
  const int http_port = corvane::testing::FreePort();
  {
    // The block closes the stream, so the file is complete on disk before the program starts.
    std::ofstream f(wd / "config" / "config.toml");
    f << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"snmp-e2e-pass\"\n";
  }
  {
    // The rows are written by this process through the program's own store. Stop comes before the
    // child starts, so the two do not run on the same SQLite file together.
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (wd / "db").string();
    o.DefaultAdminPassword = "snmp-e2e-pass";  // this start creates the administrator the test logs in as
    ASSERT_TRUE(service::Start(o));
    auto db = models::DB();
    driver::snmp::SnmpChannel tcp;
    tcp.Target = "127.0.0.1";
    tcp.Port = port;
    tcp.Transport = "tcp";
    tcp.Community = "public";
    tcp.Version = 2;
    // Zero is kept as no retry; only values out of range are replaced by 3.
    tcp.Retries = 0;
    AddChannel(*db, "snmp-tcp", tcp);
    // The device address is the OID's prefix; the point address its rest.
    AddPoint(*db, "snmp-tcp", "switch", "uptime", "int", "", "1.3.6.1.2.1.1.3.0");
    // Prefix and rest join to 1.3.6.1.2.1.1.5.0, which is sysName.
    AddPoint(*db, "snmp-tcp", "switch", "name", "string", "1.3.6.1.2.1.1", ".5.0");
    AddPoint(*db, "snmp-tcp", "switch", "inOctets", "int", "", "1.3.6.1.2.1.2.2.1.10.1");
    // Transport is left unset and defaults to "udp", which makes this the UDP channel.
    driver::snmp::SnmpChannel v3;
    v3.Target = "127.0.0.1";
    v3.Port = port;
    v3.Community = "gwv3";  // the version 3 user
    v3.Version = 3;
    AddChannel(*db, "snmp-v3", v3);
    AddPoint(*db, "snmp-v3", "router", "name", "string", "", "1.3.6.1.2.1.1.5.0");
    service::Stop();
  }

  ::setenv("VELMORA_WD", wd.c_str(), 1);
  ::setenv("DATABASE_TYPE", "SQLite", 1);
  ::setenv("HTTP_PORT", std::to_string(http_port).c_str(), 1);
  ::setenv("LOG_LEVEL", "info", 1);
  // Declared after the agent and the directory, so when a failed ASSERT returns early the program
  // is destroyed before both.
  ChildProcess c;
  ASSERT_TRUE(c.Start({CORVANE_BINARY}));
  // Waits by reading the program's output instead of sleeping. It ends after d, or earlier when
  // ReadLine returns nothing.
  auto pump = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
      if (!c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
        break;
  };
  auto logged = [&](std::string_view text) { return c.Output().find(text) != std::string::npos; };
  auto until = std::chrono::steady_clock::now() + 30s;
  // The refusal message also ends the loop, so a missing collector fails at once and not after 30
  // s.
  while (!logged("Startup complete") && !logged("protocols not supported: SNMP") && std::chrono::steady_clock::now() < until)
    pump(100ms);
  ASSERT_FALSE(logged("protocols not supported: SNMP")) << "start-up does not register the SNMP collector";
  ASSERT_TRUE(logged("Startup complete")) << c.Output();

  corvane::testing::Http http(http_port);
  // "Startup complete" can come just before the listener takes connections.
  ASSERT_TRUE(corvane::testing::EventuallyTrue([&] { return corvane::testing::PortOpen(http_port); }, 20s)) << c.Output();
  auto login = http.Form("/api/v1/login", "username=admin&password=snmp-e2e-pass").json();
  // The shape is checked step by step because get would throw on a wrong type; otherwise the token
  // stays empty and the ASSERT below prints the answer.
  if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
    http.token = login["data"]["token"].get<std::string>();
  ASSERT_FALSE(http.token.empty()) << login.dump() << "\n" << c.Output();
  // An unusable answer becomes a null Json, which contains no "value", so wait takes it as not
  // there yet and polls on.
  auto last = [&](const std::string& device, const std::string& id) -> Json {
    auto j = http.Send("GET", "/api/v1/data/findLast?deviceID=" + device + "&pointID=" + id).json();
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  // The predicate runs only once "value" exists, because operator[] on a const Json must not be
  // used with a missing key.
  auto wait = [&](const std::string& device, const std::string& id, const std::function<bool(const Json&)>& ok,
                  std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      Json d = last(device, id);
      if (d.contains("value") && ok(d)) return true;
      pump(100ms);
    }
    return false;
  };
  auto good_number = [](const Json& d) { return d["value"].is_number_integer() && d["quality"] == 0; };
  // Empty when the database cannot be opened or has no such row. An empty optional differs from
  // both true and false, so the loops below keep polling on it.
  auto connected = [&](const char* id) -> std::optional<bool> {
    auto db = db::Database::OpenSQLite((wd / "db" / "iot-quillmark.db").string());
    if (!db) return std::nullopt;
    auto row = (*db)->QueryRow("SELECT connected FROM data_channels WHERE id = ?", {id});
    std::optional<bool> out;
    if (row && *row) out = (**row).Bool("connected");
    (*db)->Close();
    return out;
  };

  EXPECT_TRUE(wait("switch", "uptime", good_number, 10s)) << last("switch", "uptime").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait("switch", "name", [](const Json& d) { return d["value"] == corvane::testing::kSnmpSysName; }, 3s))
      << last("switch", "name").dump();
  EXPECT_TRUE(wait("switch", "inOctets", good_number, 3s)) << last("switch", "inOctets").dump();
  EXPECT_TRUE(wait("router", "name", [](const Json& d) { return d["value"] == corvane::testing::kSnmpSysName; }, 5s))
      << last("router", "name").dump() << "\n" << c.Output();
  // sysUpTime moves on between polls.
  const auto first = last("switch", "uptime")["value"].get<int64_t>();
  // sysUpTime counts hundredths of a second, so a later poll gives a larger number; a value merely
  // kept from before would not pass.
  EXPECT_TRUE(wait("switch", "uptime", [&](const Json& d) { return d["value"].get<int64_t>() > first; }, 5s));

  // The agent is only read: a write is refused, not reported as done.
  auto j = http.Form("/api/v1/data/setValue", "deviceID=switch&pointID=name&value=other").json();
  ASSERT_TRUE(j.is_object()) << j.dump();
  // The default of true makes an answer without a "success" field fail as well.
  EXPECT_FALSE(j.value("success", true)) << j.dump();

  // The agent dies: the TCP connection breaks, its points go offline and the channel disconnected.
  until = std::chrono::steady_clock::now() + 6s;
  while (connected("snmp-tcp") != true && std::chrono::steady_clock::now() < until) pump(100ms);
  // The channel must be seen connected first; otherwise the later check for false would also pass
  // for one that never connected.
  ASSERT_EQ(connected("snmp-tcp"), true);
  agent.Stop();
  // Only the quality is compared, but wait still asks for a "value", so the offline point has to
  // remain in the answer.
  EXPECT_TRUE(wait("switch", "uptime", [](const Json& d) { return d["quality"] == 0x8031; }, 8s))
      << last("switch", "uptime").dump() << "\n" << c.Output();
  until = std::chrono::steady_clock::now() + 8s;
  while (connected("snmp-tcp") != false && std::chrono::steady_clock::now() < until) pump(100ms);
  EXPECT_EQ(connected("snmp-tcp"), false);

  // It comes back on its port: reconnected on the next tick, good values, same channel.
  ASSERT_TRUE(agent.Start(port)) << agent.Output();
  // good_number also asks for quality 0, so the reading left over from the outage with 0x8031 does
  // not count as recovery.
  EXPECT_TRUE(wait("switch", "uptime", good_number, 15s)) << last("switch", "uptime").dump() << "\n" << c.Output();
  until = std::chrono::steady_clock::now() + 8s;
  while (connected("snmp-tcp") != true && std::chrono::steady_clock::now() < until) pump(100ms);
  EXPECT_EQ(connected("snmp-tcp"), true);
  c.Stop();
}
