// The links against the MC simulator of tests/sim: every frame kind and ASCII form over TCP, the
// ASCII frames over a socat pty pair, and through a DTU modem connected to the gateway's DTU
// server; the simulator itself against an independent client (npm mcprotocol, 1E frames).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "dtu/dtu.h"
#include "protocol/mc/mc.h"
#include "sim/mc_sim.h"
#include "support/ports.h"
#include "support/process.h"

using namespace corvane;
using namespace corvane::protocol::mc;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::McSim;

namespace {

const std::string kSource = CORVANE_SOURCE_DIR;

template <typename F>
bool WaitUntil(F f, std::chrono::milliseconds d) {
  for (auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Reads and writes of word and bit devices through one link, checked in the simulator's memory.
void Exercise(Client& c, McSim& sim, bool bit_devices = true) {
  ASSERT_TRUE(sim.Set("D", 100, {0x1234, 0xABCD}));
  auto d = c.Read("D", 100, 2);
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ(*d, (Bytes{0x34, 0x12, 0xCD, 0xAB}));

  ASSERT_TRUE(c.Write("W", 0x1F, 2, Bytes{0x01, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(sim.Get("W", 0x1F, 2), (std::vector<long>{1, 0xFFFF}));
  ASSERT_TRUE(c.Write("R", 7, 1, Bytes{0x05, 0x00}));
  EXPECT_EQ(sim.Get("R", 7), (std::vector<long>{5}));
  ASSERT_TRUE(sim.Set("ZR", 0x100, {42}));
  EXPECT_EQ(*c.Read("ZR", 0x100, 1), (Bytes{42, 0}));
  if (!bit_devices) return;

  ASSERT_TRUE(c.BitWrite("M", 10, 3, {true, false, true}));
  EXPECT_EQ(sim.Get("M", 10, 3), (std::vector<long>{1, 0, 1}));
  ASSERT_TRUE(sim.Set("X", 0x20, {1, 1, 0, 1, 0}));
  auto x = c.BitRead("X", 0x20, 5);
  ASSERT_TRUE(x) << x.error().What();
  EXPECT_EQ(*x, (Bits{true, true, false, true, false}));
  ASSERT_TRUE(c.BitWrite("Y", 0, 1, {true}));
  EXPECT_EQ(sim.Get("Y", 0), (std::vector<long>{1}));
  ASSERT_TRUE(sim.Set("B", 0x10, {0, 1}));
  EXPECT_EQ(*c.BitRead("B", 0x10, 2), (Bits{false, true}));
}

std::shared_ptr<Option> TcpOption(const McSim& sim, int form = 0) {
  auto o = CreateDefaultOption();
  o->IP = "127.0.0.1";
  o->Port = sim.Port();
  o->Form = form;
  return o;
}

}  // namespace

TEST(McPeer, EveryFrameOverTcp) {
  struct Case {
    std::string frame;
    int form;
    std::shared_ptr<Client> (*make)(std::shared_ptr<Option>);
  };
  const Case cases[] = {
      {"3E", 0, NewClient3E},         {"1E", 0, NewClient1E},         {"3C", 1, NewClient3COverTCP},
      {"3C", 2, NewClient3COverTCP},  {"3C", 3, NewClient3COverTCP},  {"3C", 4, NewClient3COverTCP},
      {"1C", 1, NewClient1COverTCP},  {"1C", 2, NewClient1COverTCP},  {"1C", 3, NewClient1COverTCP},
      {"1C", 4, NewClient1COverTCP},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.frame + " form " + std::to_string(k.form));
    McSim sim;
    ASSERT_TRUE(sim.Start({"--frame", k.frame, "--form", std::to_string(k.form ? k.form : 1)})) << sim.Output();
    auto c = k.make(TcpOption(sim, k.form));
    Exercise(*c, sim);
    // A device the station refuses comes back as its error, and the link stays usable.
    auto refused = c->Read("Q", 0, 2);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(net::IsNetworkError(refused.error())) << refused.error().What();
    EXPECT_TRUE(c->Read("D", 0, 1));
  }
}

TEST(McPeer, TcpTimeoutsAndConnectFailures) {
  McSim sim;
  ASSERT_TRUE(sim.Start({"--frame", "3E", "--station", "0"}));
  auto o = TcpOption(sim);
  o->ReadTimeout = 100ms;
  auto c = NewClient3E(o);
  ASSERT_TRUE(c->Read("D", 0, 1));
  // A station that does not answer: a network time-out, and the next answer is the right one.
  o->StationNum = 3;
  auto silent = c->Read("D", 0, 1);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(net::IsTimeout(silent.error())) << silent.error().What();
  o->StationNum = 0;
  ASSERT_TRUE(sim.Set("D", 5, {77}));
  EXPECT_EQ(*c->Read("D", 5, 1), (Bytes{77, 0}));

  // Nobody listening: the dial error, not a time-out.
  sim.Kill();
  ASSERT_TRUE(c->Close());
  auto down = c->Connect();
  ASSERT_FALSE(down);
  EXPECT_TRUE(net::IsNetworkError(down.error()));
  EXPECT_FALSE(net::IsTimeout(down.error()));
}

TEST(McPeer, AsciiFramesOverASerialLine) {
  for (const std::string frame : {"3C", "1C"}) {
    SCOPED_TRACE(frame);
    corvane::testing::PtyPair pty;
    ASSERT_TRUE(pty.Start()) << "socat is required (scripts/install-deps.sh)";
    McSim sim;
    ASSERT_TRUE(sim.Start({"--frame", frame, "--form", "4", "--serial", pty.B()})) << sim.Output();
    auto o = CreateDefaultOption();
    o->SerialConf.address = pty.A();
    o->SerialConf.baud_rate = 19200;
    o->Form = 4;
    o->ReadTimeout = Duration::zero();
    auto c = frame == "3C" ? NewClient3C(o) : NewClient1C(o);
    Exercise(*c, sim);
    // The port opened with a read time-out of 0 keeps 1 s, and so does the port's own.
    EXPECT_EQ(o->ReadTimeout, std::chrono::seconds(1));
    EXPECT_EQ(o->SerialTimeout, std::chrono::seconds(1));
  }
}

TEST(McPeer, AsciiFramesThroughADtuModem) {
  auto& server = dtu::Default();
  const int port = corvane::testing::FreePort();
  std::jthread serving([&] {
    dtu::Options opts;
    opts.enabled = true;
    opts.host = "127.0.0.1";
    opts.port = port;  // the server takes 0 for its default port, which other tests use too
    (void)server.Run(opts);
  });
  ASSERT_TRUE(WaitUntil([&] { return server.Running() && server.Port() != 0; }, 5s));
  McSim sim;
  ASSERT_TRUE(sim.Start({"--frame", "3C", "--form", "1", "--dtu-sum"})) << sim.Output();

  auto o = CreateDefaultOption();
  o->DTUID = "CORVANE-MC-00001";
  o->DTUServer = std::shared_ptr<net::DTUConnector>(std::shared_ptr<void>(), &server);
  o->Form = 1;
  auto c = NewClient3COverDTU(o);
  auto none = c->Read("D", 0, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "dtu not connected");

  ChildProcess modem;
  ASSERT_TRUE(modem.Start({"/usr/bin/python3", kSource + "/tests/sim/modbus_dtu_modem.py",
                           "127.0.0.1:" + std::to_string(server.Port()), o->DTUID, sim.Address()}));
  ASSERT_TRUE(modem.WaitFor("READY", 10s)) << modem.Output();
  ASSERT_TRUE(WaitUntil([&] { return server.GetConn(o->DTUID) != nullptr; }, 5s));
  Exercise(*c, sim);
  server.Shutdown();
}

TEST(McPeer, SimulatorAgreesWithAnIndependentClient) {
  const std::string js = kSource + "/tests/peers-js";
  ASSERT_TRUE(std::filesystem::exists(js + "/node_modules/mcprotocol"))
      << "tests/peers-js/node_modules/mcprotocol is missing (scripts/install-deps.sh --peers runs npm ci)";
  McSim sim;
  ASSERT_TRUE(sim.Start({"--frame", "1E"}));
  auto run = [&](std::vector<std::string> args) {
    ChildProcess node;
    std::vector<std::string> argv{"/usr/bin/node", js + "/mc_client.js", std::to_string(sim.Port())};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(node.Start(argv));
    auto line = node.WaitFor("{", 20s);
    return line ? "{" + *line : node.Output();
  };
  // Its writes land in the simulator's memory.
  EXPECT_NE(run({"write", "DW"}).find("\"sent\":true"), std::string::npos);
  EXPECT_NE(run({"write", "MW"}).find("\"sent\":true"), std::string::npos);
  EXPECT_EQ(sim.Get("D", 200, 3), (std::vector<long>{1234, 0xFFFF, 7}));
  EXPECT_EQ(sim.Get("M", 10, 3), (std::vector<long>{1, 0, 1}));
  // Its reads see the simulator's memory (D N starts as N; X0..X7 set here).
  ASSERT_TRUE(sim.Set("X", 0, {1, 0, 1, 1}));
  const std::string read = run({"read"});
  EXPECT_NE(read.find("\"D0\":[0,1,2,3,4]"), std::string::npos) << read;
  EXPECT_NE(read.find("\"DW\":[1234,-1,7]"), std::string::npos) << read;
  EXPECT_NE(read.find("\"MW\":[true,false,true]"), std::string::npos) << read;
  EXPECT_NE(read.find("\"X\":[true,false,true,true,false,false,false,false]"), std::string::npos) << read;
}
