// The real program with a "Modbus TCP" channel in its SQLite configuration and the realtime cache
// in Redis, polling a pymodbus slave: values reach the cache within one interval, a stopped slave
// publishes the points offline and the channel disconnected after the 2 s debounce, a restarted
// slave is polled again without a channel restart, and a write through the REST API leaves the
// unscaled value in the registers (read back with mbpoll).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/db.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "peers.h"
#include "service/store.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::driver::modbus::testing;

namespace {

// Runs cmd through the shell and returns its standard output, which stops growing once it holds
// 65536 bytes or more. The exit status is dropped and a command that cannot be started gives an
// empty string, so callers judge by the text alone.
std::string Capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0 && out.size() < 65536) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// values must be in the order of columns. A failed ASSERT leaves only this function, not the
// calling test, which goes on.
void Insert(db::Executor& ex, std::string_view table, auto columns, std::vector<Value> values) {
  db::InsertSpec spec;
  spec.table = table;
  spec.columns.assign(columns.begin(), columns.end());
  auto r = db::InsertRows(ex, spec, {std::move(values)});
  ASSERT_TRUE(r) << r.error().What();
}

// 10.0 in registers 0-1; 2.0 (4.5 after factor 2 and base 0.5) in registers 2-3.
const std::vector<std::string> kPreset = {"--set", "0=0x4120,1=0,2=0x4000,3=0"};

}  // namespace

// The configuration is prepared inside the test process, then the program runs as a child and is
// observed from outside: point values through Redis, the channel state through its SQLite file,
// progress through its output. The phases build on each other, so their order matters.
TEST(ModbusProgram, PollsWritesGoesOfflineAndRecovers) {
  const char* addr = std::getenv("CORVANE_REDIS_ADDR");
  if (!addr || !*addr) GTEST_SKIP() << "CORVANE_REDIS_ADDR not set (scripts/peers.sh start DIR redis)";
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  std::string host = addr, rport = "6379";
  // Splits at the last colon; without one the whole text is the host and the port stays 6379.
  if (auto c = host.rfind(':'); c != std::string::npos) {
    rport = host.substr(c + 1);
    host = host.substr(0, c);
  }
  // The process id keeps parallel runs on one Redis apart. The key is deleted now and again at the
  // end.
  const std::string device = "mbc-e2e-" + std::to_string(::getpid());
  const std::string key = "corvane:data:" + device;
  const std::string cli = "redis-cli -h " + host + " -p " + rport + " ";
  Capture(cli + "DEL " + key);

  auto slave = std::make_unique<ChildProcess>();
  std::vector<std::string> argv = {kPython, kServer, "tcp", "127.0.0.1", "0"};
  argv.insert(argv.end(), kPreset.begin(), kPreset.end());
  const std::string port = StartPeer(*slave, argv);
  ASSERT_FALSE(port.empty()) << slave->Output();
  // Port 0 let the slave choose a free port. Storing the chosen one here makes the restart further
  // down come back where the program expects it.
  argv[4] = port;

  corvane::testing::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const fs::path wd = tmp.Path();
  fs::create_directories(wd / "config");
  fs::create_directories(wd / "db");
  const int http_port = FreePort();
  {
    // The enclosing block closes the file, and so flushes it, before anything reads the
    // configuration.
    std::ofstream f(wd / "config" / "config.toml");
    f << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"mbc-e2e-pass\"\n\n[Redis]\nAddr = \"" << addr << "\"\n";
  }
  {
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (wd / "db").string();
    o.DefaultAdminPassword = "mbc-e2e-pass";  // this start creates the administrator the test logs in as
    ASSERT_TRUE(service::Start(o));
    auto db = models::DB();
    models::DataChannel ch;
    ch.ID = "mbc-e2e";
    ch.Name = "modbus e2e";
    ch.Protocol = "Modbus TCP";
    ch.Options.emplace();
    driver::modbus::ModbusChannel mo;
    mo.IP = "127.0.0.1";
    mo.Port = std::stoi(port);
    mo.ReadTimeout = 500;
    // Slave records replace values below 1 by 20 s. One second lets polling resume soon after the
    // restart, well within the 15 s the test allows.
    mo.DeviceIdleTimeout = 1;
    ch.Options->Set(mo);
    ch.CreatedAt = ch.UpdatedAt = Time::Now();
    auto values = models::DataChannelColumnValues(ch);
    ASSERT_TRUE(values);
    Insert(*db, models::kDataChannelTable, models::kDataChannelColumns, *values);
    // p1 has factor 0 and base 0 and must appear as the raw 10.0. p2 must appear as 2.0 * 2 + 0.5
    // = 4.5.
    for (auto [id, a, base, factor] : {std::tuple{"p1", "40001", 0.0, 0.0}, std::tuple{"p2", "40003", 0.5, 2.0}}) {
      models::DevicePoint p;
      p.DeviceID = device;
      p.PointID = id;
      p.Name = id;
      p.Type = "float";
      p.ValueType = "float32";
      p.Addr = a;
      p.DevAddr = "1";
      p.AccessMode = "rw";
      p.UpdateInterval = 1000;
      p.BasicValue = base;
      p.Factor = factor;
      p.DataChannelID = "mbc-e2e";
      Insert(*db, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
    }
    // Ends the service in this process before the child opens the same database file.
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
    // Used in place of sleeping. The end is fixed once and each ReadLine gets only the time left,
    // so steady output does not stretch the wait. The loop may return early when no line comes.
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
      if (!c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
        break;
  };
  // Searches all output since the start, so a text that was seen once stays found.
  auto logged = [&](std::string_view text) { return c.Output().find(text) != std::string::npos; };
  auto until = std::chrono::steady_clock::now() + 30s;
  // Two of these texts mean that start-up has already failed; watching for them avoids sitting out
  // the full 30 s.
  while (!logged("channel inited, device count: 1, frames count: 1") && !logged("protocols not supported: Modbus TCP") &&
         !logged("failed to start") && std::chrono::steady_clock::now() < until)
    pump(100ms);
  ASSERT_TRUE(logged("channel inited") || logged("protocols not supported")) << c.Output();
  if (logged("protocols not supported: Modbus TCP"))
    FAIL() << "start-up does not register the Modbus collector (driver::modbus::Register)";
  const auto inited_at = std::chrono::steady_clock::now();

  // Parsing runs without exceptions. A reply that is not a JSON object, such as the one for a
  // field not written yet, becomes a null value, so the waits can begin before the first poll.
  auto point = [&](const std::string& id) -> Json {
    auto text = Capture(cli + "HGET " + key + " " + id);
    auto j = Json::parse(text, nullptr, false);
    return j.is_discarded() || !j.is_object() ? Json() : j;
  };
  // Value and quality must match in the same reading. Comparing doubles exactly works because
  // 10.0, 4.5 and 12.5 have exact binary forms.
  auto wait_point = [&](const std::string& id, double value, int quality, std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      Json j = point(id);
      if (j.contains("value") && j["value"].is_number() && j["value"].get<double>() == value && j["quality"] == quality)
        return true;
      pump(50ms);
    }
    return false;
  };
  // Opens the database anew for each look. An empty result, for a failed open or a missing row,
  // equals neither true nor false, so the loops below keep waiting on it.
  auto connected = [&]() -> std::optional<bool> {
    auto db = db::Database::OpenSQLite((wd / "db" / "iot-quillmark.db").string());
    if (!db) return std::nullopt;
    auto row = (*db)->QueryRow("SELECT connected FROM data_channels WHERE id = ?", {"mbc-e2e"});
    std::optional<bool> out;
    if (row && *row) out = (**row).Bool("connected");
    (*db)->Close();
    return out;
  };

  // Within one interval (1 s) of the start of polling.
  ASSERT_TRUE(wait_point("p1", 10.0, 0, 1500ms)) << point("p1").dump() << "\n" << c.Output();
  // 200 ms is enough because both points lie in registers 0 to 3 and are read in one frame.
  ASSERT_TRUE(wait_point("p2", 4.5, 0, 200ms)) << point("p2").dump();
  EXPECT_LT(std::chrono::steady_clock::now() - inited_at, 1500ms);
  EXPECT_EQ(point("p2")["deviceID"], device);

  // The slave stops: both points offline; the channel row disconnected after the debounce.
  until = std::chrono::steady_clock::now() + 6s;
  while (connected() != true && std::chrono::steady_clock::now() < until) pump(100ms);
  // The row must have shown connected first; otherwise the false expected below could be left over
  // from before the connection.
  ASSERT_EQ(connected(), true);
  auto killed_at = std::chrono::steady_clock::now();
  slave->Stop();
  // The last value stays in the cache, and only the quality tells that the point is offline.
  EXPECT_TRUE(wait_point("p1", 10.0, 0x8031, 5s)) << point("p1").dump();
  EXPECT_TRUE(wait_point("p2", 4.5, 0x8031, 1s)) << point("p2").dump();
  until = std::chrono::steady_clock::now() + 8s;
  while (connected() != false && std::chrono::steady_clock::now() < until) pump(100ms);
  EXPECT_EQ(connected(), false);
  // Leaves 200 ms of slack under the 2 s debounce but still fails if the disconnect is published
  // straight away.
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 1800ms);

  // The slave comes back on its port: good values again, same channel.
  slave = std::make_unique<ChildProcess>();
  ASSERT_EQ(StartPeer(*slave, argv), port) << slave->Output();
  EXPECT_TRUE(wait_point("p1", 10.0, 0, 15s)) << point("p1").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait_point("p2", 4.5, 0, 2s)) << point("p2").dump();
  until = std::chrono::steady_clock::now() + 8s;
  while (connected() != true && std::chrono::steady_clock::now() < until) pump(100ms);
  EXPECT_EQ(connected(), true);
  // Looks for a second "channel start" from one character after the first. Finding none shows that
  // the recovery happened within the same run of the channel.
  EXPECT_EQ(c.Output().find("channel start", c.Output().find("channel start") + 1), std::string::npos) << "restarted";

  // A write of 12.5 through the REST API: (12.5 - 0.5) / 2 = 6.0 in registers 2-3.
  const std::string base = "http://127.0.0.1:" + std::to_string(http_port);
  auto login = Json::parse(Capture("curl -s -m 5 -X POST " + base + "/api/v1/login -d username=admin -d password=mbc-e2e-pass"),
                           nullptr, false);
  std::string token;
  // Each level is checked before it is read, so an unexpected reply leaves the token empty and
  // leads to the message below instead of an exception.
  if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
    token = login["data"]["token"].get<std::string>();
  // curl discards the body and prints only the HTTP code, so status can be compared with "200"
  // directly.
  std::string status;
  if (!token.empty())
    status = Capture("curl -s -m 10 -o /dev/null -w '%{http_code}' -X POST -H 'X-Token: " + token + "' " + base +
                     "/api/v1/data/setValue -d deviceID=" + device + " -d pointID=p2 -d value=12.5");
  if (token.empty() || status == "404") {
    // FAIL returns from the test at once, so the child is stopped and the key deleted here as well
    // as at the end.
    c.Stop();
    Capture(cli + "DEL " + key);
    FAIL() << "the program serves no REST write (login: " << login.dump() << ", setValue: " << status << ")";
  }
  EXPECT_EQ(status, "200");
  // mbpoll asks the slave directly, not the program. 6.0 as float32 is 0x40C00000, with the high
  // word in register 2 and the low word in register 3.
  EXPECT_EQ(Mbpoll(std::stoi(port), 1, "4", 2, 2), (std::map<int, int>{{2, 0x40C0}, {3, 0}}));
  // The cache must hold the scaled value again: 6.0 * 2 + 0.5 = 12.5.
  EXPECT_TRUE(wait_point("p2", 12.5, 0, 3s)) << point("p2").dump();
  c.Stop();
  Capture(cli + "DEL " + key);
}
