// The CIP client against the Logix tag server of tests/sim: every atomic type, STRING and arrays
// in one multi-tag read, a tag larger than one reply (fragmented), an unknown tag failing alone,
// 600 tags across several packets, writes with types learned and cached, refused values, the
// route to a wrong slot, a late reply skipped after a time-out, the keep-alive, a killed
// server; the server against npm st-ethernet-ip; our frames through tshark's dissectors.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "net/fake_conn.h"
#include "net/link.h"
#include "protocol/cip/client.h"
#include "sim/cip_sim.h"
#include "sim/tshark.h"
#include "support/process.h"

using corvane::Value;
using corvane::ValueList;
namespace net = corvane::net;
using namespace corvane::protocol::cip;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::CipSim;

namespace {

// Each test starts its own CipSim, and nothing but this path is shared between tests. Apart from
// the test that runs a Node script, they build a Client through Dial and must connect it before
// the first request. Results are checked from both ends: the client's return values on one side,
// and on the other the simulator's own view through Tag and Command. Two tests also pass a trace
// logger to Dial and turn its hex lines back into bytes, to measure the frames or hand them to
// tshark.
const std::string kSource = CORVANE_SOURCE_DIR;

// Builds the client without connecting it, so a test can check Connect itself. The simulator must
// already be started, because its port is read here. A slot of 2 gives the route "1,2": port 1,
// the backplane, then the slot.
std::unique_ptr<Client> Dial(const CipSim& sim, int slot = 0, Duration timeout = 1s, Duration keepAlive = 0s,
                             net::LineLogger logger = nullptr) {
  Option o;
  o.Host = "127.0.0.1";
  o.Port = ":" + std::to_string(sim.Port());
  o.Route = "1," + std::to_string(slot);
  o.Timeout = timeout;
  o.KeepAlive = keepAlive;
  o.Logger = std::move(logger);
  return std::make_unique<Client>(o);
}

}  // namespace

TEST(CipPeer, ReadsEveryTypeInOneRequest) {
  CipSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  auto c = Dial(sim);
  ASSERT_TRUE(c->Connect());
  EXPECT_TRUE(c->IsConnected());
  EXPECT_NE(c->Session(), 0u);

  // Both lists repeat what the simulator holds: 0, 10 to 90 in DintArr and 0, 3 to 897 in BigArr.
  // The second is built of 64-bit values because BigArr is asked for as Int64, though its elements
  // take 4 bytes each.
  ValueList arr, big;
  for (int i = 0; i < 10; ++i) arr.push_back(Value(int32_t{i * 10}));
  for (int i = 0; i < 300; ++i) big.push_back(Value(static_cast<long long>(i * 3)));
  // The kind asked for need not be the controller's type: SintTag holds the byte 0xFB, which is -5
  // as Int8 and 251 as Uint8. The optional third field is the element count; without it one value
  // comes back, not a list.
  const std::vector<std::pair<TagRead, Value>> want = {
      {{"BoolTag", Kind::Bool}, Value(true)},
      {{"SintTag", Kind::Int8}, Value(int8_t{-5})},
      {{"SintTag", Kind::Uint8}, Value(uint8_t{251})},
      {{"IntTag", Kind::Int16}, Value(int16_t{-1234})},
      {{"DintTag", Kind::Int32}, Value(int32_t{123456})},
      {{"LintTag", Kind::Int64}, Value(9000000000LL)},
      {{"UsintTag", Kind::Uint8}, Value(uint8_t{200})},
      {{"UintTag", Kind::Uint16}, Value(uint16_t{60000})},
      {{"UdintTag", Kind::Uint32}, Value(uint32_t{4000000000u})},
      {{"UlintTag", Kind::Uint64}, Value(18000000000000000000ull)},
      {{"RealTag", Kind::Float32}, Value(1.5f)},
      {{"LrealTag", Kind::Float64}, Value(2.25)},
      {{"StrTag", Kind::String}, Value("Hello Logix")},
      {{"DintArr", Kind::Int32, 10}, Value(arr)},
      {{"DintArr[4]", Kind::Int32}, Value(int32_t{40})},
      {{"BigArr", Kind::Int64, 300}, Value(big)},  // 1200 bytes: fragmented
  };
  std::vector<TagRead> reads;
  for (const auto& [r, v] : want) reads.push_back(r);
  // The failing reads go last, so their results sit at want.size(), +1 and +2. The checks below
  // rely on this order.
  reads.push_back({"NoSuchTag", Kind::Int32});
  reads.push_back({"StrTag", Kind::Int32});
  reads.push_back({"bad-name", Kind::Int32});
  // The outer result stands for the exchange as a whole and each element for its own tag, so this
  // succeeds although three of the tags cannot be read.
  auto got = c->ReadTags(reads);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), reads.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE((*got)[i]) << reads[i].Tag << ": " << (*got)[i].error().What();
    EXPECT_EQ(*(*got)[i], want[i].second) << reads[i].Tag << " = " << (*got)[i]->ToText();
  }
  // Each failure stays with its own tag.
  const auto& unknown = (*got)[want.size()];
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "CIP error 0x04 (path segment error)");
  // A CIP status means that the server did answer, so callers must not treat it as a lost
  // connection.
  EXPECT_FALSE(net::IsNetworkError(unknown.error()));
  // StrTag exists and its neighbour above reads well as a string; only the kind asked for does not
  // fit, hence a type error and not a CIP status.
  EXPECT_TRUE((*got)[want.size() + 1].error().Is(kCodeType));
  EXPECT_EQ((*got)[want.size() + 2].error().What(), "invalid tag name: \"bad-name\"");
  // Reading fills the type cache. A STRING is a structure, so its entry needs the structure handle
  // beside the type code; an atomic LINT needs the code alone.
  EXPECT_EQ(c->CachedType("StrTag"), (TagType{kTypeStruct, kStringHandle}));
  EXPECT_EQ(c->CachedType("LintTag"), (TagType{kTypeLint}));
  ASSERT_TRUE(c->Disconnect());
  EXPECT_FALSE(c->IsConnected());
}

TEST(CipPeer, ManyTagsAcrossPackets) {
  CipSim sim;
  ASSERT_TRUE(sim.Start({"--tags", "50"})) << sim.Output();
  // Declared before the client, so the client that holds the logger is destroyed first.
  corvane::testing::Trace trace;
  auto c = Dial(sim, 0, 1s, 0s, trace.Logger());
  ASSERT_TRUE(c->Connect());
  std::vector<TagRead> reads;
  // Three requests per round put the DINT at 3i, the STRING at 3i+1 and the LREAL at 3i+2. For i =
  // 7 these are results 21 to 23, expected as 707, "text 7" and 7.25, which also proves that
  // results keep the request order across packets.
  for (int i = 0; i < 50; ++i) {
    reads.push_back({"DINT_" + std::to_string(i), Kind::Int32});
    reads.push_back({"STRING_" + std::to_string(i), Kind::String});
    reads.push_back({"LREAL_" + std::to_string(i), Kind::Float64});
  }
  auto got = c->ReadTags(reads);
  ASSERT_TRUE(got) << got.error().What();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(*(*got)[3 * i], Value(int32_t{i * 100 + 7}));
    EXPECT_EQ(*(*got)[3 * i + 1], Value("text " + std::to_string(i)));
    EXPECT_EQ(*(*got)[3 * i + 2], Value(i + 0.25));
  }
  // Several packets, none longer than an unconnected message may be.
  size_t sends = 0;
  for (const auto& l : trace.Lines()) {
    if (!l.starts_with("send ")) continue;
    ++sends;
    // kMaxMessage bounds the embedded message only; the other terms allow 54 bytes for what is
    // wrapped around it.
    EXPECT_LE(corvane::testing::FromHexSpaced(l.substr(5)).size(), 24 + 16 + 10 + kMaxMessage + 4);
  }
  EXPECT_GT(sends, 10u);  // 50 STRINGs alone need more than ten replies
}

// The steps build on one another: the refused writes are checked against the -100 and 321 that the
// batch left behind, and the last step needs the type cached by the first.
TEST(CipPeer, WritesLearnTheTypeAndRefuseWhatDoesNotFit) {
  CipSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  auto c = Dial(sim);
  ASSERT_TRUE(c->Connect());
  // No read before: the type is read once, then cached.
  EXPECT_FALSE(c->CachedType("DintTag"));
  ASSERT_TRUE(c->WriteTag("DintTag", Value(int32_t{-77})));
  EXPECT_EQ(sim.Tag("DintTag"), "-77");
  EXPECT_EQ(c->CachedType("DintTag"), (TagType{kTypeDint}));

  // None of these tags was read before, so the batch has to learn their types too. UlintTag gets a
  // value above the signed 64-bit maximum, and DintArr[9] must change one element and leave the
  // other nine alone.
  const std::vector<std::pair<std::string, Value>> batch = {
      {"BoolTag", Value(false)},          {"SintTag", Value(int8_t{-100})},
      {"IntTag", Value(int16_t{321})},    {"LintTag", Value(-9000000001LL)},
      {"UsintTag", Value(uint8_t{7})},    {"UintTag", Value(uint16_t{65535})},
      {"UdintTag", Value(uint32_t{1})},   {"UlintTag", Value(12345678901234567890ull)},
      {"RealTag", Value(-0.5f)},          {"LrealTag", Value(1e100)},
      {"StrTag", Value("written")},       {"DintArr[9]", Value(int32_t{999})},
  };
  ASSERT_TRUE(c->WriteTags(batch));
  const std::vector<std::pair<std::string, std::string>> readBack = {
      {"BoolTag", "0"},     {"SintTag", "-100"}, {"IntTag", "321"},   {"LintTag", "-9000000001"},
      {"UsintTag", "7"},    {"UintTag", "65535"}, {"UdintTag", "1"},   {"UlintTag", "12345678901234567890"},
      {"RealTag", "-0.5"},  {"LrealTag", "1e+100"}, {"StrTag", "written"},
      {"DintArr", "0 10 20 30 40 50 60 70 80 999"},
  };
  for (const auto& [tag, text] : readBack) EXPECT_EQ(sim.Tag(tag), text) << tag;

  // The value is judged, not its C++ type: a 64-bit 7 would fit, 300 lies outside -128 to 127. The
  // unchanged -100 shows that no truncated byte was written.
  auto big = c->WriteTag("SintTag", Value(300LL));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "tag SintTag: value 300 out of range for SINT");
  EXPECT_EQ(sim.Tag("SintTag"), "-100");
  // A Logix STRING holds 82 characters, so 83 is the shortest text that must be refused.
  EXPECT_FALSE(c->WriteTag("StrTag", Value(std::string(83, 'x'))));
  auto unknown = c->WriteTag("NoSuchTag", Value(int32_t{1}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "tag NoSuchTag: CIP error 0x04 (path segment error)");
  // A batch stops at its first bad value: nothing of it is written.
  ASSERT_FALSE(c->WriteTags(std::vector<std::pair<std::string, Value>>{{"IntTag", Value(int16_t{1})},
                                                                       {"SintTag", Value(1000LL)}}));
  // IntTag came first in that batch and its value was good; writing tag by tag while checking
  // would have left 1 here.
  EXPECT_EQ(sim.Tag("IntTag"), "321");
  // A tag the controller no longer has: its status, though the type was cached.
  ASSERT_EQ(sim.Command("unknown DintTag"), "ok");
  // With the type cached no type read comes first, so the refusal has to come from the write
  // itself.
  auto gone = c->WriteTag("DintTag", Value(int32_t{5}));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kCodeStatus)) << gone.error().What();
}

TEST(CipPeer, RouteTimeoutsKeepAliveAndLoss) {
  CipSim sim;
  ASSERT_TRUE(sim.Start({"--slot", "2"})) << sim.Output();
  // The route names slot 0: the Connection Manager refuses, the connection stays.
  auto wrong = Dial(sim, 0);
  ASSERT_TRUE(wrong->Connect());
  auto r = wrong->ReadTags(std::vector<TagRead>{{"DintTag", Kind::Int32}});
  ASSERT_FALSE(r);
  // The routing wrapper was refused before any tag service ran, so the whole call fails instead of
  // a single tag's result.
  EXPECT_EQ(r.error().What(), "unconnected send: CIP error 0x01 (connection failure) ext 0x0312");
  EXPECT_FALSE(net::IsNetworkError(r.error()));
  EXPECT_TRUE(wrong->IsConnected());

  // The waits below depend on these two values: 300 ms until a request times out, 150 ms between
  // keep-alives.
  auto c = Dial(sim, 2, 300ms, 150ms);
  ASSERT_TRUE(c->Connect());
  const std::vector<TagRead> one{{"DintTag", Kind::Int32}};
  // Another tag with another type and value, so a stale DintTag reply cannot pass for this one.
  const std::vector<TagRead> other{{"IntTag", Kind::Int16}};
  ASSERT_TRUE(c->ReadTags(one));

  // A reply later than the time-out: a time-out, the connection stays and the late reply is
  // skipped, never taken for the next request's.
  ASSERT_EQ(sim.Command("delay 450"), "ok");
  // The reply comes 450 ms after the request, about 150 ms after the client has given up.
  auto late = c->ReadTags(one);
  ASSERT_FALSE(late);
  EXPECT_TRUE(net::IsTimeout(late.error()));
  EXPECT_TRUE(c->IsConnected());
  ASSERT_EQ(sim.Command("delay 0"), "ok");
  // Gives the late reply time to arrive, so that it is already waiting when the next request goes
  // out.
  std::this_thread::sleep_for(300ms);
  auto next = c->ReadTags(other);
  ASSERT_TRUE(next) << next.error().What();
  EXPECT_EQ(*(*next)[0], Value(int16_t{-1234}));

  // Idle: NOPs keep the session; none while requests flow.
  const long before = std::stol(sim.Command("nops"));
  // 700 ms of silence at 150 ms intervals leaves room for about four NOPs; asking for two
  // tolerates a slow machine.
  std::this_thread::sleep_for(700ms);
  EXPECT_GE(std::stol(sim.Command("nops")) - before, 2);

  sim.Kill();
  auto down = c->ReadTags(one);
  ASSERT_FALSE(down);
  EXPECT_TRUE(net::IsNetworkError(down.error())) << down.error().What();
  // A closed connection must be told apart from a slow reply: the time-out above kept the
  // connection, this failure drops it.
  EXPECT_FALSE(net::IsTimeout(down.error())) << down.error().What();
  EXPECT_FALSE(c->IsConnected());
  auto after = c->ReadTags(one);  // no automatic reconnection
  ASSERT_FALSE(after);
  EXPECT_TRUE(net::IsNetworkError(after.error()));
}

// Client code from elsewhere drives the simulator here, since our client and our simulator could
// share the same misreading of the protocol and still agree.
TEST(CipPeer, SimulatorAgreesWithAnIndependentClient) {
  const std::string js = kSource + "/tests/peers-js";
  ASSERT_TRUE(std::filesystem::exists(js + "/node_modules/st-ethernet-ip"))
      << "tests/peers-js/node_modules/st-ethernet-ip is missing (scripts/install-deps.sh --peers runs npm ci)";
  CipSim sim;
  ASSERT_TRUE(sim.Start({"--slot", "1"})) << sim.Output();
  ChildProcess node;
  ASSERT_TRUE(node.Start({"/usr/bin/node", js + "/cip_client.js", std::to_string(sim.Port()), "1"}));
  auto line = node.WaitFor("{", 20s);
  ASSERT_TRUE(line) << node.Output();
  // WaitFor hands back the text behind its marker, so the brace is put back before searching.
  const std::string out = "{" + *line;
  for (const char* want : {"\"DintTag\":123456", "\"IntTag\":-1234", "\"SintTag\":-5", "\"BoolTag\":true",
                           "\"RealTag\":1.5", "\"DintArr\":[0,10,20,30,40,50,60,70,80,90]", "\"group\":[-1234,1.5]"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // The script writes as well: its output shows the old 123456, the simulator now holds 4242.
  EXPECT_EQ(sim.Tag("DintTag"), "4242");
}

TEST(CipPeer, WiresharkReadsOurFrames) {
  CipSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  corvane::testing::Trace trace;
  auto c = Dial(sim, 0, 1s, 0s, trace.Logger());
  ASSERT_TRUE(c->Connect());
  // The calls are picked for the services they put on the wire: two tags make a Multiple Service
  // Packet, 300 elements need the fragmented read 0x52, the write sends 0x4d and the indexed tag
  // adds a member segment to its path.
  ASSERT_TRUE(c->ReadTags(std::vector<TagRead>{{"DintTag", Kind::Int32}, {"StrTag", Kind::String}}));
  ASSERT_TRUE(c->ReadTags(std::vector<TagRead>{{"BigArr", Kind::Int32, 300}}));
  ASSERT_TRUE(c->WriteTag("RealTag", Value(2.5f)));
  ASSERT_TRUE(c->ReadTags(std::vector<TagRead>{{"DintArr[4]", Kind::Int32}}));
  // Must come before the trace is read, or the Unregister Session frame would be absent from it.
  ASSERT_TRUE(c->Disconnect());
  std::vector<corvane::testing::Packet> packets;
  for (const auto& l : trace.Lines()) {
    if (l.starts_with("send ")) packets.push_back({true, corvane::testing::FromHexSpaced(l.substr(5))});
    if (l.starts_with("recv ")) packets.push_back({false, corvane::testing::FromHexSpaced(l.substr(5))});
  }
  // Catches a trace whose lines no longer start with the expected words, which would leave little
  // or nothing to dissect.
  ASSERT_GE(packets.size(), 10u);
  // 44818 is the registered EtherNet/IP port, given here in place of the simulator's own so that
  // tshark chooses the right dissector.
  const std::string tree = corvane::testing::Dissect(44818, packets, "enip,cip,cipcm");
  // Checked on its own because the searches for bad words at the end would pass on empty output.
  ASSERT_NE(tree.find("EtherNet/IP"), std::string::npos) << "tshark gave nothing";
  // The dissector names the tag services only by number ("Service (0x4c)"): Logix services on a
  // symbolic path are not in its tables.
  for (const char* want : {"Register Session", "Unregister Session", "Send RR Data", "Unconnected Send",
                           "Multiple Service Packet", "Number of Services: 2", "Service Packet #1: 'DintTag' - Service (0x4c)",
                           "Service Packet #2: 'StrTag' - Service (0x4c)", "ANSI Symbol: BigArr", "(0x52) (Request)",
                           "Unknown Service (0x4d) (Request)", "Request Path: DintArr, Member: 0x04", "Route Path: Port: Backplane, Address: 0"})
    EXPECT_NE(tree.find(want), std::string::npos) << want << "\n" << tree;
  // The last two strings stop after the severity, so they match whatever group tshark prints
  // behind it.
  for (const char* bad : {"Malformed", "Expert Info (Warning", "Expert Info (Error"})
    EXPECT_EQ(tree.find(bad), std::string::npos) << bad << "\n" << tree;
}
