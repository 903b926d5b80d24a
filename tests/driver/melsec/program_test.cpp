// The real program with an "MC" channel (3E over TCP) and a "KEYENCE" channel in its SQLite
// configuration, each polling an MC simulator: values of every kind through /api/v1/data/findLast
// within one interval, writes through /api/v1/data/setValue in the simulator's memory (a bit
// inside a word by read, modify, write), a killed simulator marks the points offline and the
// channel disconnected, a restarted one is polled again without a channel restart, and the
// Keyence channel takes its second address while the first is down.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/db.h"
#include "driver/keyence/options.h"
#include "driver/melsec/options.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "support/ports.h"
#include "support/process.h"
#include "service/store.h"
#include "sim/mc_sim.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::McSim;

namespace {

// Runs the command through the shell and collects its standard output. A failed popen and a
// command that prints nothing both give an empty string, and the exit status is dropped, so
// callers judge by the text alone.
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

using ::corvane::testing::FreePort;

// The values must come in the order of the columns, as nothing here pairs them by name. The ASSERT
// leaves only this helper: the failure is recorded, but the calling test goes on.
void Insert(db::Executor& ex, std::string_view table, auto columns, std::vector<Value> values) {
  db::InsertSpec spec;
  spec.table = table;
  spec.columns.assign(columns.begin(), columns.end());
  auto r = db::InsertRows(ex, spec, {std::move(values)});
  ASSERT_TRUE(r) << r.error().What();
}

// One point to configure. The device also picks the channel further down: "plc" goes to the MC
// channel, anything else to the Keyence one.
struct PointRow {
  std::string device, id, type, vt, addr;
};

}  // namespace

// The steps build on each other: the configuration is seeded in this process, the program then
// runs as a child on the same directory, and each later check starts from the memory and state the
// previous one left. ASSERT guards what later steps need, EXPECT the rest.
TEST(McProgram, PollsWritesGoesOfflineRecoversAndFailsOver) {
  McSim plc, kv;
  ASSERT_TRUE(plc.Start({"--frame", "3E"})) << plc.Output();
  ASSERT_TRUE(kv.Start({"--frame", "3E"})) << kv.Output();
  const int plc_port = plc.Port(), kv_down = FreePort();
  // Consecutive words from D100, low word first: 0xFFFE is -2 as int16, 0x1170 and 0x0001 make
  // 0x00011170 = 70000, 0x0000 and 0x3FC0 make 0x3FC00000 = 1.5 as float32, and the last two hold
  // "ABCD" with the first character of each pair in the low byte.
  ASSERT_TRUE(plc.Set("D", 100, {0xFFFE, 0x1170, 0x0001, 0x0000, 0x3FC0, 'B' << 8 | 'A', 'D' << 8 | 'C'}));
  // Bits 0 and 15 are set and bit 3 is clear, so a later write of bit 3 can show that both ends of
  // the word survive.
  ASSERT_TRUE(plc.Set("D", 130, {0x8001}));
  ASSERT_TRUE(plc.Set("M", 10, {1}));
  ASSERT_TRUE(kv.Set("D", 200, {555}));
  // The point MR100 is this bit: the last two digits are the bit and the digits before them the
  // 16-bit word, so 1 * 16 + 0 = 16.
  ASSERT_TRUE(kv.Set("M", 16, {1}));

  corvane::testing::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const fs::path wd = tmp.Path();
  fs::create_directories(wd / "config");
  fs::create_directories(wd / "db");
  const int http_port = FreePort();
  {
    std::ofstream f(wd / "config" / "config.toml");
    f << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"mc-e2e-pass\"\n";
  }
  {
    // The service runs briefly in this process so that the rows can be inserted through the
    // program's own models and column lists.
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (wd / "db").string();
    o.DefaultAdminPassword = "mc-e2e-pass";
    ASSERT_TRUE(service::Start(o));
    auto db = models::DB();
    models::DataChannel mc;
    mc.ID = "mc-e2e";
    mc.Name = "mc e2e";
    mc.Protocol = "MC";
    mc.Options.emplace();
    driver::melsec::MelsecChannel mo;
    mo.LinkMode = "net";
    mo.IP = "127.0.0.1";
    mo.Port = plc_port;
    mo.PCNum = 0xFF;
    mo.ReadTimeout = 300;
    mc.Options->Set(mo);
    models::DataChannel ky;
    ky.ID = "kv-e2e";
    ky.Name = "keyence e2e";
    ky.Protocol = "KEYENCE";
    ky.Options.emplace();
    driver::keyence::KeyenceChannel ko;
    ko.IP = "127.0.0.1";
    ko.Port = kv_down;  // nothing listens: the second address serves
    ko.IP2 = "127.0.0.1";
    ko.Port2 = kv.Port();
    ko.PCNum = 0xFF;
    ko.ReadTimeout = 300;
    ky.Options->Set(ko);
    for (auto* ch : {&mc, &ky}) {
      ch->CreatedAt = ch->UpdatedAt = Time::Now();
      auto values = models::DataChannelColumnValues(*ch);
      ASSERT_TRUE(values);
      Insert(*db, models::kDataChannelTable, models::kDataChannelColumns, *values);
    }
    const PointRow rows[] = {
        {"plc", "i16", "int", "int16", "D100"},        {"plc", "i32", "int", "int32", "D101"},
        {"plc", "f", "float", "float32", "D103"},      {"plc", "s", "string", "char", "D105.4L"},
        {"plc", "b3", "bool", "", "D130.3"},           {"plc", "m10", "bool", "bool", "M10"},
        {"kv", "dm", "int", "int16", "DM200"},         {"kv", "mr", "bool", "bool", "MR100"},
    };
    for (const auto& r : rows) {
      models::DevicePoint p;
      p.DeviceID = r.device;
      p.PointID = r.id;
      p.Name = r.id;
      p.Type = r.type;
      p.ValueType = r.vt;
      p.Addr = r.addr;
      p.AccessMode = "rw";
      p.UpdateInterval = 1000;
      p.DataChannelID = r.device == "plc" ? "mc-e2e" : "kv-e2e";
      Insert(*db, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
    }
    // Stopped before the child starts, so that the two processes do not work on the same database
    // at once.
    service::Stop();
  }

  ::setenv("VELMORA_WD", wd.c_str(), 1);
  ::setenv("DATABASE_TYPE", "SQLite", 1);
  ::setenv("HTTP_PORT", std::to_string(http_port).c_str(), 1);
  ::setenv("LOG_LEVEL", "info", 1);
  // The environment is set before Start, because the child gets its working directory, database
  // type and HTTP port from it.
  ChildProcess c;
  ASSERT_TRUE(c.Start({CORVANE_BINARY}));
  // Reads the child's output for up to d, which also keeps its pipe from filling up. A ReadLine
  // that yields nothing ends it early, so the loops that call it keep deadlines of their own.
  auto pump = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
      if (!c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
        break;
  };
  auto logged = [&](std::string_view text) { return c.Output().find(text) != std::string::npos; };
  auto until = std::chrono::steady_clock::now() + 30s;
  // A logged failure ends the wait as well, so the ASSERT below reports it at once instead of
  // after 30 seconds.
  while (!logged("Startup complete") && !logged("failed to start") && std::chrono::steady_clock::now() < until)
    pump(100ms);
  ASSERT_TRUE(logged("Startup complete")) << c.Output();

  const std::string base = "http://127.0.0.1:" + std::to_string(http_port);
  std::string token;
  until = std::chrono::steady_clock::now() + 10s;
  // Login is retried because the server may not answer yet. Parsing runs without exceptions, so an
  // empty or broken reply is merely discarded and the next round tries again.
  while (token.empty() && std::chrono::steady_clock::now() < until) {
    auto login = Json::parse(
        Capture("curl -s -m 5 -X POST " + base + "/api/v1/login -d username=admin -d password=mc-e2e-pass"), nullptr, false);
    if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
      token = login["data"]["token"].get<std::string>();
    if (token.empty()) pump(200ms);
  }
  ASSERT_FALSE(token.empty()) << c.Output();
  // Gives the "data" object of the reply, or a null Json for a failed request, unparsable text or
  // a reply without data. Callers can use contains on the result either way.
  auto last = [&](const std::string& device, const std::string& id) -> Json {
    auto j = Json::parse(Capture("curl -s -m 5 -H 'X-Token: " + token + "' '" + base +
                                 "/api/v1/data/findLast?deviceID=" + device + "&pointID=" + id + "'"),
                         nullptr, false);
    return !j.is_discarded() && j.contains("data") && j["data"].is_object() ? j["data"] : Json();
  };
  // Value and quality must match in the same reply, so a right value with the wrong quality keeps
  // it waiting. The deadline is checked between requests, so a slow last request can run past t.
  auto wait = [&](const std::string& device, const std::string& id, const Json& value, int quality,
                  std::chrono::milliseconds t) {
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      Json j = last(device, id);
      if (j.contains("value") && j["value"] == value && j["quality"] == quality) return true;
      pump(50ms);
    }
    return false;
  };
  // Returns just the HTTP status as text, since curl throws the body away; whether the write
  // arrived is checked in the simulator's memory.
  auto set = [&](const std::string& device, const std::string& id, const std::string& value) {
    return Capture("curl -s -m 10 -o /dev/null -w '%{http_code}' -X POST -H 'X-Token: " + token + "' " + base +
                   "/api/v1/data/setValue -d deviceID=" + device + " -d pointID=" + id + " -d value=" + value);
  };

  // Within one interval (1 s) of the start: every kind of value.
  ASSERT_TRUE(wait("plc", "i16", -2, 0, 3s)) << last("plc", "i16").dump() << "\n" << c.Output();
  // The first wait allowed for the channel to connect. From here on the points are being polled,
  // so one interval of 1 s plus some slack is enough.
  EXPECT_TRUE(wait("plc", "i32", 70000, 0, 1500ms)) << last("plc", "i32").dump();
  EXPECT_TRUE(wait("plc", "f", 1.5, 0, 1500ms)) << last("plc", "f").dump();
  EXPECT_TRUE(wait("plc", "s", "ABCD", 0, 1500ms)) << last("plc", "s").dump();
  EXPECT_TRUE(wait("plc", "b3", false, 0, 1500ms)) << last("plc", "b3").dump();
  EXPECT_TRUE(wait("plc", "m10", true, 0, 1500ms)) << last("plc", "m10").dump();
  // The Keyence channel tried its first address, then took the second.
  EXPECT_TRUE(wait("kv", "dm", 555, 0, 15s)) << last("kv", "dm").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait("kv", "mr", true, 0, 1500ms));
  const std::string change = "change connection to 127.0.0.1:" + std::to_string(kv.Port());
  until = std::chrono::steady_clock::now() + 5s;
  while (!logged(change) && std::chrono::steady_clock::now() < until) pump(50ms);  // lines still in the pipe
  EXPECT_TRUE(logged("failed to connect to PLC(127.0.0.1:" + std::to_string(kv_down) + ")")) << c.Output();
  EXPECT_TRUE(logged(change)) << c.Output();

  // Writes reach the simulators; the bit inside D130 keeps the word's other bits.
  EXPECT_EQ(set("plc", "b3", "true"), "200");
  // 0x8001 with bit 3 (0x0008) set is 0x8009.
  EXPECT_EQ(plc.Get("D", 130), (std::vector<long>{0x8009}));
  EXPECT_EQ(set("plc", "i32", "-3"), "200");
  // -3 is 0xFFFFFFFD in 32 bits, and the low word goes to the lower address, D101.
  EXPECT_EQ(plc.Get("D", 101, 2), (std::vector<long>{0xFFFD, 0xFFFF}));
  EXPECT_EQ(set("plc", "m10", "0"), "200");
  EXPECT_EQ(plc.Get("M", 10), (std::vector<long>{0}));
  EXPECT_EQ(set("kv", "dm", "77"), "200");
  EXPECT_EQ(kv.Get("D", 200), (std::vector<long>{77}));
  EXPECT_TRUE(wait("plc", "b3", true, 0, 3s));

  // Three outcomes: true, false, or nullopt when the database cannot be opened or the row cannot
  // be read. Comparing with != true or != false therefore keeps waiting on nullopt too. The
  // connection is opened anew for each call and closed before returning.
  auto connected = [&]() -> std::optional<bool> {
    auto db = db::Database::OpenSQLite((wd / "db" / "iot-quillmark.db").string());
    if (!db) return std::nullopt;
    auto row = (*db)->QueryRow("SELECT connected FROM data_channels WHERE id = ?", {"mc-e2e"});
    std::optional<bool> out;
    if (row && *row) out = (**row).Bool("connected");
    (*db)->Close();
    return out;
  };
  until = std::chrono::steady_clock::now() + 6s;
  while (connected() != true && std::chrono::steady_clock::now() < until) pump(100ms);
  ASSERT_EQ(connected(), true);

  // The simulator dies: the points offline, the channel disconnected.
  plc.Kill();
  // The point keeps its last value, -2, and only its quality changes.
  EXPECT_TRUE(wait("plc", "i16", -2, 0x8031, 5s)) << last("plc", "i16").dump();
  until = std::chrono::steady_clock::now() + 8s;
  while (connected() != false && std::chrono::steady_clock::now() < until) pump(100ms);
  EXPECT_EQ(connected(), false);

  // It comes back on its port: good values again without a channel restart.
  McSim again;
  // The port has to be the old one, because the channel's configured address does not change.
  ASSERT_TRUE(again.Start({"--frame", "3E", "--port", std::to_string(plc_port)})) << again.Output();
  ASSERT_TRUE(again.Set("D", 100, {0xFFFE}));
  // The value is the same -2 as before the outage, so it is quality 0 that proves a new read.
  EXPECT_TRUE(wait("plc", "i16", -2, 0, 15s)) << last("plc", "i16").dump() << "\n" << c.Output();
  until = std::chrono::steady_clock::now() + 8s;
  while (connected() != true && std::chrono::steady_clock::now() < until) pump(100ms);
  EXPECT_EQ(connected(), true);
  // Counts the log lines of channel starts; a restart of the MC channel during the outage would
  // make it three. The search resumes at at + 1 to move past the previous match.
  size_t starts = 0;
  for (size_t at = c.Output().find("channel start"); at != std::string::npos; at = c.Output().find("channel start", at + 1))
    ++starts;
  EXPECT_EQ(starts, 2u) << "one start per channel";
  c.Stop();
}
