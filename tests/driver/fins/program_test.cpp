// The real program with a "FINS/TCP" channel to the FINS simulator: values of every kind and area
// through /api/v1/data/findLast, setValue writes in the simulator's memory (a byte in a word keeps
// the other byte, a bit keeps the word's other bits), a simulator that stops answering or answers
// late marks the points offline and is read again when it answers (the late replies never taken
// for others), a killed one marks the channel disconnected and a restarted one is polled again.
#include <gtest/gtest.h>

#include "driver/fins/options.h"
#include "driver/plc/program.h"
#include "sim/fins_sim.h"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::FinsSim;
using corvane::testing::PlcProgram;

namespace {

constexpr int kOffline = 0x8031;

void Fill(FinsSim& sim) {
  ASSERT_TRUE(sim.Set("DM", 100, {0xFFFE, 0x0001, 0x1170, 0x3FC0, 0x0000, 'A' << 8 | 'B', 'C' << 8 | 'D'}));
  ASSERT_TRUE(sim.Set("DM", 110, {5, 2, 0x1234}));
  ASSERT_TRUE(sim.Set("DM", 120, {0xAABB}));
  ASSERT_TRUE(sim.Set("DM", 400, {4444}));
  ASSERT_TRUE(sim.Set("CIO", 10, {0x0021}));
  ASSERT_TRUE(sim.Set("TS", 5, {1}));
}

}  // namespace

TEST(FinsProgram, PollsWritesGoesOfflineAndRecovers) {
  FinsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  const int port = sim.Port();
  Fill(sim);

  driver::fins::FinsChannel o;
  o.RemoteIP = "127.0.0.1";
  o.RemotePort = port;
  o.SrcNode = 10;
  o.DstNode = 1;
  o.ReadTimeout = 300;
  o.ReadTimeoutTimes = 2;
  o.ConnectTimeout = 1;
  const auto ch = corvane::testing::ChannelRow("fins-e2e", "FINS/TCP", o);
  const std::string c = "fins-e2e", d = "omron";
  PlcProgram program;
  ASSERT_TRUE(program.Start({ch}, {
                                      {c, d, "0:1:0", "i16", "int", "int16", "DM100"},
                                      {c, d, "0:1:0", "i32", "int", "int32", "D101"},
                                      {c, d, "0:1:0", "f", "float", "float32", "DM103"},
                                      {c, d, "0:1:0", "s", "string", "", "DM105.4L"},
                                      {c, d, "0:1:0", "m", "int", "M10000", "DM110"},
                                      {c, d, "0:1:0", "bcd", "int", "bcd16", "DM112"},
                                      {c, d, "0:1:0", "u8", "int", "uint8", "DM120"},
                                      {c, d, "0:1:0", "far", "int", "int16", "DM400"},
                                      {c, d, "0:1:0", "b", "bool", "", "CIO10.5"},
                                      {c, d, "0:1:0", "ts", "bool", "", "TS5.0"},
                                  }))
      << program.Output();

  ASSERT_TRUE(program.Wait(d, "i16", -2, 0, 3s)) << program.Last(d, "i16").dump() << "\n" << program.Output();
  EXPECT_TRUE(program.Wait(d, "i32", 70000, 0, 1500ms)) << program.Last(d, "i32").dump();
  EXPECT_TRUE(program.Wait(d, "f", 1.5, 0, 1500ms)) << program.Last(d, "f").dump();
  EXPECT_TRUE(program.Wait(d, "s", "ABCD", 0, 1500ms)) << program.Last(d, "s").dump();
  EXPECT_TRUE(program.Wait(d, "m", 20005, 0, 1500ms)) << program.Last(d, "m").dump();
  EXPECT_TRUE(program.Wait(d, "bcd", 1234, 0, 1500ms)) << program.Last(d, "bcd").dump();
  EXPECT_TRUE(program.Wait(d, "u8", 0xAA, 0, 1500ms)) << program.Last(d, "u8").dump();
  EXPECT_TRUE(program.Wait(d, "far", 4444, 0, 1500ms)) << program.Last(d, "far").dump();
  EXPECT_TRUE(program.Wait(d, "b", true, 0, 1500ms)) << program.Last(d, "b").dump();
  EXPECT_TRUE(program.Wait(d, "ts", true, 0, 1500ms)) << program.Last(d, "ts").dump();
  EXPECT_TRUE(program.WaitConnected(c, true, 5s));

  // Writes reach the simulator.
  EXPECT_TRUE(program.Written(d, "b", "false"));
  EXPECT_EQ(sim.Get("CIO", 10), (std::vector<long>{0x0001}));  // bit 5 cleared, bit 0 kept
  EXPECT_TRUE(program.Written(d, "u8", "7"));
  EXPECT_EQ(sim.Get("DM", 120), (std::vector<long>{0x07BB}));  // the word's second byte kept
  EXPECT_TRUE(program.Written(d, "i32", "-3"));
  EXPECT_EQ(sim.Get("DM", 101, 2), (std::vector<long>{0xFFFF, 0xFFFD}));
  EXPECT_TRUE(program.Written(d, "ts", "0"));
  EXPECT_EQ(sim.Get("TS", 5), (std::vector<long>{0}));
  EXPECT_FALSE(program.Written(d, "b", "yes"));  // not an on/off text
  EXPECT_FALSE(program.Written(d, "u8", "300"));  // out of range
  EXPECT_EQ(sim.Get("DM", 120), (std::vector<long>{0x07BB}));
  EXPECT_TRUE(program.Wait(d, "i32", -3, 0, 3s));

  // Silent: offline after the time-outs; answering again: good values, the channel never restarted.
  ASSERT_EQ(sim.Command("drop 1000000"), "ok");
  EXPECT_TRUE(program.WaitQuality(d, "i16", kOffline, 8s)) << program.Last(d, "i16").dump();
  ASSERT_EQ(sim.Command("drop 0"), "ok");
  EXPECT_TRUE(program.Wait(d, "i16", -2, 0, 8s)) << program.Last(d, "i16").dump();

  // Late replies: each read times out and is dropped with its connection; afterwards every
  // point holds its own value.
  ASSERT_EQ(sim.Command("delay 500"), "ok");
  EXPECT_TRUE(program.WaitQuality(d, "far", kOffline, 8s)) << program.Last(d, "far").dump();
  ASSERT_EQ(sim.Command("delay 0"), "ok");
  EXPECT_TRUE(program.Wait(d, "far", 4444, 0, 8s)) << program.Last(d, "far").dump();
  EXPECT_TRUE(program.Wait(d, "i16", -2, 0, 3s)) << program.Last(d, "i16").dump();
  EXPECT_TRUE(program.Wait(d, "u8", 7, 0, 3s)) << program.Last(d, "u8").dump();

  // Killed: offline and disconnected; back on its port: polled again.
  sim.Kill();
  EXPECT_TRUE(program.WaitQuality(d, "i16", kOffline, 8s)) << program.Last(d, "i16").dump();
  EXPECT_TRUE(program.WaitConnected(c, false, 8s));
  FinsSim again;
  ASSERT_TRUE(again.Start({"--port", std::to_string(port)})) << again.Output();
  Fill(again);
  EXPECT_TRUE(program.Wait(d, "i16", -2, 0, 15s)) << program.Last(d, "i16").dump() << "\n" << program.Output();
  EXPECT_TRUE(program.WaitConnected(c, true, 8s));
  // A batch write: every point of it, in words of two frames.
  EXPECT_TRUE(program.WrittenBatch({{d, {{"i16", "5"}, {"far", "6"}, {"b", "true"}}}}));
  EXPECT_EQ(again.Get("DM", 100), (std::vector<long>{5}));
  EXPECT_EQ(again.Get("DM", 400), (std::vector<long>{6}));
  EXPECT_EQ(again.Get("CIO", 10), (std::vector<long>{0x0021}));
  EXPECT_FALSE(program.WrittenBatch({{d, {{"nope", "1"}}}}));
  EXPECT_EQ(program.Count("channel start"), 1u) << "one start of the channel";
  program.Stop();
}
