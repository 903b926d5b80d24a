// The MEWTOCOL collector against the MEWTOCOL-COM simulator over TCP: data words and contacts of
// every kind, writes of every value type read back as written (1 is 1, not 256), a contact write
// (WCS) and a bit write by reading and rewriting its word (the frames as the PLC received them),
// writes to the point's own station, refusals that leave the PLC alone, a silent station going
// offline and back, the PLC killed and started again.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/mewtocol/collector.h"
#include "driver/mewtocol/descriptor.h"
#include "driver/plc/collector_fixture.h"
#include "protocol/mewtocol/mewtocol.h"
#include "sim/mewtocol_sim.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::mewtocol;
using namespace std::chrono_literals;
using corvane::testing::MewtocolSim;
using corvane::testing::Req;
using corvane::testing::WaitUntil;

namespace {

class MewtocolCollectorTest : public corvane::testing::PlcCollectorTest<mewtocol::Collector, MewtocolChannel> {
 protected:
  void SetUp() override {
    Register();
    Defaults("plc1", "1");
    PlcCollectorTest::SetUp();
  }
};

}  // namespace

TEST_F(MewtocolCollectorTest, TcpReadsEveryKindAndWritesReadBackAsWritten) {
  MewtocolSim sim;
  ASSERT_TRUE(sim.StartTcp(0, "1,2,3")) << sim.Output();
  ASSERT_TRUE(sim.Set("DT", 100, {1234}));
  ASSERT_TRUE(sim.Set("DT", 110, {0x86A0, 0x0001}));  // 100000, the low word first
  ASSERT_TRUE(sim.Set("DT", 120, {0x0000, 0x4120}));  // 10.0
  ASSERT_TRUE(sim.Set("DT", 130, {0x4321}));
  ASSERT_TRUE(sim.Set("DT", 200, {'B' << 8 | 'A', 'D' << 8 | 'C'}));
  ASSERT_TRUE(sim.Set("LD", 5, {55}));
  ASSERT_TRUE(sim.Set("FL", 6, {66}));
  ASSERT_TRUE(sim.Set("X", 0, {1, 0, 1}));
  ASSERT_TRUE(sim.Set("Y", 5, {1}));
  ASSERT_TRUE(sim.Set("DT@2", 0, {77}));
  AddPoint({.id = "word", .addr = "DT100"});
  AddPoint({.id = "dword", .vt = "int32", .addr = "DT110"});
  AddPoint({.id = "float", .type = "float", .vt = "float32", .addr = "DT120"});
  AddPoint({.id = "bcd", .vt = "bcd16", .addr = "DT130"});
  AddPoint({.id = "text", .type = "string", .vt = "ascii", .addr = "DT200.4L"});
  AddPoint({.id = "ld", .addr = "LD5"});
  AddPoint({.id = "fl", .addr = "FL6"});
  AddPoint({.id = "flag", .type = "bool", .vt = "bit", .addr = "DT10.3"});
  AddPoint({.id = "u16", .vt = "uint16", .addr = "DT140"});
  AddPoint({.id = "u32", .vt = "uint32", .addr = "DT141"});
  AddPoint({.id = "i64", .vt = "int64", .addr = "DT144"});
  AddPoint({.id = "f64", .type = "double", .vt = "float64", .addr = "DT150"});
  AddPoint({.id = "int8", .vt = "int8", .addr = "DT160"});
  AddPoint({.id = "y5", .type = "bool", .vt = "bool", .addr = "Y5"});
  AddPoint({.id = "inputs", .type = "bool", .vt = "bool", .addr = "X0[4]", .is_array = true});
  AddPoint({.id = "x2", .type = "bool", .vt = "bool", .addr = "X2"});
  AddPoint({.device = "plc2", .id = "word", .addr = "DT0", .dev_addr = "2"});
  AddPoint({.device = "plc3", .id = "word", .addr = "DT0", .dev_addr = "3"});
  auto c = Run(Row(Tcp(sim.Port()), kProtocol));
  EXPECT_TRUE(WaitValue("word", Value(int64_t{1234}), 0, 10s, "plc1")) << Console();
  EXPECT_TRUE(WaitValue("dword", Value(int64_t{100000}), 0, 2s, "plc1"));
  EXPECT_TRUE(WaitValue("bcd", Value(int64_t{4321}), 0, 2s, "plc1"));
  EXPECT_TRUE(WaitValue("text", Value("ABCD"), 0, 2s, "plc1"));
  EXPECT_TRUE(WaitValue("ld", Value(int64_t{55}), 0, 2s, "plc1"));
  EXPECT_TRUE(WaitValue("fl", Value(int64_t{66}), 0, 2s, "plc1"));
  EXPECT_TRUE(WaitValue("y5", Value(true), 0, 2s, "plc1"));
  EXPECT_TRUE(WaitValue("x2", Value(true), 0, 2s, "plc1"));
  EXPECT_TRUE(WaitValue("inputs", Value(ValueList{Value(true), Value(false), Value(true), Value(false)}), 0, 2s, "plc1"))
      << (Last("plc1", "inputs") ? Last("plc1", "inputs")->Value.AsList().size() : 0);
  EXPECT_TRUE(WaitUntil([&] { auto d = Last("plc1", "float"); return d && d->Value.ToDouble().value_or(0) == 10.0; }, 2s));
  EXPECT_TRUE(WaitValue("word", Value(int64_t{77}), 0, 2s, "plc2"));

  // Every value type of a write: what is written is read back (1 is 1, not 256).
  struct W {
    std::string point, text;
    double back;
  };
  const W writes[] = {
      {"word", "1", 1},    {"word", "-2", -2},         {"dword", "1", 1},     {"dword", "-100000", -100000},
      {"u16", "1", 1},     {"u16", "65535", 65535},    {"u32", "1", 1},       {"u32", "4000000000", 4000000000.0},
      {"i64", "1", 1},     {"i64", "-9000000000", -9000000000.0},           {"float", "1", 1},
      {"float", "1.5", 1.5}, {"f64", "1", 1},          {"f64", "-2.25", -2.25}, {"ld", "1", 1}, {"fl", "1", 1},
  };
  for (const auto& w : writes) {
    ASSERT_TRUE(c->SetValue(Req("plc1", w.point, w.text))) << w.point << " " << w.text;
    EXPECT_TRUE(WaitUntil([&] { auto d = Last("plc1", w.point); return d && d->Value.ToDouble() == w.back; }, 3s))
        << w.point << " " << w.text;
  }
  EXPECT_EQ(sim.Get("DT", 100), (std::vector<long>{0xFFFE}));
  EXPECT_EQ(sim.Get("DT", 120, 2), (std::vector<long>{0x0000, 0x3FC0}));

  // DT10.3 true: DT10 read, the bit set and DT10 written back.
  ASSERT_TRUE(sim.Set("DT", 10, {0x8001}));
  size_t from = sim.Received().size();
  ASSERT_TRUE(c->SetValue(Req("plc1", "flag", "true")));
  EXPECT_EQ(sim.Get("DT", 10), (std::vector<long>{0x8009}));
  // The write holds the collector's lock: the word's read comes right before its write, no poll
  // between them.
  const auto got = sim.Received(from);
  const std::string read = "%01#RDD0001000010" + protocol::mewtocol::bcc("%01#RDD0001000010");
  const std::string write = "%01#WDD00010000100980" + protocol::mewtocol::bcc("%01#WDD00010000100980");
  const auto at = std::find(got.begin(), got.end(), write);
  ASSERT_NE(at, got.end()) << ::testing::PrintToString(got);
  ASSERT_NE(at, got.begin());
  EXPECT_EQ(*(at - 1), read) << ::testing::PrintToString(got);
  // One write of the word, nothing written again.
  auto writes_word = [&](const std::string& f) { return f.substr(0, 12) == write.substr(0, 12); };
  EXPECT_EQ(std::count_if(got.begin(), got.end(), writes_word), 1);

  // Y5 true: one contact state to station 01; the text 2 sends nothing.
  ASSERT_TRUE(c->SetValue(Req("plc1", "y5", "false")));
  from = sim.Received().size();
  ASSERT_TRUE(c->SetValue(Req("plc1", "y5", "true")));
  bool wcs = false;
  for (const auto& f : sim.Received(from)) wcs |= f == "%01#WCSY00051" + protocol::mewtocol::bcc("%01#WCSY00051");
  EXPECT_TRUE(wcs) << ::testing::PrintToString(sim.Received(from));
  EXPECT_EQ(sim.Get("Y", 5), (std::vector<long>{1}));
  auto r = c->SetValue(Req("plc1", "y5", "2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "strconv.ParseBool: parsing \"2\": invalid syntax");
  // Inputs are the PLC's: its refusal reaches the caller.
  r = c->SetValue(Req("plc1", "x2", "false"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "response with error code: 61");

  // A write to station 3 while the channel polls stations 1 and 2 goes to station 03.
  from = sim.Received().size();
  ASSERT_TRUE(c->SetValue(Req("plc3", "word", "5")));
  EXPECT_EQ(sim.Get("DT@3", 0), (std::vector<long>{5}));
  bool to_three = false;
  for (const auto& f : sim.Received(from)) to_three |= f.starts_with("%03#WDD00000000000500");
  EXPECT_TRUE(to_three);

  // Refusals leave the PLC alone.
  r = c->SetValue(Req("plc1", "word", "70000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "strconv.ParseInt: parsing \"70000\": value out of range");
  r = c->SetValue(Req("plc1", "int8", "1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "point value type not supported: int8");
  r = c->SetValue(Req("plc1", "nope", "1"));
  EXPECT_EQ(r.error().What(), "无法执行控制输出, 测点不存在:nope");
  EXPECT_EQ(sim.Get("DT", 100), (std::vector<long>{0xFFFE}));
}

TEST_F(MewtocolCollectorTest, SilentStationGoesOfflineAndThePlcRecovers) {
  auto sim = std::make_unique<MewtocolSim>();
  ASSERT_TRUE(sim->StartTcp(0, "1,2")) << sim->Output();
  const int port = sim->Port();
  ASSERT_TRUE(sim->Set("DT", 0, {11}));
  ASSERT_TRUE(sim->Set("DT@2", 0, {22}));
  AddPoint({.id = "word", .addr = "DT0"});
  AddPoint({.device = "plc2", .id = "word", .addr = "DT0", .dev_addr = "2"});
  auto c = Run(Row(Tcp(port), kProtocol));
  ASSERT_TRUE(WaitValue("word", Value(int64_t{11}), 0, 10s, "plc1")) << Console();
  ASSERT_TRUE(WaitValue("word", Value(int64_t{22}), 0, 2s, "plc2"));

  ASSERT_TRUE(sim->Silent(2, true));
  EXPECT_TRUE(WaitQuality("word", 0x8031, "plc2")) << Console();
  EXPECT_EQ(CountLogged("plc offline, pc number: 2"), 1) << Console();
  EXPECT_TRUE(c->SlaveOnline(1));
  ASSERT_TRUE(sim->Silent(2, false));
  EXPECT_TRUE(WaitValue("word", Value(int64_t{22}), 0, 5s, "plc2"));

  sim->Kill();
  EXPECT_TRUE(WaitQuality("word", 0x8031, "plc1")) << Console();
  sim = std::make_unique<MewtocolSim>();
  ASSERT_TRUE(sim->StartTcp(port, "1,2")) << sim->Output();
  ASSERT_TRUE(sim->Set("DT", 0, {33}));
  EXPECT_TRUE(WaitValue("word", Value(int64_t{33}), 0, 15s, "plc1")) << Console();
}

TEST_F(MewtocolCollectorTest, WithoutOptionsStartFails) {
  auto row = std::make_shared<models::DataChannel>();
  row->ID = std::string(corvane::testing::kChannelID);
  row->Name = "mewtocol test";
  row->Protocol = std::string(kProtocol);
  auto c = Run(row);
  EXPECT_TRUE(WaitUntil([&] { return !StartResult().empty(); }, 5s));
  EXPECT_NE(StartResult(), "ok");
  EXPECT_TRUE(Logged("未设置通道通讯参数！")) << Console();
}
