// The real program with a simulated channel configured in its SQLite database and the realtime
// cache in Redis: ramp values appear in the device's hash, the channel row shows connected, and
// an interrupt stops the channels before the configuration database closes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/process.h"
#include "db/db.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "service/store.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::Child;

namespace {

// Standard output of a command (at most 64 KiB).
std::string Capture(const std::string& cmd) {
  // A failed popen gives the same empty string as a command that printed nothing, and the exit
  // status is dropped, so callers can judge only the text.
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // Sixteen full reads of 4096 bytes reach 65536; the next chunk is still read, but the size
    // test then fails and it is thrown away.
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0 && out.size() < 65536) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The ASSERT inside a void helper ends just this helper: the test goes on after a failed insert,
// and the failure shows in the report.
void Insert(db::Executor& ex, std::string_view table, auto columns, std::vector<Value> values) {
  db::InsertSpec spec;
  spec.table = table;
  spec.columns.assign(columns.begin(), columns.end());
  auto r = db::InsertRows(ex, spec, {std::move(values)});
  ASSERT_TRUE(r) << r.error().What();
}

}  // namespace

// The stages build on each other: configuration and rows are written first, the child then runs on
// that folder, Redis and the database file are polled from outside, and the child's log is read
// after it has exited.
TEST(ChannelsProgram, SimulatedChannelFillsRedisAndStopsBeforeTheDatabase) {
  const char* addr = std::getenv("CORVANE_REDIS_ADDR");
  if (!addr || !*addr) GTEST_SKIP() << "CORVANE_REDIS_ADDR not set (scripts/peers.sh start DIR redis)";
  std::string host = addr, port = "6379";
  if (auto c = host.rfind(':'); c != std::string::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  // The process id keeps test runs on one Redis server from writing to the same hash. Ids are
  // reused over time, so the key is deleted before use as well.
  const std::string device = "sup-e2e-D1-" + std::to_string(::getpid());
  const std::string key = "corvane:data:" + device;
  const std::string cli = "redis-cli -h " + host + " -p " + port + " ";
  Capture(cli + "DEL " + key);

  corvane::testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::create_directories(dir.path() / "config");
  fs::create_directories(dir.path() / "db");
  {
    // The block closes the stream, which flushes the file before the child reads it. The address
    // goes in unsplit.
    std::ofstream f(dir.path() / "config" / "config.toml");
    f << "DatabaseType = \"SQLite\"\n\n[Redis]\nAddr = \"" << addr << "\"\n";
  }
  // The configuration database with channel c1 and its point, made before the program starts.
  {
    // The same service code that the program uses creates the tables here. It is stopped at the
    // end of this block, before the child opens the file.
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (dir.path() / "db").string();
    ASSERT_TRUE(service::Start(o));
    auto db = models::DB();
    models::DataChannel ch;
    ch.ID = "c1";
    ch.Name = "c1";
    ch.Protocol = "Simulator";
    // An empty options record is still a record. A row without one is refused by the supervisor's
    // Run with "datachannel options is nil".
    ch.Options.emplace();
    ch.CreatedAt = ch.UpdatedAt = Time::Now();
    auto values = models::DataChannelColumnValues(ch);
    ASSERT_TRUE(values);
    Insert(*db, models::kDataChannelTable, models::kDataChannelColumns, *values);
    models::DevicePoint p;
    p.DeviceID = device;
    p.PointID = "P1";
    p.Name = "P1";
    p.Type = "int";
    p.AccessMode = "rw";
    // The checks below rely on the last three arguments: values from 0 to 10 in steps of 2, so 0,
    // 2, 4 and so on.
    p.Generator = "RAMP(1000,0,10,2)";
    p.DataChannelID = "c1";
    Insert(*db, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
    service::Stop();
  }

  Child c(CORVANE_BINARY, {},
          {{"VELMORA_WD", dir.path().string()}, {"DATABASE_TYPE", "SQLite"}, {"LOG_LEVEL", "debug"}});
  ASSERT_TRUE(c.Started());

  // Ramp values in the device's hash within 5 s, quality 0, local time stamps.
  std::set<int64_t> seen;
  Json last;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration first_after{};
  auto until = started + 8s;
  while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
    // The predicate is false for any line, so the call lasts its full 200 ms and also paces the
    // polling.
    c.WaitFor([](const std::string&) { return false; }, 200ms);  // keeps reading the child's output
    auto text = Capture(cli + "HGET " + key + " P1");
    // A field that is not there yet prints as a bare newline; that and text that does not parse
    // count as "not yet", not as failures.
    if (text.empty() || text == "\n") continue;
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.contains("value")) continue;
    // Taken once, at the first good reading. The loop may run for 8 s to collect a second value,
    // while the first has to come within 5 s.
    if (seen.empty()) first_after = std::chrono::steady_clock::now() - started;
    last = j;
    seen.insert(j["value"].get<int64_t>());
  }
  ASSERT_GE(seen.size(), 2u) << "no ramp values in " << key << "\n" << c.err();
  EXPECT_LT(first_after, 5s);
  for (int64_t v : seen) EXPECT_TRUE(v >= 0 && v <= 10 && v % 2 == 0) << v;
  EXPECT_EQ(last["deviceID"], device);
  EXPECT_EQ(last["pointID"], "P1");
  EXPECT_EQ(last["quality"], 0);
  ASSERT_TRUE(last["timestamp"].is_string());
  EXPECT_TRUE(last["timestamp"].get<std::string>().ends_with("+08:00")) << last.dump();

  // The channel row shows connected (stored after the 2 s debounce).
  bool connected = false;
  until = std::chrono::steady_clock::now() + 6s;
  while (!connected && std::chrono::steady_clock::now() < until) {
    c.WaitFor([](const std::string&) { return false; }, 200ms);
    // A fresh handle is opened in each round beside the running child; a failed open is simply
    // tried again until the deadline.
    auto db = db::Database::OpenSQLite((dir.path() / "db" / "iot-quillmark.db").string());
    if (!db) continue;
    auto row = (*db)->QueryRow("SELECT connected FROM data_channels WHERE id = ?", {"c1"});
    // A query error, a missing row and a stored false all read as not connected yet.
    connected = row && *row && (**row).Bool("connected");
    (*db)->Close();
  }
  EXPECT_TRUE(connected);

  c.Signal(SIGINT);
  auto e = c.Wait(20s);
  EXPECT_EQ(e.code, 0) << c.err();
  // Offsets in the captured text stand for time: a smaller offset means the line was written
  // earlier.
  const std::string& log = c.err();
  auto channels = log.find("stop datachannel service");
  auto collector = log.find("stop simulator collector: c1");
  auto finished = log.find("simulator collector finished: c1");
  auto database = log.find("stopping configuration database");
  ASSERT_NE(channels, std::string::npos) << log;
  ASSERT_NE(collector, std::string::npos) << log;
  ASSERT_NE(database, std::string::npos) << log;
  EXPECT_LT(channels, collector);
  // No separate check that the "finished" line exists is needed: npos is larger than any offset,
  // so a missing line fails this comparison.
  EXPECT_LT(finished, database);
  EXPECT_EQ(log.find("channel panic"), std::string::npos);
  Capture(cli + "DEL " + key);
}
