// The real program with an "HJ212" channel (access password set) in its SQLite configuration,
// fed by the data-logger simulator of tests/sim: uploads through /api/v1/data/findLast with the
// logger's DataTime, byte-exact acknowledgements, a wrong CRC, a wrong password and minute data
// that change nothing, a time request answered with the gateway's clock, a flood of sessions
// capped at 64, a logger killed and another taking over, writes (virtual points only), the
// channel disabled (open sessions closed) and enabled again, and the password in no log line
// or API reply.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/db.h"
#include "driver/hj212/options.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "service/store.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/time.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;

namespace {

const std::string kSim = std::string(CORVANE_SOURCE_DIR) + "/tests/sim/hj212_logger.py";
constexpr const char* kPassword = "site-pw-77";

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
  const char* mn;
  const char* addr;
  bool is_virtual = false;
};

const PointRow kPoints[] = {
    {"station1", "cod", "MN0001", "w01018-Rtd"},
    {"station1", "ph", "MN0001", "w01001-Rtd"},
    {"station1", "calc", "", "", true},
    {"station2", "flow", "M1", "w00000-Rtd"},
};

// The JSON text after "ACK " of a simulator line.
std::string AckText(const std::string& rest) {
  auto j = Json::parse(rest, nullptr, false);
  return j.is_string() ? j.get<std::string>() : std::string("<not a JSON text: ") + rest + ">";
}

}  // namespace

TEST(Hj212Program, LoggersUploadThroughTheRealProgram) {
  ASSERT_TRUE(fs::exists("/usr/bin/python3"));
  // The gateway's zone, for the times this test and the simulator compare.
  SetLocalZone("Asia/Shanghai");
  corvane::testing::TempDir tmp("hj212");
  ASSERT_FALSE(tmp.Path().empty());
  const fs::path wd = tmp.Path();
  fs::create_directories(wd / "config");
  fs::create_directories(wd / "db");
  const int http_port = corvane::testing::FreePort();
  const int port = corvane::testing::FreePort();
  {
    std::ofstream f(wd / "config" / "config.toml");
    f << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"hj-e2e-pass\"\n";
  }
  {
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (wd / "db").string();
    o.DefaultAdminPassword = "hj-e2e-pass";
    ASSERT_TRUE(service::Start(o));
    auto db = models::DB();
    models::DataChannel ch;
    ch.ID = "hj212-e2e";
    ch.Name = "hj212 e2e";
    ch.Protocol = "HJ212";
    ch.Options.emplace();
    driver::hj212::HJ212Channel ho;
    ho.IP = "127.0.0.1";
    ho.Port = port;
    ho.AccessPassword = kPassword;
    ch.Options->Set(ho);
    ch.CreatedAt = ch.UpdatedAt = Time::Now();
    auto values = models::DataChannelColumnValues(ch);
    ASSERT_TRUE(values);
    Insert(*db, models::kDataChannelTable, models::kDataChannelColumns, *values);
    for (const auto& r : kPoints) {
      models::DevicePoint p;
      p.DeviceID = r.device;
      p.PointID = r.id;
      p.Name = r.id;
      p.Type = "float";
      p.ValueType = "float32";
      p.DevAddr = r.mn;
      p.Addr = r.addr;
      p.Virtual = r.is_virtual;
      p.AccessMode = "rw";
      p.UpdateInterval = 1000;
      p.DataChannelID = "hj212-e2e";
      Insert(*db, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
    }
    service::Stop();
  }

  ::setenv("VELMORA_WD", wd.c_str(), 1);
  ::setenv("DATABASE_TYPE", "SQLite", 1);
  ::setenv("HTTP_PORT", std::to_string(http_port).c_str(), 1);
  ::setenv("LOG_LEVEL", "debug", 1);
  ChildProcess c;
  ASSERT_TRUE(c.Start({CORVANE_BINARY}));
  auto pump = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
      if (!c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
        break;
  };
  auto logged = [&](std::string_view text) { return c.Output().find(text) != std::string::npos; };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!logged("channel init") && !logged("protocols not supported: HJ212") && !logged("failed to start") &&
         std::chrono::steady_clock::now() < until)
    pump(100ms);
  ASSERT_FALSE(logged("protocols not supported: HJ212")) << "start-up does not register the HJ 212 collector";
  ASSERT_TRUE(logged("channel init")) << c.Output();

  // One simulator run; "READY" once connected (retried while the listener is not up yet).
  auto sim = [&](std::unique_ptr<ChildProcess>& p, std::vector<std::string> args) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      p = std::make_unique<ChildProcess>();
      std::vector<std::string> argv{"/usr/bin/python3", kSim, "127.0.0.1", std::to_string(port)};
      argv.insert(argv.end(), args.begin(), args.end());
      if (!p->Start(argv)) return false;
      auto line = p->ReadLine(5s);
      if (line && *line == "READY") return true;
      p->Stop();
      pump(200ms);
    }
    return false;
  };
  // Runs the simulator to its end; its output.
  auto run = [&](std::vector<std::string> args) {
    std::unique_ptr<ChildProcess> p;
    if (!sim(p, std::move(args))) return std::string("<no connection>");
    while (p->ReadLine(10s)) {
    }
    return p->Output();
  };
  // The last output line that starts with prefix, less the prefix.
  auto line_of = [](const std::string& out, std::string_view prefix) {
    std::string found;
    for (size_t pos = 0; pos < out.size();) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      std::string_view l(out.data() + pos, end - pos);
      if (l.starts_with(prefix)) found = l.substr(prefix.size());
      pos = end + 1;
    }
    return found;
  };

  const std::string base = "http://127.0.0.1:" + std::to_string(http_port);
  auto login = Json::parse(Capture("curl -s -m 5 -X POST " + base + "/api/v1/login -d username=admin -d password=hj-e2e-pass"),
                           nullptr, false);
  std::string token;
  if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
    token = login["data"]["token"].get<std::string>();
  ASSERT_FALSE(token.empty()) << login.dump();
  auto last = [&](const std::string& device, const std::string& id) -> Json {
    auto j = Json::parse(Capture("curl -s -m 5 -H 'X-Token: " + token + "' '" + base + "/api/v1/data/findLast?deviceID=" +
                                 device + "&pointID=" + id + "'"),
                         nullptr, false);
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  auto wait_value = [&](const std::string& device, const std::string& id, double value, std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      Json d = last(device, id);
      if (d.contains("value") && d["value"].is_number() && d["value"].get<double>() == value && d["quality"] == 0) return true;
      pump(100ms);
    }
    return false;
  };
  auto post = [&](const std::string& path, const std::string& form) {
    auto j = Json::parse(Capture("curl -s -m 10 -X POST -H 'X-Token: " + token + "' " + base + path + " " + form), nullptr,
                         false);
    return j.is_discarded() ? Json() : j;
  };
  auto ok = [](const Json& reply) { return reply.is_object() && reply.value("success", false); };

  // A real-time upload with the site's password: acknowledged byte-exact, values through
  // findLast stamped with the logger's DataTime (local time).
  std::string out = run({"upload", "--mn", "MN0001", "--pw", kPassword, "--qn", "Q1", "--flag", "1", "--time",
                         "20240102030405", "--cp", "w01018-Rtd=12.5,w01018-Flag=N;w01001-Rtd=7.25;w99999-Rtd=1"});
  EXPECT_EQ(AckText(line_of(out, "ACK ")), "##0058QN=Q1;ST=91;CN=9014;PW=site-pw-77;MN=MN0001;Flag=0;CP=&&&&F501\r\n") << out;
  EXPECT_EQ(out.find("BAD"), std::string::npos) << out;
  ASSERT_TRUE(wait_value("station1", "cod", 12.5, 5s)) << last("station1", "cod").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait_value("station1", "ph", 7.25, 1s)) << last("station1", "ph").dump();
  EXPECT_EQ(last("station1", "cod").value("timestamp", ""), "2024-01-02T03:04:05+08:00") << last("station1", "cod").dump();

  // A wrong password from the other logger: acknowledged (the exact form of an acknowledgement
  // with an empty PW), nothing changes.
  out = run({"upload", "--mn", "M1", "--pw", "", "--qn", "Q1", "--flag", "1", "--cp", "w00000-Rtd=3"});
  EXPECT_EQ(AckText(line_of(out, "ACK ")), "##0044QN=Q1;ST=91;CN=9014;PW=;MN=M1;Flag=0;CP=&&&&FD81\r\n") << out;
  // A wrong CRC: no acknowledgement, nothing changes; minute data is acknowledged only.
  out = run({"upload", "--mn", "MN0001", "--pw", kPassword, "--flag", "1", "--crc", "wrong", "--cp", "w01018-Rtd=99"});
  EXPECT_NE(out.find("NOACK"), std::string::npos) << out;
  out = run({"upload", "--mn", "MN0001", "--pw", "wrong-pw-1", "--flag", "1", "--cp", "w01018-Rtd=98"});
  EXPECT_NE(out.find("ACK \""), std::string::npos) << out;
  out = run({"upload", "--mn", "MN0001", "--pw", kPassword, "--cn", "2051", "--flag", "1", "--cp", "w01018-Avg=97"});
  EXPECT_NE(out.find("ACK \""), std::string::npos) << out;
  pump(2500ms);
  EXPECT_TRUE(last("station2", "flow").is_null() || !last("station2", "flow").contains("value")) << last("station2", "flow").dump();
  EXPECT_TRUE(wait_value("station1", "cod", 12.5, 1s)) << last("station1", "cod").dump();
  EXPECT_TRUE(logged("wrong access password")) << c.Output();

  // The logger asks for the time: it gets the gateway's clock (CN 1012) and answers it; no resend.
  out = run({"time", "--mn", "MN0001", "--pw", kPassword, "--answer", "yes", "--watch", "3"});
  const std::string time_line = line_of(out, "TIME ");
  ASSERT_GE(time_line.size(), 14u) << out;
  const std::string st = time_line.substr(0, 14);
  auto sent = Time::ParseDateTime(fmt::format("{}-{}-{} {}:{}:{}", st.substr(0, 4), st.substr(4, 2), st.substr(6, 2),
                                              st.substr(8, 2), st.substr(10, 2), st.substr(12, 2)),
                                  true);
  ASSERT_TRUE(sent) << out;
  EXPECT_LE(std::llabs(Time::Now().UnixMilli() - sent->UnixMilli()), 15000) << out;
  EXPECT_NE(time_line.find("FLAG=1"), std::string::npos) << out;
  EXPECT_EQ(line_of(out, "RESENDS "), "0") << out;
  EXPECT_EQ(out.find("BAD"), std::string::npos) << out;

  // One logger holds its session; a flood of 70 more finds 63 places.
  std::unique_ptr<ChildProcess> holder;
  ASSERT_TRUE(sim(holder, {"upload", "--mn", "MN0001", "--pw", kPassword, "--flag", "0", "--time", "none", "--cp",
                           "w01018-Rtd=20", "--hold", "60"}));
  ASSERT_TRUE(holder->WaitFor("HOLDING", 5s));
  EXPECT_TRUE(wait_value("station1", "cod", 20, 5s)) << last("station1", "cod").dump();
  out = run({"flood", "--count", "70", "--settle", "1.5", "--hold", "0.5"});
  EXPECT_NE(out.find("OPEN 63 CLOSED 7"), std::string::npos) << out;

  // A logger uploading every 300 ms is killed; the next one's data comes through.
  {
    std::unique_ptr<ChildProcess> steady;
    ASSERT_TRUE(sim(steady, {"upload", "--mn", "MN0001", "--pw", kPassword, "--flag", "0", "--count", "1000",
                             "--interval", "0.3", "--cp", "w01001-Rtd=8.5"}));
    EXPECT_TRUE(wait_value("station1", "ph", 8.5, 5s)) << last("station1", "ph").dump();
    ::kill(steady->Pid(), SIGKILL);
    steady->Stop();
  }
  out = run({"upload", "--mn", "MN0001", "--pw", kPassword, "--flag", "1", "--cp", "w01001-Rtd=9.5"});
  EXPECT_NE(out.find("ACK \""), std::string::npos) << out;
  EXPECT_TRUE(wait_value("station1", "ph", 9.5, 5s)) << last("station1", "ph").dump();

  // Writes: a virtual point takes its value; a point of a logger cannot be written.
  EXPECT_TRUE(ok(post("/api/v1/data/setValue", "-d deviceID=station1 -d pointID=calc -d value=4.5")));
  EXPECT_TRUE(wait_value("station1", "calc", 4.5, 3s)) << last("station1", "calc").dump();
  auto refused = post("/api/v1/data/setValue", "-d deviceID=station1 -d pointID=cod -d value=1");
  EXPECT_FALSE(ok(refused)) << refused.dump();
  EXPECT_NE(refused.dump().find("not supported"), std::string::npos) << refused.dump();

  // Disabling the channel closes the open session; enabling it serves loggers again.
  EXPECT_TRUE(ok(post("/api/v1/datachannel/disabled", "-d id=hj212-e2e")));
  auto closed = holder->WaitFor("CLOSED", 10s);
  EXPECT_TRUE(closed) << holder->Output() << "\n" << c.Output();
  EXPECT_TRUE(ok(post("/api/v1/datachannel/enabled", "-d id=hj212-e2e")));
  out = run({"upload", "--mn", "MN0001", "--pw", kPassword, "--flag", "1", "--cp", "w01018-Rtd=31"});
  EXPECT_NE(out.find("ACK \""), std::string::npos) << out;
  EXPECT_TRUE(wait_value("station1", "cod", 31, 8s)) << last("station1", "cod").dump() << "\n" << c.Output();

  // The access password is in no log line and no API reply.
  const std::string one = Capture("curl -s -m 5 -H 'X-Token: " + token + "' '" + base + "/api/v1/datachannel/one?id=hj212-e2e'");
  EXPECT_NE(one.find("hj212"), std::string::npos) << one;
  EXPECT_EQ(one.find(kPassword), std::string::npos) << one;
  const std::string list = Capture("curl -s -m 5 -H 'X-Token: " + token + "' '" + base + "/api/v1/datachannel/query?limit=50'");
  EXPECT_NE(list.find("hj212-e2e"), std::string::npos) << list;
  EXPECT_EQ(list.find(kPassword), std::string::npos) << list;
  pump(200ms);
  EXPECT_EQ(c.Output().find(kPassword), std::string::npos) << c.Output();
  EXPECT_EQ(c.Output().find("wrong-pw-1"), std::string::npos);
  holder->Stop();
  c.Stop();
}
