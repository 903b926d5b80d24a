// The MC and Keyence collectors against the MC simulator: values of every kind through the point
// pipeline, writes (a bit inside a word by read, modify, write), a station that stops answering
// (offline at readTimeoutTimes + 1 time-outs), the simulator killed and restarted, the second
// address taken when the first is down.
#include <gtest/gtest.h>

#include "fixture.h"
#include "sim/mc_sim.h"
#include "support/ports.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::melsec;
using namespace corvane::driver::melsec::testing;
using corvane::testing::McSim;

namespace {

using ::corvane::testing::FreePort;

}  // namespace

// Adds nothing to the fixture; it just gives these tests a suite name of their own.
class McCollectorTest : public CollectorPeerTest {};

TEST_F(McCollectorTest, ValuesAndWritesOver3E) {
  McSim sim;
  ASSERT_TRUE(sim.Start({"--frame", "3E"})) << sim.Output();
  // 32-bit values lie low word first: 0x1170 at D101 and 0x0001 at D102 make 0x00011170 = 70000;
  // 0x0000 at D104 and 0x3FC0 at D105 make 0x3FC00000 = 1.5f.
  ASSERT_TRUE(sim.Set("D", 100, {0xFFFE, 0x1170, 0x0001, 0, 0x0000, 0x3FC0}));  // -2, 70000, 1.5f at D104
  // The first character of each pair sits in the low byte, which is the order the L suffix of
  // D110.4L reads.
  ASSERT_TRUE(sim.Set("D", 110, {'B' << 8 | 'A', 'D' << 8 | 'C'}));
  // Bits 0 and 15 are set, so the point on bit 3 must read false and the one on bit 15 true.
  ASSERT_TRUE(sim.Set("D", 130, {0x8001}));
  ASSERT_TRUE(sim.Set("M", 10, {1}));
  ASSERT_TRUE(sim.Set("X", 0x1F, {1}));
  ASSERT_TRUE(sim.Set("W", 0x1F, {4242}));
  // ZR numbers are hexadecimal in point addresses, so this is the word that ZR100 names.
  ASSERT_TRUE(sim.Set("ZR", 0x100, {7}));

  AddPoint({.device = "plc", .id = "i16", .addr = "D100"});
  AddPoint({.device = "plc", .id = "i32", .vt = "int32", .addr = "D101"});
  AddPoint({.device = "plc", .id = "f", .type = "float", .vt = "float32", .addr = "D104"});
  AddPoint({.device = "plc", .id = "s", .type = "string", .vt = "char", .addr = "D110.4L"});
  AddPoint({.device = "plc", .id = "b3", .type = "bool", .vt = "", .addr = "D130.3"});
  AddPoint({.device = "plc", .id = "b15", .type = "bool", .vt = "", .addr = "D130.15"});
  AddPoint({.device = "plc", .id = "m10", .type = "bool", .vt = "bool", .addr = "M10"});
  AddPoint({.device = "plc", .id = "x1f", .type = "bool", .vt = "bool", .addr = "X1F"});
  AddPoint({.device = "plc", .id = "w", .vt = "uint16", .addr = "W1F"});
  AddPoint({.device = "plc", .id = "zr", .addr = "ZR100"});
  // Q is no known device. The point is there to show that one bad address is logged and does not
  // keep the others from being read.
  AddPoint({.device = "plc", .id = "bad", .addr = "Q1"});
  auto c = Run(Row(Net(sim.Port())));

  EXPECT_TRUE(WaitValue("plc", "i16", Value(int64_t{-2})));
  EXPECT_TRUE(WaitValue("plc", "i32", Value(int64_t{70000})));
  EXPECT_TRUE(WaitValue("plc", "f", Value(1.5)));
  EXPECT_TRUE(WaitValue("plc", "s", Value("ABCD")));
  EXPECT_TRUE(WaitValue("plc", "b3", Value(false)));
  EXPECT_TRUE(WaitValue("plc", "b15", Value(true)));
  EXPECT_TRUE(WaitValue("plc", "m10", Value(true)));
  EXPECT_TRUE(WaitValue("plc", "x1f", Value(true)));
  EXPECT_TRUE(WaitValue("plc", "w", Value(int64_t{4242})));
  EXPECT_TRUE(WaitValue("plc", "zr", Value(int64_t{7})));
  EXPECT_TRUE(Logged("parse address error: invalid address: Q1"));
  // D100..D130 in one word frame; M, X, W, ZR in frames of their own.
  auto frames = c->Frames();
  // One frame per device area; the unparsable Q1 adds none.
  EXPECT_EQ(frames.size(), 5u);
  for (const auto& f : frames)
    if (f.area == "D") {
      // The D points leave gaps, such as D112 to D129, yet are read together. The end is
      // inclusive: 130 is the word shared by both bit points.
      EXPECT_EQ(std::pair(f.Start, f.End), std::pair(100u, 130u));
    }
  // Wait for the connected state before writing; the writes below are asserted at once and are not
  // retried.
  ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }, 5s));

  // Writes reach the simulator's memory; a bit inside a word keeps the word's other bits.
  ASSERT_TRUE(c->SetValue(Req("plc", "b3", "true")));
  EXPECT_EQ(sim.Get("D", 130), (std::vector<long>{0x8009}));
  ASSERT_TRUE(c->SetValue(Req("plc", "b15", "0")));
  EXPECT_EQ(sim.Get("D", 130), (std::vector<long>{0x0009}));
  // -3 is 0xFFFFFFFD, so the low word 0xFFFD goes to D101 and the high word 0xFFFF to D102.
  ASSERT_TRUE(c->SetValue(Req("plc", "i32", "-3")));
  EXPECT_EQ(sim.Get("D", 101, 2), (std::vector<long>{0xFFFD, 0xFFFF}));
  ASSERT_TRUE(c->SetValue(Req("plc", "m10", "false")));
  EXPECT_EQ(sim.Get("M", 10), (std::vector<long>{0}));
  iot::BatchSetValueRequest batch;
  // One request for two device areas, D and ZR. The int16 value -1 is stored as 0xFFFF.
  batch.Devices["plc"] = {{"i16", "12"}, {"zr", "-1"}};
  ASSERT_TRUE(c->BatchSetValue(batch));
  EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{12}));
  EXPECT_EQ(sim.Get("ZR", 0x100), (std::vector<long>{0xFFFF}));
  // The written value has to come back through a later read and be published, not just reach the
  // simulator.
  EXPECT_TRUE(WaitValue("plc", "i16", Value(int64_t{12})));

  // Refused writes leave the device alone.
  auto r = c->SetValue(Req("plc", "i16", "70000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "strconv.ParseInt: parsing \"70000\": value out of range");
  r = c->SetValue(Req("plc", "m10", "2"));
  EXPECT_EQ(r.error().What(), "strconv.ParseBool: parsing \"2\": invalid syntax");
  EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{12}));
  // An unknown point is refused by its id, with the same text for a single write and for a batch.
  r = c->SetValue(Req("plc", "nope", "1"));
  EXPECT_EQ(r.error().What(), "无法执行控制输出, 测点不存在:nope");
  batch.Devices["plc"] = {{"nope", "1"}};
  EXPECT_EQ(c->BatchSetValue(batch).error().What(), "无法执行控制输出, 测点不存在:nope");

  EXPECT_LT(StopTimed(), 2000ms);
  // StopTimed has joined the task that ran Start, so the result is recorded by now and can be read
  // without waiting.
  EXPECT_EQ(StartResult(), "ok");
  // A write after Stop is refused with an error that names the configured address.
  EXPECT_EQ(c->SetValue(Req("plc", "i16", "1")).error().What(), "mc collector not running: " + sim.Address());
}

TEST_F(McCollectorTest, AStationThatStopsAnsweringGoesOfflineAfterTheLimit) {
  McSim sim;
  // The simulator is limited to station 0 while the points below use two stations, so the requests
  // for station 1 run into time-outs on a connection that otherwise works.
  ASSERT_TRUE(sim.Start({"--frame", "3E", "--station", "0"}));
  AddPoint({.device = "st0", .id = "v", .addr = "D0"});
  AddPoint({.device = "st1", .id = "v", .addr = "D1", .dev_addr = "1"});
  auto o = Net(sim.Port());
  o.ReadTimeout = 150;
  auto c = Run(Row(o));
  ASSERT_TRUE(WaitValue("st0", "v", Value(int64_t{0})));
  ASSERT_TRUE(WaitLogged("plc offline, pc number: 1", 15s)) << Console();
  // Four time-outs, the fourth marks the station: readTimeoutTimes + 1.
  const std::string console = Console();
  const size_t offline_at = console.find("plc offline, pc number: 1");
  size_t timeouts = 0;
  // Counts just the read errors logged before the offline line. With ReadTimeoutTimes at 3 the
  // fourth one takes the station offline.
  for (size_t at = console.find("read data error"); at != std::string::npos && at < offline_at;
       at = console.find("read data error", at + 1))
    ++timeouts;
  EXPECT_EQ(timeouts, 4u) << console;
  // The station's points are marked offline (a point that never had a value is not published).
  auto quality = [&](const std::string& device) {
    auto devices = c->GetDeviceMap();
    auto p = devices->at(device)->PointMap.Find("v");
    std::lock_guard lk(*p);
    return p->Quality;
  };
  EXPECT_EQ(quality("st1"), 0x8031);
  EXPECT_EQ(quality("st0"), 0);
  // Leaves time for further polls: the offline line must be logged once per outage and not on each
  // failed read.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CountLogged("plc offline, pc number: 1"), 1);
  EXPECT_FALSE(Logged("connection disconnected"));
  // The silent station must not take the shared connection or its neighbour down with it.
  EXPECT_TRUE(c->SlaveOnline(0));
  EXPECT_FALSE(c->SlaveOnline(1));
}

TEST_F(McCollectorTest, KilledSimulatorMarksOfflineAndRecoversWithoutRestart) {
  McSim sim;
  ASSERT_TRUE(sim.Start({"--frame", "3E"}));
  // Kept for later: the second simulator has to listen on the same port for the collector to find
  // it again.
  const int port = sim.Port();
  AddPoint({.device = "plc", .id = "v", .addr = "D7"});
  auto c = Run(Row(Net(port)));
  // Nothing was set beforehand, so this relies on a fresh simulator holding each D word's own
  // number: D7 is 7. Other tests here use D3 and D5 the same way.
  ASSERT_TRUE(WaitValue("plc", "v", Value(int64_t{7})));
  ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }, 5s));

  sim.Kill();
  EXPECT_TRUE(WaitLogged("connection disconnected"));
  // The last value is published once more with the offline quality 0x8031, so subscribers keep the
  // 7 but learn that it is stale.
  EXPECT_TRUE(WaitValue("plc", "v", Value(int64_t{7}), 0x8031));
  EXPECT_TRUE(WaitUntil([&] { return !c->IsConnected(); }, 5s));
  EXPECT_TRUE(WaitLogged("failed to connect to PLC(127.0.0.1:" + std::to_string(port) + ")"));

  McSim again;
  ASSERT_TRUE(again.Start({"--frame", "3E", "--port", std::to_string(port)})) << again.Output();
  // The unchanged value is published good again on its first read.
  EXPECT_TRUE(WaitValue("plc", "v", Value(int64_t{7}), 0, 15s)) << Console();
  EXPECT_TRUE(WaitUntil([&] { return c->IsConnected(); }, 5s));
  // The same collector object must also write over the new connection, not just read.
  ASSERT_TRUE(c->SetValue(Req("plc", "v", "9")));
  EXPECT_EQ(again.Get("D", 7), (std::vector<long>{9}));
}

TEST_F(McCollectorTest, PrimaryFirstThenTheSecondAddress) {
  McSim sim;
  ASSERT_TRUE(sim.Start({"--frame", "3E"}));
  // Nothing is expected to listen on this port, so the first address has to fail before the second
  // one can be tried.
  const int down = FreePort();
  AddPoint({.device = "plc", .id = "v", .addr = "D3"});
  auto o = Net(down);
  o.IP2 = "127.0.0.1";
  o.Port2 = sim.Port();
  auto c = Run(Row(o));
  EXPECT_TRUE(WaitValue("plc", "v", Value(int64_t{3}), 0, 15s)) << Console();
  const std::string console = Console();
  const size_t first = console.find("failed to connect to PLC(127.0.0.1:" + std::to_string(down) + ")");
  const size_t change = console.find("change connection to " + sim.Address());
  EXPECT_NE(first, std::string::npos) << console;
  EXPECT_NE(change, std::string::npos) << console;
  // Both lines appearing is not enough: the failure of the primary must be logged before the
  // change to the second address.
  EXPECT_LT(first, change);
  EXPECT_EQ(c->Address(), sim.Address());
}

// Runs the same reads and a write for two series: FX with 1E frames, and Q with 3C frames through
// the "serial_net" link mode, both in form 4.
TEST_F(McCollectorTest, OneEFramesAndASCIIOverTcp) {
  for (const std::string series : {"FX", "Q"}) {
    SCOPED_TRACE(series);
    McSim sim;
    ASSERT_TRUE(sim.Start({"--frame", series == "FX" ? "1E" : "3C", "--form", "4"}));
    // The device name carries the series because rows and published values pile up over both
    // rounds. With one shared name, the waits of the second round could be satisfied by values
    // from the first.
    AddPoint({.device = "plc" + series, .id = "v", .addr = "D5"});
    AddPoint({.device = "plc" + series, .id = "x17", .type = "bool", .vt = "bool", .addr = "X17"});
    // X17 is octal on the FX series: device 15; hexadecimal otherwise: 23.
    ASSERT_TRUE(sim.Set("X", series == "FX" ? 15 : 23, {1}));
    auto o = Net(sim.Port());
    o.Series = series;
    o.Form = 4;
    if (series == "Q") o.LinkMode = "serial_net";
    auto c = Run(Row(o));
    EXPECT_TRUE(WaitValue("plc" + series, "v", Value(int64_t{5})));
    EXPECT_TRUE(WaitValue("plc" + series, "x17", Value(true)));
    // The word limit per request follows the frame type: 128 for 1E and 480 for 3C.
    EXPECT_EQ(c->limits().maxWords, series == "FX" ? 128u : 480u);
    ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }, 5s));
    ASSERT_TRUE(c->SetValue(Req("plc" + series, "v", "-5")));
    // -5 as a 16-bit word is 0xFFFB.
    EXPECT_EQ(sim.Get("D", 5), (std::vector<long>{0xFFFB}));
    (void)StopTimed();
  }
}

// Keyence names map onto MC devices: DM to D, MR to M, R to X and ZF to ZR. In MR and R the last
// two digits are the bit and the rest the word: MR100 is 1*16+0 = 16, R1015 is 10*16+15 = 175.
// ZF1000 is decimal here, unlike ZR1000 in the MC driver, while W1F stays hexadecimal.
TEST_F(McCollectorTest, KeyenceDeviceNames) {
  McSim sim;
  ASSERT_TRUE(sim.Start({"--frame", "3E"}));
  ASSERT_TRUE(sim.Set("D", 100, {321}));
  ASSERT_TRUE(sim.Set("M", 16, {1}));
  ASSERT_TRUE(sim.Set("X", 175, {1}));
  ASSERT_TRUE(sim.Set("ZR", 1000, {55}));
  ASSERT_TRUE(sim.Set("W", 0x1F, {9}));
  AddPoint({.device = "kv", .id = "dm", .addr = "DM100"});
  AddPoint({.device = "kv", .id = "mr", .type = "bool", .vt = "bool", .addr = "MR100"});
  AddPoint({.device = "kv", .id = "r", .type = "bool", .vt = "bool", .addr = "R1015"});
  AddPoint({.device = "kv", .id = "zf", .addr = "ZF1000"});
  AddPoint({.device = "kv", .id = "w", .addr = "W1F"});
  // Too few digits for a word and a two-digit bit, so the point is refused and logged while the
  // others go on.
  AddPoint({.device = "kv", .id = "short", .type = "bool", .vt = "bool", .addr = "R10"});
  keyence::KeyenceChannel o;
  o.IP = "127.0.0.1";
  o.Port = sim.Port();
  o.PCNum = 0xFF;
  o.ReadTimeout = 200;
  auto c = Run(Row(o));
  EXPECT_TRUE(WaitValue("kv", "dm", Value(int64_t{321})));
  EXPECT_TRUE(WaitValue("kv", "mr", Value(true)));
  EXPECT_TRUE(WaitValue("kv", "r", Value(true)));
  EXPECT_TRUE(WaitValue("kv", "zf", Value(int64_t{55})));
  EXPECT_TRUE(WaitValue("kv", "w", Value(int64_t{9})));
  EXPECT_TRUE(Logged("invalid address format of word+bit point: R10"));
  ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }, 5s));
  ASSERT_TRUE(c->SetValue(Req("kv", "dm", "77")));
  EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{77}));
  ASSERT_TRUE(c->SetValue(Req("kv", "r", "0")));
  EXPECT_EQ(sim.Get("X", 175), (std::vector<long>{0}));
}

TEST_F(McCollectorTest, ChannelsThatCannotStart) {
  struct Case {
    std::string mode, error;
  };
  for (const auto& k : {Case{"dtu", "dtu id is required"}, Case{"serial", "serial port is required"},
                        Case{"net", "invalid ip: "}}) {
    // The options hold nothing but the link mode, so each mode fails on the first setting it
    // requires; for "net" that is the empty IP, hence the message ending after the colon.
    MelsecChannel o;
    o.LinkMode = k.mode;
    auto c = Run(Row(o));
    ASSERT_TRUE(WaitUntil([&] { return !StartResult().empty(); }, 5s));
    EXPECT_EQ(StartResult(), k.error);
    (void)StopTimed();
    // Without clearing, the wait of the next round would pass at once on the old error. It must
    // come after StopTimed, which joins the task that writes the result.
    std::lock_guard lk(mu_);
    start_result_.clear();
  }
  auto row = Row(MelsecChannel{});
  // Removes the communication options themselves, a different case from options that are present
  // but empty.
  row->Options->Reset<MelsecChannel>();
  Run(row);
  ASSERT_TRUE(WaitUntil([&] { return !StartResult().empty(); }, 5s));
  EXPECT_EQ(StartResult(), "channel communication option not set");
  EXPECT_TRUE(Logged("未设置通道通讯参数！"));
}
