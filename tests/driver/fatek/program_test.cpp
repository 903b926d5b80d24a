// The real program with three "FATEK" channels in its SQLite configuration, one per link mode, to
// FATEK simulators: over TCP, over a socat pty pair (a serial port) and through a DTU modem that
// registers at the program's own DTU server. Bit, word, double-word, BCD and string points come
// through /api/v1/data/findLast; setValue writes reach the PLC (a bit write keeps the other bits
// of its register); a silent station goes offline after readTimeoutTimes + 1 time-outs; the TCP
// PLC killed turns its points 0x8031 and, started again on its port, is polled again without a
// channel restart.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "driver/fatek/options.h"
#include "driver/plc/program.h"
#include "sim/fatek_sim.h"
#include "support/ports.h"
#include "support/process.h"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::FatekSim;
using corvane::testing::PlcProgram;

namespace {

struct PointRow {
  const char* id;
  const char* type;
  const char* vt;
  const char* addr;
  const char* dev_addr = "1";
};

const PointRow kPoints[] = {
    {"flag", "bool", "bool", "Y0003"},         {"bit", "bool", "bit", "R00030.3"},
    {"word", "int", "int16", "D00100"},        {"dword", "int", "int32", "DD00110"},
    {"bcd", "int", "bcd16", "R00020"},         {"text", "string", "ascii", "D00200.4L"},
    {"other", "int", "int16", "D00000", "2"},  // station 2
};

void Preset(FatekSim& sim) {
  ASSERT_TRUE(sim.Set("Y", 3, {1}));
  ASSERT_TRUE(sim.Set("R", 30, {0x1200}));
  ASSERT_TRUE(sim.Set("D", 100, {-1234 & 0xFFFF}));
  ASSERT_TRUE(sim.Set("D", 110, {0x86A0, 0x0001}));
  ASSERT_TRUE(sim.Set("R", 20, {0x2024}));
  ASSERT_TRUE(sim.Set("D", 200, {0x4142, 0x4344}));
  ASSERT_TRUE(sim.Set("D@2", 0, {42}));
}

}  // namespace

TEST(FatekProgram, EveryLinkModeValuesWritesOfflineAndRecovery) {
  corvane::testing::LinkModeSims<FatekSim> plcs;
  ASSERT_EQ(plcs.Start("1,2"), "");
  auto& [pty, tcp, serial, behind_modem, tcp_port] = plcs;
  for (FatekSim* s : {tcp.get(), &serial, &behind_modem}) Preset(*s);

  const int dtu_port = corvane::testing::FreePort();
  const std::string dtu_id = "FATEK-E2E-000001";
  const std::vector<std::string> modes = {"net", "serial", "dtu"};
  std::vector<models::DataChannel> channels;
  std::vector<corvane::testing::PointRow> points;
  for (const auto& mode : modes) {
    driver::fatek::FatekChannel fo;
    corvane::testing::SetLinkMode(fo, mode, tcp_port, dtu_id, pty.A(), 9600, "N");
    fo.ReadTimeout = 300;
    fo.ReadTimeoutTimes = 3;
    channels.push_back(corvane::testing::ChannelRow("fatek-" + mode, "FATEK", fo));
    for (const auto& r : kPoints) {
      const std::string device = "fatek-e2e-" + mode + (std::string_view(r.dev_addr) == "2" ? "-2" : "");
      points.push_back({.channel = "fatek-" + mode,
                        .device = device,
                        .devAddr = r.dev_addr,
                        .id = r.id,
                        .type = r.type,
                        .vt = r.vt,
                        .addr = r.addr,
                        .interval = 300});
    }
  }
  PlcProgram program(corvane::testing::DtuServerConfig(dtu_port));
  ASSERT_TRUE(program.Start(channels, points)) << program.Output();
  program.WaitLogged("channel inited, device count: 2", 30s, 3);
  ASSERT_EQ(program.Count("protocols not supported: FATEK"), 0u) << "start-up does not register the FATEK collector";
  ASSERT_EQ(program.Count("channel inited, device count: 2"), 3u) << program.Output();

  // The modem registers with the program's DTU server and bridges to its PLC.
  ChildProcess modem;
  ASSERT_TRUE(corvane::testing::StartModem(modem, dtu_port, dtu_id, behind_modem.Port())) << modem.Output();

  std::map<std::string, FatekSim*> sims = {{"net", tcp.get()}, {"serial", &serial}, {"dtu", &behind_modem}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode);
    const std::string dev = "fatek-e2e-" + mode;
    FatekSim& sim = *sims[mode];
    EXPECT_TRUE(program.Wait(dev, "flag", true, 0, 10s)) << program.Last(dev, "flag").dump() << "\n"
                                                         << program.Output();
    EXPECT_TRUE(program.Wait(dev, "bit", false, 0, 2s)) << program.Last(dev, "bit").dump();
    EXPECT_TRUE(program.Wait(dev, "word", -1234, 0, 2s)) << program.Last(dev, "word").dump();
    EXPECT_TRUE(program.Wait(dev, "dword", 100000, 0, 2s)) << program.Last(dev, "dword").dump();
    EXPECT_TRUE(program.Wait(dev, "bcd", 2024, 0, 2s)) << program.Last(dev, "bcd").dump();
    EXPECT_TRUE(program.Wait(dev, "text", "ABCD", 0, 2s)) << program.Last(dev, "text").dump();
    EXPECT_TRUE(program.Wait(dev + "-2", "other", 42, 0, 2s)) << program.Last(dev + "-2", "other").dump();

    // Writes reach the PLC; the bit write keeps the other bits of R30 (0x1200).
    EXPECT_TRUE(program.Written(dev, "bit", "true"));
    EXPECT_EQ(sim.Get("R", 30), (std::vector<long>{0x1208}));
    EXPECT_TRUE(program.Written(dev, "word", "4321"));
    EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{4321}));
    EXPECT_TRUE(program.Written(dev, "dword", "-2"));
    EXPECT_EQ(sim.Get("D", 110, 2), (std::vector<long>{0xFFFE, 0xFFFF}));
    EXPECT_TRUE(program.Written(dev, "flag", "0"));
    EXPECT_EQ(sim.Get("Y", 3), (std::vector<long>{0}));
    EXPECT_TRUE(program.Written(dev + "-2", "other", "7"));
    EXPECT_EQ(sim.Get("D@2", 0), (std::vector<long>{7}));
    EXPECT_TRUE(program.Wait(dev, "word", 4321, 0, 3s)) << program.Last(dev, "word").dump();
    EXPECT_TRUE(program.Wait(dev, "bit", true, 0, 3s)) << program.Last(dev, "bit").dump();
    EXPECT_FALSE(program.Written(dev, "word", "70000"));
    EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{4321}));
  }

  // Station 2 of the TCP PLC falls silent: offline after three tolerated time-outs, once.
  ASSERT_TRUE(tcp->Silent(2, true));
  EXPECT_TRUE(program.Wait("fatek-e2e-net-2", "other", 7, 0x8031, 10s))
      << program.Last("fatek-e2e-net-2", "other").dump();
  // The line may still be in the pipe when the value is already offline.
  for (int i = 0; i < 40 && program.Count("plc offline, pc number: 2") == 0; ++i) program.Pump(50ms);
  program.Pump(300ms);
  EXPECT_EQ(program.Count("plc offline, pc number: 2"), 1u) << program.Output();
  EXPECT_TRUE(program.Wait("fatek-e2e-net", "word", 4321, 0, 1s));  // station 1 stays good
  ASSERT_TRUE(tcp->Silent(2, false));
  EXPECT_TRUE(program.Wait("fatek-e2e-net-2", "other", 7, 0, 5s)) << program.Last("fatek-e2e-net-2", "other").dump();

  // The TCP PLC is killed: its points offline; started again on its port: polled again.
  tcp->Kill();
  EXPECT_TRUE(program.Wait("fatek-e2e-net", "word", 4321, 0x8031, 10s)) << program.Last("fatek-e2e-net", "word").dump();
  EXPECT_TRUE(program.Wait("fatek-e2e-net-2", "other", 7, 0x8031, 2s));
  tcp = std::make_unique<FatekSim>();
  ASSERT_TRUE(tcp->StartTcp(tcp_port, "1,2")) << tcp->Output();
  Preset(*tcp);
  EXPECT_TRUE(program.Wait("fatek-e2e-net", "word", -1234, 0, 15s))
      << program.Last("fatek-e2e-net", "word").dump() << "\n"
      << program.Output();
  EXPECT_TRUE(program.Wait("fatek-e2e-net-2", "other", 42, 0, 3s));
  EXPECT_EQ(program.Count("channel inited, device count: 2"), 3u) << "a channel restarted";
  // The other channels went on meanwhile.
  EXPECT_TRUE(program.Wait("fatek-e2e-serial", "word", 4321, 0, 2s));
  EXPECT_TRUE(program.Wait("fatek-e2e-dtu", "word", 4321, 0, 2s));
  program.Stop();
  modem.Stop();
}
