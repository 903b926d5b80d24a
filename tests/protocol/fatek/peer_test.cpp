// The FATEK library against the simulator: over TCP, over a socat pty pair (a serial port), and
// through a DTU modem registered at the gateway's DTU server. Reads and writes of discretes and
// registers round trip; error codes of the PLC come back as errors; a station that is not on the
// line times out; a late reply is discarded, never taken for the next answer.
#include <gtest/gtest.h>

#include <thread>

#include "support/ports.h"
#include "dtu/dtu.h"
#include "support/process.h"
#include "protocol/fatek/fatek.h"
#include "sim/fatek_sim.h"

using namespace corvane;
using namespace corvane::protocol::fatek;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::FatekSim;
using corvane::testing::PtyPair;

namespace {

std::shared_ptr<Option> Opt(uint8_t station = 1, Duration rt = 500ms) {
  auto o = std::make_shared<Option>();
  o->ReadTimeout = rt;
  o->Station = station;
  return o;
}

// Reads and writes every kind of area through h, checking the simulator's memory.
void RoundTrips(Handler& h, FatekSim& sim) {
  ASSERT_TRUE(sim.Set("D", 100, {0x1234, 0x0056}));
  auto words = h.ReadWords("D", 100, 2);
  ASSERT_TRUE(words) << words.error().What() << sim.Output();
  EXPECT_EQ(*words, (Bytes{0x12, 0x34, 0x00, 0x56}));

  const uint8_t value[] = {0xBE, 0xEF, 0x00, 0x07};
  ASSERT_TRUE(h.WriteWords("R", 10, value));
  EXPECT_EQ(sim.Get("R", 10, 2), (std::vector<long>{0xBEEF, 7}));

  // A 32-bit register: the high word first on the wire, the low word in the lower register.
  const uint8_t dword[] = {0x00, 0x01, 0x86, 0xA0};  // 100000
  ASSERT_TRUE(h.WriteDWords("DD", 20, dword));
  EXPECT_EQ(sim.Get("D", 20, 2), (std::vector<long>{0x86A0, 0x0001}));
  auto d = h.ReadDWords("DD", 20, 1);
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ(*d, Bytes(std::begin(dword), std::end(dword)));

  ASSERT_TRUE(h.WriteStatus("Y", 3, {true, false, true}));
  EXPECT_EQ(sim.Get("Y", 2, 5), (std::vector<long>{0, 1, 0, 1, 0}));
  auto flags = h.ReadStatus("Y", 2, 5);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (std::vector<bool>{false, true, false, true, false}));

  // 16 discretes as a word: M16 is the low bit.
  ASSERT_TRUE(sim.Set("M", 16, {1, 0, 0, 0, 0, 0, 0, 0, 1}));
  auto wm = h.ReadWords("WM", 16, 1);
  ASSERT_TRUE(wm);
  EXPECT_EQ(*wm, (Bytes{0x01, 0x01}));

  // The PLC's own refusals: an address beyond the area, a count it does not take.
  auto beyond = h.ReadWords("D", 4095, 2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().What(), "response with error code: A");
  auto big = h.ReadWords("D", 0, 65);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "response with error code: 2");
}

}  // namespace

TEST(FatekPeer, Tcp) {
  FatekSim sim;
  ASSERT_TRUE(sim.StartTcp(0, "1,2")) << sim.Output();
  auto h = NewTCPClient("127.0.0.1", sim.Port(), Opt());
  RoundTrips(*h, sim);

  // Station 2 has its own memory; station 3 is not on the line.
  ASSERT_TRUE(sim.Set("D@2", 0, {77}));
  h->GetOption().Station = 2;
  auto two = h->ReadWords("D", 0, 1);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (Bytes{0, 77}));
  h->GetOption().Station = 3;
  auto none = h->ReadWords("D", 0, 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(net::IsTimeout(none.error())) << none.error().What();
}

TEST(FatekPeer, ALateReplyIsNeverTheNextAnswer) {
  FatekSim sim;
  ASSERT_TRUE(sim.StartTcp()) << sim.Output();
  ASSERT_TRUE(sim.Set("D", 0, {1111}));
  ASSERT_TRUE(sim.Set("R", 0, {2222}));
  auto h = NewTCPClient("127.0.0.1", sim.Port(), Opt(1, 300ms));
  ASSERT_TRUE(sim.Delay(1, 450));
  auto first = h->ReadWords("D", 0, 1);
  ASSERT_FALSE(first);
  EXPECT_TRUE(net::IsTimeout(first.error()));
  // Same station, same command: only the order of replies could tell them apart.
  for (int i = 0; i < 3; ++i) {
    auto r = h->ReadWords("R", 0, 1);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, (Bytes{0x08, 0xAE})) << i;  // 2222, never D0's 1111
  }
}

TEST(FatekPeer, SerialLine) {
  PtyPair pty;
  if (!pty.Start()) GTEST_SKIP() << "socat not installed";
  FatekSim sim;
  ASSERT_TRUE(sim.StartSerial(pty.B())) << sim.Output();
  net::SerialConfig cfg;
  cfg.address = pty.A();
  cfg.baud_rate = 9600;
  cfg.parity = "N";
  auto h = NewSerialClient(cfg, Opt());
  RoundTrips(*h, sim);

  // Nobody answering on the line is the serial port's time-out.
  sim.Kill();
  auto r = h->ReadWords("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsSerialTimeout(r.error())) << r.error().What();
}

TEST(FatekPeer, DtuModemThroughTheGatewaysDtuServer) {
  FatekSim sim;
  ASSERT_TRUE(sim.StartTcp()) << sim.Output();
  auto server = std::make_shared<dtu::DTUServer>();
  dtu::Options o;
  o.enabled = true;
  o.host = "127.0.0.1";
  o.port = corvane::testing::FreePort();  // not the fixed default port other tests use
  std::jthread serving([&] { (void)server->Run(o); });
  for (int i = 0; i < 200 && server->Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(server->Port(), 0);

  const std::string id = "FATEK-DTU-000001";
  auto option = Opt();
  option->DTUServer = server;
  auto h = NewDTUClient(id, option);
  auto r = h->ReadWords("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to send read request: dtu not connected");

  ChildProcess modem;
  ASSERT_TRUE(modem.Start({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/sim/modbus_dtu_modem.py",
                           "127.0.0.1:" + std::to_string(server->Port()), id,
                           "127.0.0.1:" + std::to_string(sim.Port())}));
  ASSERT_TRUE(modem.WaitFor("READY", 10s)) << modem.Output();
  for (int i = 0; i < 200 && !server->GetConn(id); ++i) std::this_thread::sleep_for(10ms);
  // The same handler works once the modem has registered.
  RoundTrips(*h, sim);

  // The modem hangs up: the held connection fails as a network error, not a time-out.
  modem.Stop();
  for (int i = 0; i < 200 && server->GetConn(id); ++i) std::this_thread::sleep_for(10ms);
  r = h->ReadWords("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsNetworkError(r.error()) && !net::IsTimeout(r.error())) << r.error().What();
  (void)h->Close();
  server->Shutdown();
}
