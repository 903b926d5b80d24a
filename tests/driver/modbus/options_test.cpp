// The "modbus" option record: its JSON, its two sheets, its descriptor (display address, point
// addresses, registration).
#include <gtest/gtest.h>

#include "driver/modbus/collector.h"
#include "driver/modbus/descriptor.h"
#include "driver/modbus/options.h"
#include "driver/protocol.h"
#include "models/options/cells.h"

namespace corvane::driver::modbus {
namespace {

using corvane::testing::CellText;
using corvane::testing::CommonCells;
using corvane::testing::Header;
using corvane::testing::OptionRow;
using models::Cells;

// Every member gets a value other than its empty default, so one that is lost in JSON or in a
// sheet makes the comparison fail. Tests clear what a given sheet does not carry.
ModbusChannel Filled() {
  ModbusChannel m;
  // The cast assigns only the serial part of the record. The order here is port, baud rate, data
  // bits, stop bits, parity, while the sheet cell puts parity before the stop bits:
  // COM3/19200/8/E/1.
  static_cast<models::SerialOption&>(m) = {"COM3", 19200, 8, 1, "E"};
  m.IP = "10.0.0.2";
  m.Port = 502;
  m.IP2 = "10.0.0.3";
  m.Port2 = 503;
  m.DTUID = "D01";
  m.LoraID = "L1";
  m.LinkMode = "dtu";
  m.ConnectTimeout = 5;
  m.ReadTimeout = 500;
  m.ReadTimeoutTimes = 20;
  m.DeviceIdleTimeout = 20;
  m.LinkIdleTimeout = 180;
  m.FrameInterval = 50;
  return m;
}

Value S(const char* s) { return Value(s); }
Value N(int64_t n) { return Value(n); }

// The JSON is compared as text, so key order counts. An empty record leaves out ip, ip2 and
// connectTimeout and writes the other members even when they are zero or empty.
TEST(ModbusOptions, Json) {
  EXPECT_EQ(Dump(models::RecordToJson(ModbusChannel{})),
            R"({"serialPort":"","baudrate":0,"databit":0,"stopbit":0,"parity":"","port":0,"port2":0,"dtuID":"",)"
            R"("loraID":"","linkMode":"","readTimeout":0,"readTimeoutTimes":0,"deviceIdleTimeout":0,)"
            R"("linkIdleTimeout":0,"frameInterval":0})");
  // The left-out members appear in field order once set.
  const std::string filled = Dump(models::RecordToJson(Filled()));
  EXPECT_EQ(filled,
            R"({"serialPort":"COM3","baudrate":19200,"databit":8,"stopbit":1,"parity":"E","ip":"10.0.0.2",)"
            R"("port":502,"ip2":"10.0.0.3","port2":503,"dtuID":"D01","loraID":"L1","linkMode":"dtu",)"
            R"("connectTimeout":5,"readTimeout":500,"readTimeoutTimes":20,"deviceIdleTimeout":20,)"
            R"("linkIdleTimeout":180,"frameInterval":50})");
  models::JsonIssues issues;
  // The dumped text is read back, so a key that is written under one name and read under another
  // would show up as a difference from Filled().
  const auto back = models::RecordFromJson<ModbusChannel>(*ParseJson(filled), &issues);
  EXPECT_TRUE(issues.empty());
  EXPECT_EQ(back, Filled());
  // No collector defaults: the record is used as stored.
  ModbusChannel zero;
  models::FillDefaults(zero);
  EXPECT_EQ(zero, ModbusChannel{});
}

// Each sheet is exported, compared cell by cell and imported again. Both headers end in the same
// six timing columns and differ only in the link columns before them.
TEST(ModbusOptions, Sheets) {
  const std::vector<std::string> timings = {"连接超时(s)", "读超时(ms)", "连续超时次数", "恢复采集周期(s)",
                                            "通讯链路超时(s)", "帧间隔ms"};
  // Five link columns and six timings make the eleven cells expected in rtu_cells.
  auto rtu = std::vector<std::string>{"通讯链路", "IP", "端口", "DTU", "串口"};
  rtu.insert(rtu.end(), timings.begin(), timings.end());
  auto rtu_rec = Filled();
  rtu_rec.IP2.clear();  // not carried by the RTU sheet
  rtu_rec.Port2 = 0;
  rtu_rec.LoraID.clear();
  const Cells rtu_cells = {S("DTU"), S("10.0.0.2"), N(502), S("D01"), S("COM3/19200/8/E/1"), N(5), N(500),
                           N(20),    N(20),         N(180), N(50)};
  // CommonCells supplies the four cells that stand before the options in a row, so the comparison
  // starts at begin() + 4.
  Cells row = rtu_rec.ExportRTU(CommonCells());
  EXPECT_EQ(Cells(row.begin() + 4, row.end()), rtu_cells);
  ModbusChannel back;
  ASSERT_TRUE(back.ImportRTU(CellText(row), Header(rtu)));
  // back was empty before the import, so each value in it has come from the sheet.
  EXPECT_EQ(back, rtu_rec);

  // The DTU column is stored in every link mode; "lora" exports 网口 and comes back as net.
  auto serial = rtu_rec;
  serial.LinkMode = "serial";
  ASSERT_TRUE(back.ImportRTU(CellText(serial.ExportRTU(CommonCells())), Header(rtu)));
  EXPECT_EQ(back.DTUID, "D01");
  auto lora = rtu_rec;
  lora.LinkMode = "lora";
  // Without common cells the options start at index 0, which holds the link column; the serial
  // cell is at index 4.
  EXPECT_EQ(lora.ExportRTU({})[0], S("网口"));
  ASSERT_TRUE(back.ImportRTU(CellText(lora.ExportRTU(CommonCells())), Header(rtu)));
  EXPECT_EQ(back.LinkMode, "net");
  // A port-less record exports an empty serial cell even with a baud rate.
  auto no_port = rtu_rec;
  no_port.SerialPort.clear();
  EXPECT_EQ(no_port.ExportRTU({})[4], S(""));

  // Main and second address with their ports take the place of the link, DTU and serial columns,
  // which gives ten cells in all.
  auto tcp = std::vector<std::string>{"主IP", "主端口", "副IP", "副端口"};
  tcp.insert(tcp.end(), timings.begin(), timings.end());
  // Built up from an empty record instead of Filled(), because the TCP sheet has no columns for
  // serial settings, DTU, LoRa or link mode.
  ModbusChannel tcp_rec;
  tcp_rec.IP = "10.0.0.2";
  tcp_rec.Port = 502;
  tcp_rec.IP2 = "10.0.0.3";
  tcp_rec.Port2 = 503;
  tcp_rec.ConnectTimeout = 5;
  tcp_rec.ReadTimeout = 500;
  tcp_rec.ReadTimeoutTimes = 20;
  tcp_rec.DeviceIdleTimeout = 20;
  tcp_rec.LinkIdleTimeout = 180;
  tcp_rec.FrameInterval = 50;
  row = tcp_rec.ExportTCP(CommonCells());
  EXPECT_EQ(Cells(row.begin() + 4, row.end()),
            (Cells{S("10.0.0.2"), N(502), S("10.0.0.3"), N(503), N(5), N(500), N(20), N(20), N(180), N(50)}));
  // Importing a TCP row replaces everything, the serial settings and link mode included.
  ModbusChannel full = Filled();
  ASSERT_TRUE(full.ImportTCP(CellText(row), Header(tcp)));
  EXPECT_EQ(full, tcp_rec);

  ModbusChannel bad = Filled();
  // The serial cell has four parts where a full one has five, as in COM3/19200/8/E/1; the stop
  // bits are missing, so the import must fail.
  auto r = bad.ImportRTU(OptionRow({"串口", "", "", "", "COM1/9600/8/N"}), Header(rtu));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "串口配置错误: COM1/9600/8/N");
  EXPECT_EQ(bad, Filled()) << "a failed import changes nothing";
}

// IP, port and serial port are all filled in each time, so only the link mode can decide the
// address. tcp, net and lora show IP and port; serial, dtu and an empty mode show the serial port.
TEST(ModbusDescriptor, AddressesAndRegistration) {
  for (auto [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {"tcp", "10.0.0.5:502"}, {"net", "10.0.0.5:502"}, {"lora", "10.0.0.5:502"},
           {"serial", "/dev/ttyUSB0"}, {"dtu", "/dev/ttyUSB0"}, {"", "/dev/ttyUSB0"}}) {
    ModbusChannel m;
    m.LinkMode = mode;
    m.IP = "10.0.0.5";
    m.Port = 502;
    m.SerialPort = "/dev/ttyUSB0";
    EXPECT_EQ(ChannelAddress(m), want) << mode;
  }

  // Point addresses through the protocol library; a node part is required on LoRa links only.
  models::DataChannel ch;
  ch.Protocol = std::string(kProtocolModbusTCP);
  // Emplace hands back the new record, so the mode is set in place, where ParseAddress finds it
  // through the channel.
  ch.Options.emplace().Emplace<ModbusChannel>().LinkMode = "net";
  models::DevicePoint p;
  p.DeviceID = "d1";
  p.DevAddr = "1";
  p.Addr = "40001";
  p.Type = "int";
  p.ValueType = "int16";
  EXPECT_TRUE(ParseAddress(ch, p));
  p.Addr = "4000x";
  EXPECT_FALSE(ParseAddress(ch, p));
  p.Virtual = true;  // a virtual point's address is an expression
  // Addr is still "4000x", so success here shows that the address of a virtual point is not parsed
  // as a register.
  EXPECT_TRUE(ParseAddress(ch, p));
  // Get points into the channel's own options, so the same channel is a LoRa link from here on.
  // DevAddr "1" then fails and "0a:1", with the node before the colon, passes, even though the
  // point is virtual.
  ch.Options->Get<ModbusChannel>()->LinkMode = "lora";
  EXPECT_FALSE(ParseAddress(ch, p));
  p.DevAddr = "0a:1";
  EXPECT_TRUE(ParseAddress(ch, p));

  // Has to come before the lookups below, which find the protocol and its factory by key.
  Register();
  for (std::string_view key : {kProtocolModbusTCP, kProtocolModbusRTU}) {
    auto e = FindProtocol(key);
    ASSERT_TRUE(e) << key;
    EXPECT_EQ(e->package, "modbus");
    EXPECT_EQ(e->record, "modbus");
    auto make = FindCollectorFactory(key);
    ASSERT_TRUE(make) << key;
    // The factory gets a copy of the channel, so ch stays as it is for the checks that follow.
    EXPECT_NE(std::dynamic_pointer_cast<Collector>(make(std::make_shared<models::DataChannel>(ch))), nullptr);
  }
  // The channel is still LoRa and DevAddr still "0a:1", so the table must give the same answers as
  // the direct calls above: accepted with a node part, refused without one.
  EXPECT_TRUE(ParsePointAddress(ch, p)) << "read through the table";
  p.DevAddr = "1";
  EXPECT_FALSE(ParsePointAddress(ch, p));
  // The two lookups run in opposite directions, from sheet name to protocol and from protocol to
  // sheet name.
  EXPECT_EQ(models::FindChannelSheet("Modbus TCP")->protocol, kProtocolModbusTCP);
  EXPECT_EQ(models::ChannelSheetOfProtocol(kProtocolModbusRTU)->name, "Modbus RTU");
}

}  // namespace
}  // namespace corvane::driver::modbus
