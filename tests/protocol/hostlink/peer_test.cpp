// The Host Link library against the simulator: over TCP, over a socat pty pair (a serial port),
// and through a DTU modem registered at the gateway's DTU server. Reads and writes of every word
// area round trip; a read longer than one frame comes in several; the PLC's end codes come back
// as errors; a unit that is not on the line times out; a late response is discarded, never taken
// for the next answer.
#include <gtest/gtest.h>

#include "protocol/hostlink/hostlink.h"
#include "sim/dtu_rig.h"
#include "sim/hostlink_sim.h"
#include "support/process.h"

using namespace corvane;
using namespace corvane::protocol::hostlink;
using namespace std::chrono_literals;
using corvane::testing::HostLinkSim;
using corvane::testing::PtyPair;

namespace {

std::shared_ptr<Option> Opt(uint8_t unit = 0, Duration rt = 500ms) {
  auto o = std::make_shared<Option>();
  o->ReadTimeout = rt;
  o->Station = unit;
  return o;
}

// Reads and writes through h, checking the simulator's memory.
void RoundTrips(Handler& h, HostLinkSim& sim) {
  ASSERT_TRUE(sim.Set("D", 100, {0x1234, 0x0056}));
  auto words = h.Read("D", 100, 2);
  ASSERT_TRUE(words) << words.error().What() << sim.Output();
  EXPECT_EQ(*words, (Bytes{0x12, 0x34, 0x00, 0x56}));

  // Every word area: what is written is what the PLC holds and what is read back.
  for (const char* area : {"R", "L", "H", "C", "D", "J"}) {
    SCOPED_TRACE(area);
    const uint8_t value[] = {0xBE, 0xEF, 0x00, 0x07};
    ASSERT_TRUE(h.Write(area, 10, value));
    EXPECT_EQ(sim.Get(area, 10, 2), (std::vector<long>{0xBEEF, 7}));
    auto back = h.Read(area, 10, 2);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, Bytes(std::begin(value), std::end(value)));
  }

  // 121 words come in five frames (30, 31, 31, 29 ... words), joined in order.
  std::vector<long> run;
  for (int i = 0; i < 121; ++i) run.push_back(i * 3);
  ASSERT_TRUE(sim.Set("D", 1000, run));
  auto many = h.Read("D", 1000, 121);
  ASSERT_TRUE(many) << many.error().What();
  ASSERT_EQ(many->size(), 242u);
  for (size_t i = 0; i < 121; ++i) ASSERT_EQ((*many)[2 * i] << 8 | (*many)[2 * i + 1], static_cast<int>(i * 3)) << i;

  // The PLC's own refusals: an address beyond the area, an unknown command.
  auto beyond = h.Read("D", 9999, 2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().What(), "response with error code: 15");
  auto unknown = h.Read("E", 0, 1);
  ASSERT_FALSE(unknown);
  // "@00IC" FCS "*" CR is shorter than any response with an end code.
  EXPECT_EQ(unknown.error().What(), "invalid response length: 9");
  // The link stays usable after them.
  auto again = h.Read("D", 100, 1);
  ASSERT_TRUE(again) << again.error().What();
}

}  // namespace

TEST(HostLinkPeer, Tcp) {
  HostLinkSim sim;
  ASSERT_TRUE(sim.StartTcp(0, "0,1")) << sim.Output();
  auto h = NewTCPClient("127.0.0.1", sim.Port(), Opt());
  RoundTrips(*h, sim);

  // Unit 1 has its own memory; unit 2 is not on the line.
  ASSERT_TRUE(sim.Set("D@1", 0, {77}));
  h->GetOption().Station = 1;
  auto one = h->Read("D", 0, 1);
  ASSERT_TRUE(one) << one.error().What();
  EXPECT_EQ(*one, (Bytes{0, 77}));
  h->GetOption().Station = 2;
  auto none = h->Read("D", 0, 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(net::IsTimeout(none.error())) << none.error().What();
  // The frames as the PLC received them.
  auto got = sim.Received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "@02RD00000001" + fcs("@02RD00000001"));
}

TEST(HostLinkPeer, ALateResponseIsNeverTheNextAnswer) {
  HostLinkSim sim;
  ASSERT_TRUE(sim.StartTcp()) << sim.Output();
  ASSERT_TRUE(sim.Set("D", 0, {1111}));
  ASSERT_TRUE(sim.Set("D", 1, {2222}));
  auto h = NewTCPClient("127.0.0.1", sim.Port(), Opt(0, 300ms));
  ASSERT_TRUE(sim.Delay(0, 450));
  auto first = h->Read("D", 0, 1);
  ASSERT_FALSE(first);
  EXPECT_TRUE(net::IsTimeout(first.error()));
  // Same unit, same header, same length: only the order of responses could tell them apart.
  for (int i = 0; i < 3; ++i) {
    auto r = h->Read("D", 1, 1);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, (Bytes{0x08, 0xAE})) << i;  // 2222, never D0's 1111
  }
}

TEST(HostLinkPeer, SerialLine) {
  PtyPair pty;
  if (!pty.Start()) GTEST_SKIP() << "socat not installed";
  HostLinkSim sim;
  ASSERT_TRUE(sim.StartSerial(pty.B())) << sim.Output();
  net::SerialConfig cfg;
  cfg.address = pty.A();
  cfg.baud_rate = 9600;
  cfg.parity = "N";  // a pty takes no parity
  auto h = NewSerialClient(cfg, Opt());
  RoundTrips(*h, sim);

  // Nobody answering on the line is the serial port's time-out.
  sim.Kill();
  auto r = h->Read("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsSerialTimeout(r.error())) << r.error().What();
}

TEST(HostLinkPeer, DtuModemThroughTheGatewaysDtuServer) {
  HostLinkSim sim;
  ASSERT_TRUE(sim.StartTcp()) << sim.Output();
  corvane::testing::DtuRig rig;
  ASSERT_TRUE(rig.Start());
  const std::string id = "HOSTLINK-DTU-001";
  auto option = Opt();
  option->DTUServer = rig.Server();
  auto h = NewDTUClient(id, option);
  auto r = h->Read("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to send read request: dtu not connected");

  ASSERT_TRUE(rig.Register(id, sim.Port())) << rig.ModemOutput();
  // The same handler works once the modem has registered.
  RoundTrips(*h, sim);

  // The modem hangs up: the held connection fails as a network error, not a time-out.
  ASSERT_TRUE(rig.HangUp(id));
  r = h->Read("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsNetworkError(r.error()) && !net::IsTimeout(r.error())) << r.error().What();
  (void)h->Close();
}
