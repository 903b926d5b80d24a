// The real program with a "BACnet_IP" channel created through its REST API, reading the
// @bacnet-js/client device (tests/peers-js/bacnet_device.js) on a free UDP port: 17 points of one
// device and interval come in two ReadPropertyMultiple requests (16 + 1); analog, binary and
// multi-state values through /api/v1/data/findLast; the property the device answers with an error
// marks only its own point bad; setValue writes of an analog value and of a binary output reach
// the device and are read back; the device killed turns the points offline (0x8031) after 3
// failed batches and, started again on its port, they are good again without a channel restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "support/http.h"
#include "support/ports.h"
#include "protocol/bacnet/testing/device_peer.h"
#include "support/process.h"
#include "support/program.h"

namespace {

using namespace std::chrono_literals;
using corvane::testing::EventuallyTrue;
using corvane::testing::Program;
using Json = nlohmann::json;

struct Row {
  const char* id;
  const char* type;
  const char* vt;
  const char* addr;
};

// One device, one interval: 17 points, two batches.
const Row kRows[] = {
    {"av1", "float", "float32", "AV1"},   {"ai1", "float", "float32", "AI1"},
    {"bv1", "bool", "uint32", "BV1"},     {"bo1", "bool", "uint32", "BO1"},
    {"msv1", "int", "uint32", "MSV1"},    {"desc", "string", "string", "AVDescription.1"},
    {"ai2", "float", "float32", "AI2"},   {"ai3", "float", "float32", "AI3"},
    {"ai4", "float", "float32", "AI4"},   {"ai5", "float", "float32", "AI5"},
    {"ai6", "float", "float32", "AI6"},   {"ai7", "float", "float32", "AI7"},
    {"ai8", "float", "float32", "AI8"},   {"ai9", "float", "float32", "AI9"},
    {"ai10", "float", "float32", "AIA"},  {"ai11", "float", "float32", "AIB"},
    {"ai12", "float", "float32", "AIC"},
};

using corvane::protocol::bacnet::testing::DevicePeer;

// The "success" of a JSON answer; none when there was no JSON answer (e.g. the request timed out).
template <class Answer>
std::optional<bool> Success(const Answer& a) {
  auto j = a.json();
  if (!j.is_object() || !j.contains("success") || !j["success"].is_boolean()) return std::nullopt;
  return j["success"].template get<bool>();
}

}  // namespace

TEST(BacnetProgram, ReadsWritesAndRecoversTheDevice) {
  const auto device_port = static_cast<uint16_t>(corvane::testing::FreePort());
  const int local_port = corvane::testing::FreePort();
  DevicePeer dev(device_port);
  ASSERT_TRUE(dev.Start()) << dev.Output();

  Program gw(CORVANE_BINARY, "OriginalUsername = \"admin\"\nOriginalPassword = \"Bacnet-E2E-pw\"\n");
  ASSERT_TRUE(gw.Start()) << gw.Output();
  ASSERT_EQ(gw.Login("admin", "Bacnet-E2E-pw").status, 200) << gw.Output();
  auto& http = gw.http();

  auto ch = http.Post("/api/v1/datachannel",
                      {{"name", "bacnet"},
                       {"protocol", "BACnet_IP"},
                       {"options", {{"bacnet", {{"ip", "127.0.0.1"}, {"port", local_port}}}}}});
  auto cj = ch.json();
  ASSERT_EQ(cj.value("success", false), true) << ch.body;
  const std::string channel = cj["data"].value("id", "");
  const std::string dev_addr = " 127.0.0.1:" + std::to_string(device_port) + ":1234 ";
  for (const auto& r : kRows) {
    auto p = http.Post("/api/v1/device_point", {{"dataChannelID", channel},
                                                {"deviceID", "ahu"},
                                                {"pointID", r.id},
                                                {"name", r.id},
                                                {"type", r.type},
                                                {"accessMode", "rw"},
                                                {"devAddr", dev_addr},
                                                {"addr", r.addr},
                                                {"valueType", r.vt},
                                                {"updateInterval", 500}});
    ASSERT_EQ(p.json().value("success", false), true) << p.body;
  }
  ASSERT_EQ(http.Form("/api/v1/datachannel/enabled", "id=" + channel).status, 200);

  auto last = [&](const std::string& id) -> Json {
    auto j = http.Get("/api/v1/data/findLast?deviceID=ahu&pointID=" + id).json();
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  auto good = [&](const std::string& id, const Json& value) {
    Json d = last(id);
    return d.contains("value") && d["value"] == value && d["quality"] == 0;
  };
  auto quality = [&](const std::string& id, int q) {
    Json d = last(id);
    return d.contains("quality") && d["quality"] == q;
  };

  // Values of every kind, good. The channel ran while its points were being created, so av1 can
  // be cached by an earlier run of it before the last run has read the others.
  ASSERT_TRUE(EventuallyTrue([&] { return good("av1", 21.5); }, 20s)) << last("av1").dump() << gw.Output();
  EXPECT_TRUE(EventuallyTrue([&] { return good("ai1", 7.25); }, 5s)) << last("ai1").dump();
  EXPECT_TRUE(EventuallyTrue([&] { return good("bv1", true); }, 5s)) << last("bv1").dump();
  EXPECT_TRUE(EventuallyTrue([&] { return good("bo1", false); }, 5s)) << last("bo1").dump();
  EXPECT_TRUE(EventuallyTrue([&] { return good("msv1", 3); }, 5s)) << last("msv1").dump();
  EXPECT_TRUE(EventuallyTrue([&] { return good("ai12", 30.0); }, 5s)) << last("ai12").dump();
  // The property answered with an error has no good value; its batch mates above are good.
  const Json desc = last("desc");
  EXPECT_FALSE(desc.contains("value") && desc["quality"] == 0) << desc.dump();
  // One request of 16 objects and one of 1 per interval (channel restarts while the points were
  // being created polled fewer).
  std::set<int> sizes;
  for (int i = 0; i < 6; ++i)
    if (auto n = dev.node->WaitFor("RPM ", 2s)) sizes.insert(std::stoi(*n));
  EXPECT_TRUE(sizes.contains(16) && sizes.contains(1)) << dev.Output();
  EXPECT_LE(*sizes.rbegin(), 16) << dev.Output();

  // Writes reach the device and come back in the next read.
  auto w = http.Post("/api/v1/data/setValue", {{"deviceID", "ahu"}, {"pointID", "av1"}, {"value", "42.25"}});
  EXPECT_EQ(Success(w), true) << w.body << gw.Output();
  EXPECT_TRUE(dev.node->WaitFor("WROTE 2:1 [{\"type\":4,\"value\":42.25}]", 5s)) << dev.Output();
  EXPECT_TRUE(EventuallyTrue([&] { return good("av1", 42.25); }, 5s)) << last("av1").dump();
  w = http.Post("/api/v1/data/setValue", {{"deviceID", "ahu"}, {"pointID", "bo1"}, {"value", "1"}});
  EXPECT_EQ(Success(w), true) << w.body;
  EXPECT_TRUE(dev.node->WaitFor("WROTE 4:1 [{\"type\":9,\"value\":1}]", 5s)) << dev.Output();
  EXPECT_TRUE(EventuallyTrue([&] { return good("bo1", true); }, 5s)) << last("bo1").dump();
  // A text the point's value type cannot take is refused, nothing is sent.
  w = http.Post("/api/v1/data/setValue", {{"deviceID", "ahu"}, {"pointID", "bo1"}, {"value", "on"}});
  EXPECT_EQ(Success(w), false) << w.body;

  // The device goes away: after 3 failed batches (up to 10 s each) the points are offline.
  dev.node->Stop();
  EXPECT_TRUE(EventuallyTrue([&] { return quality("av1", 0x8031) && quality("ai12", 0x8031); }, 60s))
      << last("av1").dump() << last("ai12").dump() << gw.Output();
  // A write to the silent device is not reported as done.
  w = http.Post("/api/v1/data/setValue", {{"deviceID", "ahu"}, {"pointID", "av1"}, {"value", "1"}});
  EXPECT_EQ(Success(w), false) << w.body;

  // Back on its port: good again with its first reads (its own start values).
  ASSERT_TRUE(dev.Start()) << dev.Output();
  EXPECT_TRUE(EventuallyTrue([&] { return good("av1", 21.5) && good("ai12", 30.0); }, 40s))
      << last("av1").dump() << last("ai12").dump() << gw.Output();
}
