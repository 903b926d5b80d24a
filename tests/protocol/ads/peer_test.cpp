// The ADS client against the AMS/TCP simulator of tests/sim: reads and writes, ADS errors, a
// reply without ADS data, a reply longer than allowed, a late reply after a time-out skipped by
// its invoke ID, the idle close; the simulator against npm ads-client; our frames through
// tshark's AMS dissector.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "net/fake_conn.h"
#include "support/process.h"
#include "protocol/ads/ads.h"
#include "sim/ads_sim.h"
#include "sim/tshark.h"

using namespace corvane;
using namespace corvane::protocol::ads;
using namespace std::chrono_literals;
using corvane::testing::AdsSim;
using corvane::testing::ChildProcess;

namespace {

const std::string kSource = CORVANE_SOURCE_DIR;

// The failure is recorded with EXPECT because gtest's fatal assertions only work in functions that
// return void. A refused construction therefore hands the caller a null handler.
std::shared_ptr<Handler> Dial(const AdsSim& sim, Duration readTimeout = 500ms, Duration idle = 0s,
                              net::LineLogger logger = nullptr, std::string target = "127.0.0.1.1.1:851") {
  auto o = std::make_shared<Option>();
  o->ReadTimeout = readTimeout;
  o->IdleTimeout = idle;
  o->Logger = std::move(logger);
  o->Target = std::move(target);
  o->Sender = "127.0.0.1.1.2:32905";
  auto h = NewTCPClient("127.0.0.1", sim.Port(), o);
  EXPECT_TRUE(h) << h.error().What();
  return h ? *h : nullptr;
}

}  // namespace

TEST(AdsPeer, ReadsWritesAndErrors) {
  AdsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  auto h = Dial(sim);
  ASSERT_TRUE(h->Connect());
  EXPECT_TRUE(h->IsConnected());
  // The expected bytes equal their offsets, so a reply taken from a wrong offset shows up: four
  // bytes from offset 10 must be 10, 11, 12 and 13.
  EXPECT_EQ(*h->Read(0x4020, 10, 4), (Bytes{10, 11, 12, 13}));
  ASSERT_TRUE(h->Write(0xF030, 3, Bytes{0xAA, 0x55}));
  // The write is checked twice, first in the simulator's own Q memory and then through the client.
  // An offset error made the same way by Read and Write would cancel out in a read-back alone.
  EXPECT_EQ(sim.Get("Q", 3, 2), (std::vector<long>{0xAA, 0x55}));
  EXPECT_EQ(*h->Read(0xF030, 3, 2), (Bytes{0xAA, 0x55}));

  auto group = h->Read(0x1234, 0, 1);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().What(), "invalid response from server: error code 1794");
  EXPECT_TRUE(group.error().Is(kCodeAdsError));
  // The forced result hits the write below it and is then used up, since the next read reports
  // 1795 and not 1793. That read asks for two bytes from 65535, so its second byte would lie at
  // 65536.
  ASSERT_EQ(sim.Command("result 1793"), "ok");
  EXPECT_EQ(h->Write(0x4020, 0, Bytes{1}).error().What(), "invalid response from server: error code 1793");
  EXPECT_EQ(h->Read(0x4020, 65535, 2).error().What(), "invalid response from server: error code 1795");

  // Another AMS port: the router's AMS error without ADS data is a reply too short for its result.
  auto other = Dial(sim, 500ms, 0s, nullptr, "127.0.0.1.1.1:852");
  auto noData = other->Read(0x4020, 0, 1);
  ASSERT_FALSE(noData);
  EXPECT_TRUE(noData.error().Is(kCodeMalformed)) << noData.error().What();

  // A length beyond the bound: refused and the connection dropped, the next request dials again.
  ASSERT_EQ(sim.Command("huge 1"), "ok");
  auto huge = h->Read(0x4020, 0, 1);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Is(kCodeMalformed)) << huge.error().What();
  EXPECT_FALSE(h->IsConnected());
  EXPECT_EQ(*h->Read(0x4020, 1, 1), (Bytes{1}));

  // The process is killed and the old connection closed before the read, so the request has to
  // dial a port where nothing answers. That must be reported as a network error and not as a
  // time-out, and with the prefix of the failed request.
  sim.Kill();
  ASSERT_TRUE(h->Close());
  auto down = h->Read(0x4020, 0, 1);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().What().starts_with("failed to send read request: ")) << down.error().What();
  EXPECT_TRUE(net::IsNetworkError(down.error()));
  EXPECT_FALSE(net::IsTimeout(down.error()));
}

TEST(AdsPeer, LateReplyIsSkippedByItsInvokeID) {
  AdsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  auto h = Dial(sim, 200ms);
  // The two cells hold different values so that a reply matched to the wrong request can be seen:
  // the late answer carries 20, while the second read expects 21.
  ASSERT_TRUE(sim.Set("M", 20, {20, 21}));
  // The delay of 350 ms exceeds the read time-out of 200 ms. The read gives up at about 200 ms,
  // and the 250 ms sleep further down lasts until about 450 ms, some 100 ms after the reply has
  // come in.
  ASSERT_EQ(sim.Command("delay 350"), "ok");
  auto late = h->Read(0x4020, 20, 1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(net::IsTimeout(late.error()));
  EXPECT_TRUE(h->IsConnected());  // the connection stays
  ASSERT_EQ(sim.Command("delay 0"), "ok");
  std::this_thread::sleep_for(250ms);  // the late reply (M20) now waits on the connection
  EXPECT_EQ(*h->Read(0x4020, 21, 1), (Bytes{21}));

  // Here a request times out and the following read, on the same handler, must still get its own
  // answer. It asks for two bytes, so its reply also differs in length from the one that was
  // dropped.
  ASSERT_EQ(sim.Command("drop 1"), "ok");
  EXPECT_TRUE(net::IsTimeout(h->Read(0x4020, 20, 1).error()));
  EXPECT_EQ(*h->Read(0x4020, 20, 2), (Bytes{20, 21}));
}

TEST(AdsPeer, IdleCloseThenDialAgain) {
  AdsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  corvane::testing::Trace trace;
  auto h = Dial(sim, 500ms, 300ms, trace.Logger());
  ASSERT_TRUE(h->Read(0x4020, 0, 1));
  // The sleep is twice the idle limit, which leaves the close time to happen before the state is
  // looked at.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(h->IsConnected());
  bool idle = false;
  // A lost connection would also make IsConnected false, so the log line is needed to show that
  // the idle limit was the cause.
  for (const auto& l : trace.Lines()) idle |= l.starts_with("closing connection due to idle timeout: 300ms");
  EXPECT_TRUE(idle);
  EXPECT_EQ(*h->Read(0x4020, 5, 1), (Bytes{5}));
}

TEST(AdsPeer, SimulatorAgreesWithAnIndependentClient) {
  const std::string js = kSource + "/tests/peers-js";
  ASSERT_TRUE(std::filesystem::exists(js + "/node_modules/ads-client"))
      << "tests/peers-js/node_modules/ads-client is missing (scripts/install-deps.sh --peers runs npm ci)";
  AdsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  ChildProcess node;
  ASSERT_TRUE(node.Start({"/usr/bin/node", js + "/ads_client.js", std::to_string(sim.Port())}));
  auto line = node.WaitFor("{", 20s);
  ASSERT_TRUE(line) << node.Output();
  // The returned line holds what follows the marker, so the opening brace is put back to make the
  // output complete in failure messages.
  const std::string out = "{" + *line;
  EXPECT_NE(out.find("\"M10\":[10,11,12,13]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"M200\":[1,2,3,4]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"Q8\":[90]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"info\":\"Corvane sim\""), std::string::npos) << out;
  // The simulator is asked directly as well, which shows that the other client's write reached its
  // memory and was not merely echoed in the client's output.
  EXPECT_EQ(sim.Get("M", 200, 4), (std::vector<long>{1, 2, 3, 4}));
}

TEST(AdsPeer, WiresharkReadsOurFrames) {
  AdsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  corvane::testing::Trace trace;
  auto h = Dial(sim, 500ms, 0s, trace.Logger());
  ASSERT_TRUE(h->Read(0x4020, 100, 10));
  ASSERT_TRUE(h->Write(0xF030, 4, Bytes{1, 2, 3, 4}));
  // "send <message>" and "recv <header> <body> \n" lines hold the bytes on the wire.
  std::vector<corvane::testing::Packet> packets;
  for (const auto& l : trace.Lines()) {
    // Both prefixes are five characters long, hence substr(5). The flag records the direction,
    // true for our own frames, and the packets stay in log order so that requests precede their
    // replies.
    if (l.starts_with("send ")) packets.push_back({true, corvane::testing::FromHexSpaced(l.substr(5))});
    if (l.starts_with("recv ")) packets.push_back({false, corvane::testing::FromHexSpaced(l.substr(5))});
  }
  // One read and one write give two requests and two replies.
  ASSERT_EQ(packets.size(), 4u);
  // The dissector is given port 48898, the usual AMS/TCP port, whatever port the simulator
  // listened on.
  const std::string tree = corvane::testing::Dissect(48898, packets, "ams");
  ASSERT_NE(tree.find("AMS"), std::string::npos) << "tshark gave nothing";
  for (const char* want : {"127.0.0.1.1.1", "127.0.0.1.1.2", "ADS Read Request", "ADS Read Response", "ADS Write Request",
                           "ADS Write Response", "InvokeId: 0x00000001", "InvokeId: 0x00000002"})
    EXPECT_NE(tree.find(want), std::string::npos) << want << "\n" << tree;
  // The absence of this word proves something only because the checks above have already found
  // decoded AMS content in the output.
  EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
}
