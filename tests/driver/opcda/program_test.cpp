// The real gateway with "OPC DA" channels in its SQLite configuration and the memory cache,
// against real tarnbridge programs (simulated OPC DA layer) on loopback: values and mapped
// qualities through /api/v1/data/findLast, bit points, the server list, the browse tree and the
// one-time reads of the channel API, a write that reaches the server, the primary killed and
// started again (the channel initialised again, values flow without a restart), the primary
// killed for good (a channel restart turns to the backup tarnbridge), and a tarnbridge with a
// shared key that refuses a channel without it and serves one with it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "db/db.h"
#include "driver/opcda/options.h"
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

// Starts the gateway and three tarnbridge programs as child processes and drives the gateway only
// through HTTP. The database is first filled in this process through service::Start and Insert,
// then closed, and the gateway is launched on it. One long test then runs in a fixed order, each
// stage building on the last: values, channel API, write, shared key, loss and return of the
// primary, switch to the backup. Child output is collected by pumping, and both that output and
// the API replies are polled up to a deadline.
void Insert(db::Executor& ex, std::string_view table, auto columns, std::vector<Value> values) {
  db::InsertSpec spec;
  spec.table = table;
  spec.columns.assign(columns.begin(), columns.end());
  auto r = db::InsertRows(ex, spec, {std::move(values)});
  // A fatal check leaves only this function, not the test that called it; the failure is recorded
  // and the caller goes on.
  ASSERT_TRUE(r) << r.error().What();
}

// One tarnbridge program on a loopback port.
class Proxy {
 public:
  // The port is fixed for the object's life, so a program started again after Kill is found at the
  // address stored in the channel.
  explicit Proxy(int port, std::string key_file = {}) : port_(port), key_file_(std::move(key_file)) {}
  bool Start() {
    // Each start gets a new ChildProcess, so Output() begins empty and a line printed before a
    // Kill can't satisfy a later check.
    proc_ = std::make_unique<ChildProcess>();
    std::vector<std::string> argv = {TARNBRIDGE_BINARY, "-rpc.port", std::to_string(port_), "-rpc.addr", "127.0.0.1"};
    if (!key_file_.empty()) {
      argv.push_back("-rpc.keyfile");
      argv.push_back(key_file_);
    }
    if (!proc_->Start(argv)) return false;
    // Success means that the port accepts connections, not merely that the process was launched.
    return corvane::testing::EventuallyTrue([&] { return corvane::testing::PortOpen(port_); }, 10s);
  }
  void Kill() {
    // SIGKILL gives the program no chance to close its channels. The test for a positive PID
    // matters because kill() with 0 or a negative number signals whole groups of processes.
    if (proc_ && proc_->Pid() > 0) ::kill(proc_->Pid(), SIGKILL);
    Pump(200ms);
    old_ += Output();
    proc_.reset();
  }
  // Reads what the program printed so far.
  void Pump(std::chrono::milliseconds d) {
    if (!proc_) return;
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      // Each read may wait only for the time left, so many short lines can't stretch the pump far
      // beyond d. It ends early when a read returns nothing.
      if (!proc_->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()))) break;
    }
  }
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }
  // Pumps briefly before searching, so lines that have just been printed are seen. The search
  // covers everything since the last Start.
  bool Printed(const std::string& text) {
    Pump(20ms);
    return Output().find(text) != std::string::npos;
  }
  int Port() const { return port_; }

 private:
  int port_;
  std::string key_file_;
  std::unique_ptr<ChildProcess> proc_;
  std::string old_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The device address is always "Line1.", so "Diag.Offline" becomes the item Line1.Diag.Offline,
// and "Status.1" with value type "bit" means bit 1 of Line1.Status.
models::DevicePoint Point(const std::string& channel, const std::string& device, const char* id, const char* type,
                          const char* addr, const char* value_type = "") {
  models::DevicePoint p;
  p.DeviceID = device;
  p.PointID = id;
  p.Name = id;
  p.Type = type;
  p.ValueType = value_type;
  p.DevAddr = "Line1.";
  p.Addr = addr;
  p.AccessMode = "rw";
  p.DataChannelID = channel;
  return p;
}

}  // namespace

TEST(OpcDaProgram, ValuesWritesBrowsingProxyLossBackupAndSharedKey) {
  corvane::testing::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const fs::path wd = tmp.Path();
  fs::create_directories(wd / "config");
  fs::create_directories(wd / "db");
  const std::string key_file = (wd / "proxy.key").string();
  // The file ends in a newline that the channel's ProxyKey lacks; the two are still expected to
  // match.
  std::ofstream(key_file) << "e2e-shared-key\n";

  Proxy primary(corvane::testing::FreePort()), backup(corvane::testing::FreePort()), keyed(corvane::testing::FreePort(), key_file);
  ASSERT_TRUE(primary.Start()) << primary.Output();
  ASSERT_TRUE(backup.Start()) << backup.Output();
  ASSERT_TRUE(keyed.Start()) << keyed.Output();

  const int http_port = corvane::testing::FreePort();
  {
    std::ofstream f(wd / "config" / "config.toml");
    // Type and password repeat what the options below use to create the database; the login
    // further down depends on that password.
    f << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"opcda-e2e-pass\"\n";
  }
  {
    // Starting the service here creates the tables, so the rows can go in through the models' own
    // column lists instead of hand-written SQL.
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (wd / "db").string();
    o.DefaultAdminPassword = "opcda-e2e-pass";
    ASSERT_TRUE(service::Start(o));
    auto db = models::DB();
    auto channel = [&](const std::string& id, driver::opcda::OpcDaChannel opt) {
      models::DataChannel ch;
      ch.ID = id;
      ch.Name = id;
      ch.Protocol = "OPC DA";
      ch.Options.emplace();
      ch.Options->Set(opt);
      ch.CreatedAt = ch.UpdatedAt = Time::Now();
      auto values = models::DataChannelColumnValues(ch);
      // As in Insert, a failure here leaves only the lambda.
      ASSERT_TRUE(values);
      Insert(*db, models::kDataChannelTable, models::kDataChannelColumns, *values);
    };
    driver::opcda::OpcDaChannel main;
    main.ProxyAddr = "127.0.0.1:" + std::to_string(primary.Port());
    main.Server = "Corvane.Simulation.1";
    main.Nodes = "localhost";
    main.ProxyAddr2 = "127.0.0.1:" + std::to_string(backup.Port());
    main.Server2 = "Corvane.Simulation.2";
    main.Nodes2 = "localhost";
    channel("opcda-main", main);
    driver::opcda::OpcDaChannel nokey;
    nokey.ProxyAddr = "127.0.0.1:" + std::to_string(keyed.Port());
    nokey.Server = "Corvane.Simulation.1";
    nokey.Nodes = "localhost";
    channel("opcda-nokey", nokey);
    // A copy that differs in nothing but the key (and the channel ID), so the key alone explains
    // why one channel is served and the other is not.
    driver::opcda::OpcDaChannel withkey = nokey;
    withkey.ProxyKey = "e2e-shared-key";
    channel("opcda-withkey", withkey);

    // Both guarded points are called "count"; the device ID tells them apart in findLast.
    for (auto p : {Point("opcda-main", "line", "speed", "double", "Speed"), Point("opcda-main", "line", "ramp", "int", "Ramp"),
                   Point("opcda-main", "line", "status1", "bool", "Status.1", "bit"),
                   Point("opcda-main", "line", "offline", "int", "Diag.Offline"),
                   Point("opcda-main", "line", "uncertain", "float", "Diag.Uncertain"),
                   Point("opcda-main", "line", "setpoint", "double", "Setpoint"),
                   Point("opcda-nokey", "guarded", "count", "int", "Count"),
                   Point("opcda-withkey", "keyed", "count", "int", "Count")}) {
      Insert(*db, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
    }
    // The service must let go of the database before the gateway process opens the same files.
    service::Stop();
  }

  ::setenv("VELMORA_WD", wd.c_str(), 1);
  ::setenv("DATABASE_TYPE", "SQLite", 1);
  ::setenv("HTTP_PORT", std::to_string(http_port).c_str(), 1);
  ::setenv("LOG_LEVEL", "info", 1);
  ChildProcess c;
  // A child gets its environment at launch, so the variables above have to be set before this
  // call.
  ASSERT_TRUE(c.Start({CORVANE_BINARY}));
  // Serves as the test's sleep: it waits on the gateway's output for up to d and then takes in
  // what the three proxies have printed.
  auto pump = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (!c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()))) break;
    }
    primary.Pump(1ms);
    backup.Pump(1ms);
    keyed.Pump(1ms);
  };
  auto logged = [&](std::string_view text) { return c.Output().find(text) != std::string::npos; };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!logged("Startup complete") && std::chrono::steady_clock::now() < until) pump(100ms);
  ASSERT_TRUE(logged("Startup complete")) << c.Output();

  corvane::testing::Http http(http_port);
  ASSERT_TRUE(corvane::testing::EventuallyTrue([&] { return corvane::testing::PortOpen(http_port); }, 20s)) << c.Output();
  auto login = http.Form("/api/v1/login", "username=admin&password=opcda-e2e-pass").json();
  // Each level is checked before it is indexed, since indexing a JSON value of the wrong type
  // throws. An unusable reply leaves the token empty and fails the next check with the reply in
  // its message.
  if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
    http.token = login["data"]["token"].get<std::string>();
  ASSERT_FALSE(http.token.empty()) << login.dump() << "\n" << c.Output();
  auto last = [&](const std::string& device, const std::string& id) -> Json {
    auto j = http.Send("GET", "/api/v1/data/findLast?deviceID=" + device + "&pointID=" + id).json();
    // An empty result is a null Json, on which contains() is false, so callers may test for
    // "value" without checking for null first.
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  auto wait_last = [&](const std::string& device, const std::string& id, const Json& value, int quality,
                       std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      Json d = last(device, id);
      // JSON numbers compare by value, so an expected 50 also matches 50.0.
      if (d.contains("value") && d["value"] == value && d["quality"] == quality) return true;
      pump(100ms);
    }
    return false;
  };

  // Values and mapped qualities.
  EXPECT_TRUE(wait_last("line", "speed", 12.5, 0, 15s)) << last("line", "speed").dump() << "\n" << c.Output() << primary.Output();
  // The channel has delivered its first value by now, so 3 s is enough where the wait above had to
  // cover connecting.
  EXPECT_TRUE(wait_last("line", "status1", true, 0, 3s)) << last("line", "status1").dump();
  EXPECT_TRUE(wait_last("line", "offline", 7, 0x8031, 3s)) << last("line", "offline").dump();
  EXPECT_TRUE(wait_last("line", "uncertain", 1.5, 0x4000, 3s)) << last("line", "uncertain").dump();
  EXPECT_TRUE(wait_last("line", "setpoint", 50, 0, 3s)) << last("line", "setpoint").dump();

  // The channel API: server list, browse tree, one-time reads.
  auto servers = http.Send("GET", "/api/v1/datachannel/getOPCServers?id=opcda-main").json();
  EXPECT_EQ(servers["data"], Json({"Corvane.Simulation.1", "Corvane.Simulation.2"})) << servers.dump();
  auto tree = http.Send("GET", "/api/v1/datachannel/browse?id=opcda-main").json();
  EXPECT_EQ(tree["data"]["name"], "root") << tree.dump();
  EXPECT_EQ(tree["data"]["branches"][0]["name"], "Line1") << tree.dump();
  auto vars = http.Json_("POST", "/api/v1/datachannel/browseVars",
                         {{"dataChannelID", "opcda-main"}, {"tags", {"Line1.Diag.Limited", "Line1.Name"}}})
                  .json();
  EXPECT_EQ(vars["data"]["Line1.Diag.Limited"]["Value"], "5") << vars.dump();
  // One-time reads hand on the server's own code 64; it does not pass through the quality map used
  // for findLast.
  EXPECT_EQ(vars["data"]["Line1.Diag.Limited"]["Quality"], 64) << vars.dump();
  EXPECT_EQ(vars["data"]["Line1.Name"]["Value"], "mixer") << vars.dump();

  // A write reaches the server and comes back through the next read.
  auto set = http.Form("/api/v1/data/setValue", "deviceID=line&pointID=setpoint&value=61.5").json();
  EXPECT_TRUE(set.value("success", false)) << set.dump() << "\n" << c.Output();
  EXPECT_TRUE(primary.Printed("write: Line1.Setpoint 61.5")) << primary.Output();
  // The new value has to come back from the server through the ordinary read path, not just from
  // the reply to the write.
  EXPECT_TRUE(wait_last("line", "setpoint", 61.5, 0, 3s)) << last("line", "setpoint").dump();

  // The shared key: the channel without it is refused, the one with it is served.
  EXPECT_TRUE(wait_last("keyed", "count", 42, 0, 5s)) << last("keyed", "count").dump();
  // The keyed channel is already served at this point; the extra time lets a wrongly accepted
  // channel deliver a value too.
  pump(500ms);
  EXPECT_FALSE(last("guarded", "count").contains("value")) << last("guarded", "count").dump();
  auto nokey = http.Send("GET", "/api/v1/datachannel/one?id=opcda-nokey").json();
  // The default is true, so a reply without the field fails the check instead of passing for "not
  // connected".
  EXPECT_FALSE(nokey["data"].value("connected", true)) << nokey.dump();
  auto withkey = http.Send("GET", "/api/v1/datachannel/one?id=opcda-withkey").json();
  EXPECT_TRUE(withkey.contains("data")) << withkey.dump();
  EXPECT_EQ(withkey.dump().find("e2e-shared-key"), std::string::npos) << "the shared key never leaves the API: " << withkey.dump();
  EXPECT_EQ(c.Output().find("e2e-shared-key"), std::string::npos) << "nor the log";
  EXPECT_TRUE(keyed.Printed("init opc proxy:")) << keyed.Output();
  // Both channels point at this program, so a second line would mean that the channel without the
  // key got through or that the other was initialised twice.
  EXPECT_EQ(Count(keyed.Output(), "init opc proxy:"), 1u) << "only the channel holding the key was initialised\n" << keyed.Output();

  // The primary dies and comes back: the channel is initialised again and values flow on.
  primary.Kill();
  // Gives the gateway time to run into failing reads before the program is back on the same port.
  pump(1500ms);
  ASSERT_TRUE(primary.Start()) << primary.Output();
  auto restarted = std::chrono::steady_clock::now() + 10s;
  while (!primary.Printed("init opc proxy:Corvane.Simulation.1") && std::chrono::steady_clock::now() < restarted) pump(100ms);
  EXPECT_TRUE(primary.Printed("init opc proxy:Corvane.Simulation.1")) << primary.Output() << c.Output();
  // The cache may still hold a value from before the kill. Comparing with this snapshot makes sure
  // that only a new reading counts; if there was no value yet, the first one to arrive counts as a
  // change.
  Json r0 = last("line", "ramp");
  EXPECT_TRUE(corvane::testing::EventuallyTrue(
      [&] {
        // Pumping inside the condition paces the polling and keeps taking in the output of all the
        // programs.
        pump(100ms);
        Json r = last("line", "ramp");
        return r.contains("value") && r["value"] != r0["value"] && r["quality"] == 0;
      },
      8s))
      << last("line", "ramp").dump() << primary.Output();

  // The primary dies for good; a restart of the channel turns to the backup.
  primary.Kill();
  // Nothing listens on the primary's port now, so the restarted channel fails there first and then
  // has to choose the backup.
  auto restart = http.Form("/api/v1/datachannel/restart", "id=opcda-main").json();
  EXPECT_TRUE(restart.value("success", false)) << restart.dump();
  // The loop waits for a read, which comes after initialising, so both lines checked below should
  // be present once it ends.
  auto switched = std::chrono::steady_clock::now() + 25s;
  while (!backup.Printed("read: Line1.Ramp") && std::chrono::steady_clock::now() < switched) pump(200ms);
  ASSERT_TRUE(backup.Printed("init opc proxy:Corvane.Simulation.2")) << backup.Output() << c.Output();
  EXPECT_TRUE(backup.Printed("read: Line1.Ramp")) << backup.Output();
  // A new snapshot, taken after the switch, so the change looked for is one delivered by the
  // backup.
  Json b0 = last("line", "ramp");
  EXPECT_TRUE(corvane::testing::EventuallyTrue(
      [&] {
        pump(100ms);
        Json r = last("line", "ramp");
        return r.contains("value") && r["value"] != b0["value"] && r["quality"] == 0;
      },
      5s))
      << last("line", "ramp").dump();
  set = http.Form("/api/v1/data/setValue", "deviceID=line&pointID=setpoint&value=70").json();
  EXPECT_TRUE(set.value("success", false)) << set.dump();
  // The write must show up in the backup's output: writes have to follow the switch just as reads
  // do.
  EXPECT_TRUE(backup.Printed("write: Line1.Setpoint 70")) << backup.Output();
  c.Stop();
}
