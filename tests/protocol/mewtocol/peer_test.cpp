// The MEWTOCOL-COM library against the simulator: over TCP, over a socat pty pair (a serial
// port), and through a DTU modem registered at the gateway's DTU server. Contacts and data words
// round trip; the PLC's error codes come back as errors; a station that is not on the line times
// out; a late reply is discarded, never taken for the next answer.
#include <gtest/gtest.h>

#include "protocol/mewtocol/mewtocol.h"
#include "sim/dtu_rig.h"
#include "sim/mewtocol_sim.h"
#include "support/process.h"

using namespace corvane;
using namespace corvane::protocol::mewtocol;
using namespace std::chrono_literals;
using corvane::testing::MewtocolSim;
using corvane::testing::PtyPair;

namespace {

std::shared_ptr<Option> Opt(uint8_t station = 1, Duration rt = 500ms) {
  auto o = std::make_shared<Option>();
  o->ReadTimeout = rt;
  o->Station = station;
  return o;
}

void RoundTrips(Handler& h, MewtocolSim& sim) {
  // Data words travel low byte first.
  ASSERT_TRUE(sim.Set("DT", 100, {0x1234, 0x0056}));
  auto words = h.ReadData("D", 100, 2);
  ASSERT_TRUE(words) << words.error().What() << sim.Output();
  EXPECT_EQ(*words, (Bytes{0x34, 0x12, 0x56, 0x00}));
  for (auto [code, area] : {std::pair{"D", "DT"}, {"L", "LD"}, {"F", "FL"}}) {
    SCOPED_TRACE(area);
    const uint8_t value[] = {0xEF, 0xBE, 0x07, 0x00};
    ASSERT_TRUE(h.WriteData(code, 10, value));
    EXPECT_EQ(sim.Get(area, 10, 2), (std::vector<long>{0xBEEF, 7}));
    auto back = h.ReadData(code, 10, 2);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, Bytes(std::begin(value), std::end(value)));
  }
  // 24 words, the most a frame of the collector asks for.
  auto many = h.ReadData("D", 0, 24);
  ASSERT_TRUE(many) << many.error().What();
  EXPECT_EQ(many->size(), 48u);

  // Contacts: Y21 (word 1, bit 5) and the contacts around it.
  ASSERT_TRUE(h.WriteStatus("Y", 21, {true}));
  EXPECT_EQ(sim.Get("Y", 19, 5), (std::vector<long>{0, 0, 1, 0, 0}));
  ASSERT_TRUE(h.WriteStatus("R", 14, {true, true, false, true}));  // across a word boundary
  EXPECT_EQ(sim.Get("R", 13, 6), (std::vector<long>{0, 1, 1, 0, 1, 0}));
  auto states = h.ReadStatus("R", 13, 6);
  ASSERT_TRUE(states) << states.error().What();
  EXPECT_EQ(*states, (std::vector<bool>{false, true, true, false, true, false}));
  ASSERT_TRUE(sim.Set("X", 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  auto inputs = h.ReadStatus("X", 0, 100);
  ASSERT_TRUE(inputs) << inputs.error().What();
  ASSERT_EQ(inputs->size(), 100u);
  EXPECT_TRUE((*inputs)[0]);
  EXPECT_TRUE((*inputs)[15]);
  EXPECT_FALSE((*inputs)[16]);

  // The PLC's own refusals: inputs cannot be written, an address beyond the area.
  auto input = h.WriteStatus("X", 0, {true});
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().What(), "response with error code: 61");
  auto beyond = h.ReadData("D", 9999, 2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().What(), "response with error code: 61");
  auto again = h.ReadData("D", 100, 1);
  ASSERT_TRUE(again) << again.error().What();
}

}  // namespace

TEST(MewtocolPeer, Tcp) {
  MewtocolSim sim;
  ASSERT_TRUE(sim.StartTcp(0, "1,2")) << sim.Output();
  auto h = NewTCPClient("127.0.0.1", sim.Port(), Opt());
  RoundTrips(*h, sim);

  ASSERT_TRUE(sim.Set("DT@2", 0, {77}));
  h->GetOption().Station = 2;
  auto two = h->ReadData("D", 0, 1);
  ASSERT_TRUE(two) << two.error().What();
  EXPECT_EQ(*two, (Bytes{77, 0}));
  h->GetOption().Station = 3;
  auto none = h->ReadData("D", 0, 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(net::IsTimeout(none.error())) << none.error().What();
  auto got = sim.Received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "%03#RDD0000000000" + bcc("%03#RDD0000000000"));
}

TEST(MewtocolPeer, ALateReplyIsNeverTheNextAnswer) {
  MewtocolSim sim;
  ASSERT_TRUE(sim.StartTcp()) << sim.Output();
  ASSERT_TRUE(sim.Set("DT", 0, {1111, 2222}));
  auto h = NewTCPClient("127.0.0.1", sim.Port(), Opt(1, 300ms));
  ASSERT_TRUE(sim.Delay(1, 450));
  auto first = h->ReadData("D", 0, 1);
  ASSERT_FALSE(first);
  EXPECT_TRUE(net::IsTimeout(first.error()));
  for (int i = 0; i < 3; ++i) {
    auto r = h->ReadData("D", 1, 1);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, (Bytes{0xAE, 0x08})) << i;  // 2222, never DT0's 1111
  }
}

TEST(MewtocolPeer, SerialLine) {
  PtyPair pty;
  if (!pty.Start()) GTEST_SKIP() << "socat not installed";
  MewtocolSim sim;
  ASSERT_TRUE(sim.StartSerial(pty.B())) << sim.Output();
  net::SerialConfig cfg;
  cfg.address = pty.A();
  cfg.baud_rate = 9600;
  cfg.parity = "N";  // a pty takes no parity
  auto h = NewSerialClient(cfg, Opt());
  RoundTrips(*h, sim);
  sim.Kill();
  auto r = h->ReadData("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsSerialTimeout(r.error())) << r.error().What();
}

TEST(MewtocolPeer, DtuModemThroughTheGatewaysDtuServer) {
  MewtocolSim sim;
  ASSERT_TRUE(sim.StartTcp()) << sim.Output();
  corvane::testing::DtuRig rig;
  ASSERT_TRUE(rig.Start());
  const std::string id = "MEWTOCOL-DTU-001";
  auto option = Opt();
  option->DTUServer = rig.Server();
  auto h = NewDTUClient(id, option);
  auto r = h->ReadData("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to send read request: dtu not connected");

  ASSERT_TRUE(rig.Register(id, sim.Port())) << rig.ModemOutput();
  // The same handler works once the modem has registered.
  RoundTrips(*h, sim);

  ASSERT_TRUE(rig.HangUp(id));
  r = h->ReadData("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsNetworkError(r.error()) && !net::IsTimeout(r.error())) << r.error().What();
  (void)h->Close();
}
