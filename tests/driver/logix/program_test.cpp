// The real program with an "AB/CIP" channel to two Logix tag servers (primary and backup): 50
// tags of each atomic type and STRING, arrays and a tag larger than one reply through
// /api/v1/data/findLast; an unknown tag logged once while the others keep reading; setValue and
// batchSetValue writes in the controller (300 to a SINT refused); a late controller keeps the
// connection; the primary killed: the backup serves; both killed: offline and disconnected; the
// primary back: good values again.
#include <gtest/gtest.h>

#include "driver/logix/options.h"
#include "driver/plc/program.h"
#include "sim/cip_sim.h"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::CipSim;
using corvane::testing::PlcProgram;
using corvane::testing::PointRow;

namespace {

constexpr int kOffline = 0x8031;

struct TypeCase {
  const char* tag;  // prefix of the simulator's generated tags
  const char* type;
  const char* vt;
};
constexpr TypeCase kTypes[] = {
    {"BOOL", "bool", "bool"},      {"SINT", "int", "int8"},     {"INT", "int", "int16"},
    {"DINT", "int", "int32"},      {"LINT", "int", "int64"},    {"USINT", "int", "uint8"},
    {"UINT", "int", "uint16"},     {"UDINT", "int", "uint32"},  {"ULINT", "int", "uint64"},
    {"REAL", "float", "float32"},  {"LREAL", "double", "float64"}, {"STRING", "string", "string"},
};

// The value the simulator gives its generated tag i.
Json Generated(std::string_view tag, int i) {
  if (tag == "BOOL") return i % 2 == 1;
  if (tag == "SINT") return i - 25;
  if (tag == "USINT") return i * 5 + 3;
  if (tag == "REAL" || tag == "LREAL") return i + 0.25;
  if (tag == "STRING") return "text " + std::to_string(i);
  return i * 100 + 7;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(LogixProgram, ReadsWritesSwitchesToTheBackupAndRecovers) {
  CipSim primary, backup;
  ASSERT_TRUE(primary.Start({"--slot", "1", "--tags", "50"})) << primary.Output();
  ASSERT_TRUE(backup.Start({"--slot", "1", "--tags", "50"})) << backup.Output();
  ASSERT_TRUE(backup.SetTag("DintTag", "555"));  // tells the backup's values apart
  const int port = primary.Port();

  models::DataChannel ch;
  ch.ID = "logix-e2e";
  ch.Name = "logix e2e";
  ch.Protocol = "AB/CIP";
  ch.Options.emplace();
  driver::logix::CIPChannel o;
  o.IP = "127.0.0.1";
  o.Port = port;
  o.IP2 = "127.0.0.1";
  o.Port2 = backup.Port();
  o.Slot = 1;
  o.ConnectTimeout = 1;
  o.FrameInterval = 20;
  ch.Options->Set(o);
  const std::string c = "logix-e2e", d = "plc";
  std::vector<PointRow> points = {
      {c, d, "", "dint", "int", "int32", "DintTag"},
      {c, d, "", "sint", "int", "int8", "SintTag"},
      {c, d, "", "usint", "int", "uint8", "UsintTag"},
      {c, d, "", "str", "string", "string", "StrTag"},
      {c, d, "", "real", "float", "float32", "RealTag"},
      {c, d, "", "arr", "int", "int32", "DintArr{10}", true},
      {c, d, "", "big", "int", "int32", "BigArr{300}", true},
      {c, d, "", "ghost", "int", "int32", "NoSuchTag"},
  };
  for (const auto& t : kTypes)
    for (int i = 0; i < 50; ++i) {
      const std::string id = std::string(t.tag) + "_" + std::to_string(i);
      points.push_back({c, d, "", id, t.type, t.vt, id});
    }
  PlcProgram program;
  ASSERT_TRUE(program.Start({ch}, points)) << program.Output();

  ASSERT_TRUE(program.Wait(d, "dint", 123456, 0, 10s)) << program.Last(d, "dint").dump() << "\n" << program.Output();
  EXPECT_TRUE(program.Wait(d, "sint", -5, 0, 2s)) << program.Last(d, "sint").dump();
  EXPECT_TRUE(program.Wait(d, "usint", 200, 0, 2s)) << program.Last(d, "usint").dump();
  EXPECT_TRUE(program.Wait(d, "str", "Hello Logix", 0, 2s)) << program.Last(d, "str").dump();
  EXPECT_TRUE(program.Wait(d, "real", 1.5, 0, 2s)) << program.Last(d, "real").dump();
  EXPECT_TRUE(program.Wait(d, "arr", Json::array({0, 10, 20, 30, 40, 50, 60, 70, 80, 90}), 0, 2s))
      << program.Last(d, "arr").dump();
  Json big = Json::array();
  for (int i = 0; i < 300; ++i) big.push_back(i * 3);
  EXPECT_TRUE(program.Wait(d, "big", big, 0, 2s)) << program.Last(d, "big").dump().substr(0, 300);
  for (const auto& t : kTypes)
    for (int i = 0; i < 50; ++i) {
      const std::string id = std::string(t.tag) + "_" + std::to_string(i);
      // Drains the program's output: a run of waits that succeed at once reads none, and a full
      // pipe would hold up the server.
      program.Pump(5ms);
      EXPECT_TRUE(program.Wait(d, id, Generated(t.tag, i), 0, 5s)) << id << " " << program.Last(d, id).dump();
    }
  EXPECT_TRUE(program.WaitConnected(c, true, 5s));
  // The unknown tag: logged once over many passes; it never gets a value.
  program.Pump(1s);
  EXPECT_EQ(Count(program.Output(), "read tag NoSuchTag error: CIP error 0x04 (path segment error)"), 1u)
      << program.Output().substr(0, 4000);
  EXPECT_TRUE(program.Last(d, "ghost").is_null()) << program.Last(d, "ghost").dump();

  // Writes reach the controller; values outside the point's type are refused, not cut.
  EXPECT_TRUE(program.Written(d, "dint", "-42"));
  EXPECT_EQ(primary.Tag("DintTag"), "-42");
  EXPECT_FALSE(program.Written(d, "sint", "300"));
  EXPECT_FALSE(program.Written(d, "usint", "300"));
  EXPECT_FALSE(program.Written(d, "usint", "-1"));
  EXPECT_EQ(primary.Tag("SintTag"), "-5");
  EXPECT_EQ(primary.Tag("UsintTag"), "200");
  EXPECT_TRUE(program.Written(d, "sint", "-7"));
  EXPECT_EQ(primary.Tag("SintTag"), "-7");
  EXPECT_TRUE(program.Written(d, "str", "hello plant"));
  EXPECT_EQ(primary.Tag("StrTag"), "hello plant");
  EXPECT_TRUE(program.Written(d, "real", "3.5"));
  EXPECT_EQ(primary.Tag("RealTag"), "3.5");
  EXPECT_TRUE(program.Written(d, "BOOL_0", "T"));
  EXPECT_EQ(primary.Tag("BOOL_0"), "1");
  EXPECT_FALSE(program.Written(d, "BOOL_0", "yes"));
  EXPECT_TRUE(program.Written(d, "LINT_1", "9000000000"));
  EXPECT_EQ(primary.Tag("LINT_1"), "9000000000");
  EXPECT_TRUE(program.Written(d, "ULINT_2", "18446744073709551615"));
  EXPECT_EQ(primary.Tag("ULINT_2"), "18446744073709551615");
  EXPECT_FALSE(program.Written(d, "ghost", "1"));
  EXPECT_TRUE(program.Wait(d, "dint", -42, 0, 3s)) << program.Last(d, "dint").dump();
  EXPECT_TRUE(program.Wait(d, "str", "hello plant", 0, 3s)) << program.Last(d, "str").dump();
  // A batch: one multi-tag write; with an unknown point nothing of it is written.
  EXPECT_TRUE(program.WrittenBatch({{d, {{"dint", "7"}, {"INT_2", "-3"}, {"STRING_3", "batch"}}}}));
  EXPECT_EQ(primary.Tag("DintTag"), "7");
  EXPECT_EQ(primary.Tag("INT_2"), "-3");
  EXPECT_EQ(primary.Tag("STRING_3"), "batch");
  EXPECT_FALSE(program.WrittenBatch({{d, {{"INT_2", "99"}, {"nope", "1"}}}}));
  EXPECT_FALSE(program.WrittenBatch({{d, {{"INT_2", "99"}, {"sint", "300"}}}}));
  EXPECT_EQ(primary.Tag("INT_2"), "-3");
  EXPECT_TRUE(program.Wait(d, "INT_2", -3, 0, 3s)) << program.Last(d, "INT_2").dump();

  // Replies later than the socket time-out: the connection stays; prompt ones are read again.
  ASSERT_EQ(primary.Command("delay 1300"), "ok");
  program.Pump(3s);
  EXPECT_TRUE(program.WaitConnected(c, true, 1s));
  ASSERT_EQ(primary.Command("delay 0"), "ok");
  ASSERT_TRUE(primary.SetTag("DintTag", "8"));
  EXPECT_TRUE(program.Wait(d, "dint", 8, 0, 5s)) << program.Last(d, "dint").dump();

  // The primary killed: the backup's values, the channel stays connected.
  primary.Kill();
  EXPECT_TRUE(program.Wait(d, "dint", 555, 0, 10s)) << program.Last(d, "dint").dump() << "\n" << program.Output();
  EXPECT_NE(program.Output().find("failed to connect to PLC(127.0.0.1:" + std::to_string(port) + ")"), std::string::npos);
  EXPECT_TRUE(program.Wait(d, "INT_2", 207, 0, 3s)) << program.Last(d, "INT_2").dump();
  EXPECT_TRUE(program.WaitConnected(c, true, 5s));

  // Both gone: offline and disconnected.
  backup.Kill();
  EXPECT_TRUE(program.WaitQuality(d, "dint", kOffline, 10s)) << program.Last(d, "dint").dump();
  EXPECT_TRUE(program.WaitQuality(d, "STRING_5", kOffline, 3s)) << program.Last(d, "STRING_5").dump();
  EXPECT_TRUE(program.WaitConnected(c, false, 5s));

  // The primary back on its port: tried first, its values good again (those unchanged too).
  CipSim again;
  ASSERT_TRUE(again.Start({"--port", std::to_string(port), "--slot", "1", "--tags", "50"})) << again.Output();
  EXPECT_TRUE(program.Wait(d, "dint", 123456, 0, 20s)) << program.Last(d, "dint").dump() << "\n" << program.Output();
  EXPECT_TRUE(program.Wait(d, "STRING_5", "text 5", 0, 3s)) << program.Last(d, "STRING_5").dump();
  EXPECT_TRUE(program.Wait(d, "REAL_9", 9.25, 0, 3s)) << program.Last(d, "REAL_9").dump();
  EXPECT_TRUE(program.WaitConnected(c, true, 8s));
  EXPECT_TRUE(program.Written(d, "dint", "99"));
  EXPECT_EQ(again.Tag("DintTag"), "99");
  EXPECT_EQ(Count(program.Output(), "channel start"), 1u) << "one start of the channel";
  program.Stop();
}
