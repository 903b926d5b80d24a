// The Host Link collector against the Host Link simulator over TCP: every kind of point, writes
// of every value type read back as written, a bit write by reading and rewriting its word (the
// frames as the PLC received them), writes to the point's own unit, refusals that leave the PLC
// alone, a silent unit going offline after readTimeoutTimes + 1 time-outs and back, the PLC
// killed and started again.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/hostlink/collector.h"
#include "driver/hostlink/descriptor.h"
#include "driver/plc/collector_fixture.h"
#include "sim/hostlink_sim.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::hostlink;
using namespace std::chrono_literals;
using corvane::testing::HostLinkSim;
using corvane::testing::Req;
using corvane::testing::WaitUntil;

namespace {

class HostLinkCollectorTest : public corvane::testing::PlcCollectorTest<hostlink::Collector, HostLinkChannel> {
 protected:
  void SetUp() override {
    Register();
    PlcCollectorTest::SetUp();
  }
};

}  // namespace

TEST_F(HostLinkCollectorTest, TcpReadsEveryKindAndWritesReadBackAsWritten) {
  HostLinkSim sim;
  ASSERT_TRUE(sim.StartTcp(0, "0,1,2")) << sim.Output();
  ASSERT_TRUE(sim.Set("D", 100, {1234}));
  ASSERT_TRUE(sim.Set("D", 110, {0x0001, 0x86A0}));  // 100000, the high word first
  ASSERT_TRUE(sim.Set("H", 20, {0x4321}));
  ASSERT_TRUE(sim.Set("D", 200, {0x4142, 0x4344}));
  ASSERT_TRUE(sim.Set("R", 30, {0x1200}));
  ASSERT_TRUE(sim.Set("D", 120, {0x4120, 0x0000}));  // 10.0
  ASSERT_TRUE(sim.Set("C", 5, {7}));
  ASSERT_TRUE(sim.Set("D@1", 0, {77}));
  AddPoint({.id = "word", .addr = "DM100"});
  AddPoint({.id = "dword", .vt = "int32", .addr = "DM110"});
  AddPoint({.id = "bcd", .vt = "bcd16", .addr = "HR20"});
  AddPoint({.id = "text", .type = "string", .vt = "ascii", .addr = "DM200.4L"});
  AddPoint({.id = "bit", .type = "bool", .vt = "bit", .addr = "CIO30.3"});
  AddPoint({.id = "float", .type = "float", .vt = "float32", .addr = "DM120"});
  AddPoint({.id = "timer", .addr = "TC5"});
  AddPoint({.id = "flag", .type = "bool", .vt = "bit", .addr = "DM10.3"});
  AddPoint({.id = "u16", .vt = "uint16", .addr = "DM130"});
  AddPoint({.id = "u32", .vt = "uint32", .addr = "DM131"});
  AddPoint({.id = "i64", .vt = "int64", .addr = "DM140"});
  AddPoint({.id = "f64", .type = "double", .vt = "float64", .addr = "DM150"});
  AddPoint({.device = "plc1", .id = "word", .addr = "D0", .dev_addr = "1"});
  AddPoint({.device = "plc2", .id = "word", .addr = "D0", .dev_addr = "2"});
  auto c = Run(Row(Tcp(sim.Port()), kProtocol));
  EXPECT_TRUE(WaitValue("word", Value(int64_t{1234}), 0, 10s, "plc0")) << Console();
  EXPECT_TRUE(WaitValue("dword", Value(int64_t{100000}), 0, 2s, "plc0"));
  EXPECT_TRUE(WaitValue("bcd", Value(int64_t{4321}), 0, 2s, "plc0"));
  EXPECT_TRUE(WaitValue("text", Value("ABCD"), 0, 2s, "plc0"));
  EXPECT_TRUE(WaitValue("bit", Value(false), 0, 2s, "plc0"));
  EXPECT_TRUE(WaitValue("timer", Value(int64_t{7}), 0, 2s, "plc0"));
  EXPECT_TRUE(WaitUntil([&] { auto d = Last("plc0", "float"); return d && d->Value.ToDouble().value_or(0) == 10.0; }, 2s));
  EXPECT_TRUE(WaitValue("word", Value(int64_t{77}), 0, 2s, "plc1"));

  // Every value type: what is written is read back, never with its bytes swapped (1, not 256).
  struct W {
    std::string point, text;
    Value back;
  };
  const W writes[] = {
      {"word", "1", Value(int64_t{1})},          {"word", "-2", Value(int64_t{-2})},
      {"dword", "1", Value(int64_t{1})},         {"dword", "-100000", Value(int64_t{-100000})},
      {"u16", "65535", Value(int64_t{65535})},   {"u32", "4000000000", Value(int64_t{4000000000})},
      {"i64", "-9000000000", Value(int64_t{-9000000000})}, {"timer", "300", Value(int64_t{300})},
  };
  for (const auto& w : writes) {
    ASSERT_TRUE(c->SetValue(Req("plc0", w.point, w.text))) << w.point << " " << w.text;
    EXPECT_TRUE(WaitValue(w.point, w.back, 0, 3s, "plc0")) << w.point << " " << w.text;
  }
  EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{0xFFFE}));
  ASSERT_TRUE(c->SetValue(Req("plc0", "float", "1.5")));
  EXPECT_EQ(sim.Get("D", 120, 2), (std::vector<long>{0x3FC0, 0x0000}));
  ASSERT_TRUE(c->SetValue(Req("plc0", "f64", "-2.25")));
  EXPECT_TRUE(WaitUntil([&] { auto d = Last("plc0", "f64"); return d && d->Value.ToDouble().value_or(0) == -2.25; }, 3s));

  // DM10.3 true: DM10 read (RD 00100001), the bit set and DM10 written back (WD 00100008).
  const size_t from = sim.Received().size();
  ASSERT_TRUE(c->SetValue(Req("plc0", "flag", "true")));
  // The write holds the collector's lock: the word's read comes right before its write, no poll
  // between them.
  const auto got = sim.Received(from);
  const std::string read = "@00RD00100001" + protocol::hostlink::fcs("@00RD00100001");
  const std::string write = "@00WD00100008" + protocol::hostlink::fcs("@00WD00100008");
  const auto at = std::find(got.begin(), got.end(), write);
  ASSERT_NE(at, got.end()) << ::testing::PrintToString(got);
  ASSERT_NE(at, got.begin());
  EXPECT_EQ(*(at - 1), read) << ::testing::PrintToString(got);
  // One write of the word, nothing written again.
  auto writes_word = [&](const std::string& f) { return f.substr(0, 9) == write.substr(0, 9); };
  EXPECT_EQ(std::count_if(got.begin(), got.end(), writes_word), 1);
  EXPECT_TRUE(WaitValue("flag", Value(true), 0, 3s, "plc0"));
  // The other bits of the word stay.
  ASSERT_TRUE(c->SetValue(Req("plc0", "bit", "true")));
  EXPECT_EQ(sim.Get("R", 30), (std::vector<long>{0x1208}));
  ASSERT_TRUE(c->SetValue(Req("plc0", "bit", "0")));
  EXPECT_EQ(sim.Get("R", 30), (std::vector<long>{0x1200}));

  // A write to unit 2 while the channel polls units 0 and 1 goes to unit 02.
  const size_t before = sim.Received().size();
  ASSERT_TRUE(c->SetValue(Req("plc2", "word", "5")));
  EXPECT_EQ(sim.Get("D@2", 0), (std::vector<long>{5}));
  bool to_two = false;
  for (const auto& f : sim.Received(before)) to_two |= f.starts_with("@02WD00000005");
  EXPECT_TRUE(to_two);

  // Refusals leave the PLC alone.
  auto r = c->SetValue(Req("plc0", "word", "70000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "strconv.ParseInt: parsing \"70000\": value out of range");
  EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{0xFFFE}));
  r = c->SetValue(Req("plc0", "nope", "1"));
  EXPECT_EQ(r.error().What(), "无法执行控制输出, 测点不存在:nope");
  r = c->SetValue(Req("plc0", "flag", "maybe"));
  EXPECT_EQ(r.error().What(), "strconv.ParseBool: parsing \"maybe\": invalid syntax");
}

TEST_F(HostLinkCollectorTest, SilentUnitGoesOfflineAndThePlcRecovers) {
  auto sim = std::make_unique<HostLinkSim>();
  ASSERT_TRUE(sim->StartTcp(0, "0,1")) << sim->Output();
  const int port = sim->Port();
  ASSERT_TRUE(sim->Set("D", 0, {11}));
  ASSERT_TRUE(sim->Set("D@1", 0, {22}));
  AddPoint({.id = "word", .addr = "DM0"});
  AddPoint({.device = "plc1", .id = "word", .addr = "DM0", .dev_addr = "1"});
  auto c = Run(Row(Tcp(port), kProtocol));
  ASSERT_TRUE(WaitValue("word", Value(int64_t{11}), 0, 10s, "plc0")) << Console();
  ASSERT_TRUE(WaitValue("word", Value(int64_t{22}), 0, 2s, "plc1"));

  // Unit 1 falls silent: offline after readTimeoutTimes + 1 time-outs, once; unit 0 stays good.
  ASSERT_TRUE(sim->Silent(1, true));
  EXPECT_TRUE(WaitQuality("word", 0x8031, "plc1")) << Console();
  EXPECT_EQ(CountLogged("plc offline, pc number: 1"), 1) << Console();
  EXPECT_FALSE(c->SlaveOnline(1));
  EXPECT_TRUE(c->SlaveOnline(0));
  ASSERT_TRUE(sim->Silent(1, false));
  EXPECT_TRUE(WaitValue("word", Value(int64_t{22}), 0, 5s, "plc1"));

  // The PLC killed: its points offline; started again on its port: polled again.
  sim->Kill();
  EXPECT_TRUE(WaitQuality("word", 0x8031, "plc0")) << Console();
  sim = std::make_unique<HostLinkSim>();
  ASSERT_TRUE(sim->StartTcp(port, "0,1")) << sim->Output();
  ASSERT_TRUE(sim->Set("D", 0, {33}));
  EXPECT_TRUE(WaitValue("word", Value(int64_t{33}), 0, 15s, "plc0")) << Console();
  EXPECT_TRUE(c->LinkConnected());
}

TEST_F(HostLinkCollectorTest, WithoutOptionsStartFails) {
  auto row = std::make_shared<models::DataChannel>();
  row->ID = std::string(corvane::testing::kChannelID);
  row->Name = "hostlink test";
  row->Protocol = std::string(kProtocol);
  auto c = Run(row);
  EXPECT_TRUE(WaitUntil([&] { return !StartResult().empty(); }, 5s));
  EXPECT_NE(StartResult(), "ok");
  EXPECT_TRUE(Logged("未设置通道通讯参数！")) << Console();
}
