// The real program with two "OPC UA" channels made through the channel API against node-opcua's
// server: one by subscription over Basic256Sha256 SignAndEncrypt with the gateway's own client
// certificate, one by polling over None with a user-name login. Values through
// /api/v1/data/findLast; setValue writes that reach the server (300 to a UInt8 node refused);
// /api/v1/datachannel/browse and browseVars; the server killed (points 0x8031, channels
// disconnected) and started again (values good, the subscription delivering, channels connected)
// without a channel restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "node_server.h"
#include "support/ports.h"
#include "support/program.h"

namespace {

using corvane::testing::EventuallyTrue;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the program's output for a while, so it never blocks on a full pipe.
void Pump(corvane::testing::Program& p, std::chrono::milliseconds d) {
  // The predicate turns down every line, so no match can end the wait early and d works as the
  // length of the pause. The polling loops below use this in place of a sleep.
  p.child().WaitFor([](const std::string&) { return false; }, d);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& s, std::string_view text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

}  // namespace

// The steps build on each other and must keep their order. Byte and Double are overwritten on the
// way, while no step writes Int32; that is why its 8 can still be expected after the server was
// lost and after it came back.
TEST(OpcUaProgram, SubscriptionAndPollingChannelsWritesBrowseAndServerLoss) {
  ASSERT_TRUE(corvane::testing::NodeOpcuaInstalled()) << "run scripts/install-deps.sh --peers";
  corvane::testing::Program program(CORVANE_BINARY,
                                    "OriginalUsername = \"admin\"\nOriginalPassword = \"ua-e2e-Admin-pw\"\n",
                                    {{"LOG_LEVEL", "info"}});
  // The PKI folder lies inside the program's own directory, so the program object has to exist
  // first. Url() is usable only after Start, which stores the port.
  corvane::testing::NodeOpcuaServer server((program.dir() / "pki").string());
  ASSERT_TRUE(server.Start(static_cast<uint16_t>(corvane::testing::FreePort()))) << server.Output();
  ASSERT_TRUE(program.Start()) << program.Output();
  ASSERT_EQ(program.Login("admin", "ua-e2e-Admin-pw").status, 200);
  auto& http = program.http();

  // Returns the new channel's id, or an empty string when the reply carries none. A fatal ASSERT
  // cannot be used in a lambda that returns a value, so the callers check the id themselves.
  auto channel = [&](const std::string& name, const Json& opcua) -> std::string {
    auto r = http.Json_("POST", "/api/v1/datachannel", {{"name", name}, {"protocol", "OPC UA"}, {"options", {{"opcUa", opcua}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"].value("id", "");
  };
  // The node address is devAddr followed by addr: "ns=1;s=" and "Int32" give ns=1;s=Int32. With
  // type bool and value type bit, "Int32.3" means bit 3 of that same node.
  auto point = [&](const std::string& channel_id, const std::string& device, const std::string& id, const std::string& type,
                   const std::string& vt, const std::string& addr, int interval) {
    auto r = http.Json_("POST", "/api/v1/device_point",
                        {{"dataChannelID", channel_id}, {"deviceID", device}, {"pointID", id}, {"name", id}, {"type", type},
                         {"valueType", vt}, {"devAddr", "ns=1;s="}, {"addr", addr}, {"accessMode", "rw"},
                         {"updateInterval", interval}});
    EXPECT_EQ(r.json()["success"], true) << r.body;
  };
  const std::string sub = channel("ua-sub", {{"endpoint", server.Url()},
                                             {"securityPolicy", "Basic256Sha256"},
                                             {"securityMode", "SignAndEncrypt"},
                                             {"subscriptionInterval", 200}});
  const std::string poll = channel("ua-poll", {{"endpoint", server.Url()},
                                               {"securityPolicy", "None"},
                                               {"securityMode", "None"},
                                               {"username", "gwuser"},
                                               {"password", "gwpass"}});
  ASSERT_FALSE(sub.empty());
  ASSERT_FALSE(poll.empty());
  // Both devices get the same six points on the same nodes, so a value written through one channel
  // can be read back through the other. Each channel is enabled after its points have been posted.
  for (const auto& [ch, dev] : {std::pair{sub, "ua-sub-dev"}, std::pair{poll, "ua-poll-dev"}}) {
    point(ch, dev, "i32", "int", "int32", "Int32", 500);
    point(ch, dev, "bit3", "bool", "bit", "Int32.3", 500);
    point(ch, dev, "f64", "double", "float64", "Double", 500);
    point(ch, dev, "str", "string", "string", "String", 500);
    point(ch, dev, "byte", "int", "uint8", "Byte", 500);
    point(ch, dev, "counter", "int", "uint32", "Counter", 500);
    ASSERT_EQ(http.Form("/api/v1/datachannel/enabled", "id=" + ch).status, 200);
  }

  // A reply that is not JSON or has no data object becomes a null Json, on which contains() is
  // simply false, so callers can keep polling until a value exists.
  auto last = [&](const std::string& dev, const std::string& id) -> Json {
    auto j = http.Send("GET", "/api/v1/data/findLast?deviceID=" + dev + "&pointID=" + id).json();
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  // Value and quality must match in one and the same reading; a right value with the wrong quality
  // keeps the loop going. A missing quality reads as null and equals no number.
  auto wait_last = [&](const std::string& dev, const std::string& id, const Json& value, int quality,
                       std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      Json d = last(dev, id);
      if (d.contains("value") && d["value"] == value && d["quality"] == quality) return true;
      Pump(program, 100ms);
    }
    return false;
  };
  // No answer is kept apart from "not connected": an empty optional differs from both true and
  // false, so waiting for false cannot succeed just because a request failed.
  auto connected = [&](const std::string& id) -> std::optional<bool> {
    auto j = http.Send("GET", "/api/v1/datachannel/one?id=" + id).json();
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object() || !j["data"].contains("connected")) return std::nullopt;
    return j["data"]["connected"].get<bool>();
  };
  auto wait_connected = [&](const std::string& id, bool want, std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (connected(id) != want && std::chrono::steady_clock::now() < until) Pump(program, 200ms);
    // Asks once more after the loop, and this last answer decides the result.
    return connected(id) == want;
  };
  auto set = [&](const std::string& dev, const std::string& id, const std::string& value) {
    return http.Json_("POST", "/api/v1/data/setValue", {{"deviceID", dev}, {"pointID", id}, {"value", value}}).json();
  };
  auto ok = [](const Json& reply) { return reply.is_object() && reply.value("success", false); };

  for (const std::string dev : {"ua-sub-dev", "ua-poll-dev"}) {
    // The first point gets 30 s because connecting falls into that wait; the points after it then
    // need only 3 s each.
    EXPECT_TRUE(wait_last(dev, "i32", 8, 0, 30s)) << dev << " " << last(dev, "i32").dump() << "\n" << program.Output();
    // Int32 holds 8, binary 1000, so bit 3 is set.
    EXPECT_TRUE(wait_last(dev, "bit3", true, 0, 3s)) << dev << " " << last(dev, "bit3").dump();
    EXPECT_TRUE(wait_last(dev, "f64", 21.5, 0, 3s)) << dev << " " << last(dev, "f64").dump();
    EXPECT_TRUE(wait_last(dev, "str", "hello", 0, 3s)) << dev << " " << last(dev, "str").dump();
    EXPECT_TRUE(wait_last(dev, "byte", 200, 0, 3s)) << dev << " " << last(dev, "byte").dump();
  }
  EXPECT_TRUE(wait_connected(sub, true, 15s));
  EXPECT_TRUE(wait_connected(poll, true, 15s));

  // Writes reach the server; a value outside the node's type never leaves.
  server.Drain();
  // The write goes out through the subscribing channel and is then looked for in two other places,
  // the server's own output and the polling channel, so an echo inside the writing channel would
  // not be enough.
  auto w = set("ua-sub-dev", "byte", "100");
  EXPECT_TRUE(ok(w)) << w.dump();
  EXPECT_EQ(server.NextWrite("ns=1;s=Byte", 10s), "100") << server.Output();
  EXPECT_TRUE(wait_last("ua-poll-dev", "byte", 100, 0, 5s)) << "the polling channel reads the written value";
  auto refused = set("ua-sub-dev", "byte", "300");
  EXPECT_FALSE(ok(refused)) << refused.dump();
  EXPECT_NE(refused.value("msg", "").find("value 300 out of range for uint8"), std::string::npos) << refused.dump();
  w = set("ua-poll-dev", "f64", "-2.5");
  EXPECT_TRUE(ok(w)) << w.dump();
  EXPECT_EQ(server.NextWrite("ns=1;s=Double", 10s), "-2.5") << server.Output();
  EXPECT_TRUE(wait_last("ua-sub-dev", "f64", -2.5, 0, 5s)) << "the subscription delivers the written value";

  // The object tree and the variables of a node.
  auto tree = http.Send("GET", "/api/v1/datachannel/browse?id=" + sub).json();
  ASSERT_TRUE(tree.contains("data") && tree["data"].is_array() && tree["data"].size() == 1) << tree.dump();
  EXPECT_EQ(tree["data"][0]["nodeID"], "i=85");
  bool plant = false;
  for (const auto& c : tree["data"][0]["children"]) plant = plant || (c["nodeID"] == "ns=1;s=Plant" && c["name"] == "Plant");
  EXPECT_TRUE(plant) << tree.dump();
  // This browse uses the polling channel and the tree above the subscribing one, so both kinds of
  // connection are covered.
  auto vars = http.Json_("POST", "/api/v1/datachannel/browseVars", {{"dataChannelID", poll}, {"nodeID", "ns=1;s=Plant"}}).json();
  ASSERT_TRUE(vars.contains("data") && vars["data"].is_array()) << vars.dump();
  Json int32;
  for (const auto& v : vars["data"])
    if (v["name"] == "Int32") int32 = v;
  EXPECT_EQ(int32.value("dataType", ""), "int32") << vars.dump();
  EXPECT_EQ(int32.value("nodeID", ""), "ns=1;s=Int32");
  EXPECT_EQ(int32["value"], 8);

  // The server vanishes: the points go offline and the channels disconnected.
  Pump(program, 100ms);
  // The count taken here is compared at the end. The lower bound matters for that: if the text
  // never appeared in the log, the final comparison would hold trivially as 0 == 0.
  const size_t inits = Count(program.Output(), "init opcua client");
  EXPECT_GE(inits, 2u) << "a pass per channel start so far:\n" << program.Output();
  server.Kill();
  // The last value 8 stays readable and only its quality changes from 0 to 0x8031.
  for (const std::string dev : {"ua-sub-dev", "ua-poll-dev"})
    EXPECT_TRUE(wait_last(dev, "i32", 8, 0x8031, 30s)) << dev << " " << last(dev, "i32").dump();
  EXPECT_TRUE(wait_connected(sub, false, 15s));
  EXPECT_TRUE(wait_connected(poll, false, 15s));

  // It comes back with the same certificate: the same channels read again, the subscription
  // delivers the counter, no channel was started anew.
  ASSERT_TRUE(server.Start(server.Port())) << server.Output();
  for (const std::string dev : {"ua-sub-dev", "ua-poll-dev"}) {
    EXPECT_TRUE(wait_last(dev, "i32", 8, 0, 40s)) << dev << " " << last(dev, "i32").dump() << "\n" << program.Output();
    // A constant like Int32 could come from a single read after the reconnect. The counter must
    // move away from this first reading with good quality, which takes continued delivery.
    Json c0 = last(dev, "counter");
    EXPECT_TRUE(EventuallyTrue([&] {
      Pump(program, 50ms);
      Json c = last(dev, "counter");
      return c.contains("value") && c["quality"] == 0 && c["value"] != c0["value"];
    }, 10s)) << dev << " " << last(dev, "counter").dump();
  }
  EXPECT_TRUE(wait_connected(sub, true, 20s));
  EXPECT_TRUE(wait_connected(poll, true, 20s));
  Pump(program, 100ms);
  EXPECT_EQ(Count(program.Output(), "init opcua client"), inits) << "a channel was restarted:\n" << program.Output();
}
