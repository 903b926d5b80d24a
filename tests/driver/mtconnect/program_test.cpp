// The real program with an "MTConnect" channel in its SQLite configuration and the memory cache,
// polling an agent's "current" document served by python's http.server: samples and events
// through /api/v1/data/findLast ("UNAVAILABLE" and conditions left out), changes picked up on the
// next scan, a write refused because it reaches no agent, the agent killed (points keep their last
// values) and started again (new values arrive without a channel restart).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "db/db.h"
#include "driver/mtconnect/options.h"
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

void Insert(db::Executor& ex, std::string_view table, auto columns, std::vector<Value> values) {
  db::InsertSpec spec;
  spec.table = table;
  spec.columns.assign(columns.begin(), columns.end());
  auto r = db::InsertRows(ex, spec, {std::move(values)});
  ASSERT_TRUE(r) << r.error().What();
}

// The agent's current document with the given values.
std::string Document(const std::string& xpos, const std::string& exec, const std::string& prog,
                     const std::string& mode) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<MTConnectStreams xmlns="urn:mtconnect.org:MTConnectStreams:1.3">
  <Header creationTime="2026-12-19T10:00:00Z" sender="agent" instanceId="1" version="1.3"/>
  <Streams><DeviceStream name="mill" uuid="m1">
    <ComponentStream component="Linear" name="X" componentId="x">
      <Samples><Position dataItemId="Xpos" timestamp="2026-12-19T10:00:02Z">)" +
         xpos + R"(</Position><SpindleSpeed dataItemId="mill-rpm" timestamp="t">1500</SpindleSpeed></Samples>
      <Events><Execution dataItemId="exec" timestamp="t">)" +
         exec + R"(</Execution><Program dataItemId="prog" timestamp="t">)" + prog +
         R"(</Program><ControllerMode dataItemId="mode" timestamp="t">)" + mode + R"(</ControllerMode></Events>
      <Condition><Warning dataItemId="cond" timestamp="t">hot</Warning></Condition>
    </ComponentStream>
  </DeviceStream></Streams>
</MTConnectStreams>)";
}

// python's http.server serving one folder: GET /current is the file "current".
class Agent {
 public:
  bool Start(int port) {
    port_ = port;
    proc_ = std::make_unique<ChildProcess>();
    if (!proc_->Start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir_.Path(),
                       std::to_string(port)})) {
      return false;
    }
    return corvane::testing::EventuallyTrue([&] { return corvane::testing::PortOpen(port_); }, 10s);
  }
  void Stop() { proc_.reset(); }
  // Replaces the document whole, so a poll never reads half of it.
  void Serve(const std::string& doc) {
    const fs::path d = dir_.Path();
    std::ofstream(d / "current.tmp") << doc;
    fs::rename(d / "current.tmp", d / "current");
  }
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }

 private:
  corvane::testing::TempDir dir_{"mtconnect"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace

TEST(MTConnectProgram, SamplesEventsChangesWritesAgentLoss) {
  Agent agent;
  agent.Serve(Document("12.5", "ACTIVE", "UNAVAILABLE", "unavailable"));
  const int agent_port = corvane::testing::FreePort();
  ASSERT_TRUE(agent.Start(agent_port)) << agent.Output();

  corvane::testing::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const fs::path wd = tmp.Path();
  fs::create_directories(wd / "config");
  fs::create_directories(wd / "db");
  const int http_port = corvane::testing::FreePort();
  {
    std::ofstream f(wd / "config" / "config.toml");
    f << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"mtc-e2e-pass\"\n";
  }
  {
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (wd / "db").string();
    o.DefaultAdminPassword = "mtc-e2e-pass";  // this start creates the administrator the test logs in as
    ASSERT_TRUE(service::Start(o));
    auto db = models::DB();
    models::DataChannel ch;
    ch.ID = "mtc-e2e";
    ch.Name = "mtc e2e";
    ch.Protocol = "MTConnect";
    ch.Options.emplace();
    driver::mtconnect::MTConnectChannel mo;
    mo.Addr = "127.0.0.1:" + std::to_string(agent_port);  // no scheme: http:// is put in front
    mo.ReadTimeout = 1000;
    mo.ScanInterval = 200;
    ch.Options->Set(mo);
    ch.CreatedAt = ch.UpdatedAt = Time::Now();
    auto values = models::DataChannelColumnValues(ch);
    ASSERT_TRUE(values);
    Insert(*db, models::kDataChannelTable, models::kDataChannelColumns, *values);
    struct Row {
      const char* id;
      const char* type;
      const char* dev_addr;
      const char* addr;
    };
    for (auto r : {Row{"xpos", "float", "", "Xpos"}, Row{"rpm", "int", "mill-", "rpm"}, Row{"exec", "string", "", "exec"},
                   Row{"prog", "string", "", "prog"}, Row{"mode", "string", "", "mode"},
                   Row{"cond", "string", "", "cond"}}) {
      models::DevicePoint p;
      p.DeviceID = "mill";
      p.PointID = r.id;
      p.Name = r.id;
      p.Type = r.type;
      p.DevAddr = r.dev_addr;
      p.Addr = r.addr;
      p.AccessMode = "rw";
      p.DataChannelID = "mtc-e2e";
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
  auto pump = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
      if (!c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
        break;
  };
  auto logged = [&](std::string_view text) { return c.Output().find(text) != std::string::npos; };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!logged("Startup complete") && std::chrono::steady_clock::now() < until) pump(100ms);
  ASSERT_TRUE(logged("Startup complete")) << c.Output();

  corvane::testing::Http http(http_port);
  // "Startup complete" can come just before the listener takes connections.
  ASSERT_TRUE(corvane::testing::EventuallyTrue([&] { return corvane::testing::PortOpen(http_port); }, 20s)) << c.Output();
  auto login = http.Form("/api/v1/login", "username=admin&password=mtc-e2e-pass").json();
  if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
    http.token = login["data"]["token"].get<std::string>();
  ASSERT_FALSE(http.token.empty()) << login.dump() << "\n" << c.Output();
  auto last = [&](const std::string& id) -> Json {
    auto j = http.Send("GET", "/api/v1/data/findLast?deviceID=mill&pointID=" + id).json();
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  auto wait_last = [&](const std::string& id, const Json& value, std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      Json d = last(id);
      if (d.contains("value") && d["value"] == value && d["quality"] == 0) return true;
      pump(100ms);
    }
    return false;
  };

  EXPECT_TRUE(wait_last("xpos", 12.5, 10s)) << last("xpos").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait_last("rpm", 1500, 2s)) << last("rpm").dump();
  EXPECT_TRUE(wait_last("exec", "ACTIVE", 2s)) << last("exec").dump();
  EXPECT_TRUE(wait_last("mode", "unavailable", 2s)) << last("mode").dump();  // only the exact "UNAVAILABLE" is left out
  EXPECT_FALSE(last("prog").contains("value")) << last("prog").dump();
  EXPECT_FALSE(last("cond").contains("value")) << last("cond").dump();  // conditions are not read

  // The next scan picks up the agent's new state.
  agent.Serve(Document("13.75", "READY", "O1234", "AUTOMATIC"));
  EXPECT_TRUE(wait_last("xpos", 13.75, 3s)) << last("xpos").dump();
  EXPECT_TRUE(wait_last("exec", "READY", 2s)) << last("exec").dump();
  EXPECT_TRUE(wait_last("prog", "O1234", 2s)) << last("prog").dump();

  // The agent is only read: a write is refused, not reported as done.
  auto j = http.Form("/api/v1/data/setValue", "deviceID=mill&pointID=xpos&value=1").json();
  ASSERT_TRUE(j.is_object()) << j.dump();
  EXPECT_FALSE(j.value("success", true)) << j.dump();

  // The agent goes away: the points keep their last values; it comes back with a new state.
  agent.Stop();
  pump(1s);
  EXPECT_TRUE(logged("mt-connect read error")) << c.Output();
  EXPECT_TRUE(wait_last("xpos", 13.75, 1s)) << last("xpos").dump();
  agent.Serve(Document("20", "STOPPED", "O1234", "AUTOMATIC"));
  ASSERT_TRUE(agent.Start(agent_port)) << agent.Output();
  EXPECT_TRUE(wait_last("xpos", 20.0, 5s)) << last("xpos").dump() << "\n" << c.Output();
  EXPECT_TRUE(wait_last("exec", "STOPPED", 2s)) << last("exec").dump();
  c.Stop();
}
