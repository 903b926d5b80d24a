// The real program with three "HostLink" channels in its SQLite configuration, to Host Link
// simulators over TCP, over a socat pty pair (a serial port) and through a DTU modem registered at
// the program's DTU server: values of every kind through
// /api/v1/data/findLast; for every value type a setValue write reads back as written; DM10.3 set
// true reads DM10 and writes it back with the bit set (the frames as the PLC received them); the
// TCP PLC killed turns its points 0x8031 and, started again on its port, is polled again without
// a channel restart.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/hostlink/options.h"
#include "driver/plc/program.h"
#include "protocol/hostlink/hostlink.h"
#include "sim/hostlink_sim.h"
#include "support/ports.h"
#include "support/process.h"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::HostLinkSim;
using corvane::testing::PlcProgram;

namespace {

constexpr int kOffline = 0x8031;

void Fill(HostLinkSim& sim) {
  ASSERT_TRUE(sim.Set("D", 100, {0xFFFE, 0x0001, 0x86A0, 0x4120, 0x0000, 'A' << 8 | 'B', 'C' << 8 | 'D'}));
  ASSERT_TRUE(sim.Set("D", 10, {0x0000}));
  ASSERT_TRUE(sim.Set("H", 20, {0x2024}));
  ASSERT_TRUE(sim.Set("R", 30, {0x1200}));
  ASSERT_TRUE(sim.Set("D@1", 0, {42}));
}

std::vector<corvane::testing::PointRow> Points(const std::string& c) {
  const std::string d = c + "-plc";
  return {
      {c, d, "0", "i16", "int", "int16", "DM100"},      {c, d, "0", "i32", "int", "int32", "D101"},
      {c, d, "0", "f", "float", "float32", "DM103"},    {c, d, "0", "s", "string", "ascii", "DM105.4L"},
      {c, d, "0", "bcd", "int", "bcd16", "HR20"},       {c, d, "0", "bit", "bool", "bit", "CIO30.3"},
      {c, d, "0", "flag", "bool", "bit", "DM10.3"},     {c, d, "0", "u16", "int", "uint16", "DM200"},
      {c, d, "0", "u32", "int", "uint32", "DM202"},     {c, d, "0", "i64", "int", "int64", "DM204"},
      {c, d, "0", "f64", "double", "float64", "DM208"}, {c, d, "0", "pv", "int", "int16", "TC5"},
      {c, c + "-unit1", "1", "i16", "int", "int16", "DM0"},
  };
}

}  // namespace

TEST(HostLinkProgram, ValuesWritesBitFramesOfflineAndRecovery) {
  corvane::testing::LinkModeSims<HostLinkSim> plcs;
  ASSERT_EQ(plcs.Start("0,1"), "");
  auto& [pty, tcp, serial, behind_modem, port] = plcs;
  for (HostLinkSim* s : {tcp.get(), &serial, &behind_modem}) Fill(*s);

  // The third PLC is reached through a DTU modem that registers at the program's DTU server.
  const std::string dtu_id = "HOSTLINK-E2E-001";
  const int dtu_port = corvane::testing::FreePort();
  auto points = Points("hl-net");
  for (auto& p : Points("hl-serial")) points.push_back(p);
  for (auto& p : Points("hl-dtu")) points.push_back(p);
  PlcProgram program(corvane::testing::DtuServerConfig(dtu_port));
  ASSERT_TRUE(program.Start(
      corvane::testing::LinkModeChannels<driver::hostlink::HostLinkChannel>("hl", "HostLink", port, pty.A(), dtu_id),
      points))
      << program.Output();
  ChildProcess modem;
  ASSERT_TRUE(corvane::testing::StartModem(modem, dtu_port, dtu_id, behind_modem.Port())) << modem.Output();

  std::map<std::string, HostLinkSim*> sims = {{"hl-net", tcp.get()}, {"hl-serial", &serial}, {"hl-dtu", &behind_modem}};
  for (const auto& [c, sim] : sims) {
    SCOPED_TRACE(c);
    const std::string d = c + "-plc";
    EXPECT_TRUE(program.Wait(d, "i16", -2, 0, 15s)) << program.Last(d, "i16").dump() << "\n" << program.Output();
    EXPECT_TRUE(program.Wait(d, "i32", 0x000186A0, 0, 3s)) << program.Last(d, "i32").dump();
    EXPECT_TRUE(program.Wait(d, "f", 10.0, 0, 3s)) << program.Last(d, "f").dump();
    EXPECT_TRUE(program.Wait(d, "s", "ABCD", 0, 3s)) << program.Last(d, "s").dump();
    EXPECT_TRUE(program.Wait(d, "bcd", 2024, 0, 3s)) << program.Last(d, "bcd").dump();
    EXPECT_TRUE(program.Wait(d, "bit", false, 0, 3s)) << program.Last(d, "bit").dump();
    EXPECT_TRUE(program.Wait(c + "-unit1", "i16", 42, 0, 3s)) << program.Last(c + "-unit1", "i16").dump();

    // For every value type a write reads back as written: 1 is 1, not 256.
    const std::vector<PlcProgram::WriteBack> writes = {
        {"i16", "1", 1},           {"i16", "-300", -300},       {"i32", "1", 1},
        {"i32", "-70000", -70000}, {"u16", "1", 1},             {"u16", "65535", 65535},
        {"u32", "1", 1},           {"u32", "4000000000", 4000000000LL},
        {"i64", "1", 1},           {"i64", "-9000000000", -9000000000LL},
        {"f", "1", 1.0},           {"f", "-2.5", -2.5},         {"f64", "1", 1.0},
        {"f64", "1234.125", 1234.125}, {"pv", "1", 1},
    };
    program.ExpectWritesReadBack(d, writes);
    EXPECT_EQ(sim->Get("D", 100), (std::vector<long>{0xFED4}));
    EXPECT_EQ(sim->Get("C", 5), (std::vector<long>{1}));
    EXPECT_TRUE(program.Written(c + "-unit1", "i16", "7"));
    EXPECT_EQ(sim->Get("D@1", 0), (std::vector<long>{7}));

    // DM10.3 true: RD 00100001, then WD 00100008, as the PLC received them.
    const size_t from = sim->Received().size();
    EXPECT_TRUE(program.Written(d, "flag", "true"));
    // The write holds the collector's lock: the word's read comes right before its write, no poll
    // between them.
    const auto got = sim->Received(from);
    const std::string read = "@00RD00100001" + protocol::hostlink::fcs("@00RD00100001");
    const std::string write = "@00WD00100008" + protocol::hostlink::fcs("@00WD00100008");
    const auto at = std::find(got.begin(), got.end(), write);
    ASSERT_NE(at, got.end()) << ::testing::PrintToString(got);
    ASSERT_NE(at, got.begin());
    EXPECT_EQ(*(at - 1), read) << ::testing::PrintToString(got);
    // One write of the word, nothing written again.
    auto writes_word = [&](const std::string& f) { return f.substr(0, 9) == write.substr(0, 9); };
    EXPECT_EQ(std::count_if(got.begin(), got.end(), writes_word), 1);
    EXPECT_TRUE(program.Wait(d, "flag", true, 0, 3s)) << program.Last(d, "flag").dump();
    // A bit write keeps the other bits of its word.
    EXPECT_TRUE(program.Written(d, "bit", "true"));
    EXPECT_EQ(sim->Get("R", 30), (std::vector<long>{0x1208}));
    EXPECT_TRUE(program.Wait(d, "bit", true, 0, 3s));

    // Refused writes leave the PLC alone.
    EXPECT_FALSE(program.Written(d, "i16", "70000"));
    EXPECT_FALSE(program.Written(d, "u16", "-1"));
    EXPECT_FALSE(program.Written(d, "bcd", "1"));  // BCD values are read, never written
    EXPECT_EQ(sim->Get("H", 20), (std::vector<long>{0x2024}));
    EXPECT_EQ(sim->Get("D", 100), (std::vector<long>{0xFED4}));
  }

  // The TCP PLC is killed: its points offline; started again on its port: polled again.
  tcp->Kill();
  EXPECT_TRUE(program.WaitQuality("hl-net-plc", "i16", kOffline, 10s)) << program.Last("hl-net-plc", "i16").dump();
  EXPECT_TRUE(program.WaitConnected("hl-net", false, 10s));
  tcp = std::make_unique<HostLinkSim>();
  ASSERT_TRUE(tcp->StartTcp(port, "0,1")) << tcp->Output();
  Fill(*tcp);
  EXPECT_TRUE(program.Wait("hl-net-plc", "i16", -2, 0, 15s)) << program.Last("hl-net-plc", "i16").dump() << "\n"
                                                             << program.Output();
  EXPECT_TRUE(program.Wait("hl-net-unit1", "i16", 42, 0, 3s));
  EXPECT_TRUE(program.WaitConnected("hl-net", true, 10s));
  // The other channels went on meanwhile.
  EXPECT_TRUE(program.Wait("hl-serial-plc", "i16", -300, 0, 3s));
  EXPECT_TRUE(program.Wait("hl-dtu-plc", "i16", -300, 0, 3s));
  program.Stop();
  modem.Stop();
}
