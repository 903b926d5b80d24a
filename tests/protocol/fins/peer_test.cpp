// The FINS/TCP client against the simulator of tests/sim: the handshake, word, byte, string,
// bit and clock commands, the reply checks (SID, end code, FINS/TCP error code, handshake
// error), a time-out that drops the connection so the late reply is never taken, the idle
// close; the simulator against npm omron-fins; our frames through tshark's omron dissector.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "net/fake_conn.h"
#include "support/process.h"
#include "protocol/fins/fins.h"
#include "sim/fins_sim.h"
#include "sim/tshark.h"

using namespace corvane;
using namespace corvane::protocol::fins;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::FinsSim;

namespace {

const std::string kSource = CORVANE_SOURCE_DIR;
constexpr FinsAddress kPlc{0, 1, 0}, kUs{0, 10, 0};

std::unique_ptr<Client> Dial(const FinsSim& sim, Duration timeout = 500ms, Duration idle = 0s) {
  return NewTCPClient(sim.Address(), kPlc, kUs, 1s, timeout, idle);
}

}  // namespace

TEST(FinsPeer, ReadsAndWritesEveryKind) {
  FinsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  auto c = Dial(sim);
  ASSERT_TRUE(c->Connect());
  EXPECT_TRUE(c->IsConnected());
  auto& t = static_cast<TcpTransporter&>(c->GetTransporter());
  EXPECT_EQ(t.LocalNode(), 10);
  EXPECT_EQ(t.RemoteNode(), 1);

  EXPECT_EQ(*c->ReadWords(0x82, 100, 3), (std::vector<uint16_t>{100, 101, 102}));
  ASSERT_TRUE(c->WriteWords(0x82, 200, std::vector<uint16_t>{0x1234, 0xFFFE}));
  EXPECT_EQ(sim.Get("DM", 200, 2), (std::vector<long>{0x1234, 0xFFFE}));
  EXPECT_EQ(*c->ReadBytes(0x82, 200, 2), (Bytes{0x12, 0x34, 0xFF, 0xFE}));
  ASSERT_TRUE(c->WriteBytes(0xB2, 5, Bytes{0xAB, 0xCD}));
  EXPECT_EQ(sim.Get("HR", 5), (std::vector<long>{0xABCD}));
  EXPECT_FALSE(c->WriteBytes(0xB2, 5, Bytes{0xAB}));  // a word area takes whole words

  ASSERT_TRUE(c->WriteString(0x82, 300, "ABC"));
  EXPECT_EQ(sim.Get("DM", 300, 2), (std::vector<long>{'A' << 8 | 'B', 'C' << 8}));
  EXPECT_EQ(*c->ReadString(0x82, 300, 2), "ABC");

  ASSERT_TRUE(sim.Set("CIO", 10, {0b1000'0000'0010'0000}));
  EXPECT_EQ(*c->ReadBits(0x30, 10, 5, 1), (std::vector<bool>{true}));
  EXPECT_EQ(*c->ReadBits(0x30, 10, 14, 3), (std::vector<bool>{false, true, false}));  // runs into CIO11
  ASSERT_TRUE(c->SetBit(0x31, 3, 15));
  EXPECT_EQ(sim.Get("WR", 3), (std::vector<long>{0x8000}));
  ASSERT_TRUE(c->ToggleBit(0x31, 3, 15));
  ASSERT_TRUE(c->ToggleBit(0x31, 3, 0));
  EXPECT_EQ(sim.Get("WR", 3), (std::vector<long>{0x0001}));
  ASSERT_TRUE(c->ResetBit(0x31, 3, 0));
  EXPECT_EQ(sim.Get("WR", 3), (std::vector<long>{0}));
  ASSERT_TRUE(c->WriteBits(0x09, 7, 0, {true, false, true}));  // timer completion flags
  EXPECT_EQ(sim.Get("TS", 7, 3), (std::vector<long>{1, 0, 1}));

  auto clock = c->ReadClock();
  ASSERT_TRUE(clock) << clock.error().What();
  EXPECT_LT(std::chrono::abs(*clock - std::chrono::system_clock::now()), 5s);

  // The destination's end code.
  auto bad = c->ReadWords(0x7F, 0, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "error reported by destination, end code 0x1101");
  EXPECT_TRUE(bad.error().Is(kCodeEndCode));
  EXPECT_EQ(c->ReadWords(0x82, 32767, 2).error().What(), "error reported by destination, end code 0x1103");
  EXPECT_EQ(sim.Command("handshakes"), "1");  // all of it on one connection
}

TEST(FinsPeer, ReplyChecks) {
  FinsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  auto c = Dial(sim);

  // A reply to another command: refused, the connection kept.
  ASSERT_EQ(sim.Command("sid 1"), "ok");
  auto wrong = c->ReadWords(0x82, 1, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What(), "sid mismatch");
  ASSERT_EQ(sim.Command("sid 0"), "ok");
  EXPECT_EQ(*c->ReadWords(0x82, 1, 1), (std::vector<uint16_t>{1}));
  EXPECT_EQ(sim.Command("handshakes"), "1");

  // A reply shorter than the read needs.
  ASSERT_EQ(sim.Command("endcode 0"), "ok");  // forced end code 0: no data
  auto shortData = c->ReadWords(0x82, 1, 2);
  ASSERT_FALSE(shortData);
  EXPECT_TRUE(shortData.error().Is(kCodeMalformed)) << shortData.error().What();

  // A FINS/TCP error code closes the connection; the next command dials and handshakes again.
  ASSERT_EQ(sim.Command("tcperror 3"), "ok");
  auto tcp = c->ReadWords(0x82, 1, 1);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().What(), "The command is not supported");
  EXPECT_TRUE(tcp.error().Is(kCodeTcpError));
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(*c->ReadWords(0x82, 2, 1), (std::vector<uint16_t>{2}));
  EXPECT_EQ(sim.Command("handshakes"), "2");

  // A handshake refused: "iso connect error" around the code, and the connection closed.
  c->Close();
  ASSERT_EQ(sim.Command("handshake 36"), "ok");
  auto refused = c->Connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "iso connect error: The same FINS node address is being used by the client and server");
  EXPECT_FALSE(c->IsConnected());
  EXPECT_TRUE(c->Connect());

  // Nobody listening: the dial error.
  sim.Kill();
  c->Close();
  auto down = c->Connect();
  ASSERT_FALSE(down);
  EXPECT_TRUE(net::IsNetworkError(down.error()));
  EXPECT_FALSE(net::IsTimeout(down.error()));
}

TEST(FinsPeer, LateReplyIsNeverTheNextAnswer) {
  FinsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  auto c = Dial(sim, 200ms);
  ASSERT_TRUE(sim.Set("DM", 10, {111}));
  ASSERT_TRUE(sim.Set("DM", 11, {222}));
  ASSERT_EQ(sim.Command("delay 400"), "ok");
  auto late = c->ReadWords(0x82, 10, 1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(net::IsTimeout(late.error()));
  EXPECT_FALSE(c->IsConnected());  // the time-out dropped the connection
  ASSERT_EQ(sim.Command("delay 0"), "ok");
  std::this_thread::sleep_for(300ms);  // the late reply is on its way to the old connection
  EXPECT_EQ(*c->ReadWords(0x82, 11, 1), (std::vector<uint16_t>{222}));

  // A frame the PLC never answers: a time-out too.
  ASSERT_EQ(sim.Command("drop 1"), "ok");
  EXPECT_TRUE(net::IsTimeout(c->ReadWords(0x82, 10, 1).error()));
  EXPECT_EQ(*c->ReadWords(0x82, 10, 1), (std::vector<uint16_t>{111}));
}

TEST(FinsPeer, IdleCloseThenReconnect) {
  FinsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  corvane::testing::Trace trace;
  auto c = Dial(sim, 500ms, 300ms);
  c->SetLogger(trace.Logger());
  ASSERT_TRUE(c->ReadWords(0x82, 1, 1));
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(c->IsConnected());
  bool idle = false;
  for (const auto& l : trace.Lines()) idle |= l.starts_with("fins: closing connection due to idle timeout: 300ms");
  EXPECT_TRUE(idle);
  EXPECT_EQ(*c->ReadWords(0x82, 1, 1), (std::vector<uint16_t>{1}));
  EXPECT_EQ(sim.Command("handshakes"), "2");
}

TEST(FinsPeer, SimulatorAgreesWithAnIndependentClient) {
  const std::string js = kSource + "/tests/peers-js";
  ASSERT_TRUE(std::filesystem::exists(js + "/node_modules/omron-fins"))
      << "tests/peers-js/node_modules/omron-fins is missing (scripts/install-deps.sh --peers runs npm ci)";
  FinsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  ASSERT_TRUE(sim.Set("CIO", 10, {0b0101}));
  ChildProcess node;
  ASSERT_TRUE(node.Start({"/usr/bin/node", js + "/fins_client.js", std::to_string(sim.Port())}));
  auto line = node.WaitFor("{", 20s);
  ASSERT_TRUE(line) << node.Output();
  const std::string out = "{" + *line;
  EXPECT_NE(out.find("\"D100\":[100,101,102]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"D200\":[1234,-1,7]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"CIO10\":[1,0,1,0]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"CIO20_3\":[1]"), std::string::npos) << out;
  EXPECT_EQ(sim.Get("DM", 200, 3), (std::vector<long>{1234, 0xFFFF, 7}));
  EXPECT_EQ(sim.Get("CIO", 20), (std::vector<long>{0b1000}));
}

TEST(FinsPeer, WiresharkReadsOurFrames) {
  FinsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  corvane::testing::Trace trace;
  auto c = Dial(sim);
  c->SetLogger(trace.Logger());
  ASSERT_TRUE(c->ReadWords(0x82, 100, 2));
  ASSERT_TRUE(c->WriteBits(0x30, 20, 3, {true}));
  // "fins: send <message>" and "fins: recv <header> <body>" lines hold the bytes on the wire.
  std::vector<corvane::testing::Packet> packets;
  for (const auto& l : trace.Lines()) {
    if (l.starts_with("fins: send ")) packets.push_back({true, corvane::testing::FromHexSpaced(l.substr(11))});
    if (l.starts_with("fins: recv ")) packets.push_back({false, corvane::testing::FromHexSpaced(l.substr(11))});
  }
  ASSERT_EQ(packets.size(), 4u);
  const std::string tree = corvane::testing::Dissect(9600, packets, "omron");
  ASSERT_NE(tree.find("OMRON FINS"), std::string::npos) << "tshark gave nothing";
  for (const char* want : {"Command: Frame Send (0x00000002)", "Command CODE: Memory Area Read (0x0101)",
                           "Memory Area Code: DM : Word contents (0x82)", "Beginning address: 0x0064",
                           "Number of items: 2", "Command CODE: Memory Area Write (0x0102)",
                           "Memory Area Code: CS1 mode: CIO Area : Bit status (0x30)", "Beginning address bits: 0x03",
                           "Response code: Normal completion (0x0000)", "Destination node number: SYSMAC NET / LINK (0x01)",
                           "Source node number: SYSMAC NET / LINK (0x0a)", "Service ID: 0x01", "Service ID: 0x02"})
    EXPECT_NE(tree.find(want), std::string::npos) << want << "\n" << tree;
  EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
}
