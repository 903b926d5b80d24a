// Every option record of the drivers without a collector yet (the "modbus" record is tested with
// its driver): its JSON (member order, left-out members, round trip) and its sheet row (cells in
// column order, kinds, import of the exported row, the edge cells of each sheet).
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "driver/ads/options.h"
#include "driver/bacnet/options.h"
#include "driver/cjt188/options.h"
#include "driver/database/options.h"
#include "driver/dlt645_07/options.h"
#include "driver/external/options.h"
#include "driver/fatek/options.h"
#include "driver/fins/options.h"
#include "driver/hj212/options.h"
#include "driver/hostlink/options.h"
#include "driver/iec104/options.h"
#include "driver/keyence/options.h"
#include "driver/logix/options.h"
#include "driver/melsec/options.h"
#include "driver/mewtocol/options.h"
#include "driver/mqtt/options.h"
#include "driver/mtconnect/options.h"
#include "driver/opcda/options.h"
#include "driver/opcua/options.h"
#include "driver/plugin/options.h"
#include "driver/s7/options.h"
#include "driver/sl651/options.h"
#include "driver/snmp/options.h"
#include "models/options/cells.h"

namespace corvane::driver {
namespace {

using ads::AdsChannel;
using bacnet::BacnetChannel;
using cjt188::CJ188Channel;
using database::DatabaseChannel;
using dlt645_07::DL645Channel;
using external::ExternalChannel;
using fatek::FatekChannel;
using fins::FinsChannel;
using hj212::HJ212Channel;
using hostlink::HostLinkChannel;
using iec104::IEC104Channel;
using keyence::KeyenceChannel;
using logix::CIPChannel;
using melsec::MelsecChannel;
using mewtocol::MewtocolChannel;
using models::Cells;
using models::JsonIssues;
using models::LinkChannel;
using models::RecordFromJson;
using models::RecordToJson;
using models::SerialOption;
using mqtt::MQTTChannel;
using mtconnect::MTConnectChannel;
using opcda::OpcDaChannel;
using opcua::OpcUaChannel;
using plugin::CheckExtensionID;
using plugin::ExtensionOption;
using s7::S7Channel;
using sl651::SL651Channel;
using snmp::SnmpChannel;

using testing::CellText;
using testing::CommonCells;
using testing::Header;
using testing::OptionRow;

// ---- JSON -------------------------------------------------------------------------------------

// The default record's exact JSON, and a filled record that survives the text round trip.
template <typename T>
void CheckJson(const std::string& name, const std::string& want_default, const T& filled) {
  // The helper is shared by every record, so the trace puts the record's name into each failure
  // message.
  SCOPED_TRACE(name);
  // Comparing text rather than a JSON tree makes the test sensitive to member order and to which
  // zero members are left out.
  EXPECT_EQ(Dump(RecordToJson(T{})), want_default);
  // The filled record goes out as text and is parsed again, so number kinds and string escapes are
  // part of the round trip.
  auto parsed = ParseJson(Dump(RecordToJson(filled)));
  // A failed ASSERT returns from this helper only; the calling test goes on with its next record.
  // It must come before parsed is dereferenced.
  ASSERT_TRUE(parsed);
  JsonIssues issues;
  const T back = RecordFromJson<T>(*parsed, &issues);
  // The streamed message is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(issues.empty()) << issues.front();
  EXPECT_EQ(back, filled);
  // Equal records must also print the same text, which a comparison of fields alone would not
  // show.
  EXPECT_EQ(Dump(RecordToJson(back)), Dump(RecordToJson(filled)));
}

// The link layout the "dl645" and "cj188" records share with "modbus".
LinkChannel FilledLink() {
  LinkChannel m;
  // The cast assigns just the serial base part: port name, baud rate, data bits, stop bits,
  // parity. The sheet text puts parity before the stop bits, so this becomes COM3/19200/8/E/1.
  static_cast<SerialOption&>(m) = {"COM3", 19200, 8, 1, "E"};
  // The two addresses and ports differ from each other, so a mix-up of main and second endpoint
  // shows up in the comparison.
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

// Fills the layout shared by the FATEK, HostLink and MEWTOCOL records; T needs the SerialOption
// base and these member names. Link mode and DTU id are parameters because the sheets read the DTU
// cell in link mode dtu alone, so a sheet round trip needs an empty id in other modes.
template <typename T>
T FilledSerialPLC(std::string link, std::string dtu) {
  T c;
  static_cast<SerialOption&>(c) = {"COM1", 9600, 8, 1, "N"};
  c.LinkMode = std::move(link);
  c.DTUID = std::move(dtu);
  c.IP = "192.168.0.9";
  c.Port = 9600;
  c.ConnectTimeout = 5;
  c.ReadTimeout = 500;
  c.ReadTimeoutTimes = 20;
  c.DeviceIdleTimeout = 20;
  c.LinkIdleTimeout = 180;
  c.FrameInterval = 50;
  return c;
}

// Sheet-ready record: ConnectTimeout stays zero because the MC sheet has no column for it, and
// DTUID stays empty because the link mode is not dtu. Tests that need these fields set them on a
// copy.
MelsecChannel FilledMelsec() {
  MelsecChannel c;
  static_cast<SerialOption&>(c) = {"COM2", 9600, 7, 1, "E"};
  c.LinkMode = "serial_net";
  c.IP = "192.168.0.10";
  c.Port = 5000;
  c.IP2 = "192.168.0.11";
  c.Port2 = 5001;
  c.NetworkNum = 0;
  // 255 is also what the import puts in for an empty PC number cell, so the DTU variant of the
  // sheet test uses 0 to tell a value that was read from the default.
  c.PCNum = 255;
  c.Series = "Q";
  c.Form = 1;
  c.ReadTimeout = 500;
  c.ReadTimeoutTimes = 20;
  c.DeviceIdleTimeout = 20;
  c.LinkIdleTimeout = 180;
  c.FrameInterval = 50;
  return c;
}

// TimeSyncInterval is left at zero since the sheet does not carry it; the JSON test sets it
// separately.
IEC104Channel FilledIEC104() {
  IEC104Channel c;
  c.IP = "10.1.1.1";
  c.Port = 2404;
  c.ConnectTimeout = 3;
  // The largest unsigned 64-bit value does not fit an int64, so it shows that the JSON path keeps
  // T1 unsigned. The sheet test replaces it with 15.
  c.T1 = std::numeric_limits<uint64_t>::max();
  c.T2 = 10;
  c.T3 = 20;
  c.K = 12;
  c.W = 8;
  c.CauseSize = 2;
  // This is 40000 seen as a signed 16-bit number: 40000 - 65536 = -25536.
  c.CommonAddress = -25536;
  c.GIInterval = 600;
  c.CIInterval = 300;
  c.TestInterval = 15;
  return c;
}

TEST(OptionJson, DefaultsAndRoundTrip) {
  // The serial members lead the JSON of each record built on SerialOption, so the expected texts
  // below share this prefix.
  const std::string serial = R"("serialPort":"","baudrate":0,"databit":0,"stopbit":0,"parity":"",)";
  // The zero record prints neither of its IP members nor the connect timeout, while zero ports and
  // the read timeouts do appear.
  const std::string modbus = "{" + serial +
                             R"("port":0,"port2":0,"dtuID":"","loraID":"","linkMode":"","readTimeout":0,)"
                             R"("readTimeoutTimes":0,"deviceIdleTimeout":0,"linkIdleTimeout":0,"frameInterval":0})";
  DL645Channel dl;
  // Assigning through the base reference fills the shared link layout, which lets both meter
  // records reuse FilledLink.
  static_cast<LinkChannel&>(dl) = FilledLink();
  CheckJson("dl645", modbus, dl);
  CJ188Channel cj;
  static_cast<LinkChannel&>(cj) = FilledLink();
  CheckJson("cj188", modbus, cj);

  // Unlike the link layout above, these records also leave out zero ReadTimeout, ReadTimeoutTimes
  // and DeviceIdleTimeout; the link idle timeout and frame interval are printed even at zero.
  const std::string plc = "{" + serial + R"("linkMode":"","dtuID":"","port":0,"linkIdleTimeout":0,"frameInterval":0})";
  CheckJson("fatek", plc, FilledSerialPLC<FatekChannel>("dtu", "A001"));
  CheckJson("hostLink", plc, FilledSerialPLC<HostLinkChannel>("net", ""));
  CheckJson("mewtocol", plc, FilledSerialPLC<MewtocolChannel>("serial", "X"));
  CheckJson("mc",
            "{" + serial +
                R"("linkMode":"","dtuID":"","port":0,"port2":0,"networkNum":0,"pcNum":0,"form":0,"readTimeout":0,)"
                R"("readTimeoutTimes":0,"deviceIdleTimeout":0,"linkIdleTimeout":0,"frameInterval":0})",
            [] {
              auto c = FilledMelsec();
              // These two values differ from the helper's zeros, so the round trip also covers a
              // connect timeout and a network number that are really set.
              c.ConnectTimeout = 4;
              c.NetworkNum = 7;
              return c;
            }());

  // The records from here on are filled by position, so adding or reordering a field shifts the
  // values after it. The order here is two address and port pairs, rack, slot, then the timings.
  CheckJson("s7",
            R"({"port":0,"port2":0,"rack":0,"slot":0,"readTimeout":0,"readTimeoutTimes":0,"deviceIdleTimeout":0,)"
            R"("linkIdleTimeout":0,"frameInterval":0})",
            S7Channel{"192.168.0.100", 102, "192.168.0.101", 103, 0, 1, 1000, 5, 30, 180, 50});
  CheckJson("cip", R"({"port":0,"port2":0,"slot":0,"connectTimeout":0,"frameInterval":0})",
            CIPChannel{"192.168.0.100", 44818, "b", 44819, 1, 10, 50});
  // The default text has no connect, read or idle timeout; the next test sets them to show where
  // they appear.
  CheckJson("fins",
            R"({"port":0,"remoteIP":"","remotePort":0,"remoteIP2":"","remotePort2":0,"srcNetwork":0,"srcNode":0,)"
            R"("dstNetwork":0,"dstNode":0,"dstUnit":0,"frameInterval":0})",
            FinsChannel{9601, "10.0.0.5", 9600, "10.0.0.6", 9600, 1, 2, 3, 4, 255, 3, 500, 20, 20, 50});
  // Both network addresses are left out while empty, as are the IP and the connect and read
  // timeouts.
  CheckJson("ads", R"({"port":0,"linkIdleTimeout":0,"frameInterval":0})",
            AdsChannel{"10.0.0.7", 48898, "192.168.1.100.1.1:851", "192.168.1.30.1.1:851", 3, 500, 20, 20, 50});
  CheckJson("keyence",
            R"({"port":0,"port2":0,"networkNum":0,"pcNum":0,"readTimeout":0,"readTimeoutTimes":0,)"
            R"("deviceIdleTimeout":0,"linkIdleTimeout":0,"frameInterval":0})",
            KeyenceChannel{"10.0.0.8", 8501, "10.0.0.9", 8502, 1, 255, 3, 500, 20, 20, 180, 50});
  CheckJson("iec104",
            R"({"port":0,"connectTimeout":0,"t1":0,"t2":0,"t3":0,"k":0,"w":0,"causeSize":0,"commonAddress":0,)"
            R"("giInterval":0,"ciInterval":0,"timeSyncInterval":0,"testInterval":0})",
            [] {
              auto c = FilledIEC104();
              // Set here because FilledIEC104 leaves it zero; together with the huge T1 this fills
              // every member the default text lists.
              c.TimeSyncInterval = 60;
              return c;
            }());
  CheckJson("bacnet", R"({"port":0})", BacnetChannel{"192.168.10.100", 47808});
  // Neither the IP nor the access password shows in the default text, since both are empty there.
  CheckJson("hj212", R"({"port":0})", HJ212Channel{"0.0.0.0", 10212, "pw-123"});
  CheckJson("sl651", R"({"port":0,"mode":"","codec":"","readTimeout":0,"linkIdleTimeout":0})",
            SL651Channel{"1.2.3.4", 8898, "M1", "HEX", 5000, 180});

  // The converter script contains <, & and >, so the round trip covers characters that a JSON
  // writer may escape.
  CheckJson("mqtt",
            R"({"address":"","clientID":"","username":"","password":"","keepAlive":0,"shareTopic":false,)"
            R"("dataSpec":"","gatewayID":"","agent":"","productKey":"","subTopic":"","converter":"",)"
            R"("publishConverter":""})",
            MQTTChannel{"tcp://localhost:1883", "c1", "u", "p", 60, true, "spec", "gw", "ag", "pk", "a/#",
                        "function(p){return p<1&&1>0}", "set()"});
  CheckJson("opcUa",
            R"({"subscriptionInterval":0,"connectTimeout":0,"sessionTimeout":0,"requestTimeout":0,"endpoint":"",)"
            R"("endpoint2":"","securityPolicy":"","securityMode":"","username":"","password":""})",
            OpcUaChannel{1000, 10, 20, 5, "opc.tcp://a:4840", "opc.tcp://b:4840", "None", "None", "u", "p"});
  CheckJson("opcDa",
            R"({"connectTimeout":0,"proxyAddr":"","server":"","nodes":"","proxyAddr2":"","server2":"","nodes2":""})",
            OpcDaChannel{10, "localhost:5000", "Kepware.KEPServerEX.V6", "localhost", "b:5000", "S2", "n2"});
  CheckJson("snmp",
            R"({"target":"","port":0,"transport":"","community":"","readTimeout":0,"retries":0,"version":0,)"
            R"("maxOids":0})",
            SnmpChannel{"10.0.0.1", 161, "udp", "c0mm", 3000, 3, 3, 60});
  CheckJson("mtConnect", R"({"addr":"","readTimeout":0,"scanInterval":0})",
            MTConnectChannel{"192.168.0.100:5000", 1000, 50});
  // Params is optional: unset it prints as null, and set it is an object of strings. The schema is
  // left out while empty, so the default text does not show it.
  CheckJson("databaseChannel",
            R"({"type":"","host":"","port":0,"database":"","table":"","username":"","password":"","params":null,)"
            R"("timestampColumnName":"","deviceColumnName":"","interval":0})",
            DatabaseChannel{"mysql", "localhost", 3306, "dbo", "plant", "values", "u", "p",
                            std::map<std::string, std::string>{{"tls", "true"}, {"charset", "utf8"}}, "ts", "dev", 60});
  // The options nest an object and an array with an integer, a fraction and a string, to show that
  // free-form JSON passes through unchanged.
  CheckJson("extension", R"({"id":"","options":null})",
            ExtensionOption{"drv-1.0_x", Json::parse(R"({"z":1,"a":{"n":[1,2.5,"s"]}})")});
  CheckJson("external", R"({"address":""})", ExternalChannel{"somewhere"});
}

TEST(OptionJson, MembersLeftOutOnlyWhenEmpty) {
  // The left-out members appear in field order once set.
  EXPECT_EQ(Dump(RecordToJson(FinsChannel{0, "", 0, "", 0, 0, 0, 0, 0, 0, 3, 500, 20, 20, 50})),
            R"({"port":0,"remoteIP":"","remotePort":0,"remoteIP2":"","remotePort2":0,"srcNetwork":0,"srcNode":0,)"
            R"("dstNetwork":0,"dstNode":0,"dstUnit":0,"connectTimeout":3,"readTimeout":500,"readTimeoutTimes":20,)"
            R"("deviceIdleTimeout":20,"frameInterval":50})");
  // A map that is set but empty prints as {}, which keeps it distinct from the null of an unset
  // one. The filled schema takes its place before the database name.
  EXPECT_EQ(Dump(RecordToJson(DatabaseChannel{"mysql", "h", 1, "dbo", "d", "t", "u", "p",
                                              std::map<std::string, std::string>{}, "ts", "dev", 1})),
            R"({"type":"mysql","host":"h","port":1,"schema":"dbo","database":"d","table":"t","username":"u",)"
            R"("password":"p","params":{},"timestampColumnName":"ts","deviceColumnName":"dev","interval":1})");
  // The empty IP stays out even though the members after it are set; each member is judged on its
  // own value.
  EXPECT_EQ(Dump(RecordToJson(HJ212Channel{"", 10212, "secret"})), R"({"port":10212,"accessPassword":"secret"})");
  // Edge numbers keep their kinds in the text.
  EXPECT_EQ(RecordToJson(FilledIEC104())["t1"].dump(), "18446744073709551615");
  // The value must print with its sign, not as the unsigned 40000 that has the same low 16 bits.
  EXPECT_EQ(RecordToJson(FilledIEC104())["commonAddress"].dump(), "-25536");
}

// A bad member does not stop the reading: its field stays zero, one issue is noted and the other
// members are still taken.
TEST(OptionJson, WrongTypesAndRangesKeepZeroAndAreNoted) {
  // Four members are at fault: ip, port, slot (2.5 has a fraction) and readTimeout. rack is
  // accepted because 1.0 is a whole number, the unknown member is ignored, and a null leaves the
  // zero without an issue.
  auto j = ParseJson(R"({"ip":7,"port":"102","rack":1.0,"slot":2.5,"readTimeout":true,"unknown":{"x":1},)"
                     R"("linkIdleTimeout":180,"frameInterval":null})");
  ASSERT_TRUE(j);
  JsonIssues issues;
  const S7Channel s7 = RecordFromJson<S7Channel>(*j, &issues);
  EXPECT_EQ(s7, (S7Channel{"", 0, "", 0, 1, 0, 0, 0, 0, 180, 0}));
  // The count is asserted because the lines below index into the list. Issues come in field order
  // and start with the record and member name.
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[0], "s7.ip: a string expected, got number");
  EXPECT_EQ(issues[1], "s7.port: a signed integer in range expected, got string");

  // Each value is just the wrong size or sign for its field: 70000 exceeds 16 bits, 40000 exceeds
  // a signed 16-bit number, -1 is negative for an unsigned field, and the port is one past the
  // largest int64. JSON refuses them, whereas the sheet import keeps the low bits of such numbers.
  auto k = ParseJson(R"({"k":70000,"w":-1,"t1":-1,"commonAddress":40000,"t2":1e30,"port":9223372036854775808})");
  ASSERT_TRUE(k);
  // The list is reused, so it is emptied to make the count cover this record alone.
  issues.clear();
  const IEC104Channel c = RecordFromJson<IEC104Channel>(*k, &issues);
  EXPECT_EQ(c, IEC104Channel{});
  EXPECT_EQ(issues.size(), 6u);

  // Options must be a JSON object; an array leaves them unset with one issue, while the ID is
  // still read.
  auto e = ParseJson(R"({"id":"drv","options":[1,2]})");
  issues.clear();
  const ExtensionOption ext = RecordFromJson<ExtensionOption>(*e, &issues);
  EXPECT_EQ(ext.ID, "drv");
  EXPECT_FALSE(ext.Options);
  EXPECT_EQ(issues.size(), 1u);

  // A map loses only its bad entry: "a" is kept, the number under "b" is dropped with an issue.
  // The port gives the second issue because 70000 does not fit its 16 bits.
  auto d = ParseJson(R"({"params":{"a":"1","b":2},"port":70000})");
  issues.clear();
  const DatabaseChannel db = RecordFromJson<DatabaseChannel>(*d, &issues);
  ASSERT_TRUE(db.Params);
  EXPECT_EQ(*db.Params, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(db.Port, 0);
  EXPECT_EQ(issues.size(), 2u);
}

// ---- sheets -----------------------------------------------------------------------------------

// Exports the record after the four common cells, compares the option cells, reads the row back
// through a header index of the sheet and compares the record.
template <typename T, typename Export, typename Import>
void CheckSheet(const std::string& sheet, const std::vector<std::string>& headers, const T& rec, const Cells& want,
                Export exp, Import imp) {
  SCOPED_TRACE(sheet);
  // The exporter receives the common cells and appends its own, so the option cells start at index
  // 4.
  const Cells row = exp(rec, CommonCells());
  // Both sizes are asserted first, since the loop below indexes the row and the headers by the
  // position in want.
  ASSERT_EQ(row.size(), 4 + want.size());
  ASSERT_EQ(headers.size(), want.size()) << "one header per cell";
  EXPECT_EQ(Cells(row.begin(), row.begin() + 4), CommonCells());
  for (size_t i = 0; i < want.size(); ++i) {
    // Four common cells fill columns A to D, so the first option cell is E. The widest sheet here
    // has 16 option cells and ends at T, so a single letter is enough.
    EXPECT_EQ(row[4 + i], want[i]) << "column " << char('E' + i) << " " << headers[i];
  }
  // The import starts from a default record, so a field the sheet has no column for comes back as
  // zero. The record passed in must hold zero there as well.
  T back;
  // Cells are found by their header text, so this step also proves that the headers given are ones
  // the import knows.
  auto r = imp(back, CellText(row), Header(headers));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(back, rec);
}

// Wraps the member function in a callable, so CheckSheet can also take records whose methods have
// other names, such as ExportRTU.
template <typename T>
auto Exp() {
  return [](const T& t, Cells c) { return t.Export(std::move(c)); };
}
// The import counterpart of Exp; the result of Import is passed on so that CheckSheet can print
// its error.
template <typename T>
auto Imp() {
  return [](T& t, const common::Row& r, const common::ExcelRowReader& h) { return t.Import(r, h); };
}

// The columns stand for ConnectTimeout, ReadTimeout, ReadTimeoutTimes, DeviceIdleTimeout,
// LinkIdleTimeout and FrameInterval, in this order. Sheets without a connect timeout spell out the
// last five themselves.
const std::vector<std::string> kTimingHeaders = {"连接超时(s)", "读超时(ms)", "连续超时次数", "恢复采集周期(s)",
                                                 "通讯链路超时(s)", "帧间隔ms"};

// The first list is taken by value, so the shared header lists stay unchanged.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Value S(const char* s) { return Value(s); }
// Makes a signed cell; where a sheet writes unsigned cells, the expected value is spelled out as
// uint64_t.
Value N(int64_t n) { return Value(n); }

TEST(OptionSheets, MeterLinkFamily) {
  // DL/T 645 and CJ/T 188 sheets: the serial-link columns of the shared layout.
  const auto rtu = Concat({"通讯链路", "IP", "端口", "DTU", "串口"}, kTimingHeaders);
  auto rtu_rec = FilledLink();
  rtu_rec.IP2.clear();  // not carried by the serial-link sheets
  rtu_rec.Port2 = 0;
  rtu_rec.LoraID.clear();
  // The link mode is written as its label and the five serial settings share one cell, so eleven
  // cells carry more than eleven fields.
  const Cells rtu_cells = {S("DTU"), S("10.0.0.2"), N(502), S("D01"), S("COM3/19200/8/E/1"),
                           N(5),     N(500),        N(20),  N(20),    N(180),
                           N(50)};
  // Both lambdas take the base LinkChannel, so one pair serves the two meter records, which
  // inherit these methods.
  auto rtu_exp = [](const LinkChannel& m, Cells c) { return m.ExportRTU(std::move(c)); };
  auto rtu_imp = [](LinkChannel& m, const common::Row& r, const common::ExcelRowReader& h) {
    return m.ImportRTU(r, h);
  };
  DL645Channel dl;
  static_cast<LinkChannel&>(dl) = rtu_rec;
  CheckSheet("DLT645-2007", rtu, dl, rtu_cells, rtu_exp, rtu_imp);
  CJ188Channel cj;
  static_cast<LinkChannel&>(cj) = rtu_rec;
  CheckSheet("CJT188-2018", rtu, cj, rtu_cells, rtu_exp, rtu_imp);
}

TEST(OptionSheets, SerialPLCFamily) {
  const auto hl = Concat({"通讯链路", "IP", "端口", "DTU", "串口"}, kTimingHeaders);
  const auto host = FilledSerialPLC<HostLinkChannel>("dtu", "A001");
  // The FATEK check reuses these cells as they are, which pins the two sheets to the same columns
  // and values.
  const Cells cells = {S("DTU"), S("192.168.0.9"), N(9600), S("A001"), S("COM1/9600/8/N/1"), N(5),
                       N(500),   N(20),            N(20),   N(180),    N(50)};
  CheckSheet("HostLink", hl, host, cells, Exp<HostLinkChannel>(), Imp<HostLinkChannel>());
  CheckSheet("FATEK", hl, FilledSerialPLC<FatekChannel>("dtu", "A001"), cells, Exp<FatekChannel>(),
             Imp<FatekChannel>());
  // The DTU id is empty here because the link mode is serial: a filled one would not be read back
  // and the records would differ.
  CheckSheet("MEWTOCOL", hl, FilledSerialPLC<MewtocolChannel>("serial", ""),
             {S("串口"), S("192.168.0.9"), N(9600), S(""), S("COM1/9600/8/N/1"), N(5), N(500), N(20), N(20), N(180),
              N(50)},
             Exp<MewtocolChannel>(), Imp<MewtocolChannel>());

  // The DTU cell is read in link mode dtu only; 主IP/主端口 are aliases; 恢复采集周期 without unit.
  const auto h = Header({"通讯链路", "主IP", "主端口", "DTU", "恢复采集周期"});
  HostLinkChannel c;
  ASSERT_TRUE(c.Import(OptionRow({"串口", "1.1.1.1", "10", "A001", "7"}), h));
  EXPECT_EQ(c.LinkMode, "serial");
  EXPECT_EQ(c.DTUID, "");
  EXPECT_EQ(c.IP, "1.1.1.1");
  EXPECT_EQ(c.Port, 10);
  EXPECT_EQ(c.DeviceIdleTimeout, 7);
  // The same record is imported again with a row one cell shorter than the headers; the missing
  // last cell is no error.
  ASSERT_TRUE(c.Import(OptionRow({"DTU", "", "", "A001"}), h));
  EXPECT_EQ(c.LinkMode, "dtu");
  EXPECT_EQ(c.DTUID, "A001");

  // The MC sheet adds the second endpoint, network and PC number, series and form, and has no
  // connect timeout column.
  const auto mc_headers = Concat({"通讯链路", "主IP", "主端口", "副IP", "副端口", "DTU", "串口", "网络号", "PC号",
                                  "型号", "报文格式"},
                                 {"读超时(ms)", "连续超时次数", "恢复采集周期(s)", "通讯链路超时(s)", "帧间隔ms"});
  // The link mode serial_net is written as 透传. Network number 0 is a real 0 cell here, while the
  // KEYENCE sheet leaves that cell empty.
  CheckSheet("MC", mc_headers, FilledMelsec(),
             {S("透传"), S("192.168.0.10"), N(5000), S("192.168.0.11"), N(5001), S(""), S("COM2/9600/7/E/1"), N(0),
              N(255), S("Q"), N(1), N(500), N(20), N(20), N(180), N(50)},
             Exp<MelsecChannel>(), Imp<MelsecChannel>());
  auto mc_dtu = FilledMelsec();
  mc_dtu.LinkMode = "dtu";
  mc_dtu.DTUID = "M9";
  mc_dtu.NetworkNum = 3;
  // Zero must come back as zero: only an empty cell turns into the default of 255.
  mc_dtu.PCNum = 0;
  CheckSheet("MC dtu", mc_headers, mc_dtu,
             {S("DTU"), S("192.168.0.10"), N(5000), S("192.168.0.11"), N(5001), S("M9"), S("COM2/9600/7/E/1"), N(3),
              N(0), S("Q"), N(1), N(500), N(20), N(20), N(180), N(50)},
             Exp<MelsecChannel>(), Imp<MelsecChannel>());
  // ConnectTimeout is not carried.
  auto with_ct = FilledMelsec();
  with_ct.ConnectTimeout = 9;
  MelsecChannel back;
  ASSERT_TRUE(back.Import(CellText(with_ct.Export(CommonCells())), Header(mc_headers)));
  EXPECT_EQ(back.ConnectTimeout, 0);
}

TEST(OptionSheets, MelsecValidatedNumbers) {
  const auto h = Header({"通讯链路", "IP", "网络号", "PC号", "系列", "串口"});
  struct Case {
    std::vector<std::string> cells;
    std::string error;
  };
  // The import stops at the first fault and quotes the cell, so the third row reports "n" although
  // three of its cells are bad. The last row shows that the serial text is checked even when the
  // link mode is a network port.
  const Case cases[] = {
      {{"网口", "", "x", "", "", ""}, "parsing \"x\": invalid syntax"},
      {{"网口", "", "", "1.5", "", ""}, "parsing \"1.5\": invalid syntax"},
      // The network number is checked before the PC number, and both before the serial text.
      {{"网口", "", "n", "p", "", "bad"}, "parsing \"n\": invalid syntax"},
      {{"网口", "", "1", "2", "", "bad"}, "串口配置错误: bad"},
  };
  for (const auto& c : cases) {
    MelsecChannel m;
    auto r = m.Import(OptionRow(c.cells), h);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().What(), c.error);
  }
  // Empty number cells are no error but take defaults, 0 for the network and 255 for the PC
  // number; an empty serial cell is accepted too.
  MelsecChannel m;
  ASSERT_TRUE(m.Import(OptionRow({"网口", "", "", "", "FX5U", ""}), h));
  EXPECT_EQ(m.NetworkNum, 0);
  EXPECT_EQ(m.PCNum, 255);
  EXPECT_EQ(m.Series, "FX5U");  // headed 系列
}

TEST(OptionSheets, NarrowFieldsKeepLowBits) {
  auto h = Header({"通讯链路", "主IP", "PC号", "网络号"});
  struct Case {
    std::string cell;
    uint8_t want;
  };
  // Whole numbers outside 0 to 255 are not refused but cut to eight bits: 300 - 256 = 44, 256
  // gives 0 and -1 gives 255. The empty cell also gives 255, but as the default.
  const Case cases[] = {{"255", 255}, {"256", 0}, {"-1", 255}, {"300", 44}, {"", 255}};
  for (const auto& c : cases) {
    MelsecChannel mc;
    ASSERT_TRUE(mc.Import(OptionRow({"网口", "10.0.0.1", c.cell, ""}), h)) << c.cell;
    EXPECT_EQ(mc.PCNum, c.want) << c.cell;
    EXPECT_EQ(mc.NetworkNum, 0);
  }
}

TEST(OptionSheets, NetworkDevices) {
  // The shared timing headers without the connect timeout, which the S7 and KEYENCE sheets do not
  // carry.
  const auto timing5 = std::vector<std::string>{"读超时(ms)", "连续超时次数", "恢复采集周期(s)", "通讯链路超时(s)",
                                                "帧间隔ms"};
  CheckSheet("S7", Concat({"主IP", "主端口", "副IP", "副端口", "机架号", "槽位号"}, timing5),
             S7Channel{"192.168.0.100", 102, "192.168.0.101", 103, 0, 1, 1000, 5, 30, 180, 50},
             {S("192.168.0.100"), N(102), S("192.168.0.101"), N(103), N(0), N(1), N(1000), N(5), N(30), N(180), N(50)},
             Exp<S7Channel>(), Imp<S7Channel>());
  // The unused second endpoint is written as an empty IP and port 0, not left out, so the later
  // columns keep their places.
  CheckSheet("AB_CIP", {"主IP", "主端口", "副IP", "副端口", "槽位号", "连接超时(s)", "帧间隔ms"},
             CIPChannel{"192.168.0.100", 44818, "", 0, 1, 10, 50},
             {S("192.168.0.100"), N(44818), S(""), N(0), N(1), N(10), N(50)}, Exp<CIPChannel>(), Imp<CIPChannel>());
  // The first field, the local port, has no column and is therefore 0 in the record. The sheet
  // also has no link idle timeout.
  CheckSheet("Fins",
             {"主IP", "主端口", "副IP", "副端口", "源网络地址", "源节点", "目标网络地址", "目标节点", "目标单元",
              "连接超时(s)", "读超时(ms)", "连续超时次数", "恢复采集周期(s)", "帧间隔ms"},
             FinsChannel{0, "10.0.0.5", 9600, "10.0.0.6", 9600, 0, 1, 0, 2, 3, 3, 500, 20, 20, 50},
             {S("10.0.0.5"), N(9600), S("10.0.0.6"), N(9600), N(0), N(1), N(0), N(2), N(3), N(3), N(500), N(20), N(20),
              N(50)},
             Exp<FinsChannel>(), Imp<FinsChannel>());
  // The column order is the reverse of the field order for the two network addresses: the source
  // column takes the fourth field and the target column the third.
  CheckSheet("ADS",
             {"IP", "端口", "源网络地址", "目标网络地址", "连接超时(s)", "读超时(ms)", "连续超时次数",
              "通讯链路超时(s)", "帧间隔ms"},
             AdsChannel{"10.0.0.7", 48898, "192.168.1.100.1.1:851", "192.168.1.30.1.1:851", 3, 500, 20, 20, 50},
             {S("10.0.0.7"), N(48898), S("192.168.1.30.1.1:851"), S("192.168.1.100.1.1:851"), N(3), N(500), N(20),
              N(20), N(50)},
             Exp<AdsChannel>(), Imp<AdsChannel>());
  const auto keyence_headers = Concat({"主IP", "主端口", "副IP", "副端口", "网络号", "PC号"}, timing5);
  // Network number 0 is written as an empty cell and reads back as 0. The seventh field, the
  // connect timeout, is 0 because the sheet has no column for it.
  CheckSheet("KEYENCE", keyence_headers, KeyenceChannel{"10.0.0.8", 8501, "10.0.0.9", 8502, 0, 255, 0, 500, 20, 20, 180, 50},
             {S("10.0.0.8"), N(8501), S("10.0.0.9"), N(8502), Value(), N(255), N(500), N(20), N(20), N(180), N(50)},
             Exp<KeyenceChannel>(), Imp<KeyenceChannel>());
  // A network number other than 0 is written as a number, and PC number 0 is written out, since an
  // empty cell would be read as 255.
  CheckSheet("KEYENCE network 4", keyence_headers,
             KeyenceChannel{"10.0.0.8", 8501, "", 0, 4, 0, 0, 500, 20, 20, 180, 50},
             {S("10.0.0.8"), N(8501), S(""), N(0), N(4), N(0), N(500), N(20), N(20), N(180), N(50)},
             Exp<KeyenceChannel>(), Imp<KeyenceChannel>());
  // T1, T2, T3 and the connect timeout are unsigned cells; the other numbers are signed. The
  // common address is written with its sign.
  CheckSheet("IEC104",
             {"IP", "端口", "公共地址", "传输原因字节数", "T1", "T2", "T3", "K", "W", "连接超时(s)", "总召唤间隔(s)",
              "电能召唤间隔(s)", "测试命令周期(s)"},
             [] {
               auto c = FilledIEC104();
               c.T1 = 15;  // a sheet cell holds no number beyond int64
               return c;
             }(),
             {S("10.1.1.1"), N(2404), N(-25536), N(2), Value(uint64_t{15}), Value(uint64_t{10}),
              Value(uint64_t{20}), N(12), N(8), Value(uint64_t{3}), N(600), N(300), N(15)},
             Exp<IEC104Channel>(), Imp<IEC104Channel>());
  CheckSheet("BACnet_IP", {"IP", "端口"}, BacnetChannel{"192.168.10.100", 47808}, {S("192.168.10.100"), N(47808)},
             Exp<BacnetChannel>(), Imp<BacnetChannel>());
  CheckSheet("HJ212", {"IP", "端口", "访问密码"}, HJ212Channel{"", 10212, "pw"}, {S(""), N(10212), S("pw")},
             Exp<HJ212Channel>(), Imp<HJ212Channel>());
  CheckSheet("SL651-2014", {"IP", "端口", "传输模式", "编码", "读超时(ms)", "通讯链路超时(s)"},
             SL651Channel{"", 8898, "M1", "HEX", 5000, 180}, {S(""), N(8898), S("M1"), S("HEX"), N(5000), N(180)},
             Exp<SL651Channel>(), Imp<SL651Channel>());
}

TEST(OptionSheets, NetworkDeviceEdgeCells) {
  IEC104Channel iec;
  // Set before the import to show that the import resets fields it has no column for, instead of
  // keeping old values.
  iec.TimeSyncInterval = 60;
  const auto ih = Header({"主IP", "公共地址", "K", "T1", "W"});
  // These cells are narrowed rather than refused: 40000 - 65536 = -25536, 70000 - 65536 = 4464,
  // and -1 becomes the largest unsigned 64-bit value. Text that is no number gives 0 without an
  // error, unlike the MELSEC network number.
  ASSERT_TRUE(iec.Import(OptionRow({"10.0.0.1", "40000", "70000", "-1", "x"}), ih));
  EXPECT_EQ(iec.IP, "");  // headed 主IP instead of IP
  EXPECT_EQ(iec.CommonAddress, -25536);
  EXPECT_EQ(iec.K, 4464);
  EXPECT_EQ(iec.T1, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(iec.W, 0);
  EXPECT_EQ(iec.TimeSyncInterval, 0);  // not carried
  ASSERT_TRUE(iec.Import(OptionRow({"", "70000"}), ih));
  EXPECT_EQ(iec.CommonAddress, 4464);

  AdsChannel ads;
  // ADS knows the header IP only; under 主IP the address is ignored, yet the import still succeeds.
  ASSERT_TRUE(ads.Import(OptionRow({"10.0.0.1"}), Header({"主IP"})));
  EXPECT_EQ(ads.IP, "");

  FinsChannel fins;
  fins.Port = 9601;
  // The source node keeps eight bits, 300 - 256 = 44. The unit has no column here and stays 0.
  ASSERT_TRUE(fins.Import(OptionRow({"300", "1"}), Header({"源节点", "目标节点"})));
  EXPECT_EQ(fins.SrcNode, 44);
  EXPECT_EQ(fins.DstUnit, 0);
  EXPECT_EQ(fins.Port, 0);  // not carried

  S7Channel s7;
  // The headers are matched without regard to letter case, so 主ip finds the main address.
  ASSERT_TRUE(s7.Import(OptionRow({"10.2.2.2", "10.2.2.3"}), Header({"主ip", "副ip"})));
  EXPECT_EQ(s7.IP, "10.2.2.2");
  EXPECT_EQ(s7.IP2, "10.2.2.3");

  CIPChannel cip;
  // The header is accepted without its unit suffix.
  ASSERT_TRUE(cip.Import(OptionRow({"12"}), Header({"连接超时"})));
  EXPECT_EQ(cip.ConnectTimeout, 12);

  // A port that is not a whole number becomes 0 and does not fail the row. The records start with
  // other values, so the comparison proves that the port is overwritten and that a missing
  // password column clears the password.
  for (auto port : {"abc", "1.5", ""}) {
    BacnetChannel b{"x", 1};
    HJ212Channel h{"x", 1, "pw"};
    ASSERT_TRUE(b.Import(OptionRow({"1.2.3.4", port}), Header({"IP", "端口"})));
    ASSERT_TRUE(h.Import(OptionRow({"1.2.3.4", port}), Header({"IP", "端口"})));
    EXPECT_EQ(b, (BacnetChannel{"1.2.3.4", 0}));
    EXPECT_EQ(h, (HJ212Channel{"1.2.3.4", 0, ""}));
  }

  const auto kh = Header({"IP", "端口", "网络号", "PC号"});
  KeyenceChannel k;
  k.ConnectTimeout = 5;
  ASSERT_TRUE(k.Import(OptionRow({"1.1.1.1", "8501", "", ""}), kh));
  // The whole record is compared, so the connect timeout set above must be gone. The plain headers
  // IP and 端口 work here as well as 主IP and 主端口.
  EXPECT_EQ(k, (KeyenceChannel{"1.1.1.1", 8501, "", 0, 0, 255, 0, 0, 0, 0, 0, 0}));
  // Eight bits are kept as in the MELSEC sheet: 256 becomes 0 and -1 becomes 255.
  ASSERT_TRUE(k.Import(OptionRow({"", "", "256", "-1"}), kh));
  EXPECT_EQ(k.NetworkNum, 0);
  EXPECT_EQ(k.PCNum, 255);
  struct Bad {
    std::string net, pc, error;
  };
  // The network number is checked first: with both cells bad, the error quotes "a"; once it is
  // valid, the PC number is reported.
  for (const auto& b : {Bad{"a", "b", "parsing \"a\": invalid syntax"}, Bad{"1", "b", "parsing \"b\": invalid syntax"}}) {
    auto r = k.Import(OptionRow({"", "", b.net, b.pc}), kh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), b.error);
  }
}

TEST(OptionSheets, ITProtocols) {
  // ShareTopic, GatewayID and ProductKey have no column, so they must stay false or empty for the
  // round trip to match.
  const MQTTChannel mqtt{"tcp://localhost:1883", "cid", "user", "secret", 60, false, "spec", "", "agent", "",
                         "a/#", "conv()", "pub()"};
  CheckSheet("MQTT",
             {"地址", "用户名", "密码", "ClientID", "心跳间隔(s)", "数据格式", "Agent", "Topic", "Converter",
              "PublishConverter"},
             mqtt,
             {S("tcp://localhost:1883"), S("user"), S("secret"), S("cid"), N(60), S("spec"), S("agent"), S("a/#"),
              S("conv()"), S("pub()")},
             Exp<MQTTChannel>(), Imp<MQTTChannel>());
  // The sheet lists the timeouts as session, request, connect, while the record holds connect,
  // session, request; 10, 20, 5 therefore appears as 20, 5, 10. The subscription interval is not
  // carried.
  CheckSheet("OPC UA",
             {"Endpoint1", "Endpoint2", "安全策略", "安全模式", "用户名", "密码", "会话超时(s)", "请求超时(s)",
              "连接超时(s)"},
             OpcUaChannel{0, 10, 20, 5, "opc.tcp://a:4840", "", "Basic256Sha256", "SignAndEncrypt", "u", "p"},
             {S("opc.tcp://a:4840"), S(""), S("Basic256Sha256"), S("SignAndEncrypt"), S("u"), S("p"), N(20), N(5),
              N(10)},
             Exp<OpcUaChannel>(), Imp<OpcUaChannel>());
  // The second proxy, server and node list have no columns, so those fields are empty here.
  CheckSheet("OPC DA", {"代理服务器地址", "ProgID", "Nodes", "连接超时(s)"},
             OpcDaChannel{10, "localhost:5000", "Kepware.KEPServerEX.V6", "localhost", "", "", ""},
             {S("localhost:5000"), S("Kepware.KEPServerEX.V6"), S("localhost"), N(10)}, Exp<OpcDaChannel>(),
             Imp<OpcDaChannel>());
  const std::vector<std::string> snmp_headers = {"目标地址", "端口", "传输协议", "版本", "Community",
                                                 "请求超时(ms)", "超时前尝试次数", "每次读取条数"};
  // The version number 3 is written as the label V3; the edge test covers the other numbers.
  CheckSheet("SNMP", snmp_headers, SnmpChannel{"255.255.255.255", 161, "udp", "c0mm", 3000, 3, 3, 60},
             {S("255.255.255.255"), N(161), S("udp"), S("V3"), S("c0mm"), N(3000), N(3), N(60)}, Exp<SnmpChannel>(),
             Imp<SnmpChannel>());
  CheckSheet("MTConnect", {"请求地址", "读超时(ms)", "扫描间隔ms"}, MTConnectChannel{"192.168.0.100:5000", 1000, 50},
             {S("192.168.0.100:5000"), N(1000), N(50)}, Exp<MTConnectChannel>(), Imp<MTConnectChannel>());
  // The device column comes before the timestamp column, the reverse of the record's order. Params
  // are not carried and so must be unset.
  CheckSheet("Database",
             {"数据库类型", "主机地址", "端口", "用户名", "密码", "Schema", "数据库名", "表名", "设备字段名",
              "时间戳字段名", "扫描周期(s)"},
             DatabaseChannel{"mysql", "localhost", 3306, "", "plant", "vals", "admin", "pw", std::nullopt, "ts", "dev", 60},
             {S("mysql"), S("localhost"), N(3306), S("admin"), S("pw"), S(""), S("plant"), S("vals"), S("dev"), S("ts"),
              N(60)},
             Exp<DatabaseChannel>(), Imp<DatabaseChannel>());
  CheckSheet("Extension", {"驱动标识", "驱动配置"},
             ExtensionOption{"drv.v1", Json::parse(R"({"b":1,"a":[1,2],"c":"<&>"})")},
             {S("drv.v1"), S(R"({"a":[1,2],"b":1,"c":"\u003c\u0026\u003e"})")}, Exp<ExtensionOption>(),
             Imp<ExtensionOption>());
}

TEST(OptionSheets, ITProtocolEdgeCells) {
  MQTTChannel mqtt;
  // These three fields have no column; the comparison with a record that has only KeepAlive set
  // proves that the import clears them. 70000 is cut to 16 bits, giving 4464.
  mqtt.ShareTopic = true;
  mqtt.GatewayID = "gw";
  mqtt.ProductKey = "pk";
  ASSERT_TRUE(mqtt.Import(OptionRow({"70000"}), Header({"心跳间隔"})));
  MQTTChannel want;
  want.KeepAlive = 4464;
  EXPECT_EQ(mqtt, want);

  struct Version {
    std::string label;
    int64_t want;
  };
  // Only the exact labels V1 and V3 are recognised; an empty cell, lower case or V2 itself gives
  // 2. The same rows show that the transport is turned to lower case and that 目标端口 also heads the
  // port.
  for (const auto& v : {Version{"V1", 1}, Version{"V3", 3}, Version{"V2", 2}, Version{"", 2}, Version{"v1", 2},
                        Version{"v3", 2}}) {
    SnmpChannel s;
    ASSERT_TRUE(s.Import(OptionRow({v.label, "UDP", "162"}), Header({"版本", "传输协议", "目标端口"})));
    EXPECT_EQ(s.Version, v.want) << v.label;
    EXPECT_EQ(s.Transport, "udp");
    EXPECT_EQ(s.Port, 162);
  }
  // Numbers without a label of their own, such as 0 and 4, are written as V2. 3 is not in the list
  // because it has its own label.
  for (int64_t v : {0, 2, 4, 1}) {
    SnmpChannel s;
    s.Version = v;
    // No common cells are passed in, so the version sits at its own column position, index 3.
    EXPECT_EQ(s.Export({})[3], S(v == 1 ? "V1" : "V2")) << v;
  }

  OpcUaChannel ua;
  // Endpoint without a number stands for the first endpoint.
  ASSERT_TRUE(ua.Import(OptionRow({"opc.tcp://x:1"}), Header({"Endpoint"})));
  EXPECT_EQ(ua.Endpoint, "opc.tcp://x:1");

  DatabaseChannel db;
  // Set beforehand to show that the import makes the map unset, which then prints as null, rather
  // than leaving the old entries.
  db.Params = std::map<std::string, std::string>{{"a", "b"}};
  ASSERT_TRUE(db.Import(OptionRow({"70000"}), Header({"端口"})));
  EXPECT_EQ(db.Port, 4464);
  EXPECT_FALSE(db.Params);
  EXPECT_EQ(RecordToJson(db)["params"], nullptr);

  const auto eh = Header({"驱动标识", "驱动配置"});
  ExtensionOption ext;
  // An empty configuration cell means an empty object, not unset options, so exporting again
  // writes {} instead of an empty cell.
  ASSERT_TRUE(ext.Import(OptionRow({"drv", ""}), eh));
  ASSERT_TRUE(ext.Options);
  EXPECT_EQ(*ext.Options, Json::object());
  EXPECT_EQ(ext.Export({}), (Cells{S("drv"), S("{}")}));
  // Unset options add no cell at all, so the row ends after the ID.
  EXPECT_EQ((ExtensionOption{"drv", std::nullopt}).Export({}), (Cells{S("drv")}));
  // The configuration must be a complete JSON object: an array, a number, null and a text that
  // breaks off all fail the import.
  for (const char* text : {"[1,2]", "1", "{\"a\":", "null"}) {
    auto r = ext.Import(OptionRow({"drv", text}), eh);
    EXPECT_FALSE(r) << text;
  }
  // The ID names the driver's program file.
  for (const char* id : {"", "../evil", "a/b", "a\\b", "x..y", "drv 1", "驱动"}) {
    auto r = ext.Import(OptionRow({id, ""}), eh);
    EXPECT_FALSE(r) << id;
  }
  // Letters, digits, underscore, hyphen and single dots are accepted, and a dot may also stand
  // first.
  for (const char* id : {"drv", "My_Driver-2.0", ".hidden", "a.b"}) {
    EXPECT_TRUE(CheckExtensionID(id)) << id;
  }
}

}  // namespace
}  // namespace corvane::driver
