// The DL/T 645-2007 library against the meter bus simulator: over TCP, over a socat pty pair (a
// serial port) and through a DTU modem registered at the gateway's DTU server. Two meters share
// the bus; values in the standard's formats decode, error replies and silent meters come back as
// errors, a reply carrying another meter's address is refused, and the password of a write and a
// trip reaches the meter.
#include <gtest/gtest.h>

#include <thread>

#include "dtu/dtu.h"
#include "protocol/dlt645_07/dlt645_07.h"
#include "sim/dlt645_meter.h"
#include "support/ports.h"
#include "support/process.h"

using namespace corvane;
using namespace corvane::protocol::dlt645_07;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::MeterBus;
using corvane::testing::PtyPair;

namespace {

constexpr const char* kA = "112233445566";
constexpr const char* kB = "000000000002";

std::shared_ptr<Option> Opt(Duration rt = 500ms) {
  auto o = std::make_shared<Option>();
  o->ReadTimeout = rt;
  return o;
}

Result<double> Number(Handler& h, const std::string& meter, uint32_t id, bool is_signed = false) {
  h.GetOption().Address = meter;
  auto r = h.ReadData(id);
  if (!r) return Fail(r.error());
  return ParseValue(r->value, is_signed);
}

// Reads both meters of the bus through h.
void Bus(Handler& h, MeterBus& sim) {
  ASSERT_TRUE(sim.Set(kA, "00010000", "1907.25"));
  ASSERT_TRUE(sim.Set(kB, "00010000", "12.5"));
  ASSERT_TRUE(sim.Set(kA, "02020100", "-5.125"));
  ASSERT_TRUE(sim.Set(kA, "02010100", "230.4"));
  ASSERT_TRUE(sim.Set(kA, "1D000101", "2024-12-31T23:59:30"));

  auto a = Number(h, kA, 0x00010000);
  ASSERT_TRUE(a) << a.error().What() << sim.Output();
  EXPECT_EQ(*a, 190725);
  auto b = Number(h, kB, 0x00010000);
  ASSERT_TRUE(b) << b.error().What();
  EXPECT_EQ(*b, 1250);
  auto current = Number(h, kA, 0x02020100, true);
  ASSERT_TRUE(current) << current.error().What();
  EXPECT_EQ(*current, -5125);
  auto volts = Number(h, kA, 0x02010100);
  ASSERT_TRUE(volts);
  EXPECT_EQ(*volts, 2304);
  h.GetOption().Address = kA;
  auto t = h.ReadData(0x1D000101);
  ASSERT_TRUE(t);
  auto when = ParseTime(t->value);
  ASSERT_TRUE(when);
  EXPECT_EQ(*when, Time::Local(2024, 12, 31, 23, 59, 30));

  // An item the meter does not have: its error reply.
  auto none = Number(h, kA, 0x04000401);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "response with error code: 02");
  ASSERT_TRUE(sim.Error(kA, "00010000", true));
  auto refused = Number(h, kA, 0x00010000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "response with error code: 02");
  ASSERT_TRUE(sim.Error(kA, "00010000", false));

  // Non-BCD bytes in the value are refused, not read as a number.
  ASSERT_TRUE(sim.Raw(kB, "00010000", "0a000000"));
  EXPECT_FALSE(Number(h, kB, 0x00010000));
}

}  // namespace

TEST(Dlt645Peer, TcpBusOfTwoMeters) {
  MeterBus sim;
  ASSERT_TRUE(sim.StartTcp("2007", std::string(kA) + "," + kB)) << sim.Output();
  auto h = NewTCPClient("127.0.0.1", sim.Port(), Opt());
  Bus(*h, sim);

  // A meter that is not on the bus, and one that stays silent: time-outs; the other still answers.
  auto absent = Number(*h, "000000000009", 0x00010000);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(net::IsTimeout(absent.error())) << absent.error().What();
  ASSERT_TRUE(sim.Silent(kB, true));
  auto silent = Number(*h, kB, 0x00010000);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(net::IsTimeout(silent.error()));
  EXPECT_TRUE(Number(*h, kA, 0x00010000));

  // Meter A's replies come with meter B's address: refused.
  ASSERT_TRUE(sim.ReplyAs(kA, kB));
  auto crossed = Number(*h, kA, 0x00010000);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().What(), "response address mismatch: expected 112233445566, got 000000000002");
  ASSERT_TRUE(sim.ReplyAs(kA, "-"));
  EXPECT_TRUE(Number(*h, kA, 0x00010000));
}

TEST(Dlt645Peer, WriteAndTripReachTheMeterWithItsPassword) {
  MeterBus sim;
  ASSERT_TRUE(sim.StartTcp("2007", kA)) << sim.Output();
  auto o = Opt();
  o->Address = kA;
  o->Password = "654321";
  auto h = NewTCPClient("127.0.0.1", sim.Port(), o);
  const uint8_t value[] = {0x00, 0x10, 0x00, 0x00};
  auto w = h->WriteData(0x00010000, value);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "response with error code: 04");  // the meter's password is another
  ASSERT_TRUE(sim.Password(kA, "654321"));
  ASSERT_TRUE(h->WriteData(0x00010000, value));
  EXPECT_EQ(sim.Get(kA, "00010000"), "00100000");
  EXPECT_EQ(sim.Tripped(kA), "0");
  auto t = h->Trip();
  ASSERT_TRUE(t) << t.error().What();
  EXPECT_EQ(sim.Tripped(kA), "1");
}

TEST(Dlt645Peer, SerialLine) {
  PtyPair pty;
  if (!pty.Start()) GTEST_SKIP() << "socat not installed";
  MeterBus sim;
  ASSERT_TRUE(sim.StartSerial(pty.B(), "2007", std::string(kA) + "," + kB)) << sim.Output();
  net::SerialConfig cfg;
  cfg.address = pty.A();
  cfg.baud_rate = 2400;
  cfg.parity = "E";
  auto h = NewSerialClient(cfg, Opt());
  Bus(*h, sim);

  // Nobody answering on the line is the serial port's time-out.
  ASSERT_TRUE(sim.Silent(kA, true));
  auto r = Number(*h, kA, 0x00010000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsSerialTimeout(r.error())) << r.error().What();
  ASSERT_TRUE(sim.Silent(kA, false));
  EXPECT_TRUE(Number(*h, kA, 0x00010000));
}

TEST(Dlt645Peer, DtuModemThroughTheGatewaysDtuServer) {
  MeterBus sim;
  ASSERT_TRUE(sim.StartTcp("2007", std::string(kA) + "," + kB)) << sim.Output();
  auto server = std::make_shared<dtu::DTUServer>();
  dtu::Options o;
  o.enabled = true;
  o.host = "127.0.0.1";
  o.port = corvane::testing::FreePort();
  std::jthread serving([&] { (void)server->Run(o); });
  for (int i = 0; i < 200 && server->Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(server->Port(), 0);

  const std::string id = "METER-DTU-000001";
  auto option = Opt();
  option->DTUServer = server;
  auto h = NewDTUClient(id, option);
  auto r = Number(*h, kA, 0x00010000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to send read request: dtu not connected");

  ChildProcess modem;
  ASSERT_TRUE(modem.Start({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/sim/modbus_dtu_modem.py",
                           "127.0.0.1:" + std::to_string(server->Port()), id,
                           "127.0.0.1:" + std::to_string(sim.Port())}));
  ASSERT_TRUE(modem.WaitFor("READY", 10s)) << modem.Output();
  for (int i = 0; i < 200 && !server->GetConn(id); ++i) std::this_thread::sleep_for(10ms);
  Bus(*h, sim);

  modem.Stop();
  for (int i = 0; i < 200 && server->GetConn(id); ++i) std::this_thread::sleep_for(10ms);
  r = Number(*h, kA, 0x00010000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsNetworkError(r.error()) && !net::IsTimeout(r.error())) << r.error().What();
  (void)h->Close();
  server->Shutdown();
}
