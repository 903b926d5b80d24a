// The real program with a "Siemens TCP" channel (rack 0, slot 1) in its SQLite configuration and
// the memory cache, polling node-snap7's S7 server: points of every kind through
// /api/v1/data/findLast, setValue writes that reach the server's areas (a bit write keeps the other
// bits of its byte), the server stopped (points 0x8031, channel disconnected) and started again
// (values good, channel connected) without a channel restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/db.h"
#include "driver/s7/options.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "protocol/s7/snap7_peer.h"
#include "service/store.h"
#include "util/json.h"
#include "support/ports.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::Snap7Server;

namespace {

// Runs the command through the shell and returns its standard output. The exit status is dropped,
// and a failed popen gives an empty string, so callers learn of a failed curl only from a reply
// that does not parse. Reading stops once 65536 bytes are held.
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

// Builds a one-row insert from any range of column names; the values must stand in the same order
// as the columns. ASSERT_TRUE leaves only this function, so after a failed insert the test is
// marked failed but the caller carries on.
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
  // Only the "arr" row gives a fifth field; the others keep false.
  bool array = false;
};

const PointRow kPoints[] = {
    {"bit0", "bool", "bool", "DB1,0.0"},          {"bit1", "bool", "bool", "DB1,0.1"},
    {"i16", "int", "int16", "DB1,2"},             {"u32", "int", "uint32", "DB1,4"},
    {"f32", "float", "float32", "DB1,8"},         {"str", "string", "string", "DB1,12.12L"},
    {"dt", "int", "DT", "DB1,DT24"},              {"arr", "int", "int16", "DB1,32[4]", true},
    {"bit40", "bool", "bool", "DB1,40.1"},        {"m0", "bool", "bool", "M0.0"},
    {"mw", "int", "uint16", "M10"},               {"i07", "bool", "bool", "I0.7"},
    {"q4", "int", "uint8", "Q4"},
};

}  // namespace

TEST(S7Program, PointsWritesServerLossAndRecovery) {
  // A non-empty result names what the server needs; the test then fails with that text instead of
  // being skipped.
  std::string missing = corvane::testing::Snap7Missing();
  ASSERT_TRUE(missing.empty()) << missing;
  auto server = std::make_unique<Snap7Server>();
  ASSERT_TRUE(server->Start()) << server->Output();
  // Read once, after the first start, and stored in the channel row. Recovery at the end depends
  // on the server returning to this same port, because the row is never updated.
  const int port = server->Port();

  corvane::testing::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const fs::path wd = tmp.Path();
  fs::create_directories(wd / "config");
  fs::create_directories(wd / "db");
  const int http_port = corvane::testing::FreePort();
  const std::string device = "s7-e2e";
  {
    // The inner scope destroys the stream, which flushes and closes the file before the program is
    // started.
    std::ofstream f(wd / "config" / "config.toml");
    f << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"s7-e2e-pass\"\n";
  }
  {
    // The test process opens the store itself to create the schema's rows, then stops it before
    // the program runs on the same directory. The channel must be inserted under the ID that each
    // point names in DataChannelID.
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (wd / "db").string();
    o.DefaultAdminPassword = "s7-e2e-pass";  // this start creates the administrator the test logs in as
    ASSERT_TRUE(service::Start(o));
    auto db = models::DB();
    models::DataChannel ch;
    ch.ID = "s7-e2e";
    ch.Name = "s7 e2e";
    ch.Protocol = "Siemens TCP";
    // Options starts out empty and has to be given a value before Set can be called through it.
    ch.Options.emplace();
    driver::s7::S7Channel so;
    so.IP = "127.0.0.1";
    so.Port = port;
    so.Rack = 0;
    so.Slot = 1;
    so.ReadTimeout = 500;
    so.DeviceIdleTimeout = 1;
    ch.Options->Set(so);
    ch.CreatedAt = ch.UpdatedAt = Time::Now();
    auto values = models::DataChannelColumnValues(ch);
    ASSERT_TRUE(values);
    Insert(*db, models::kDataChannelTable, models::kDataChannelColumns, *values);
    for (const auto& r : kPoints) {
      models::DevicePoint p;
      p.DeviceID = device;
      p.PointID = r.id;
      p.Name = r.id;
      p.Type = r.type;
      p.ValueType = r.vt;
      p.Addr = r.addr;
      p.IsArray = r.array;
      p.AccessMode = "rw";
      p.UpdateInterval = 500;
      p.DataChannelID = "s7-e2e";
      Insert(*db, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
    }
    service::Stop();
  }

  ::setenv("VELMORA_WD", wd.c_str(), 1);
  ::setenv("DATABASE_TYPE", "SQLite", 1);
  ::setenv("HTTP_PORT", std::to_string(http_port).c_str(), 1);
  ::setenv("LOG_LEVEL", "info", 1);
  // The variables must be set before this call, since a child process receives its environment
  // when it is created.
  ChildProcess c;
  ASSERT_TRUE(c.Start({CORVANE_BINARY}));
  // Reads the program's output for d (its pipe never fills).
  auto pump = [&](std::chrono::milliseconds d) {
    // Each ReadLine gets only the time that is left, so one quiet read cannot stretch the wait
    // beyond d. A read that yields nothing ends the loop, possibly early, which is why callers
    // repeat pump under a deadline of their own.
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
      if (!c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
        break;
  };
  auto logged = [&](std::string_view text) { return c.Output().find(text) != std::string::npos; };
  // Either failure message ends the wait at once instead of using up the 30 s. The checks after
  // the loop then tell an unregistered protocol from other start-up trouble, for which the whole
  // output is printed.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!logged("channel started, device count: 1, frame count:4") && !logged("protocols not supported: Siemens TCP") &&
         !logged("failed to start") && std::chrono::steady_clock::now() < until)
    pump(100ms);
  if (logged("protocols not supported: Siemens TCP")) FAIL() << "start-up does not register the S7 collector";
  ASSERT_TRUE(logged("channel started, device count: 1, frame count:4")) << c.Output();

  const std::string base = "http://127.0.0.1:" + std::to_string(http_port);
  // The last argument turns off parse exceptions, so an empty or broken reply becomes a discarded
  // value and ends in the token assertion. The password has to match the one given to the store
  // above.
  auto login = Json::parse(Capture("curl -s -m 5 -X POST " + base + "/api/v1/login -d username=admin -d password=s7-e2e-pass"),
                           nullptr, false);
  std::string token;
  if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
    token = login["data"]["token"].get<std::string>();
  ASSERT_FALSE(token.empty()) << login.dump();
  // Returns the "data" object, or a null Json on any failure. Null contains no "value", so
  // wait_last treats a failed request as not ready yet and tries again.
  auto last = [&](const std::string& id) -> Json {
    auto j = Json::parse(Capture("curl -s -m 5 -H 'X-Token: " + token + "' '" + base + "/api/v1/data/findLast?deviceID=" +
                                 device + "&pointID=" + id + "'"),
                         nullptr, false);
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  // Value and quality must match in the same reply; a right value with an old quality does not
  // count. Waiting is done with pump, so the program's output keeps being drained. The limit is
  // tested between requests, so a slow curl can run past it.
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
    auto j = Json::parse(Capture("curl -s -m 10 -X POST -H 'X-Token: " + token + "' " + base +
                                 "/api/v1/data/setValue -d deviceID=" + device + " -d pointID=" + id + " -d value=" + value),
                         nullptr, false);
    return j.is_discarded() ? Json() : j;
  };
  auto ok = [](const Json& reply) { return reply.is_object() && reply.value("success", false); };
  auto connected = [&]() -> std::optional<bool> {
    // Opens the database anew for each call and reads the stored state, not the program's memory.
    // An open or query failure, or a missing row, gives nullopt, which differs from both true and
    // false, so both kinds of waiting loop below keep going.
    auto db = db::Database::OpenSQLite((wd / "db" / "iot-quillmark.db").string());
    if (!db) return std::nullopt;
    auto row = (*db)->QueryRow("SELECT connected FROM data_channels WHERE id = ?", {"s7-e2e"});
    std::optional<bool> out;
    if (row && *row) out = (**row).Bool("connected");
    (*db)->Close();
    return out;
  };

  // The last argument is in nanoseconds: 123000000 is 123 ms, giving 1710498645123 in all.
  const Json dt_ms = Time::Utc(2024, 3, 15, 10, 30, 45, 123000000).UnixMilli();
  // The first point gets the longer limit because it also waits for the first poll.
  EXPECT_TRUE(wait_last("bit0", true, 0, 5s)) << last("bit0").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait_last("bit1", false, 0, 1s)) << last("bit1").dump();
  EXPECT_TRUE(wait_last("i16", -1234, 0, 1s)) << last("i16").dump();
  // 3000000000 is above the signed 32-bit maximum of 2147483647, so a signed decode would show up
  // as a negative number.
  EXPECT_TRUE(wait_last("u32", 3000000000LL, 0, 1s)) << last("u32").dump();
  EXPECT_TRUE(wait_last("f32", 3.5, 0, 1s)) << last("f32").dump();
  EXPECT_TRUE(wait_last("str", "ABCD", 0, 1s)) << last("str").dump();
  EXPECT_TRUE(wait_last("dt", dt_ms, 0, 1s)) << last("dt").dump();
  EXPECT_TRUE(wait_last("arr", Json::array({1, 2, 3, 4}), 0, 1s)) << last("arr").dump();
  EXPECT_TRUE(wait_last("m0", true, 0, 1s)) << last("m0").dump();
  // 258 is 0x0102; with the bytes swapped it would read 513.
  EXPECT_TRUE(wait_last("mw", 258, 0, 1s)) << last("mw").dump();
  EXPECT_TRUE(wait_last("i07", true, 0, 1s)) << last("i07").dump();
  EXPECT_TRUE(wait_last("q4", 60, 0, 1s)) << last("q4").dump();

  // Writes reach the server's areas; a bit write leaves the other bits of DB1.40 (0x81).
  EXPECT_TRUE(ok(set("bit40", "true")));
  // 0x84 is the protocol's code for data blocks and 1 the block number; 0x82 below is the output
  // area.
  auto db1 = server->NextWriteData(0x84, 1);
  ASSERT_TRUE(db1) << server->Output();
  // The data is hex text with two characters per byte, so byte 40 starts at 80. Setting bit 1
  // (0x02) in 0x81 gives 0x83.
  EXPECT_EQ(db1->substr(80, 2), "83");
  EXPECT_TRUE(ok(set("i16", "4321")));
  db1 = server->NextWriteData(0x84, 1);
  ASSERT_TRUE(db1);
  // Byte 2 starts at character 4, and 4321 is 0x10e1 with the high byte first.
  EXPECT_EQ(db1->substr(4, 4), "10e1");
  EXPECT_TRUE(ok(set("q4", "7")));
  auto pa = server->NextWriteData(0x82, 0);
  ASSERT_TRUE(pa);
  // Q4 is byte 4 of the area, hence character 8.
  EXPECT_EQ(pa->substr(8, 2), "07");
  EXPECT_TRUE(wait_last("i16", 4321, 0, 3s)) << last("i16").dump();
  EXPECT_TRUE(wait_last("bit40", true, 0, 3s)) << last("bit40").dump();
  // A value the bool point cannot parse must be refused, with the reason carried back to the HTTP
  // client.
  auto refused = set("bit40", "yes");
  EXPECT_FALSE(ok(refused)) << refused.dump();
  EXPECT_NE(refused.value("msg", "").find("strconv.ParseBool: parsing \"yes\": invalid syntax"), std::string::npos)
      << refused.dump();

  // The server stops: the points offline, the channel row disconnected.
  until = std::chrono::steady_clock::now() + 6s;
  while (connected() != true && std::chrono::steady_clock::now() < until) pump(100ms);
  // Connected has to be seen as true first; otherwise the later false might just be a state that
  // was never updated.
  ASSERT_EQ(connected(), true);
  server->Stop();
  // The last good value stays readable while the quality changes to 0x8031.
  EXPECT_TRUE(wait_last("i16", 4321, 0x8031, 5s)) << last("i16").dump();
  EXPECT_TRUE(wait_last("m0", true, 0x8031, 2s)) << last("m0").dump();
  until = std::chrono::steady_clock::now() + 8s;
  while (connected() != false && std::chrono::steady_clock::now() < until) pump(100ms);
  EXPECT_EQ(connected(), false);

  // It comes back on its port (with its initial contents): good values, same channel.
  ASSERT_TRUE(server->Start()) << server->Output();
  // The earlier write made this point 4321, so -1234 shows a fresh read from the restarted server
  // and not a cached value made good again.
  EXPECT_TRUE(wait_last("i16", -1234, 0, 15s)) << last("i16").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait_last("m0", true, 0, 3s)) << last("m0").dump();
  until = std::chrono::steady_clock::now() + 8s;
  while (connected() != true && std::chrono::steady_clock::now() < until) pump(100ms);
  EXPECT_EQ(connected(), true);
  // The second search begins one character after the first match, so the text may occur at most
  // once: a channel restart would log it again.
  EXPECT_EQ(c.Output().find("channel init", c.Output().find("channel init") + 1), std::string::npos) << "restarted";
  c.Stop();
}
