// The real program with a SQLite configuration, a simulated channel and the OPC UA server on: a
// node-opcua client browses "DevicePoints", reads the ramp, follows it by subscription, writes a
// read-write point (the simulator's value changes) and is refused on a read-only one; a point
// added through the point API appears without a restart; a wrong password is refused. Started
// again with certificate logins, the client-certificate archive logs in. The channel API serves
// the gateway's OPC UA client certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "support/http.h"
#include "support/process.h"
#include "archive.h"
#include "protocol/s7/snap7_peer.h"
#include "support/ports.h"

namespace {

using corvane::testing::Child;
using corvane::testing::Http;
using corvane::testing::TempDir;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPeersJs = std::string(CORVANE_SOURCE_DIR) + "/tests/peers-js";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string Config(int port, const std::string& auth) {
  return "OriginalUsername = \"admin\"\n"
         "OriginalPassword = \"e2e-Admin-pw\"\n"
         "[OPCUA]\n"
         "Enabled = true\n"
         "AuthMode = \"" + auth + "\"\n"
         "Username = \"opc\"\n"
         "Password = \"opc-pw-e2e\"\n"
         "Port = " + std::to_string(port) + "\n"
         "[[OPCUA.Security]]\n"
         "Policy = \"None\"\n"
         "[[OPCUA.Security]]\n"
         "Policy = \"Basic256Sha256\"\n"
         "Mode = [\"S\", \"SE\"]\n";
}

class Program {
 public:
  Program(const fs::path& wd, int http_port)
      : child_(CORVANE_BINARY, {},
               {{"VELMORA_WD", wd.string()}, {"DATABASE_TYPE", "SQLite"}, {"HTTP_PORT", std::to_string(http_port)}}),
        http(http_port) {}
  bool Start() {
    return child_.Started() &&
           child_.WaitFor([](const std::string& err) { return err.find("Startup complete") != std::string::npos; }, 30s) &&
           corvane::testing::EventuallyTrue([&] { return http.Send("GET", "/api/v1/config").status != 0; }, 10s);
  }
  bool Login() {
    auto login = http.Json_("POST", "/api/v1/login", {{"username", "admin"}, {"password", "e2e-Admin-pw"}});
    if (login.status != 200) return false;
    http.token = login.json()["data"]["token"];
    return true;
  }
  // Reads the program's output for a while, so it never blocks on a full pipe.
  void Pump(std::chrono::milliseconds d) {
    child_.WaitFor([](const std::string&) { return false; }, d);
  }
  int Stop() {
    child_.Signal(SIGINT);
    return child_.Wait(20s).code;
  }
  const std::string& Log() const { return child_.err(); }

 private:
  Child child_;

 public:
  Http http;
};

// Runs the steps with node-opcua while the program runs; `on_signal` is called once for each
// file the steps create with "signal" (its path, and the client), before they wait for the reply
// file; when it returns false the client is no longer waited for (it was killed).
std::map<int, std::string> RunSteps(const fs::path& dir, int opc_port, const Json& steps, Program& program,
                                    const std::function<bool(const std::string&, Child&)>& on_signal,
                                    std::string* output) {
  Json cfg = {{"url", "opc.tcp://127.0.0.1:" + std::to_string(opc_port)}, {"pki", (dir / "pki").string()}, {"steps", steps}};
  std::string file = (dir / ("steps-" + std::to_string(opc_port) + "-" + std::to_string(steps.size()) + ".json")).string();
  std::ofstream(file) << cfg.dump();
  Child node("/usr/bin/node", {"--security-revert=CVE-2023-46809", kPeersJs + "/opcua_steps.js", file},
             {{"HOME", dir.string()}});
  std::vector<std::string> signalled;
  auto end = std::chrono::steady_clock::now() + 240s;
  bool waiting = true;
  while (waiting && node.out().find("DONE") == std::string::npos && std::chrono::steady_clock::now() < end) {
    node.WaitFor([&](const std::string&) { return node.out().find("DONE") != std::string::npos; }, 200ms);
    program.Pump(10ms);
    for (const auto& s : steps) {
      if (s["op"] != "signal") continue;
      std::string path = s["path"];
      if (fs::exists(path) && std::find(signalled.begin(), signalled.end(), path) == signalled.end()) {
        signalled.push_back(path);
        if (!on_signal(path, node)) waiting = false;
      }
    }
  }
  node.Wait(10s);
  *output = node.out() + node.err();
  std::map<int, std::string> results;
  std::istringstream lines(node.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("STEP ", 0) != 0) continue;
    std::istringstream f(line.substr(5));
    int n = -1;
    std::string op, rest;
    f >> n >> op;
    std::getline(f, rest);
    results[n] = op + rest;  // "connect OK session"
  }
  return results;
}

void ExpectAllOk(const std::map<int, std::string>& results, size_t steps, const std::string& output) {
  EXPECT_EQ(results.size(), steps) << output;
  for (const auto& [n, r] : results) EXPECT_NE(r.find(" OK"), std::string::npos) << "step " << n << ": " << r;
}

TEST(RealProgramOpcUa, DevicePointsOverNodeOpcua) {
  ASSERT_TRUE(fs::exists(kPeersJs + "/node_modules/node-opcua")) << "run scripts/install-deps.sh --peers";
  TempDir dir;
  fs::create_directories(dir.path() / "config");
  int port = corvane::testing::FreePort();
  int opc = corvane::testing::FreePort();
  std::ofstream(dir.path() / "config" / "config.toml") << Config(opc, "username");
  auto program = std::make_unique<Program>(dir.path(), port);
  ASSERT_TRUE(program->Start()) << program->Log();
  ASSERT_TRUE(program->Login());
  auto& http = program->http;

  // The files of both certificates, made by the start tasks.
  fs::path server = dir.path() / "opcua" / "server";
  fs::path client = dir.path() / "opcua" / "client" / "cert.der";
  // Each "cert.pem" is written last.
  ASSERT_TRUE(corvane::testing::EventuallyTrue(
      [&] { return fs::exists(server / "cert.pem") && fs::exists(dir.path() / "opcua" / "client" / "cert.pem"); }, 20s));
  EXPECT_EQ(Mode(server / "cert.der"), 0644u);
  EXPECT_EQ(Mode(server / "cert.pem"), 0644u);
  EXPECT_EQ(Mode(server / "key.pem"), 0600u);
  EXPECT_EQ(Mode(dir.path() / "opcua" / "client" / "key.pem"), 0600u);
  auto cert = http.Send("GET", "/api/v1/datachannel/export_opc_ua_client_cert");
  ASSERT_EQ(cert.status, 200);
  EXPECT_EQ(cert.body, Slurp(client)) << "the route serves the gateway's client certificate";
  {
    Child openssl("/usr/bin/openssl", {"x509", "-inform", "der", "-in", client.string(), "-noout", "-subject", "-ext", "subjectAltName"}, {});
    openssl.Wait(10s);
    EXPECT_NE(openssl.out().find("CN = Corvane OPC UA Client"), std::string::npos) << openssl.out() << openssl.err();
    EXPECT_NE(openssl.out().find("URI:urn:velmora:Corvane:UaClient"), std::string::npos) << openssl.out();
  }

  // A simulated channel with a ramp ("r") and a set point ("rw").
  Json modbus = {{"modbus", {{"ip", "127.0.0.1"}, {"port", 1502}, {"linkMode", "net"}}}};
  auto ch = http.Json_("POST", "/api/v1/datachannel",
                       {{"name", "opc-sim"}, {"protocol", "Modbus TCP"}, {"simulate", true}, {"options", modbus}});
  ASSERT_EQ(ch.status, 200) << ch.body;
  std::string id = ch.json()["data"]["id"];
  auto add_point = [&](const std::string& point, const std::string& type, const std::string& access, const std::string& gen) {
    auto p = http.Json_("POST", "/api/v1/device_point",
                        {{"dataChannelID", id}, {"deviceID", "e2e-dev"}, {"pointID", point}, {"name", point},
                         {"type", type}, {"accessMode", access}, {"generator", gen}});
    EXPECT_EQ(p.json()["success"], true) << p.body;
  };
  add_point("ramp", "int", "r", "RAMP(100,0,100000,1)");
  add_point("sp", "double", "rw", "");
  ASSERT_EQ(http.Form("/api/v1/datachannel/enabled", "id=" + id).status, 200);
  ASSERT_TRUE(corvane::testing::EventuallyTrue(
      [&] { return http.Send("GET", "/api/v1/data/findLast?deviceID=e2e-dev&pointID=ramp").json().value("success", false); },
      10s));
  // The set point has no value until it is first written; then it reaches the OPC UA side too.
  ASSERT_EQ(http.Json_("POST", "/api/v1/data/setValue", {{"deviceID", "e2e-dev"}, {"pointID", "sp"}, {"value", "1"}}).json()["success"],
            true);

  std::string ready = (dir.path() / "ready").string(), added = (dir.path() / "added").string();
  Json user = {{"identity", "username"}, {"user", "opc"}, {"password", "opc-pw-e2e"}};
  auto with = [](Json a, const Json& b) {
    a.update(b);
    return a;
  };
  Json steps = Json::array({
      with({{"op", "connect"}, {"policy", "None"}, {"mode", "None"}}, user),
      {{"op", "readUntil"}, {"nodeId", "ns=2;s=e2e-dev.ramp"}, {"timeoutMs", 10000}},
      {{"op", "readUntil"}, {"nodeId", "ns=2;s=e2e-dev.sp"}, {"timeoutMs", 10000}, {"value", 1}},
      {{"op", "browse"}, {"folder", "DevicePoints"}, {"includes", {"e2e-dev.ramp", "e2e-dev.sp"}}},
      {{"op", "read"}, {"nodeId", "ns=2;s=e2e-dev.ramp"}},
      {{"op", "subscribe"}, {"nodeId", "ns=2;s=e2e-dev.ramp"}, {"publishingInterval", 500}, {"waitMs", 3000},
       {"minChanges", 4}, {"maxGapMs", 750}},
      {{"op", "write"}, {"nodeId", "ns=2;s=e2e-dev.sp"}, {"dataType", "Double"}, {"value", 42.5}},
      {{"op", "write"}, {"nodeId", "ns=2;s=e2e-dev.ramp"}, {"dataType", "Int64"}, {"value", 5}, {"status", "BadNotWritable"}},
      {{"op", "signal"}, {"path", ready}},
      {{"op", "waitFile"}, {"path", added}, {"timeoutMs", 60000}},
      {{"op", "readUntil"}, {"nodeId", "ns=2;s=e2e-dev.extra"}, {"timeoutMs", 30000}},
      {{"op", "browse"}, {"folder", "DevicePoints"}, {"includes", {"e2e-dev.extra"}}},
      with({{"op", "connect"}, {"policy", "None"}, {"mode", "None"}, {"expect", "BadUserAccessDenied"}},
           {{"identity", "username"}, {"user", "opc"}, {"password", "wrong"}}),
      with({{"op", "connect"}, {"policy", "Basic256Sha256"}, {"mode", "SignAndEncrypt"}}, user),
      {{"op", "read"}, {"nodeId", "ns=2;s=e2e-dev.ramp"}},
      {{"op", "connect"}, {"policy", "None"}, {"mode", "None"}, {"identity", "anonymous"}, {"expect", "error"}},
  });
  std::string output;
  bool written = false;
  auto results = RunSteps(dir.path(), opc, steps, *program, [&](const std::string&, Child&) {
    // The OPC UA write reached the simulator: its value changed.
    written = corvane::testing::EventuallyTrue(
        [&] { return http.Send("GET", "/api/v1/data/findLast?deviceID=e2e-dev&pointID=sp").json()["data"]["value"] == 42.5; },
        5s);
    // A new point through the point API; the channel restart loads it; the OPC UA server is not restarted.
    add_point("extra", "int", "r", "RAMP(100,0,100000,1)");
    EXPECT_EQ(http.Form("/api/v1/datachannel/restart", "id=" + id).status, 200);
    std::ofstream(added) << "x";
    return true;
  }, &output);
  ExpectAllOk(results, steps.size(), output);
  EXPECT_TRUE(written) << "the OPC UA write reached the simulator";
  EXPECT_NE(program->Log().find("changed to 42.5"), std::string::npos);
  EXPECT_EQ(program->Stop(), 0) << program->Log();

  // Started again with certificate logins: the client-certificate archive of this server logs in.
  std::ofstream(dir.path() / "config" / "config.toml") << Config(opc, "");
  corvane::Result<> made;
  auto zip = corvane::opcuaserver_test::Unzip(corvane::opcuaserver_test::ArchiveBytes(server.string(), &made));
  ASSERT_TRUE(made) << made.error().What();
  for (const auto& e : zip) {
    if (e.name == "UaExpert/cert.der") std::ofstream(dir.path() / "user.der", std::ios::binary) << e.data;
    if (e.name == "cert.key") std::ofstream(dir.path() / "user.key", std::ios::binary) << e.data;
  }
  program = std::make_unique<Program>(dir.path(), port);
  ASSERT_TRUE(program->Start()) << program->Log();
  Json x509 = {{"identity", "x509"}, {"certFile", (dir.path() / "user.der").string()}, {"keyFile", (dir.path() / "user.key").string()}};
  Json steps2 = Json::array({
      with({{"op", "connect"}, {"policy", "Basic256Sha256"}, {"mode", "SignAndEncrypt"}}, x509),
      {{"op", "readUntil"}, {"nodeId", "ns=2;s=e2e-dev.ramp"}, {"timeoutMs", 15000}},
      with({{"op", "connect"}, {"policy", "None"}, {"mode", "None"}}, x509),
      {{"op", "read"}, {"nodeId", "ns=2;s=e2e-dev.ramp"}},
      with({{"op", "connect"}, {"policy", "None"}, {"mode", "None"}, {"expect", "error"}}, user),
  });
  results = RunSteps(dir.path(), opc, steps2, *program, [](const std::string&, Child&) { return true; }, &output);
  ExpectAllOk(results, steps2.size(), output);
  EXPECT_EQ(program->Stop(), 0) << program->Log();
}


std::string AnonymousConfig(int port) {
  return "OriginalUsername = \"admin\"\n"
         "OriginalPassword = \"e2e-Admin-pw\"\n"
         "[OPCUA]\n"
         "Enabled = true\n"
         "AuthMode = \"anonymous\"\n"
         "Port = " + std::to_string(port) + "\n"
         "[[OPCUA.Security]]\n"
         "Policy = \"None\"\n";
}

// A real device behind the server: an S7 channel to node-snap7. A SCADA client subscribed to a
// point sees it go 0x80310000 when the PLC is killed and Good again when it is back; its writes
// reach the PLC's data block, and while the PLC is away they fail instead of reading as done. A
// client killed in the middle of its subscription leaves the server serving the next one.
TEST(RealProgramOpcUa, S7DeviceLostAndRecoveredOverOpcUa) {
  ASSERT_TRUE(fs::exists(kPeersJs + "/node_modules/node-opcua")) << "run scripts/install-deps.sh --peers";
  std::string missing = corvane::testing::Snap7Missing();
  ASSERT_TRUE(missing.empty()) << missing;
  TempDir dir;
  fs::create_directories(dir.path() / "config");
  int port = corvane::testing::FreePort();
  int opc = corvane::testing::FreePort();
  int plc_port = corvane::testing::FreePort();
  corvane::testing::Snap7Server plc(plc_port);
  ASSERT_TRUE(plc.Start());
  std::ofstream(dir.path() / "config" / "config.toml") << AnonymousConfig(opc);
  Program program(dir.path(), port);
  ASSERT_TRUE(program.Start()) << program.Log();
  ASSERT_TRUE(program.Login());
  auto& http = program.http;

  // The channel starts after the server: its points reach the address space as cloud values.
  Json s7 = {{"s7", {{"ip", "127.0.0.1"}, {"port", plc_port}, {"rack", 0}, {"slot", 1}, {"readTimeout", 500},
                     {"deviceIdleTimeout", 1}}}};
  auto ch = http.Json_("POST", "/api/v1/datachannel", {{"name", "opc-s7"}, {"protocol", "Siemens TCP"}, {"options", s7}});
  ASSERT_EQ(ch.status, 200) << ch.body;
  std::string id = ch.json()["data"]["id"];
  for (auto [point, access] : {std::pair{"i16", "rw"}, std::pair{"ro", "r"}}) {
    auto p = http.Json_("POST", "/api/v1/device_point",
                        {{"dataChannelID", id}, {"deviceID", "plc"}, {"pointID", point}, {"name", point}, {"type", "int"},
                         {"valueType", "int16"}, {"addr", std::string(point) == "i16" ? "DB1,2" : "DB2,0"},
                         {"accessMode", access}, {"updateInterval", 200}});
    ASSERT_EQ(p.json()["success"], true) << p.body;
  }
  ASSERT_EQ(http.Form("/api/v1/datachannel/enabled", "id=" + id).status, 200);

  std::string gone = (dir.path() / "gone").string(), back = (dir.path() / "back").string();
  std::string down = (dir.path() / "down").string(), up = (dir.path() / "up").string();
  const std::string node = "ns=2;s=plc.i16";
  Json steps = Json::array({
      {{"op", "connect"}, {"policy", "None"}, {"mode", "None"}, {"identity", "anonymous"}},
      {{"op", "readUntil"}, {"nodeId", node}, {"timeoutMs", 15000}, {"value", -1234}},
      {{"op", "read"}, {"nodeId", "ns=2;s=plc.ro"}, {"value", 1234}},
      {{"op", "monitor"}, {"nodeId", node}, {"publishingInterval", 200}},
      {{"op", "write"}, {"nodeId", node}, {"dataType", "Int64"}, {"value", 4321}},
      {{"op", "awaitChange"}, {"nodeId", node}, {"status", "Good"}, {"value", 4321}, {"timeoutMs", 5000}},
      {{"op", "write"}, {"nodeId", "ns=2;s=plc.ro"}, {"dataType", "Int64"}, {"value", 1}, {"status", "BadNotWritable"}},
      {{"op", "signal"}, {"path", gone}},
      {{"op", "waitFile"}, {"path", down}, {"timeoutMs", 20000}},
      {{"op", "awaitChange"}, {"nodeId", node}, {"status", "BadNoCommunication"}, {"value", 4321}, {"timeoutMs", 15000}},
      {{"op", "write"}, {"nodeId", node}, {"dataType", "Int64"}, {"value", 7}, {"status", "BadCommunicationError"}},
      {{"op", "signal"}, {"path", back}},
      {{"op", "waitFile"}, {"path", up}, {"timeoutMs", 20000}},
      // The PLC came back with its first contents.
      {{"op", "awaitChange"}, {"nodeId", node}, {"status", "Good"}, {"value", -1234}, {"timeoutMs", 20000}},
      {{"op", "write"}, {"nodeId", node}, {"dataType", "Int64"}, {"value", 99}},
  });
  std::string output;
  bool written = false, lost = false, recovered = false;
  auto results = RunSteps(dir.path(), opc, steps, program, [&](const std::string& path, Child&) {
    if (path == gone) {
      // DB1 as the PLC holds it after the write: 05 00, then 4321 (0x10e1) at byte 2.
      written = plc.WaitContaining("data=050010e1").has_value();
      plc.Stop();
      lost = true;
      std::ofstream(down) << "x";
    } else if (path == back) {
      recovered = plc.Start();
      std::ofstream(up) << "x";
    }
    return true;
  }, &output);
  ExpectAllOk(results, steps.size(), output);
  EXPECT_TRUE(written) << "the OPC UA write reached the PLC";
  EXPECT_TRUE(lost && recovered);
  EXPECT_NE(results[9].find("0x80310000"), std::string::npos) << results[9];
  EXPECT_TRUE(plc.WaitContaining("data=05000063", 10s)) << "the write after the recovery reached the PLC (99)";

  // A client killed while it holds a subscription; the next one is served as before.
  std::string held = (dir.path() / "held").string();
  Json killed = Json::array({
      {{"op", "connect"}, {"policy", "None"}, {"mode", "None"}, {"identity", "anonymous"}},
      {{"op", "monitor"}, {"nodeId", node}, {"publishingInterval", 100}},
      {{"op", "signal"}, {"path", held}},
      {{"op", "waitFile"}, {"path", held + ".never"}, {"timeoutMs", 60000}},
  });
  results = RunSteps(dir.path(), opc, killed, program, [&](const std::string&, Child& client) {
    client.Signal(SIGKILL);
    client.Wait(10s);
    return false;
  }, &output);
  ASSERT_GE(results.size(), 2u) << output;
  EXPECT_NE(results[1].find("monitor OK"), std::string::npos) << output;
  Json after = Json::array({
      {{"op", "connect"}, {"policy", "None"}, {"mode", "None"}, {"identity", "anonymous"}},
      {{"op", "monitor"}, {"nodeId", node}, {"publishingInterval", 200}},
      {{"op", "write"}, {"nodeId", node}, {"dataType", "Int64"}, {"value", 5}},
      {{"op", "awaitChange"}, {"nodeId", node}, {"status", "Good"}, {"value", 5}, {"timeoutMs", 5000}},
  });
  results = RunSteps(dir.path(), opc, after, program, [](const std::string&, Child&) { return true; }, &output);
  ExpectAllOk(results, after.size(), output);
  EXPECT_EQ(program.Log().find("recovered from"), std::string::npos) << program.Log();
  EXPECT_EQ(program.Stop(), 0) << program.Log();
}

}  // namespace
