// The real program with an "ADS" channel to the AMS/TCP simulator: values of every kind and index
// group through /api/v1/data/findLast, setValue writes in the simulator's memory (a bit keeps its
// byte's other bits), a simulator that stops answering or answers late marks the points offline
// and is read again when it answers (late replies skipped by their invoke IDs), a killed one marks
// the channel disconnected and a restarted one is polled again.
#include <gtest/gtest.h>

#include "driver/ads/options.h"
#include "driver/plc/program.h"
#include "sim/ads_sim.h"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::AdsSim;
using corvane::testing::PlcProgram;

namespace {

constexpr int kOffline = 0x8031;

void Fill(AdsSim& sim) {
  ASSERT_TRUE(sim.Set("M", 0, {0xFE, 0xFF, 0, 0, 0x00, 0x00, 0xC0, 0x3F}));  // -2, then 1.5
  ASSERT_TRUE(sim.Set("M", 10, {0b1000'0001}));
  ASSERT_TRUE(sim.Set("M", 20, {'A', 'B', 'C', 'D'}));
  ASSERT_TRUE(sim.Set("M", 300, {0x5C, 0x11}));  // 4444
  ASSERT_TRUE(sim.Set("Q", 8, {200}));
  ASSERT_TRUE(sim.Set("I", 4, {0x70, 0x11, 0x01, 0x00}));  // 70000
}

}  // namespace

TEST(AdsProgram, PollsWritesGoesOfflineAndRecovers) {
  AdsSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  const int port = sim.Port();
  Fill(sim);

  driver::ads::AdsChannel o;
  o.IP = "127.0.0.1";
  o.Port = port;
  o.Target = "127.0.0.1.1.1:851";
  o.Sender = "127.0.0.1.1.2:32905";
  o.ReadTimeout = 300;
  o.ReadTimeoutTimes = 2;
  o.ConnectTimeout = 1;
  const auto ch = corvane::testing::ChannelRow("ads-e2e", "ADS", o);
  const std::string c = "ads-e2e", d = "twincat";
  PlcProgram program;
  ASSERT_TRUE(program.Start({ch}, {
                                      {c, d, "", "i16", "int", "int16", "M0"},
                                      {c, d, "", "f", "float", "float32", "M4"},
                                      {c, d, "", "b", "bool", "bit", "M10.3"},
                                      {c, d, "", "b0", "bool", "bit", "M10.0"},
                                      {c, d, "", "s", "string", "", "M20.4L"},
                                      {c, d, "", "far", "int", "int16", "16416.300"},
                                      {c, d, "", "q", "int", "uint8", "Q8"},
                                      {c, d, "", "i32", "int", "int32", "I4"},
                                  }))
      << program.Output();

  ASSERT_TRUE(program.Wait(d, "i16", -2, 0, 3s)) << program.Last(d, "i16").dump() << "\n" << program.Output();
  EXPECT_TRUE(program.Wait(d, "f", 1.5, 0, 1500ms)) << program.Last(d, "f").dump();
  EXPECT_TRUE(program.Wait(d, "b", false, 0, 1500ms)) << program.Last(d, "b").dump();
  EXPECT_TRUE(program.Wait(d, "b0", true, 0, 1500ms)) << program.Last(d, "b0").dump();
  EXPECT_TRUE(program.Wait(d, "s", "ABCD", 0, 1500ms)) << program.Last(d, "s").dump();
  EXPECT_TRUE(program.Wait(d, "far", 4444, 0, 1500ms)) << program.Last(d, "far").dump();
  EXPECT_TRUE(program.Wait(d, "q", 200, 0, 1500ms)) << program.Last(d, "q").dump();
  EXPECT_TRUE(program.Wait(d, "i32", 70000, 0, 1500ms)) << program.Last(d, "i32").dump();
  EXPECT_TRUE(program.WaitConnected(c, true, 5s));

  // Writes reach the simulator; the bit keeps the other bits of its byte.
  EXPECT_TRUE(program.Written(d, "b", "true"));
  EXPECT_EQ(sim.Get("M", 10), (std::vector<long>{0b1000'1001}));
  EXPECT_TRUE(program.Written(d, "i16", "-3"));
  EXPECT_EQ(sim.Get("M", 0, 2), (std::vector<long>{0xFD, 0xFF}));
  EXPECT_TRUE(program.Written(d, "q", "7"));
  EXPECT_EQ(sim.Get("Q", 8), (std::vector<long>{7}));
  EXPECT_FALSE(program.Written(d, "q", "256"));  // out of range
  EXPECT_FALSE(program.Written(d, "s", "x"));    // text values are not written
  EXPECT_EQ(sim.Get("Q", 8), (std::vector<long>{7}));
  EXPECT_TRUE(program.Wait(d, "b", true, 0, 3s));

  // Silent: offline after the time-outs; answering again: good values, the channel never restarted.
  ASSERT_EQ(sim.Command("drop 1000000"), "ok");
  EXPECT_TRUE(program.WaitQuality(d, "i16", kOffline, 8s)) << program.Last(d, "i16").dump();
  ASSERT_EQ(sim.Command("drop 0"), "ok");
  EXPECT_TRUE(program.Wait(d, "i16", -3, 0, 8s)) << program.Last(d, "i16").dump();

  // Late replies: each read times out; afterwards every point holds its own value.
  ASSERT_EQ(sim.Command("delay 450"), "ok");
  EXPECT_TRUE(program.WaitQuality(d, "far", kOffline, 8s)) << program.Last(d, "far").dump();
  ASSERT_EQ(sim.Command("delay 0"), "ok");
  EXPECT_TRUE(program.Wait(d, "far", 4444, 0, 8s)) << program.Last(d, "far").dump();
  EXPECT_TRUE(program.Wait(d, "i16", -3, 0, 3s)) << program.Last(d, "i16").dump();
  EXPECT_TRUE(program.Wait(d, "i32", 70000, 0, 3s)) << program.Last(d, "i32").dump();

  // Killed: offline and disconnected; back on its port: polled again.
  sim.Kill();
  EXPECT_TRUE(program.WaitQuality(d, "i16", kOffline, 8s)) << program.Last(d, "i16").dump();
  EXPECT_TRUE(program.WaitConnected(c, false, 8s));
  AdsSim again;
  ASSERT_TRUE(again.Start({"--port", std::to_string(port)})) << again.Output();
  Fill(again);
  EXPECT_TRUE(program.Wait(d, "i16", -2, 0, 15s)) << program.Last(d, "i16").dump() << "\n" << program.Output();
  EXPECT_TRUE(program.WaitConnected(c, true, 8s));
  // A batch write: every point of it, in two index groups.
  EXPECT_TRUE(program.WrittenBatch({{d, {{"i16", "5"}, {"q", "9"}, {"b0", "false"}}}}));
  EXPECT_EQ(again.Get("M", 0, 2), (std::vector<long>{5, 0}));
  EXPECT_EQ(again.Get("Q", 8), (std::vector<long>{9}));
  EXPECT_EQ(again.Get("M", 10), (std::vector<long>{0b1000'0000}));
  EXPECT_FALSE(program.WrittenBatch({{d, {{"nope", "1"}}}}));
  EXPECT_EQ(program.Count("channel start"), 1u) << "one start of the channel";
  program.Stop();
}
