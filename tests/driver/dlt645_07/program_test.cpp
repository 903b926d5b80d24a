// The real program with three meter channels in its SQLite configuration, to meter bus simulators:
// a "DLT645-2007" channel of two meters on one TCP bus, a "DLT645-2007" channel behind a DTU modem
// that registers at the program's own DTU server, and a "DLT645-1997" channel on a socat pty pair
// (a serial port). Energy, voltage, current, power and time items come through
// /api/v1/data/findLast with the table's factors; the silent meter goes offline at readTimeoutTimes
// while the other stays good; a reply with another meter's address is refused; the TCP bus killed
// turns its points 0x8031 and, started again on its port, is read again without a channel restart.
#include <gtest/gtest.h>

#include <memory>

#include "driver/dlt645_07/options.h"
#include "driver/plc/program.h"
#include "sim/dlt645_meter.h"
#include "support/ports.h"
#include "support/process.h"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::MeterBus;
using corvane::testing::PlcProgram;
using corvane::testing::PtyPair;

namespace {

constexpr const char* kA = "112233445566";
constexpr const char* kB = "000000000002";

struct PointRow {
  const char* device;
  const char* id;
  const char* type;
  const char* addr;
  const char* dev_addr;
};

struct ChannelRow {
  const char* id;
  const char* protocol;
  const char* mode;
  std::vector<PointRow> points;
};

}  // namespace

TEST(Dlt645Program, MeterChannelsValuesOfflineAndRecovery) {
  PtyPair pty;
  ASSERT_TRUE(pty.Start()) << "socat is needed for the serial channel";
  auto tcp = std::make_unique<MeterBus>();
  ASSERT_TRUE(tcp->StartTcp("2007", std::string(kA) + "," + kB)) << tcp->Output();
  const int tcp_port = tcp->Port();
  MeterBus behind_modem, serial;
  ASSERT_TRUE(behind_modem.StartTcp("2007", kA)) << behind_modem.Output();
  ASSERT_TRUE(serial.StartSerial(pty.B(), "1997", kA)) << serial.Output();
  auto preset07 = [](MeterBus& s) {
    ASSERT_TRUE(s.Set(kA, "00010000", "1907.25"));
    ASSERT_TRUE(s.Set(kA, "02010100", "230.4"));
    ASSERT_TRUE(s.Set(kA, "02020100", "-5.125"));
    ASSERT_TRUE(s.Set(kA, "02030000", "1.2345"));
    ASSERT_TRUE(s.Set(kA, "1D000101", "2024-12-31T23:59:30"));
  };
  preset07(*tcp);
  ASSERT_TRUE(tcp->Set(kB, "00010000", "12.5"));
  preset07(behind_modem);
  ASSERT_TRUE(serial.Set(kA, "9010", "321.09"));
  ASSERT_TRUE(serial.Set(kA, "B611", "220"));

  const int dtu_port = corvane::testing::FreePort();
  const std::string dtu_id = "METER-E2E-000001";
  const std::vector<PointRow> points07 = {
      {"meter-a", "energy", "float", "00010000", kA}, {"meter-a", "volts", "float", "02010100", kA},
      {"meter-a", "amps", "float", "02020100", kA},   {"meter-a", "power", "float", "02030000", kA},
      {"meter-a", "tripped", "datetime", "1D000101", kA},
  };
  std::vector<PointRow> net_points = points07;
  net_points.push_back({"meter-b", "energy", "float", "00010000", kB});
  const std::vector<ChannelRow> channels = {
      {"net", "DLT645-2007", "net", net_points},
      {"dtu", "DLT645-2007", "dtu", points07},
      {"97", "DLT645-1997", "", {{"meter-a", "energy", "float", "9010", kA}, {"meter-a", "volts", "int", "B611", kA}}},
  };
  std::vector<models::DataChannel> rows;
  std::vector<corvane::testing::PointRow> point_rows;
  for (const auto& c : channels) {
    driver::dlt645_07::DL645Channel fo;
    corvane::testing::SetLinkMode(fo, c.mode, tcp_port, dtu_id, pty.A(), 2400, "E");
    fo.ReadTimeout = 300;
    fo.ReadTimeoutTimes = 3;
    const std::string id = std::string("dl645-") + c.id;
    rows.push_back(corvane::testing::ChannelRow(id, c.protocol, fo));
    for (const auto& r : c.points)
      point_rows.push_back({.channel = id,
                            .device = std::string(r.device) + "-" + c.id,
                            .devAddr = r.dev_addr,
                            .id = r.id,
                            .type = r.type,
                            .vt = "",
                            .addr = r.addr,
                            .interval = 300,
                            .access = "r",
                            .factor = 10});  // the item's factor replaces it
  }
  PlcProgram program(corvane::testing::DtuServerConfig(dtu_port));
  ASSERT_TRUE(program.Start(rows, point_rows)) << program.Output();
  program.WaitLogged("channel inited", 30s, 3);
  ASSERT_EQ(program.Count("protocols not supported: DLT645"), 0u)
      << "start-up does not register the DL/T 645 collectors";
  ASSERT_EQ(program.Count("channel inited"), 3u) << program.Output();

  ChildProcess modem;
  ASSERT_TRUE(corvane::testing::StartModem(modem, dtu_port, dtu_id, behind_modem.Port())) << modem.Output();

  for (const std::string ch : {"net", "dtu"}) {
    SCOPED_TRACE(ch);
    const std::string dev = "meter-a-" + ch;
    EXPECT_TRUE(program.WaitNear(dev, "energy", 1907.25, 0, 15s)) << program.Last(dev, "energy").dump() << "\n"
                                                                  << program.Output();
    EXPECT_TRUE(program.WaitNear(dev, "volts", 230.4, 0, 2s)) << program.Last(dev, "volts").dump();
    EXPECT_TRUE(program.WaitNear(dev, "amps", -5.125, 0, 2s)) << program.Last(dev, "amps").dump();
    EXPECT_TRUE(program.WaitNear(dev, "power", 1.2345, 0, 2s)) << program.Last(dev, "power").dump();
    Json t = program.Last(dev, "tripped");
    EXPECT_NE(t.dump().find("2024-12-31"), std::string::npos) << t.dump();
  }
  EXPECT_TRUE(program.WaitNear("meter-b-net", "energy", 12.5, 0, 2s)) << program.Last("meter-b-net", "energy").dump();
  EXPECT_TRUE(program.WaitNear("meter-a-97", "energy", 321.09, 0, 5s))
      << program.Last("meter-a-97", "energy").dump() << program.Output();
  EXPECT_TRUE(program.WaitNear("meter-a-97", "volts", 220, 0, 2s)) << program.Last("meter-a-97", "volts").dump();

  // Meter B of the TCP bus falls silent: offline at three time-outs in a row, once; A stays good.
  ASSERT_TRUE(tcp->Silent(kB, true));
  EXPECT_TRUE(program.WaitNear("meter-b-net", "energy", 12.5, 0x8031, 10s))
      << program.Last("meter-b-net", "energy").dump();
  EXPECT_TRUE(program.WaitLogged("device offline: 000000000002", 3s)) << program.Output();
  ASSERT_TRUE(tcp->Set(kA, "00010000", "1908"));
  EXPECT_TRUE(program.WaitNear("meter-a-net", "energy", 1908, 0, 3s));
  program.Pump(500ms);  // more time-outs of B meanwhile: offline is reported once
  EXPECT_EQ(program.Count("device offline: 000000000002"), 1u) << program.Output();

  // Meter A answers with meter B's address: refused, its value stays.
  ASSERT_TRUE(tcp->ReplyAs(kA, kB));
  ASSERT_TRUE(tcp->Set(kA, "00010000", "5000"));
  EXPECT_TRUE(program.WaitLogged("response address mismatch: expected 112233445566, got 000000000002", 5s))
      << program.Output();
  EXPECT_TRUE(program.WaitNear("meter-a-net", "energy", 1908, 0, 1s)) << program.Last("meter-a-net", "energy").dump();
  ASSERT_TRUE(tcp->ReplyAs(kA, "-"));
  ASSERT_TRUE(tcp->Silent(kB, false));
  EXPECT_TRUE(program.WaitNear("meter-a-net", "energy", 5000, 0, 5s));
  EXPECT_TRUE(program.WaitNear("meter-b-net", "energy", 12.5, 0, 5s));

  // The TCP bus is killed: its points offline; started again on its port: read again.
  tcp->Kill();
  EXPECT_TRUE(program.WaitNear("meter-a-net", "energy", 5000, 0x8031, 10s))
      << program.Last("meter-a-net", "energy").dump();
  EXPECT_TRUE(program.WaitNear("meter-b-net", "energy", 12.5, 0x8031, 3s));
  tcp = std::make_unique<MeterBus>();
  ASSERT_TRUE(tcp->StartTcp("2007", std::string(kA) + "," + kB, tcp_port)) << tcp->Output();
  preset07(*tcp);
  ASSERT_TRUE(tcp->Set(kB, "00010000", "13"));
  EXPECT_TRUE(program.WaitNear("meter-a-net", "energy", 1907.25, 0, 15s))
      << program.Last("meter-a-net", "energy").dump() << "\n"
      << program.Output();
  EXPECT_TRUE(program.WaitNear("meter-b-net", "energy", 13, 0, 3s));
  EXPECT_EQ(program.Count("channel inited"), 3u) << "a channel restarted";
  // The other channels went on meanwhile.
  EXPECT_TRUE(program.WaitNear("meter-a-dtu", "energy", 1907.25, 0, 2s));
  EXPECT_TRUE(program.WaitNear("meter-a-97", "volts", 220, 0, 2s));
  program.Stop();
  modem.Stop();
}
