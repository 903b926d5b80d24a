// Real gateways on the test mosquitto. Two of them:  A runs a simulator channel and forwards it in the v3
// family (gzip above 200 bytes); B runs a "Corvane-V3" MQTT channel reading A. B shows A's values
// through findLast, a setValue on B reaches A's simulator and is answered, a gateway state
// offline of another gateway leaves B's values good, and A killed marks B's values offline.
//
// A gateway binds the fixed discovery port, so B runs in a network namespace of its own; two
// socat bridges over Unix sockets give it the broker and give the test its HTTP port.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>
#include <string>

#include "support/http.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using corvane::testing::EventuallyTrue;
using corvane::testing::Program;
using Json = nlohmann::json;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Config(const std::string& gw, const std::string& mqtt_section) {
  return "OriginalUsername = \"admin\"\nOriginalPassword = \"Mqtt-E2E-pw\"\nGatewayID = \"" + gw + "\"\nSN = \"SN-" +
         gw + "\"\n" + mqtt_section;
}

std::string CreateChannel(corvane::testing::Http& http, const Json& body) {
  auto r = http.Post("/api/v1/datachannel", body);
  auto j = r.json();
  EXPECT_EQ(j.value("success", false), true) << r.body;
  return j.contains("data") && j["data"].is_object() ? j["data"].value("id", "") : "";
}

void CreatePoint(corvane::testing::Http& http, const Json& body) {
  auto r = http.Post("/api/v1/device_point", body);
  EXPECT_EQ(r.json().value("success", false), true) << r.body;
}

Json Last(corvane::testing::Http& http, const std::string& device, const std::string& point) {
  auto j = http.Get("/api/v1/data/findLast?deviceID=" + device + "&pointID=" + point).json();
  if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
  return j["data"];
}

// The real program in a network (and process) namespace of its own: the broker port of the test
// namespace is bridged in, its HTTP port bridged out to a free local port.
class IsolatedGateway {
 public:
  IsolatedGateway(const std::string& config, const std::string& broker)
      : local_port_(corvane::testing::FreePort()), http_(local_port_) {
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "config.toml") << config;
    const std::string broker_sock = (dir_ / "broker.sock").string(), http_sock = (dir_ / "http.sock").string();
    const std::string broker_port = broker.substr(broker.rfind(':') + 1);
    broker_bridge_.Start({"/usr/bin/socat", "UNIX-LISTEN:" + broker_sock + ",fork", "TCP:" + broker});
    http_bridge_.Start({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(local_port_) + ",bind=127.0.0.1,fork,reuseaddr",
                        "UNIX-CONNECT:" + http_sock});
    const std::string script =
        "ip link set lo up && "
        "{ socat TCP-LISTEN:" + broker_port + ",bind=127.0.0.1,fork,reuseaddr UNIX-CONNECT:" + broker_sock + " & } && "
        "{ socat UNIX-LISTEN:" + http_sock + ",fork TCP:127.0.0.1:9005 & } && " CORVANE_BINARY;
    child_ = std::make_unique<corvane::testing::Child>(
        "/usr/bin/unshare", std::vector<std::string>{"-n", "-p", "--kill-child", "sh", "-c", script},
        std::map<std::string, std::string>{{"VELMORA_WD", dir_.Path()}, {"DATABASE_TYPE", "SQLite"}, {"HTTP_PORT", "9005"}});
  }
  bool Start() {
    if (!child_->Started()) return false;
    if (!child_->WaitFor([](const std::string& err) { return err.find("Startup complete") != std::string::npos; }, 30s)) {
      return false;
    }
    return EventuallyTrue([&] { return http_.Send("GET", "/api/v1/config", {}, {}, false).status != 0; }, 10s);
  }
  corvane::testing::Http& http() { return http_; }
  std::string Output() const { return child_->out() + child_->err(); }
  int Login(const std::string& user, const std::string& password) {
    auto a = http_.Send("POST", "/api/v1/login", Json{{"username", user}, {"password", password}}.dump(),
                        "application/json", false);
    auto j = a.json();
    if (a.status == 200 && j.is_object() && j.value("success", false)) http_.token = j["data"]["token"];
    return a.status;
  }

 private:
  corvane::testing::TempDir dir_{"mqttc-gw"};
  int local_port_;
  corvane::testing::Http http_;
  corvane::testing::ChildProcess broker_bridge_, http_bridge_;
  std::unique_ptr<corvane::testing::Child> child_;
};

TEST(MqttProgram, TwoGatewaysOneBroker) {
  const std::string mqtt = Env("CORVANE_MQTT_ADDR");
  if (mqtt.empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  const std::string host = mqtt.substr(0, mqtt.rfind(':')), port = mqtt.substr(mqtt.rfind(':') + 1);
  const std::string gw_a = "gwA-e2e-" + std::to_string(::getpid());
  const std::string dev = "line-" + std::to_string(::getpid());

  Program a(CORVANE_BINARY, Config(gw_a, "[MQTT]\nEnabled = true\nHost = \"" + host + "\"\nPort = " + port +
                                             "\nCompressionType = \"gzip\"\nKeepAlive = 5\n"));
  ASSERT_TRUE(a.Start()) << a.Output();
  ASSERT_EQ(a.Login("admin", "Mqtt-E2E-pw").status, 200);
  IsolatedGateway b(Config("gwB-e2e-" + std::to_string(::getpid()), ""), mqtt);
  ASSERT_TRUE(b.Start()) << b.Output();
  ASSERT_EQ(b.Login("admin", "Mqtt-E2E-pw"), 200);

  // A: a simulator channel whose ramps change every second (several values: one message > 200 bytes).
  const std::string sim = CreateChannel(a.http(), {{"name", "sim"}, {"protocol", "Simulator"}, {"simulate", true},
                                                   {"options", Json::object()}});
  ASSERT_FALSE(sim.empty());
  // B: the same device and point IDs on a "Corvane-V3" MQTT channel reading A.
  const std::string coll = CreateChannel(
      b.http(), {{"name", "from A"},
                 {"protocol", "MQTT"},
                 {"options",
                  {{"mqtt", {{"address", "tcp://" + mqtt}, {"dataSpec", "Corvane-V3"}, {"gatewayID", gw_a}}}}}});
  ASSERT_FALSE(coll.empty());
  for (int i = 0; i < 6; ++i) {
    const std::string id = "ramp" + std::to_string(i);
    CreatePoint(a.http(), {{"dataChannelID", sim}, {"deviceID", dev}, {"pointID", id}, {"name", id}, {"type", "int"},
                           {"accessMode", "r"}, {"generator", "RAMP(1,0,100000,1)"}});
    CreatePoint(b.http(), {{"dataChannelID", coll}, {"deviceID", dev}, {"pointID", id}, {"name", id},
                           {"type", "int"}, {"accessMode", "r"}});
  }
  CreatePoint(a.http(), {{"dataChannelID", sim}, {"deviceID", dev}, {"pointID", "sp"}, {"name", "sp"},
                         {"type", "int"}, {"accessMode", "rw"}});
  CreatePoint(b.http(), {{"dataChannelID", coll}, {"deviceID", dev}, {"pointID", "sp"}, {"name", "sp"},
                         {"type", "int"}, {"accessMode", "rw"}});
  ASSERT_EQ(b.http().Form("/api/v1/datachannel/enabled", "id=" + coll).status, 200);
  ASSERT_EQ(a.http().Form("/api/v1/datachannel/enabled", "id=" + sim).status, 200);

  // A's ramp values appear on B, good and moving.
  Json first;
  ASSERT_TRUE(EventuallyTrue(
      [&] {
        first = Last(b.http(), dev, "ramp5");
        return first.contains("value") && first["value"].is_number() && first["quality"] == 0;
      },
      30s))
      << Last(b.http(), dev, "ramp5").dump() << b.Output();
  EXPECT_TRUE(EventuallyTrue([&] { return Last(b.http(), dev, "ramp5")["value"] != first["value"]; }, 15s));

  // A write on B travels to A's simulator and is answered there.
  auto w = b.http().Post("/api/v1/data/setValue", {{"deviceID", dev}, {"pointID", "sp"}, {"value", "42"}});
  ASSERT_EQ(w.json(), Json::parse(R"({"data":null,"success":true})")) << w.body << b.Output();
  EXPECT_TRUE(EventuallyTrue([&] { return Last(a.http(), dev, "sp")["value"] == 42; }, 10s))
      << Last(a.http(), dev, "sp").dump();

  // Another gateway going offline is not A going offline.
  const std::string pub = "mosquitto_pub -h " + host + " -p " + port + " -q 1 ";
  ASSERT_EQ(std::system((pub + "-t api/v3/event/gw_state/gwX-other -m '{\"gatewayID\":\"gwX-other\",\"state\":0}'").c_str()), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Last(b.http(), dev, "ramp5")["quality"], 0);

  // A killed: its will (gateway state 0) marks B's values offline.
  a.child().Signal(SIGKILL);
  EXPECT_TRUE(EventuallyTrue([&] { return Last(b.http(), dev, "ramp5")["quality"] == 0x8031; }, 30s))
      << Last(b.http(), dev, "ramp5").dump();
}

// One real gateway with a "Custom" channel: a device publishes its own JSON, the receive script
// maps it to points (findLast shows them), and a setValue goes out through the write script.
TEST(MqttProgram, CustomScriptChannel) {
  const std::string mqtt = Env("CORVANE_MQTT_ADDR");
  if (mqtt.empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  const std::string host = mqtt.substr(0, mqtt.rfind(':')), port = mqtt.substr(mqtt.rfind(':') + 1);
  const std::string tag = std::to_string(::getpid());
  const std::string dev = "meter-" + tag, base = "site-" + tag;

  Program g(CORVANE_BINARY, Config("gwC-e2e-" + tag, ""));
  ASSERT_TRUE(g.Start()) << g.Output();
  ASSERT_EQ(g.Login("admin", "Mqtt-E2E-pw").status, 200);
  const std::string input =
      "var out = [];\n"
      "for (var i = 0; i < payload.readings.length; i++) {\n"
      "  var r = payload.readings[i];\n"
      "  out.push({addr: topic.split('/')[2] + ':' + r.name, value: r.v});\n"
      "}\n"
      "return out;";
  const std::string set =
      "return {topic: '" + base + "/cmd/' + deviceAddr, payload: JSON.stringify({name: pointAddr, v: Number(value)}, null, 2)};";
  const std::string ch = CreateChannel(
      g.http(), {{"name", "custom"},
                 {"protocol", "MQTT"},
                 {"options",
                  {{"mqtt",
                    {{"address", "tcp://" + mqtt},
                     {"dataSpec", "Custom"},
                     {"subTopic", base + "/up/+"},
                     {"converter", input},
                     {"publishConverter", set}}}}}});
  ASSERT_FALSE(ch.empty());
  CreatePoint(g.http(), {{"dataChannelID", ch}, {"deviceID", dev}, {"pointID", "kwh"}, {"name", "kwh"},
                         {"type", "float"}, {"accessMode", "rw"}, {"devAddr", "m7:"}, {"addr", "energy"}});
  CreatePoint(g.http(), {{"dataChannelID", ch}, {"deviceID", dev}, {"pointID", "relay"}, {"name", "relay"},
                         {"type", "int"}, {"accessMode", "rw"}, {"devAddr", "m7:"}, {"addr", "relay"}});
  ASSERT_EQ(g.http().Form("/api/v1/datachannel/enabled", "id=" + ch).status, 200);

  // The device side: a subscriber for the commands, publishes of readings.
  corvane::testing::Child sub("/usr/bin/mosquitto_sub",
                              {"-h", host, "-p", port, "-t", base + "/cmd/#", "-v", "-q", "1"}, {});
  ASSERT_TRUE(sub.Started());
  const std::string pub = "mosquitto_pub -h " + host + " -p " + port + " -q 1 -t " + base + "/up/m7 -m ";
  auto reading = [&](double kwh) {
    return pub + "'{\"readings\":[{\"name\":\"energy\",\"v\":" + std::to_string(kwh) + "},{\"name\":\"other\",\"v\":1}]}'";
  };
  ASSERT_TRUE(EventuallyTrue(
      [&] {
        if (std::system(reading(1234.5).c_str()) != 0) return false;
        auto l = Last(g.http(), dev, "kwh");
        return l.contains("value") && l["value"] == 1234.5 && l["quality"] == 0;
      },
      30s))
      << Last(g.http(), dev, "kwh").dump() << g.Output();

  auto w = g.http().Post("/api/v1/data/setValue", {{"deviceID", dev}, {"pointID", "relay"}, {"value", "1"}});
  ASSERT_EQ(w.json(), Json::parse(R"({"data":null,"success":true})")) << w.body << g.Output();
  EXPECT_TRUE(sub.WaitFor(
      [&](const std::string&) { return sub.out().find(base + "/cmd/m7: {\"name\":\"relay\",\"v\":1}") != std::string::npos; },
      10s))
      << sub.out();
}

}  // namespace
