// The real program answering the settings, information, log, audit and branding routes over HTTP:
// the MQTT link moved between the families of the test broker (seen with mosquitto_sub), the
// history store reconnected, the network commands run as recording stand-ins found first on the
// search path, an audit record from a write, the branding, and the start page in chromium showing
// the gateway's name.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using corvane::testing::Child;
using corvane::testing::TempDir;
using Json = nlohmann::json;
using namespace std::chrono_literals;


// An unset variable and one set to nothing both give an empty string, so callers need only one
// check before they skip.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reads the bytes as they are. A file that does not exist gives an empty string and no error,
// which lets a polling check call this before the file has been written.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A shell command's standard output.
std::string Sh(const std::string& cmd) {
  // Stays empty if the shell cannot be started. The command's exit status is dropped and its
  // standard error is not collected, so callers judge by the text alone.
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  // Reads until fread returns 0 and appends just the n bytes it got, so the last, shorter block
  // adds nothing left over from the one before.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

using ::corvane::testing::EventuallyTrue;
using ::corvane::testing::Http;
using ::corvane::testing::Program;

// The reply of a call that succeeds and has nothing to return; compared whole, so an extra key
// would fail the check.
const Json kOkNull = Json::parse(R"({"data":null,"success":true})");

// All steps run against one process and build on each other: the login gives the token for the
// later calls, and the audit record needs the channel and the point created before it. Their order
// matters.
TEST(RealProgram, SettingsInformationLogsAuditAndBrandingRoutes) {
  const std::string mqtt = Env("CORVANE_MQTT_ADDR");
  if (mqtt.empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  // Splits at the last colon into host and port, both kept as text because they go into the
  // configuration, the form and a command line.
  const std::string mqtt_host = mqtt.substr(0, mqtt.rfind(':')), mqtt_port = mqtt.substr(mqtt.rfind(':') + 1);
  // The gateway ID is part of every topic and serves as the MQTT client ID. With the process ID in
  // it, two runs on one broker neither see each other's messages nor push each other off.
  const std::string gw = "gw-program-" + std::to_string(::getpid());
  // The plain keys have to stand before [MQTT]: in TOML every key after a table header belongs to
  // that table.
  Program program(CORVANE_BINARY, "OriginalUsername = \"admin\"\n"
                                  "OriginalPassword = \"Prog-Admin-pw\"\n"
                                  "Name = \"Corvane Hall 3\"\n"
                                  "SN = \"SN-PROGRAM\"\n"
                                  "GatewayID = \"" + gw + "\"\n"
                                  "[MQTT]\nHost = \"" + mqtt_host + "\"\nPort = " + mqtt_port +
                                  "\nUsername = \"gw\"\nPassword = \"broker-secret\"\n");
  const TempDir& dir = program.dir();
  ASSERT_FALSE(dir.path().empty());
  fs::create_directories(dir.path() / "bin");
  // Recording stand-ins of the network tools, found before the host's own.
  for (const char* prog : {"ifconfig", "route"}) {
    // Both names get the same script. It appends its own name and arguments as one line to
    // net-calls, so the file shows which tools ran, in what order and with what arguments, and the
    // host's network stays untouched.
    std::ofstream(dir.path() / "bin" / prog) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '"
                                             << (dir.path() / "net-calls").string() << "'\n";
    // Without the execute permission the search path would pass over the script and reach the
    // host's real tool.
    fs::permissions(dir.path() / "bin" / prog, fs::perms::owner_all);
  }
  // Has to come before the start, as a process gets its environment when it is created. The former
  // path stays behind the new directory, so other tools are still found.
  program.SetEnv("PATH", (dir.path() / "bin").string() + ":" + Env("PATH"));
  ASSERT_TRUE(program.Start()) << program.Output();
  Child& corvane = program.child();
  Http& http = program.http();
  const int port = program.port();

  // Without a login: the marker, the information, the metrics (no sample yet) and the branding.
  EXPECT_EQ(http.Get("/api/v1/config").json(), Json::parse(R"({"data":{"corvane":true},"success":true})"));
  Json info = http.Get("/info").json();
  EXPECT_EQ(info["name"], "Corvane Hall 3");
  EXPECT_EQ(info["sn"], "SN-PROGRAM");
  EXPECT_EQ(info["userInfo"], nullptr);
  EXPECT_TRUE(info["partitions"].is_array()) << info.dump();
  EXPECT_EQ(http.Get("/zelvo/info").json()["gatewayID"], gw);
  EXPECT_EQ(http.Get("/auth/authenticate").json()["data"]["userGroups"], nullptr);
  for (const char* p : {"/perf/cpu", "/perf/mem"}) EXPECT_EQ(http.Get(p).json(), kOkNull) << p;
  // Only success is required here: for these series the test leaves open whether a first sample
  // has been taken by now.
  for (const char* p : {"/perf/net", "/perf/disk_io_count", "/perf/disk_io_bytes"}) {
    EXPECT_EQ(http.Get(p).json()["success"], true) << p;
  }
  EXPECT_EQ(http.Get("/api/v1/product").json()["success"], true);

  auto login = http.Post("/api/v1/login", {{"username", "admin"}, {"password", "Prog-Admin-pw"}});
  ASSERT_EQ(login.status, 200) << login.body;
  // Set once, the token goes along with the requests that follow; the same /info call that gave a
  // null user above now names the admin.
  http.token = login.json()["data"]["token"];
  EXPECT_EQ(http.Get("/info").json()["userInfo"]["username"], "admin");

  // MQTT: the stored password stays home; v3, then v1, each seen on the broker.
  auto settings = http.Get("/api/v1/mqtt/settings");
  // The password field is sent back empty, and the search through the raw body makes sure that the
  // value does not appear under some other key either.
  EXPECT_EQ(settings.json()["data"]["password"], "");
  EXPECT_EQ(settings.body.find("broker-secret"), std::string::npos);
  // The form carries no password. The version is the second entry, which is changed through
  // form[1] further down, so the order of the entries matters.
  std::vector<std::pair<std::string, std::string>> form = {
      {"enabled", "true"}, {"version", ""}, {"host", mqtt_host}, {"port", mqtt_port}, {"username", "gw"}, {"keepAlive", "30"}};
  ASSERT_EQ(http.Multipart("/api/v1/mqtt/settings", form).json(), kOkNull);
  // The link comes up after the reply, so the state is polled. On failure the message first waits
  // 200 ms on a condition that is never met, which gives late error output time to arrive before
  // it is printed.
  ASSERT_TRUE(EventuallyTrue([&] { return http.Get("/api/v1/mqtt/info").json()["data"]["connected"] == true; }, 20s))
      << (corvane.WaitFor([](const std::string&) { return false; }, 200ms), corvane.err());
  // The subscriber leaves after one message or after ten seconds. It starts only once the link is
  // up, so what it prints is a message the broker retained or one sent within that time. The topic
  // is appended by each caller.
  const std::string sub = "mosquitto_sub -h " + mqtt_host + " -p " + mqtt_port + " -C 1 -W 10 -t ";
  EXPECT_NE(Sh(sub + "api/v3/event/gw_state/" + gw).find("\"state\":1"), std::string::npos);
  EXPECT_EQ(http.Get("/info").json()["mqttState"], true);
  form[1].second = "CorvaneV1";
  ASSERT_EQ(http.Multipart("/api/v1/mqtt/settings", form).json(), kOkNull);
  ASSERT_TRUE(EventuallyTrue([&] { return http.Get("/api/v1/mqtt/info").json()["data"]["connected"] == true; }, 20s));
  // The tool ends each message with a newline, hence the one in the expected text.
  EXPECT_EQ(Sh(sub + "api/v1/lwt/" + gw), "online\n");
  // The switch must also have taken the former family down: its state topic now reports 0 where it
  // reported 1 before.
  EXPECT_NE(Sh(sub + "api/v3/event/gw_state/" + gw).find("\"state\":0"), std::string::npos) << "the v3 link went";
  ASSERT_EQ(http.Send("POST", "/api/v1/mqtt/stop").json(), kOkNull);
  EXPECT_EQ(Sh(sub + "api/v1/lwt/" + gw), "offline\n");
  ASSERT_EQ(http.Send("POST", "/api/v1/mqtt/restart").json(), kOkNull);
  EXPECT_TRUE(EventuallyTrue([&] { return http.Get("/api/v1/mqtt/info").json()["data"]["connected"] == true; }, 20s));
  // The route takes uploads: a file one byte over its bound reaches the handler and is refused there.
  auto big = http.Multipart("/api/v1/mqtt/settings", form, "caFile", std::string(52428801, 'c'));
  // The size is 50 * 1024 * 1024 + 1 bytes. The message comes from the settings handler, which
  // shows that no smaller general limit on request bodies cut the upload off first.
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.json()["msg"], "key file size");
  // A refused file must leave nothing behind in the directory where accepted ones are stored.
  EXPECT_FALSE(fs::exists(dir.path() / "mqtt" / "ca.crt"));
  // The chosen family has to be in the configuration file, not just in memory, or it would be lost
  // at the next start.
  EXPECT_EQ(ReadFile(dir.path() / "config" / "config.toml").find("CorvaneV1") != std::string::npos, true);

  // The history store, reconnected from its settings.
  EXPECT_EQ(http.Get("/api/v1/tsdb/settings").json()["data"]["enabled"], false);
  // This part needs a server, so it is left out without the variable while the rest of the test
  // goes on.
  if (const std::string influx = Env("CORVANE_INFLUXDB_URL"); !influx.empty()) {
    EXPECT_EQ(http.Post("/api/v1/tsdb/settings", {{"enabled", true}, {"type", "InfluxDB"}, {"address", influx},
                                                  {"database", "corvane_program_" + std::to_string(::getpid())}})
                  .json(),
              kOkNull);
    EXPECT_EQ(http.Send("POST", "/api/v1/tsdb/restart").json(), kOkNull);
  }
  // An unknown type is refused, and the message repeats it. The next call turns the store off
  // again, so the remaining steps run without it.
  auto bad = http.Post("/api/v1/tsdb/settings", {{"enabled", true}, {"type", "Nope"}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.json()["msg"], "tsdb type not supported:Nope");
  EXPECT_EQ(http.Post("/api/v1/tsdb/settings", {{"enabled", false}}).json(), kOkNull);

  // The network: stored, then applied through the stand-ins.
  Json eth = {{"enabled", true},
              {"eth0", {{"enabled", true}, {"ip", "192.168.77.2"}, {"mask", "255.255.255.0"}, {"gateway", "192.168.77.1"}}},
              {"eth1", {{"enabled", false}, {"ip", ""}, {"mask", ""}, {"gateway", ""}}}};
  ASSERT_EQ(http.Post("/api/v1/eth/settings", eth).json(), kOkNull);
  EXPECT_EQ(http.Get("/api/v1/eth/settings").json()["data"], eth);
  // Saving alone must not run any tool; the file of recorded calls does not exist until the
  // settings are applied.
  EXPECT_FALSE(fs::exists(dir.path() / "net-calls"));
  ASSERT_EQ(http.Send("POST", "/api/v1/eth/applySettings").json(), kOkNull);
  // The route call is the last one, so once it is in the file the ifconfig line is there too and
  // the whole content can be compared.
  EXPECT_TRUE(EventuallyTrue([&] { return ReadFile(dir.path() / "net-calls").find("route") != std::string::npos; }, 10s));
  // Only eth0 is enabled, so there is no line for eth1.
  EXPECT_EQ(ReadFile(dir.path() / "net-calls"),
            "ifconfig eth0 192.168.77.2 netmask 255.255.255.0\nroute add default gw 192.168.77.1\n");
  EXPECT_EQ(http.Get("/info").json()["ethEnabled"], true);

  // Logs: no sink configured, nothing found.
  EXPECT_EQ(http.Get("/api/v1/logs/paged").json(), Json::parse(R"({"data":{"items":null,"total":0},"success":true})"));
  EXPECT_EQ(http.Post("/api/v1/logs/query", Json::object()).json()["success"], true);
  EXPECT_EQ(http.Get("/api/v1/logs/query?module=web").json()["data"]["total"], 0);

  // An audit record from a write, paged, exported and deleted.
  Json modbus = {{"modbus", {{"ip", "127.0.0.1"}, {"port", 1502}, {"linkMode", "net"}}}};
  // The test starts no Modbus server on that port; the channel is created with "simulate" so that
  // a write to it can succeed.
  auto ch = http.Post("/api/v1/datachannel", {{"name", "prog-sim"}, {"protocol", "Modbus TCP"}, {"simulate", true}, {"options", modbus}});
  ASSERT_EQ(ch.status, 200) << ch.body;
  std::string id = ch.json()["data"]["id"];
  // The point ties the device and point IDs used by the write to the channel just created; "rw"
  // allows the write.
  ASSERT_EQ(http.Post("/api/v1/device_point", {{"dataChannelID", id}, {"deviceID", "prog-dev"}, {"pointID", "sp"},
                                              {"name", "Setpoint"}, {"type", "int"}, {"accessMode", "rw"}})
                .json()["success"],
            true);
  ASSERT_EQ(http.Send("POST", "/api/v1/datachannel/enabled", "id=" + id, "application/x-www-form-urlencoded").status, 200);
  // The channel may need a moment after it is enabled, so the write is repeated until it succeeds.
  ASSERT_TRUE(EventuallyTrue([&] {
    return http.Post("/api/v1/data/setValue", {{"deviceID", "prog-dev"}, {"pointID", "sp"}, {"value", "7"}}).json() == kOkNull;
  }, 10s));
  const std::string range = "start=2000-01-01T00:00:00Z&end=2100-01-01T00:00:00Z";
  Json page = http.Get("/api/v1/operateRecord/paged?" + range).json()["data"];
  // Exactly one record, however many attempts the loop took: a write that failed must not leave
  // one.
  ASSERT_EQ(page["total"], 1) << page.dump();
  EXPECT_EQ(page["items"][0]["value"], "7");
  EXPECT_EQ(page["items"][0]["user"]["username"], "admin");
  EXPECT_EQ(http.Get("/api/v1/operateRecord/total?" + range).json()["data"], 1);
  EXPECT_EQ(http.Get("/api/v1/operateRecord?" + range).json()["data"].size(), 1u);
  auto book = http.Get("/api/v1/operateRecord/export?" + range);
  EXPECT_EQ(book.status, 200);
  // An xlsx workbook is a ZIP archive, and those begin with the letters PK.
  EXPECT_TRUE(book.body.starts_with("PK"));
  // The ID comes from the listing, and the total of 0 afterwards shows that the right record went.
  ASSERT_EQ(http.Send("DELETE", "/api/v1/operateRecord/" + page["items"][0]["id"].get<std::string>()).json(), kOkNull);
  EXPECT_EQ(http.Get("/api/v1/operateRecord/total?" + range).json()["data"], 0);

  // Branding: saved by the admin, read by anyone.
  Json brand = {{"id", "setting"},  {"title", "Hall 3"}, {"shortTitle", "H3"}, {"logo", "imgs/logo.png"},
                {"shortLogo", ""},  {"favicon", ""},     {"loginImage", ""},   {"loginFooter", "Hall 3 footer"}};
  ASSERT_EQ(http.Post("/api/v1/product", brand).json()["data"], brand);
  EXPECT_EQ(http.Get("/api/v1/product", false).json()["data"], brand);

  // The start page shows the gateway's name from /info.
  if (fs::exists("/usr/bin/chromium")) {
    // The page fills in the name by script, so the browser gets 5000 ms of virtual time before the
    // DOM is dumped. The profile lies in the test's own directory.
    std::string flags = " --headless --disable-gpu --no-first-run --disable-background-networking --disable-sync"
                        " --user-data-dir=" + (dir.path() / "profile").string() + " --virtual-time-budget=5000";
    // Chromium refuses to start as root with its sandbox on, which is the usual case in a
    // container.
    if (::geteuid() == 0) flags += " --no-sandbox";
    auto dom = Sh("cd " + dir.path().string() + " && HOME=" + dir.path().string() + " timeout 60 /usr/bin/chromium" +
                  flags + " --dump-dom http://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null");
    EXPECT_NE(dom.find("<h1 id=\"gateway-name\">Corvane Hall 3</h1>"), std::string::npos) << dom.substr(0, 2000);
    // The branding saved above has the title "Hall 3"; the page must still show the gateway's
    // name.
    EXPECT_NE(dom.find("<title>Corvane Hall 3</title>"), std::string::npos);
  }

  // An interrupt has to end the program in an orderly way: exit code 0 within 30 seconds, with the
  // links and the channel still set up.
  corvane.Signal(SIGINT);
  EXPECT_EQ(corvane.Wait(30s).code, 0) << corvane.err();
}

}  // namespace
