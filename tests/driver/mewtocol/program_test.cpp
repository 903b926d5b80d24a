// The real program with three "MEWTOCOL" channels in its SQLite configuration, to MEWTOCOL-COM
// simulators over TCP, over a socat pty pair (a serial port) and through a DTU modem registered at
// the program's DTU server: data words and contacts through
// /api/v1/data/findLast; for every value type a setValue write reads back as written (1 is 1,
// not 256); a contact write reaches the PLC; DT10.3 set true reads DT10 and writes it back with
// the bit set; the TCP PLC killed turns its points 0x8031 and, started again on its port, is
// polled again without a channel restart.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/mewtocol/options.h"
#include "driver/plc/program.h"
#include "protocol/mewtocol/mewtocol.h"
#include "sim/mewtocol_sim.h"
#include "support/ports.h"
#include "support/process.h"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::MewtocolSim;
using corvane::testing::PlcProgram;

namespace {

constexpr int kOffline = 0x8031;

void Fill(MewtocolSim& sim) {
  ASSERT_TRUE(sim.Set("DT", 100, {0xFFFE, 0x86A0, 0x0001, 0x0000, 0x4120, 'B' << 8 | 'A', 'D' << 8 | 'C'}));
  ASSERT_TRUE(sim.Set("DT", 10, {0x0000}));
  ASSERT_TRUE(sim.Set("DT", 20, {0x2024}));
  ASSERT_TRUE(sim.Set("LD", 5, {55}));
  ASSERT_TRUE(sim.Set("X", 16, {1, 0, 1}));  // X10 to X12
  ASSERT_TRUE(sim.Set("Y", 5, {1}));
  ASSERT_TRUE(sim.Set("DT@2", 0, {42}));
}

std::vector<corvane::testing::PointRow> Points(const std::string& c) {
  const std::string d = c + "-plc";
  return {
      {c, d, "1", "i16", "int", "int16", "DT100"},     {c, d, "1", "i32", "int", "int32", "DT101"},
      {c, d, "1", "f", "float", "float32", "DT103"},   {c, d, "1", "s", "string", "ascii", "DT105.4L"},
      {c, d, "1", "bcd", "int", "bcd16", "DT20"},      {c, d, "1", "ld", "int", "int16", "LD5"},
      {c, d, "1", "flag", "bool", "bit", "DT10.3"},    {c, d, "1", "u16", "int", "uint16", "DT200"},
      {c, d, "1", "u32", "int", "uint32", "DT202"},    {c, d, "1", "i64", "int", "int64", "DT204"},
      {c, d, "1", "f64", "double", "float64", "DT208"}, {c, d, "1", "x10", "bool", "bool", "X10"},
      {c, d, "1", "x12", "bool", "bool", "X12"},       {c, d, "1", "y5", "bool", "bool", "Y5"},
      {c, c + "-st2", "2", "i16", "int", "int16", "DT0"},
  };
}

}  // namespace

TEST(MewtocolProgram, ValuesWritesBitFramesOfflineAndRecovery) {
  corvane::testing::LinkModeSims<MewtocolSim> plcs;
  ASSERT_EQ(plcs.Start("1,2"), "");
  auto& [pty, tcp, serial, behind_modem, port] = plcs;
  for (MewtocolSim* s : {tcp.get(), &serial, &behind_modem}) Fill(*s);

  // The third PLC is reached through a DTU modem that registers at the program's DTU server.
  const std::string dtu_id = "MEWTOCOL-E2E-001";
  const int dtu_port = corvane::testing::FreePort();
  auto points = Points("mw-net");
  for (auto& p : Points("mw-serial")) points.push_back(p);
  for (auto& p : Points("mw-dtu")) points.push_back(p);
  PlcProgram program(corvane::testing::DtuServerConfig(dtu_port));
  ASSERT_TRUE(program.Start(
      corvane::testing::LinkModeChannels<driver::mewtocol::MewtocolChannel>("mw", "MEWTOCOL", port, pty.A(), dtu_id),
      points))
      << program.Output();
  ChildProcess modem;
  ASSERT_TRUE(corvane::testing::StartModem(modem, dtu_port, dtu_id, behind_modem.Port())) << modem.Output();

  std::map<std::string, MewtocolSim*> sims = {{"mw-net", tcp.get()}, {"mw-serial", &serial}, {"mw-dtu", &behind_modem}};
  for (const auto& [c, sim] : sims) {
    SCOPED_TRACE(c);
    const std::string d = c + "-plc";
    EXPECT_TRUE(program.Wait(d, "i16", -2, 0, 15s)) << program.Last(d, "i16").dump() << "\n" << program.Output();
    EXPECT_TRUE(program.Wait(d, "i32", 100000, 0, 3s)) << program.Last(d, "i32").dump();
    EXPECT_TRUE(program.Wait(d, "f", 10.0, 0, 3s)) << program.Last(d, "f").dump();
    EXPECT_TRUE(program.Wait(d, "s", "ABCD", 0, 3s)) << program.Last(d, "s").dump();
    EXPECT_TRUE(program.Wait(d, "bcd", 2024, 0, 3s)) << program.Last(d, "bcd").dump();
    EXPECT_TRUE(program.Wait(d, "ld", 55, 0, 3s)) << program.Last(d, "ld").dump();
    EXPECT_TRUE(program.Wait(d, "x10", true, 0, 3s)) << program.Last(d, "x10").dump();
    EXPECT_TRUE(program.Wait(d, "x12", true, 0, 3s)) << program.Last(d, "x12").dump();
    EXPECT_TRUE(program.Wait(d, "y5", true, 0, 3s)) << program.Last(d, "y5").dump();
    EXPECT_TRUE(program.Wait(c + "-st2", "i16", 42, 0, 3s)) << program.Last(c + "-st2", "i16").dump();

    // For every value type a write reads back as written: 1 is 1, not 256.
    const std::vector<PlcProgram::WriteBack> writes = {
        {"i16", "1", 1},           {"i16", "-300", -300},       {"i32", "1", 1},
        {"i32", "-70000", -70000}, {"u16", "1", 1},             {"u16", "65535", 65535},
        {"u32", "1", 1},           {"u32", "4000000000", 4000000000LL},
        {"i64", "1", 1},           {"i64", "-9000000000", -9000000000LL},
        {"f", "1", 1.0},           {"f", "-2.5", -2.5},         {"f64", "1", 1.0},
        {"f64", "1234.125", 1234.125}, {"ld", "1", 1},
    };
    program.ExpectWritesReadBack(d, writes);
    EXPECT_EQ(sim->Get("DT", 100), (std::vector<long>{0xFED4}));
    EXPECT_EQ(sim->Get("LD", 5), (std::vector<long>{1}));
    EXPECT_TRUE(program.Written(c + "-st2", "i16", "7"));
    EXPECT_EQ(sim->Get("DT@2", 0), (std::vector<long>{7}));

    // A contact write: one WCS to the point's station.
    EXPECT_TRUE(program.Written(d, "y5", "false"));
    EXPECT_EQ(sim->Get("Y", 5), (std::vector<long>{0}));
    EXPECT_TRUE(program.Wait(d, "y5", false, 0, 3s));

    // DT10.3 true: DT10 read, then written back with bit 3 set.
    const size_t from = sim->Received().size();
    EXPECT_TRUE(program.Written(d, "flag", "true"));
    // The write holds the collector's lock: the word's read comes right before its write, no poll
    // between them.
    const auto got = sim->Received(from);
    const std::string read = "%01#RDD0001000010" + protocol::mewtocol::bcc("%01#RDD0001000010");
    const std::string write = "%01#WDD00010000100800" + protocol::mewtocol::bcc("%01#WDD00010000100800");
    const auto at = std::find(got.begin(), got.end(), write);
    ASSERT_NE(at, got.end()) << ::testing::PrintToString(got);
    ASSERT_NE(at, got.begin());
    EXPECT_EQ(*(at - 1), read) << ::testing::PrintToString(got);
    // One write of the word, nothing written again.
    auto writes_word = [&](const std::string& f) { return f.substr(0, 12) == write.substr(0, 12); };
    EXPECT_EQ(std::count_if(got.begin(), got.end(), writes_word), 1);
    EXPECT_TRUE(program.Wait(d, "flag", true, 0, 3s)) << program.Last(d, "flag").dump();

    // Refused writes leave the PLC alone.
    EXPECT_FALSE(program.Written(d, "i16", "70000"));
    EXPECT_FALSE(program.Written(d, "u16", "-1"));
    EXPECT_FALSE(program.Written(d, "x10", "false"));  // an input: the PLC refuses it
    EXPECT_FALSE(program.Written(d, "y5", "2"));
    EXPECT_EQ(sim->Get("DT", 100), (std::vector<long>{0xFED4}));
    EXPECT_EQ(sim->Get("Y", 5), (std::vector<long>{0}));
  }

  tcp->Kill();
  EXPECT_TRUE(program.WaitQuality("mw-net-plc", "i16", kOffline, 10s)) << program.Last("mw-net-plc", "i16").dump();
  EXPECT_TRUE(program.WaitConnected("mw-net", false, 10s));
  tcp = std::make_unique<MewtocolSim>();
  ASSERT_TRUE(tcp->StartTcp(port, "1,2")) << tcp->Output();
  Fill(*tcp);
  EXPECT_TRUE(program.Wait("mw-net-plc", "i16", -2, 0, 15s)) << program.Last("mw-net-plc", "i16").dump() << "\n"
                                                             << program.Output();
  EXPECT_TRUE(program.Wait("mw-net-st2", "i16", 42, 0, 3s));
  EXPECT_TRUE(program.WaitConnected("mw-net", true, 10s));
  EXPECT_TRUE(program.Wait("mw-serial-plc", "i16", -300, 0, 3s));
  EXPECT_TRUE(program.Wait("mw-dtu-plc", "i16", -300, 0, 3s));
  program.Stop();
  modem.Stop();
}
