// The channel and point workbooks: templates, point rows, imports and exports with their error
// responses, on SQLite and on MySQL from one parameterised table (the binary decides which
// engines run), and workbooks read and written by openpyxl.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/drivers.h"
#include "db/db.h"
#include "driver/ads/options.h"
#include "driver/bacnet/options.h"
#include "driver/cjt188/options.h"
#include "driver/database/options.h"
#include "driver/dlt645_07/options.h"
#include "driver/fatek/options.h"
#include "driver/fins/options.h"
#include "driver/hj212/options.h"
#include "driver/hostlink/options.h"
#include "driver/iec104/options.h"
#include "driver/keyence/options.h"
#include "driver/logix/options.h"
#include "driver/melsec/options.h"
#include "driver/mewtocol/options.h"
#include "driver/modbus/options.h"
#include "driver/mqtt/options.h"
#include "driver/mtconnect/options.h"
#include "driver/opcda/options.h"
#include "driver/opcua/options.h"
#include "driver/plugin/options.h"
#include "driver/s7/options.h"
#include "driver/snmp/options.h"
#include "models/option_kinds.h"
#include "db/engines.h"
#include "errcodes/errcodes.h"
#include "log/log.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "service/data_channels_store.h"
#include "service/device_points_store.h"
#include "service/workbook_channels.h"
#include "service/workbook_point_row.h"
#include "service/workbook_points.h"
#include "service/workbook_templates.h"
#include "util/json.h"
#include "xlsx/reader.h"
#include "xlsx/writer.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::Engine;
using corvane::testing::Scratch;
using models::DataChannel;
using models::DevicePoint;
using xlsx::Cell;
using xlsx::RowCells;

// GoogleTest runs an environment's SetUp before the first test of the program, so the time zone is
// already set when the first timestamp is made or read.
struct Zone : ::testing::Environment {
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};
// The initialiser runs before main and so before the test run starts, which is when an environment
// has to be registered. GoogleTest takes ownership of the pointer and deletes it, so nothing here
// may delete it.
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);
// The sheets, records and protocol keys of every driver, as start-up registers them.
struct Drivers : ::testing::Environment {
  void SetUp() override { app::RegisterDrivers(); }
};
// Environments are set up in the order they were added, and initialisers within one source file
// run from top to bottom, so the zone is set before the drivers register.
const auto* kDrivers = ::testing::AddGlobalTestEnvironment(new Drivers);

using driver::dlt645_07::DL645Channel;
using driver::fins::FinsChannel;
using driver::modbus::ModbusChannel;
using driver::s7::S7Channel;

// ---- helpers ---------------------------------------------------------------------------------

Cell T(std::string s) { return Cell::Text(std::move(s)); }
// A numeric cell, as a spreadsheet stores a typed number. The import tests mix these with text
// cells because both forms have to reach the same field, such as a port given as N(502).
Cell N(double d) { return Cell::Number(d); }
// A real boolean cell, which is not the same input as the text "TRUE". ChannelImportRules feeds
// both forms and also the lower-case text "true", which does not count as true.
Cell B(bool b) { return Cell::Bool(b); }

using SheetRows = std::vector<std::vector<Cell>>;

// A workbook of the given sheets, each filled from A1.
std::string Book(const std::vector<std::pair<std::string, SheetRows>>& sheets) {
  xlsx::Writer w;
  for (const auto& [name, rows] : sheets) {
    auto s = w.AddSheet(name);
    EXPECT_TRUE(s) << name;
    // Row r of the vector becomes sheet row r + 1, so the row numbers in expected errors are the
    // index plus one. An empty inner vector still takes up its row: in {header, {}, x}, x stands
    // on sheet row 3.
    for (size_t r = 0; r < rows.size(); ++r) EXPECT_TRUE(w.SetRow(*s, static_cast<uint32_t>(r), 0, rows[r]));
  }
  auto bytes = w.Bytes();
  EXPECT_TRUE(bytes) << bytes.error().What();
  // A failed write is recorded by the expectation above, and the caller goes on with an empty
  // string instead of reading a missing value.
  return bytes ? *bytes : std::string();
}

// Serves the header lists that the service returns as strings, such as ChannelSheetHeaders;
// Headers does the same for the string_view constants.
std::vector<Cell> Texts(const std::vector<std::string>& texts) {
  std::vector<Cell> out;
  for (const auto& t : texts) out.push_back(T(t));
  return out;
}
std::vector<Cell> Headers(std::span<const std::string_view> h) {
  std::vector<Cell> out;
  // A text cell is built from an owning string, so the view is copied here.
  for (auto s : h) out.push_back(T(std::string(s)));
  return out;
}

std::vector<RowCells> Rows(const std::string& bytes, const std::string& sheet) {
  auto f = xlsx::File::Open(bytes);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a workbook.
  EXPECT_TRUE(f) << f.error().What();
  if (!f) return {};
  auto rows = f->GetRows(sheet);
  EXPECT_TRUE(rows) << rows.error().What();
  // A sheet that cannot be read is recorded as a failure and comes back as no rows. The tests that
  // check the size first then stop there, before they index into the rows.
  return rows ? *rows : std::vector<RowCells>{};
}

// The error response an import returned.
errcodes::ErrorResponse Response(const Result<>& r) {
  EXPECT_FALSE(r);
  // An import that succeeded has no error to read, so the helper returns an empty response after
  // recording the failure.
  if (r) return {};
  // The import returns a general error, and From finds the response inside it. An error that
  // carries no response fails the test and shows its own text.
  auto e = errcodes::ErrorResponse::From(r.error());
  EXPECT_TRUE(e) << r.error().What();
  return e ? *e : errcodes::ErrorResponse{};
}
// Arguments of the errors that name just a row: point type, point name and access mode. The number
// is the sheet row counted from 1, with the header on row 1.
Value Args(int64_t row) { return Value(ValueMap{{"rowNumber", Value(row)}}); }
// Arguments of the errors that also name the sheet: the channel name errors, a repeated point and,
// in the import into many channels, an unknown channel.
Value Args(std::string sheet, int64_t row) {
  return Value(ValueMap{{"sheetName", Value(std::move(sheet))}, {"rowNumber", Value(row)}});
}
// The message is compared as the unformatted pattern, such as "name is required (row %d) (sheet
// %s)", with its values held apart in args. The first field is 200 in every expected response, so
// callers pass only what differs.
errcodes::ErrorResponse Want(std::string code, std::string msg = "", Value args = Value()) {
  return errcodes::ErrorResponse{200, std::move(code), std::move(msg), std::move(args)};
}

// Collects the plain log lines written while it lives.
class LogCapture {
 public:
  // Takes over the output of the one shared logger, so two captures must not overlap. It has to
  // exist before the call whose log lines a test wants to read.
  LogCapture() {
    // Colour codes inside a line would break the substring searches made on the text.
    log::Std().SetColors(false);
    // The callback holds this object's address and appends each piece it is given, so the text
    // grows over the whole life of the capture.
    log::Std().SetOutput([this](std::string_view s) { text_ += s; });
  }
  // Replaces the callback with an empty one. If it stayed installed, the next log line would write
  // into a destroyed object.
  ~LogCapture() { log::Std().SetOutput({}); }
  // Returns a reference into the capture, valid while the capture lives and showing lines logged
  // later as well.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The shell returns 0 when the interpreter starts and the import works. A missing interpreter and
// a missing package both give another value, and the tests that need openpyxl then skip.
bool HaveOpenpyxl() { return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0; }

using ::corvane::testing::TempDir;

std::string ReadFile(const fs::path& p) {
  // Binary mode matters because workbooks are zip archives, where a translated line ending would
  // damage the data. A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The stream is a temporary that is flushed and closed at the end of the statement, so the script
// started next finds the complete file.
void WriteFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Runs a python script; its standard output (or the failure) comes back.
std::string Python(const TempDir& dir, const std::string& script) {
  // The script is stored beside the workbooks, which is why the scripts find their files through
  // the directory of __file__ and do not depend on the working directory.
  WriteFile(dir / "script.py", script);
  // Standard error goes into the same file, so a Python traceback appears in the failure message
  // below. A warning printed by Python would also end up in the returned text.
  std::string cmd = "/usr/bin/python3 " + (dir / "script.py").string() + " > " + (dir / "out.txt").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string out = ReadFile(dir / "out.txt");
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// ---- point rows (no database) ------------------------------------------------------------------

#ifdef CORVANE_TEST_SQLITE

common::ExcelRowReader Header(const std::vector<std::string>& h) { return common::NewExcelRowReader(h); }

// Checks how one row fills the descriptive fields. Cells are matched to the headers by position
// and a row may stop early: {"g", "n", "int"} has no array or mode cell and gives a plain value
// with mode "r".
TEST(PointRow, DescriptiveColumns) {
  const auto h = Header({"点位分组", "点位名称", "点位类型", "是否为数组", "读写模式", "计量单位", "格式化"});
  struct Case {
    common::Row row;
    std::string want_code;  // empty: imported
    std::string mode;
    bool is_array = false;
  };
  const Case cases[] = {
      {{"g", "", "", "TRUE", "R"}, "err_import_point_type_required", "", false},  // both empty: the type error first
      {{"g", "", "int"}, "err_import_point_name_required", "", false},
      {{"g", "n", "int", "1", "RW"}, "", "rw", true},
      {{"g", "n", "int", "yes", " rw "}, "", "rw", false},
      {{"g", "n", "int", "True", "Rw"}, "", "rw", true},
      {{"g", "n", "int", "t", ""}, "", "r", true},
      {{"g", "n", "int", "0", "w"}, "", "w", false},
      {{"g", "n", "int"}, "", "r", false},  // the row ends before the mode: "r"
      {{"g", "n", "int", "", "WR"}, "err_import_point_invalid_access_mode", "", false},
      {{"g", "n", "int", "", "read"}, "err_import_point_invalid_access_mode", "", false},
  };
  // The expected pattern for each error code used in the cases. A new failing case with another
  // code needs an entry here, because at() throws for an unknown key.
  const std::map<std::string, std::string> messages = {
      {"err_import_point_type_required", "point type is required (row %d)"},
      {"err_import_point_name_required", "point name is required (row %d)"},
      {"err_import_point_invalid_access_mode", "invalid access mode (row %d)"}};
  for (const auto& c : cases) {
    models::CommonPoint p;
    // A marker value that shows whether a rejected row wrote anything before its error was found.
    p.Name = "before";
    // The row number 7 has no link to the position in the table. It is handed through and must
    // come back unchanged in the error's arguments.
    auto r = service::Import(p, 7, c.row, h);
    if (!c.want_code.empty()) {
      EXPECT_EQ(Response(r), Want(c.want_code, messages.at(c.want_code), Args(7))) << c.row[1] << c.row[2];
      EXPECT_EQ(p.Name, "before");  // a failing row changes nothing
      continue;
    }
    ASSERT_TRUE(r) << r.error().What();
    // The mode is trimmed and stored in lower case: " rw ", "Rw" and "RW" all give "rw". Only r, w
    // and rw in that order of letters pass, so "WR" is an error.
    EXPECT_EQ(p.AccessMode, c.mode);
    // "1", "t" and "True" set the flag. Other text such as "yes" or "0" leaves it false and raises
    // no error.
    EXPECT_EQ(p.IsArray, c.is_array);
    EXPECT_EQ(p.Name, "n");
    EXPECT_EQ(p.Group, "g");
  }
}

// Unlike the descriptive columns, no number here can fail a row: text that does not parse becomes
// "no limit" for the minimum and maximum and 0 for the other numbers.
TEST(PointRow, CommunicationColumns) {
  auto h = Header({"设备地址", "点位地址", "数值类型", "虚拟点", "最小值", "最大值", "基值", "系数", "取反", "死区值",
                   "死区时间（秒）", "扫描周期ms", "存储间隔（秒）", "仿真表达式"});
  models::CommonPointComm p;
  // These two fields have no column. They are set first so that the checks further down can show
  // that the import left them alone.
  p.Expression = "keep";
  p.Edge = true;
  ASSERT_TRUE(service::Import(p, 2, {"1", "40001", "int16", "1", "", "abc", "abc", "1.5e1", "FALSE", "-0.25", "12",
                                     "1.5", "60", "ramp(0,10)"},
                              h));
  EXPECT_EQ(p.DevAddr, "1");
  EXPECT_EQ(p.Addr, "40001");
  EXPECT_EQ(p.ValueType, "int16");
  EXPECT_TRUE(p.Virtual);
  EXPECT_FALSE(p.MinValue);  // empty: no limit
  EXPECT_FALSE(p.MaxValue);  // not a number: no limit, never 0
  EXPECT_EQ(p.BasicValue, 0);
  // "1.5e1" is read with its exponent, 1.5 times 10, so the factor is 15.
  EXPECT_EQ(p.Factor, 15);
  EXPECT_FALSE(p.Not);
  EXPECT_EQ(p.Deadband, -0.25);
  EXPECT_EQ(p.Deadtime, 12);
  EXPECT_EQ(p.UpdateInterval, 0);  // "1.5" is not an integer
  EXPECT_EQ(p.SaveInterval, 60);
  EXPECT_EQ(p.Generator, "ramp(0,10)");
  EXPECT_EQ(p.Expression, "keep");  // not a column
  EXPECT_TRUE(p.Edge);

  // The same point is filled again, so earlier values have to be overwritten: the factor falls
  // from 15 to 0 because hexadecimal text is not accepted. "inf" gives no limit and "nan" gives 0.
  ASSERT_TRUE(service::Import(p, 2, {"", "", "", "", "0", "inf", "nan", "0x10"}, h));
  ASSERT_TRUE(p.MinValue);
  EXPECT_EQ(*p.MinValue, 0);  // "0" is a lower limit of 0
  EXPECT_FALSE(p.MaxValue);
  EXPECT_EQ(p.BasicValue, 0);
  EXPECT_EQ(p.Factor, 0);

  // The short headers are read first; the headers with units are their aliases.
  auto both = Header({"死区时间", "死区时间（秒）", "扫描周期", "存储间隔"});
  // Both dead-time headers are present with "5" and "9", and the short one supplies the value. The
  // last cell shows that a negative integer is accepted.
  ASSERT_TRUE(service::Import(p, 2, {"5", "9", "100", "-1"}, both));
  EXPECT_EQ(p.Deadtime, 5);
  EXPECT_EQ(p.UpdateInterval, 100);
  EXPECT_EQ(p.SaveInterval, -1);
  ASSERT_TRUE(service::Import(p, 2, {"", "9"}, both));
  EXPECT_EQ(p.Deadtime, 0);  // the "死区时间" column wins even when empty
  // With the short header missing from the sheet, the one with the unit is used. The choice
  // depends on which headers exist, not on which cells are filled.
  auto units = Header({"死区时间（秒）"});
  ASSERT_TRUE(service::Import(p, 2, {"9"}, units));
  EXPECT_EQ(p.Deadtime, 9);
}

// The two exporters append to one row in turn: 2 identifiers, then 7 descriptive cells to make 9,
// then 14 communication cells to make 23. That order must match the header list of the point
// sheet.
TEST(PointRow, ExportedRowHas23Cells) {
  DevicePoint p;
  p.DeviceID = "d";
  p.PointID = "p";
  p.AccessMode = "rw";
  p.IsArray = true;
  models::Cells row = {Value(p.DeviceID), Value(p.PointID)};
  // The cast selects the overload for the descriptive part. The row is moved in and handed back
  // with the new cells, so the result has to be assigned again.
  row = service::Export(static_cast<const models::CommonPoint&>(p), std::move(row));
  ASSERT_EQ(row.size(), 9u);
  EXPECT_EQ(row[5], Value("TRUE"));
  // Stored modes are lower case and the sheet shows them in upper case; the import turns them
  // back.
  EXPECT_EQ(row[6], Value("RW"));
  row = service::Export(static_cast<const models::CommonPointComm&>(p), std::move(row));
  ASSERT_EQ(row.size(), 23u);
  // Leaving out an unset limit would shift every later cell one column to the left, under the
  // wrong header.
  EXPECT_EQ(row[13], Value(""));  // unset limits keep their places
  EXPECT_EQ(row[14], Value(""));
  EXPECT_EQ(row[12], Value("FALSE"));
}

// ---- templates (no database) ---------------------------------------------------------------------

TEST(Templates, ChannelTemplate) {
  auto bytes = service::ChannelTemplateBytes();
  ASSERT_TRUE(bytes) << bytes.error().What();
  auto again = service::ChannelTemplateBytes();
  ASSERT_TRUE(again);
  EXPECT_EQ(*bytes, *again);  // served unchanged
  auto f = xlsx::File::Open(*bytes);
  ASSERT_TRUE(f);
  // The list fixes the order of the sheets as well as their names. A driver that adds a sheet
  // changes this list and the width table below.
  const std::vector<std::string> sheets = {
      "Modbus TCP", "Modbus RTU", "CJT188-2004", "CJT188-2018", "AB_CIP",    "Database", "DLT645-1997",
      "DLT645-2007", "Fins",      "HJ212",       "SL651-2014",  "HostLink",  "MEWTOCOL", "ADS",
      "IEC104",     "MC",         "KEYENCE",     "MQTT",        "MTConnect", "OPC DA",   "OPC UA",
      "S7",         "SNMP",       "Extension",   "BACnet_IP",   "FATEK"};
  EXPECT_EQ(f->SheetNames(), sheets);
  EXPECT_EQ(service::ChannelTemplateSheets(), sheets);
  // Cells an option record exports, per sheet, after the four common columns.
  const std::map<std::string, size_t> widths = {
      {"Modbus TCP", 10}, {"Modbus RTU", 11}, {"CJT188-2004", 11}, {"CJT188-2018", 11}, {"AB_CIP", 7},
      {"Database", 11},   {"DLT645-1997", 11}, {"DLT645-2007", 11}, {"Fins", 14},       {"HJ212", 3},
      {"SL651-2014", 6},  {"HostLink", 11},   {"MEWTOCOL", 11},    {"ADS", 9},          {"IEC104", 13},
      {"MC", 16},         {"KEYENCE", 11},    {"MQTT", 10},        {"MTConnect", 3},    {"OPC DA", 4},
      {"OPC UA", 9},      {"S7", 11},         {"SNMP", 8},         {"Extension", 2},    {"BACnet_IP", 2},
      {"FATEK", 11}};
  for (const auto& s : sheets) {
    auto rows = f->GetRows(s);
    ASSERT_TRUE(rows) << s;
    // One header row and one sample row. A third row would be read as a real channel when the
    // template is imported.
    ASSERT_EQ(rows->size(), 2u) << s;
    std::vector<std::string> headers(rows->at(0).begin(), rows->at(0).end());
    EXPECT_EQ(headers, service::ChannelSheetHeaders(s)) << s;
    // For Modbus TCP this is 4 + 10 = 14 columns, A to N, the range that the openpyxl test expects
    // for the sheet's table.
    ASSERT_EQ(headers.size(), 4 + widths.at(s)) << s;
    EXPECT_EQ((std::vector<std::string>(headers.begin(), headers.begin() + 4)),
              (std::vector<std::string>{"分组名称", "通道名称", "禁用", "仿真数据"}));
    // A sample row may come back shorter than its header, because blank cells at the end of a row
    // are not returned. The flags in columns C and D are filled, so four cells are certain.
    ASSERT_GE(rows->at(1).size(), 4u) << s;
    EXPECT_EQ(rows->at(1)[0], "");
    // The blank name is what lets an untouched template be imported without effect: the channel
    // import skips row 2 when it has no name.
    EXPECT_EQ(rows->at(1)[1], "");
    EXPECT_EQ(rows->at(1)[2], "FALSE");
    EXPECT_EQ(rows->at(1)[3], "FALSE");
  }
  EXPECT_EQ(service::ChannelSheetHeaders("HJ212").back(), "访问密码");
  auto rtu = f->GetRows("Modbus RTU");
  // The serial settings share one cell in the form port/baud rate/data bits/parity/stop bits,
  // which the import splits again.
  EXPECT_EQ(rtu->at(1), (RowCells{"", "", "FALSE", "FALSE", "串口", "", "", "", "COM1/9600/8/N/1", "5", "500", "20",
                                  "20", "180", "50"}));
  auto mc = f->GetRows("MC");
  EXPECT_EQ(mc->at(1)[12], "255");
  EXPECT_EQ(mc->at(1)[13], "Q");
}

TEST(Templates, PointTemplates) {
  auto bytes = service::PointTemplateBytes();
  ASSERT_TRUE(bytes);
  auto f = xlsx::File::Open(*bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->SheetNames(), (std::vector<std::string>{"点表"}));
  auto rows = f->GetRows("点表");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0), RowCells(service::kPointHeaders.begin(), service::kPointHeaders.end()));
  EXPECT_EQ(rows->at(0)[19], "死区时间（秒）");
  EXPECT_EQ(rows->at(0)[21], "存储间隔（秒）");
  // This has 18 cells against 23 headers, since the sample ends at the inversion flag and the
  // blank cells after it are dropped on reading.
  EXPECT_EQ(rows->at(1), (RowCells{"", "", "", "", "double", "FALSE", "RW", "", "", "", "", "", "FALSE", "", "", "",
                                   "", "FALSE"}));

  auto multi = service::MultiChannelPointTemplateBytes();
  ASSERT_TRUE(multi);
  auto m = xlsx::File::Open(*multi);
  ASSERT_TRUE(m);
  auto mrows = m->GetRows("点表");
  ASSERT_TRUE(mrows);
  ASSERT_EQ(mrows->size(), 2u);
  // This sheet starts with the channel name and has no columns for group, array flag, access mode,
  // unit or format. Points imported through it therefore get the default mode "r".
  const RowCells want = {"通道名称", "设备标识", "点位标识", "点位名称",       "点位类型",   "设备地址",
                         "点位地址", "数值类型", "虚拟点",   "最小值",         "最大值",     "基值",
                         "系数",     "取反",     "死区值",   "死区时间（秒）", "扫描周期ms", "存储间隔（秒）",
                         "仿真表达式"};
  EXPECT_EQ(mrows->at(0), want);
  EXPECT_EQ(service::MultiChannelPointHeaders(), std::vector<std::string>(want.begin(), want.end()));
  EXPECT_EQ(mrows->at(1), (RowCells{"", "", "", "", "", "", "", "", "FALSE", "", "", "", "", "FALSE"}));
}

// Reads the three templates with an independent library, so a mistake shared by the project's own
// writer and reader would still show up.
TEST(Templates, OpenpyxlReadsTemplates) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  TempDir dir;
  WriteFile(dir / "channels.xlsx", *service::ChannelTemplateBytes());
  WriteFile(dir / "points.xlsx", *service::PointTemplateBytes());
  WriteFile(dir / "multi.xlsx", *service::MultiChannelPointTemplateBytes());
  std::string out = Python(dir, R"(
import json, openpyxl, os
d = os.path.dirname(os.path.abspath(__file__))
res = {}
for name in ["channels", "points", "multi"]:
    wb = openpyxl.load_workbook(os.path.join(d, name + ".xlsx"))
    sheets = {}
    for ws in wb.worksheets:
        rows = [[c if not isinstance(c, bool) else ("TRUE" if c else "FALSE") for c in r] for r in ws.iter_rows(values_only=True)]
        lists = sorted((str(v.sqref), v.formula1) for v in ws.data_validations.dataValidation if v.type == "list")
        sheets[ws.title] = {"header": rows[0], "sample": rows[1], "tables": [t.ref for t in ws.tables.values()],
                            "lists": lists, "active": wb.active.title}
    res[name] = sheets
print(json.dumps(res, ensure_ascii=False))
)");
  // The output is parsed as one JSON document, so anything else the script prints, a warning
  // included, fails here with the text shown.
  auto j = ParseJson(out);
  ASSERT_TRUE(j) << out;
  const auto& ch = (*j)["channels"];
  ASSERT_EQ(ch.size(), 26u);
  for (const auto& s : service::ChannelTemplateSheets()) {
    const auto& sheet = ch[s];
    std::vector<std::string> header;
    for (const auto& h : sheet["header"]) header.push_back(h.get<std::string>());
    EXPECT_EQ(header, service::ChannelSheetHeaders(s)) << s;
    // The script turns Python booleans into "TRUE" or "FALSE", so this holds for a boolean cell
    // and for a text cell.
    EXPECT_EQ(sheet["sample"][2], "FALSE") << s;
    EXPECT_EQ(sheet["tables"].size(), 1u) << s;
    EXPECT_EQ(sheet["active"], "Modbus TCP");
  }
  // The table covers the header and the sample row: 14 columns end at N. The point sheet below has
  // 23 columns and ends at W.
  EXPECT_EQ(ch["Modbus TCP"]["tables"][0], "A1:N2");
  // The script sorts the drop-down lists by their cell range, so the one for C2, the disabled
  // flag, comes first.
  EXPECT_EQ(ch["Modbus TCP"]["lists"][0][0], "C2");
  EXPECT_EQ(ch["Modbus TCP"]["lists"][0][1], "\"TRUE,FALSE\"");
  const auto& pt = (*j)["points"]["点表"];
  EXPECT_EQ(pt["tables"][0], "A1:W2");
  EXPECT_EQ(pt["sample"][4], "double");
  EXPECT_EQ(pt["sample"][5], "FALSE");
  // The list for the access mode is searched for and not taken by index, because sorting by range
  // text makes its place depend on the other lists. Column G is the seventh column, the mode.
  bool read_write = false;
  for (const auto& l : pt["lists"]) read_write |= l[0] == "G2" && l[1] == "\"R,W,RW\"";
  EXPECT_TRUE(read_write) << pt["lists"].dump();
  EXPECT_EQ((*j)["multi"]["点表"]["header"][0], "通道名称");
}

#endif  // CORVANE_TEST_SQLITE

// ---- database fixture ------------------------------------------------------------------------

class WorkbookStore : public ::testing::TestWithParam<Engine> {
 protected:
  // Gives every test its own scratch database for the engine under test. The order matters:
  // prepare, open, create the tables, then make the connection known to the models.
  void SetUp() override {
    scratch_ = std::make_unique<Scratch>(GetParam());
    std::string why;
    // An engine that cannot be used here skips the test with the reason. TearDown still runs after
    // a skip, so it has to cope with a connection that was never opened.
    if (!scratch_->Prepare(&why)) GTEST_SKIP() << why;
    auto opened = scratch_->Open();
    ASSERT_OK(opened);
    db_ = *opened;
    for (const auto& t : models::Tables()) ASSERT_OK(db::Migrate(*db_, t));
    // The two service members are constructed without a database before SetUp runs. The test
    // connection is installed through the models, which is why TearDown has to take it out again.
    models::SetDB(db_);
  }
  void TearDown() override {
    // The shared pointer is cleared before the connection is closed, so the models do not keep a
    // closed database for the next test.
    models::SetDB(nullptr);
    if (db_) db_->Close();
    // The fixture lets go of the connection before the scratch database that it belongs to is
    // destroyed.
    db_.reset();
    scratch_.reset();
  }

  // Writes the row directly and not through the service, so a test controls the ID, times and
  // state columns exactly.
  void Insert(const DataChannel& c) {
    db::InsertSpec spec;
    spec.table = "data_channels";
    // Names and values come from the same models code and are paired by position, so a new column
    // needs no change here as long as both lists keep the same order.
    for (auto col : models::kDataChannelColumns) spec.columns.emplace_back(col);
    auto values = models::DataChannelColumnValues(c);
    ASSERT_OK(values);
    ASSERT_OK(db::InsertRows(*db_, spec, {*values}));
  }
  void InsertGroup(const std::string& id, const std::string& name) {
    ASSERT_OK(db_->Exec("INSERT INTO `data_channel_groups` (`id`, `name`, `description`) VALUES (?, ?, ?)",
                        {id, name, "d"}));
  }
  // Only builds the record; the caller still has to insert it. Options stay unset, which the
  // export treats differently from options that hold a record.
  DataChannel Channel(std::string id, std::string name, std::string protocol = "Modbus TCP") {
    DataChannel c;
    c.ID = std::move(id);
    c.Name = std::move(name);
    c.Protocol = std::move(protocol);
    c.CreatedAt = created_;
    c.UpdatedAt = created_;
    return c;
  }
  // Keyed by name because the import matches channels by name, while a new channel gets an ID that
  // a test cannot know. If two channels shared a name, only the first would appear here.
  std::map<std::string, DataChannel> ByName() {
    std::map<std::string, DataChannel> out;
    for (auto& c : channels_.FindAll()) out.emplace(c.Name, c);
    return out;
  }
  int64_t Count(const std::string& table) {
    // The table name is joined into the statement because a placeholder can stand for a value but
    // not for a table.
    auto n = db_->QueryInt("SELECT COUNT(*) FROM `" + table + "`");
    EXPECT_TRUE(n);
    // A failed query gives -1, which cannot be mistaken for a count.
    return n ? *n : -1;
  }
  std::map<std::string, std::string> Groups() {
    std::map<std::string, std::string> out;
    auto rows = db_->Query("SELECT `id`, `name` FROM `data_channel_groups`");
    EXPECT_TRUE(rows);
    // Maps name to ID, the direction a test needs to check which group a channel was put in.
    for (const auto& r : *rows) out.emplace(r.Text("name"), r.Text("id"));
    return out;
  }
  // Keeps two outcomes apart: a failed query fails the test, while a point that does not exist
  // comes back as an empty optional for the caller to judge.
  std::optional<DevicePoint> Point(const std::string& device, const std::string& point) {
    auto p = points_.GetOne(device, point);
    EXPECT_TRUE(p);
    return p ? *p : std::nullopt;
  }
  void InsertPoint(const DevicePoint& p) { ASSERT_OK(points_.Create(p)); }

  std::unique_ptr<Scratch> scratch_;
  std::shared_ptr<db::Database> db_;
  // A fixed past time, so an update stamp made during the test is later. Its 123 milliseconds show
  // whether an engine drops the part below a second.
  const Time created_ = Time::FromUnixMilli(1705334400123);
  service::DatachannelService channels_;
  service::DevicePointsService points_;
};

// Creates every WorkbookStore test once for each engine built into the binary, with the engine's
// name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, WorkbookStore, ::testing::ValuesIn(corvane::testing::CompiledEngines()),
                         corvane::testing::EngineName);

// ---- channel workbook ------------------------------------------------------------------------

// One channel per protocol that has a sheet, every option the sheet carries set to a value of its
// own and every option it does not carry left zero, so an export and import give it back whole.
std::vector<DataChannel> EveryProtocol() {
  std::vector<DataChannel> out;
  int k = 0;
  // The lambda creates the options before calling fill, because they start empty and fill works on
  // a reference to them. IDs run from c1 in the order of the calls.
  auto add = [&](std::string protocol, auto fill) {
    DataChannel c;
    c.ID = "c" + std::to_string(++k);
    c.Name = "ch-" + protocol;
    c.Protocol = protocol;
    c.Options.emplace();
    fill(*c.Options);
    out.push_back(std::move(c));
  };
  // Consecutive numbers give each timing its own value. With base 10 they are 11 to 16, so two
  // swapped columns cannot cancel out in the round trip.
  auto timings = [](auto& r, int64_t base) {
    r.ConnectTimeout = base + 1;
    r.ReadTimeout = base + 2;
    r.ReadTimeoutTimes = base + 3;
    r.DeviceIdleTimeout = base + 4;
    r.LinkIdleTimeout = base + 5;
    r.FrameInterval = base + 6;
  };
  // The values differ from the template's sample of 9600 baud and parity N, so sample text left in
  // a cell would not pass for exported data.
  auto serial = [](models::SerialOption& s, std::string port) {
    s.SerialPort = std::move(port);
    s.Baudrate = 19200;
    s.Databit = 8;
    s.Parity = "E";
    s.Stopbit = 1;
  };
  add("Modbus TCP", [&](models::ChannelOptions& o) {
    ModbusChannel m;
    m.IP = "10.0.0.1";
    m.Port = 502;
    m.IP2 = "10.0.0.2";
    m.Port2 = 503;
    timings(m, 10);
    o.Set(m);
  });
  // Fills network, DTU and serial settings together whatever the link mode is, because the sheet
  // has columns for all of them and each has to survive. The callers between them use the modes
  // dtu, serial, auto, serial_net and net.
  auto rtu = [&](models::LinkChannel& m, std::string link, std::string port) {
    serial(m, std::move(port));
    m.IP = "10.0.1.1";
    m.Port = 4001;
    m.DTUID = "DTU-" + link;
    m.LinkMode = std::move(link);
    timings(m, 20);
  };
  // The options parameter is a deduced type, so the template keyword is needed for the compiler to
  // read Emplace<...> as a template call.
  add("Modbus RTU", [&](auto& o) { rtu(o.template Emplace<ModbusChannel>(), "dtu", "COM3"); });
  add("CJT188-2004", [&](auto& o) { rtu(o.template Emplace<driver::cjt188::CJ188Channel>(), "serial", "COM9"); });
  add("CJT188-2018", [&](auto& o) { rtu(o.template Emplace<driver::cjt188::CJ188Channel>(), "auto", "COM4"); });
  add("DLT645-1997", [&](auto& o) { rtu(o.template Emplace<DL645Channel>(), "serial_net", "COM5"); });
  add("DLT645-2007", [&](auto& o) { rtu(o.template Emplace<DL645Channel>(), "net", "COM6"); });
  // These records are filled by position, so a member added or moved in the struct changes the
  // meaning of the numbers, and the compiler may accept it.
  add("AB/CIP", [&](auto& o) { o.Set(driver::logix::CIPChannel{"10.0.2.1", 44818, "10.0.2.2", 44819, 2, 11, 51}); });
  add("FINS/TCP", [&](auto& o) {
    o.Set(FinsChannel{0, "10.0.3.1", 9600, "10.0.3.2", 9601, 1, 2, 3, 4, 5, 6, 700, 8, 9, 55});
  });
  add("Siemens TCP", [&](auto& o) {
    o.Set(S7Channel{"10.0.4.1", 102, "10.0.4.2", 103, 0, 2, 1100, 6, 31, 181, 52});
  });
  add("IEC-60870-5-104", [&](auto& o) {
    // The sheet's column order is not the member order: -5 is the tenth member here and the third
    // option column in the export, as OpenpyxlReadsChannelExport shows.
    o.Set(driver::iec104::IEC104Channel{"10.0.5.1", 2404, 4, 16, 11, 21, 13, 9, 2, -5, 601, 301, 0, 16});
  });
  add("MC", [&](auto& o) {
    driver::melsec::MelsecChannel m;
    serial(m, "COM7");
    m.LinkMode = "dtu";
    m.DTUID = "MC-1";
    m.IP = "10.0.6.1";
    m.Port = 5000;
    m.IP2 = "10.0.6.2";
    m.Port2 = 5001;
    m.NetworkNum = 3;
    m.PCNum = 7;
    m.Series = "FX5U";
    m.Form = 4;
    timings(m, 30);
    // timings has just set this to 31. The sheet cannot bring it back, so it must be 0 for the
    // record to come back equal.
    m.ConnectTimeout = 0;  // not carried
    o.Set(m);
  });
  add("KEYENCE", [&](auto& o) {
    o.Set(driver::keyence::KeyenceChannel{"10.0.7.1", 8501, "10.0.7.2", 8502, 2, 9, 0, 501, 21, 22, 182, 53});
  });
  add("ADS", [&](auto& o) {
    o.Set(driver::ads::AdsChannel{"10.0.8.1", 48898, "10.0.8.1.1.1:851", "10.0.9.1.1.1:851", 4, 502, 22, 23, 54});
  });
  // Does for the serial PLC records what rtu does for the link records, with base 40 giving
  // timings 41 to 46. FATEK also checks the DTU ID, which the other two leave blank.
  auto plc = [&](models::SerialPLCChannel& r, std::string link, std::string dtu) {
    serial(r, "COM8");
    r.LinkMode = std::move(link);
    r.DTUID = std::move(dtu);
    r.IP = "10.0.10.1";
    r.Port = 9000;
    timings(r, 40);
  };
  add("FATEK", [&](auto& o) { plc(o.template Emplace<driver::fatek::FatekChannel>(), "dtu", "F-1"); });
  add("HostLink", [&](auto& o) { plc(o.template Emplace<driver::hostlink::HostLinkChannel>(), "serial", ""); });
  add("MEWTOCOL", [&](auto& o) { plc(o.template Emplace<driver::mewtocol::MewtocolChannel>(), "net", ""); });
  add("HJ212", [&](auto& o) { o.Set(driver::hj212::HJ212Channel{"0.0.0.0", 10212, "pw-212"}); });
  add("BACnet_IP", [&](auto& o) { o.Set(driver::bacnet::BacnetChannel{"10.0.11.1", 47808}); });
  add("MQTT", [&](auto& o) {
    driver::mqtt::MQTTChannel m;
    m.Address = "tcp://127.0.0.1:1883";
    m.ClientID = "cid";
    m.Username = "u";
    m.Password = "p@ss";
    m.KeepAlive = 61;
    m.DataSpec = "Corvane-V3";
    m.Agent = "agent";
    m.SubTopic = "a/+/b";
    m.ConverterScript = "function convert(p){return p}";
    m.SetValueScript = "function set(v){return v}";
    o.Set(m);
  });
  add("OPC UA", [&](auto& o) {
    driver::opcua::OpcUaChannel u;
    u.ConnectTimeout = 12;
    u.SessionTimeout = 21;
    u.RequestTimeout = 6;
    u.Endpoint = "opc.tcp://127.0.0.1:4840";
    u.Endpoint2 = "opc.tcp://127.0.0.1:4841";
    u.SecurityPolicy = "Basic256Sha256";
    u.SecurityMode = "SignAndEncrypt";
    u.Username = "ua";
    u.Password = "ua-pw";
    o.Set(u);
  });
  add("OPC DA", [&](auto& o) {
    driver::opcda::OpcDaChannel d;
    d.ConnectTimeout = 11;
    d.ProxyAddr = "127.0.0.1:5000";
    d.Server = "Kepware.KEPServerEX.V6";
    d.Nodes = "h1,h2";
    o.Set(d);
  });
  add("SNMP", [&](auto& o) { o.Set(driver::snmp::SnmpChannel{"10.0.12.1", 161, "tcp", "community", 3001, 4, 3, 61}); });
  add("MTConnect", [&](auto& o) { o.Set(driver::mtconnect::MTConnectChannel{"10.0.13.1:5000", 1001, 51}); });
  add("Database", [&](auto& o) {
    driver::database::DatabaseChannel d;
    d.Driver = "postgres";
    d.Host = "127.0.0.1";
    d.Port = 5432;
    d.Schema = "public";
    d.Database = "plant";
    d.Table = "values";
    d.Username = "reader";
    d.Password = "db-pw";
    d.TimestampColumnName = "ts";
    d.DeviceColumnName = "dev";
    d.Interval = 61;
    o.Set(d);
  });
  add("Extension", [&](auto& o) {
    // The nested JSON has its keys out of order and contains angle brackets. The exported cell
    // holds it with sorted keys and the brackets as Unicode escapes, and the import has to read
    // that back as the same value.
    o.Set(driver::plugin::ExtensionOption{"drv-1.0_x", Json::parse(R"({"b":[1,"<x>"],"a":{"n":null}})")});
  });
  return out;
}

TEST_P(WorkbookStore, ChannelRoundTripOfEveryProtocolSheet) {
  InsertGroup("g1", "Line A");
  auto channels = EveryProtocol();
  ASSERT_EQ(channels.size(), 25u);  // every sheet of the template except SL651-2014
  for (size_t i = 0; i < channels.size(); ++i) {
    auto& c = channels[i];
    c.CreatedAt = created_;
    c.UpdatedAt = created_;
    // The patterns overlap so that the columns are told apart: channel 0 is disabled and
    // simulated, 1 has just a group, 2 is disabled, and 3 is simulated and in the group.
    c.Disabled = i % 2 == 0;
    c.Simulate = i % 3 == 0;
    if (i % 2) c.GroupID = "g1";
    Insert(c);
  }
  auto bytes = service::Export(channels_, "MQTT", "");  // the protocol does not narrow the export
  ASSERT_OK(bytes);
  // Each channel lands on row 2 of its own sheet.
  for (const auto& c : channels) {
    // The sheet name can differ from the protocol, as with FINS/TCP on the sheet Fins, so it is
    // looked up and not built from the protocol.
    const models::ChannelSheet* s = models::ChannelSheetOfProtocol(c.Protocol);
    ASSERT_TRUE(s) << c.Protocol;
    const std::string sheet(s->name);
    auto rows = Rows(*bytes, sheet);
    // Exactly two rows means that the channel replaced the template's sample row and was not added
    // below it.
    ASSERT_EQ(rows.size(), 2u) << sheet;
    EXPECT_EQ(rows[1][1], c.Name) << sheet;
    EXPECT_EQ(rows[1][0], c.GroupID ? "Line A" : "");
    EXPECT_EQ(rows[1][2], c.Disabled ? "TRUE" : "FALSE");
  }
  auto hj = Rows(*bytes, "HJ212")[1];
  EXPECT_EQ((RowCells(hj.begin() + 4, hj.end())), (RowCells{"0.0.0.0", "10212", "pw-212"}));  // the access password too

  // Change what the import must restore, then import the export.
  ASSERT_OK(db_->Exec("UPDATE `data_channels` SET `options` = ?, `gateway_id` = ?, `running` = ?, `connected` = ?, "
                      "`state_change_time` = ?, `disabled` = ?, `group_id` = NULL",
                      {R"({"mtConnect":null})", "gw", true, true, Time::Now(), false}));
  // The names already exist, so this import updates rows. The statement before it changed options,
  // flags, group and running state, so the values checked below must come from the workbook.
  ASSERT_OK(service::Import(channels_, *bytes));
  auto got = ByName();
  ASSERT_EQ(got.size(), channels.size());
  for (const auto& c : channels) {
    const DataChannel& g = got.at(c.Name);
    EXPECT_EQ(g.ID, c.ID) << c.Name;  // kept on the name
    EXPECT_EQ(g.CreatedAt.UnixMilli(), created_.UnixMilli()) << c.Name;
    // The import sets a new update time and keeps the creation time.
    EXPECT_GT(g.UpdatedAt.UnixMilli(), created_.UnixMilli()) << c.Name;
    EXPECT_EQ(g.Protocol, c.Protocol);
    EXPECT_EQ(g.Disabled, c.Disabled) << c.Name;
    EXPECT_EQ(g.Simulate, c.Simulate) << c.Name;
    EXPECT_EQ(g.GroupID, c.GroupID) << c.Name;
    // Gateway, running, connected and state change time have no column. The import sets them back
    // to their defaults and does not keep the values stored before.
    EXPECT_EQ(g.GatewayID, "");
    EXPECT_FALSE(g.Running);
    EXPECT_FALSE(g.Connected);
    EXPECT_FALSE(g.StateChangeTime);
    ASSERT_TRUE(g.Options) << c.Name;
    // Comparing the JSON text of the whole record catches any lost or swapped option and needs no
    // comparison per protocol.
    EXPECT_EQ(Dump(g.Options->ToJson()), Dump(c.Options->ToJson())) << c.Name;
  }
  EXPECT_EQ(Groups(), (std::map<std::string, std::string>{{"Line A", "g1"}}));  // the group is reused
}

TEST_P(WorkbookStore, ChannelImportRules) {
  InsertGroup("g-old", "Old");
  // The same name occurs in the workbook, so this row has to be updated under its old ID, while
  // its gateway is cleared.
  DataChannel existing = Channel("keep-id", "pump-1");
  existing.GatewayID = "gw";
  Insert(existing);
  // Has to be in place before the import, because unknown sheets are reported in the log alone and
  // do not fail the import.
  LogCapture logs;
  std::vector<Cell> tcp_header = Texts(service::ChannelSheetHeaders("Modbus TCP"));
  std::vector<Cell> s7_header = Texts(service::ChannelSheetHeaders("S7"));
  std::vector<Cell> dlt_header = Texts(service::ChannelSheetHeaders("DLT645-2007"));
  std::string book = Book({
      {"Sheet1", {{T("分组名称"), T("通道名称")}, {T("G"), T("ignored")}}},
      {"Modbus TCP",
       {tcp_header,
        {},  // row 2 without a name: the sample row
        {T("New"), T("pump-1"), B(true), T("true"), T("10.1.1.1"), N(502)},
        {T("New"), T("pump-2"), T("true"), B(true), T(" 10.1.1.2 "), T("x")},
        {T("Old"), T("pump-3"), T("TRUE"), T("TRUE")}}},
      {"SL651-2014", {{T("分组名称"), T("通道名称")}, {T(""), T("sl")}}},
      {"S7", {s7_header, {T(""), T("plc"), B(false), B(false), T("10.2.2.2"), N(102), T(""), T(""), N(0), N(2)}}},
      {"DLT645-2007", {dlt_header, {T(""), T("meter"), B(false), B(false), T("DTU"), T(""), T(""), T("D9"),
                                    T("COM2/2400/8/E/1")}}},
      {"Empty", {}},
  });
  ASSERT_OK(service::Import(channels_, book));
  auto got = ByName();
  EXPECT_EQ(got.size(), 5u);  // pump-1..3, plc, meter; nothing from Sheet1 or SL651-2014
  // The sheet name is quoted in the message (and the message quoted again on the log line).
  EXPECT_NE(logs.text().find(R"(import data channels: unrecognized sheet name \"Sheet1\")"), std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find(R"(unrecognized sheet name \"SL651-2014\")"), std::string::npos);

  const DataChannel& p1 = got.at("pump-1");
  EXPECT_EQ(p1.ID, "keep-id");
  EXPECT_EQ(p1.GatewayID, "");
  EXPECT_TRUE(p1.Disabled);    // a boolean TRUE cell
  EXPECT_FALSE(p1.Simulate);   // the text "true" is not "TRUE"
  ASSERT_TRUE(p1.Options && p1.Options->Has<ModbusChannel>());
  EXPECT_EQ(p1.Options->Get<ModbusChannel>()->IP, "10.1.1.1");
  EXPECT_EQ(p1.Options->Get<ModbusChannel>()->Port, 502);
  EXPECT_EQ(p1.Options->Get<ModbusChannel>()->LinkMode, "");  // not carried by the TCP sheet
  const DataChannel& p2 = got.at("pump-2");
  EXPECT_FALSE(p2.Disabled);
  EXPECT_TRUE(p2.Simulate);
  // The cell holds the address with a space on both sides, and the text is trimmed.
  EXPECT_EQ(p2.Options->Get<ModbusChannel>()->IP, "10.1.1.2");
  // The port cell holds "x". A number that cannot be read becomes 0 and the row is still imported.
  EXPECT_EQ(p2.Options->Get<ModbusChannel>()->Port, 0);
  EXPECT_EQ(p2.ID.size(), 20u);  // a new XID
  // Two rows naming the new group "New" made one group; "Old" was found.
  auto groups = Groups();
  EXPECT_EQ(groups.size(), 2u);
  EXPECT_EQ(p1.GroupID, groups.at("New"));
  EXPECT_EQ(p2.GroupID, groups.at("New"));
  EXPECT_EQ(got.at("pump-3").GroupID, std::optional<std::string>("g-old"));
  // A blank group cell leaves the channel without a group, and no group with an empty name is
  // created.
  EXPECT_FALSE(got.at("plc").GroupID);

  const DataChannel& plc = got.at("plc");
  // The protocol comes from the sheet the row stands on, since there is no protocol column. The
  // sheet S7 stands for "Siemens TCP".
  EXPECT_EQ(plc.Protocol, "Siemens TCP");
  ASSERT_TRUE(plc.Options && plc.Options->Has<S7Channel>());
  EXPECT_EQ(plc.Options->Get<S7Channel>()->Slot, 2);
  EXPECT_EQ(Dump(plc.Options->ToJson()).find("modbus"), std::string::npos);  // only the sheet's record
  const DataChannel& meter = got.at("meter");
  EXPECT_EQ(meter.Protocol, "DLT645-2007");
  ASSERT_TRUE(meter.Options && meter.Options->Has<DL645Channel>());
  // The link cell holds the label "DTU" and is stored as the key "dtu". Column H supplies the DTU
  // ID, and "COM2/2400/8/E/1" is split to give the baud rate 2400.
  EXPECT_EQ(meter.Options->Get<DL645Channel>()->LinkMode, "dtu");
  EXPECT_EQ(meter.Options->Get<DL645Channel>()->DTUID, "D9");
  EXPECT_EQ(meter.Options->Get<DL645Channel>()->Baudrate, 2400);
}

// A missing name is forgiven on row 2 only, which is the place of the sample row. From row 3 on it
// is an error even when the row is blank, and a name may not repeat across sheets either.
TEST_P(WorkbookStore, ChannelImportErrors) {
  auto header = Texts(service::ChannelSheetHeaders("Modbus TCP"));
  auto rtu = Texts(service::ChannelSheetHeaders("Modbus RTU"));
  auto ext = Texts(service::ChannelSheetHeaders("Extension"));
  struct Case {
    std::string name;
    std::string book;
    errcodes::ErrorResponse want;
    std::string want_text;  // for errors of option records: part of the message
  };
  const Case cases[] = {
      {"name required below row 2", Book({{"Modbus TCP", {header, {}, {T("g"), T("")}}}}),
       Want("err_import_channel_name_required", "name is required (row %d) (sheet %s)", Args("Modbus TCP", 3)), ""},
      {"empty row 3 counts too", Book({{"Modbus TCP", {header, {T(""), T("a")}, {}, {T(""), T("b")}}}}),
       Want("err_import_channel_name_required", "name is required (row %d) (sheet %s)", Args("Modbus TCP", 3)), ""},
      {"name repeated on another sheet",
       Book({{"Modbus TCP", {header, {T(""), T("same")}}}, {"Modbus RTU", {rtu, {}, {T(""), T("same")}}}}),
       Want("err_import_channel_name_duplicated", "name is duplicated (row %d) (sheet %s)", Args("Modbus RTU", 3)), ""},
      {"bad serial text", Book({{"Modbus RTU", {rtu, {T(""), T("r"), B(false), B(false), T("串口"), T(""), T(""), T(""),
                                                     T("COM1/9600/8/N")}}}}),
       {}, "串口配置错误: COM1/9600/8/N"},
      {"extension ID that is a path", Book({{"Extension", {ext, {T(""), T("e"), B(false), B(false), T("../../x")}}}}),
       {}, "../../x"},
      {"extension options not an object",
       Book({{"Extension", {ext, {T(""), T("e"), B(false), B(false), T("drv"), T("[1,2]")}}}}), {}, ""},
      {"not a workbook", "PK\x03\x04 not really", Want("import-file-broken"), ""},
      {"plain text", "分组名称,通道名称\n", Want("import-file-broken"), ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a log line from an earlier case cannot satisfy the check
    // below.
    LogCapture logs;
    auto r = service::Import(channels_, c.book);
    ASSERT_FALSE(r) << c.name;
    // A case without an expected code stands for an error raised by an option record, which is
    // checked by a part of its text and not by a response.
    if (!c.want.ErrorCode.empty()) {
      EXPECT_EQ(Response(r), c.want) << c.name;
    } else {
      EXPECT_NE(r.error().What().find(c.want_text), std::string::npos) << c.name << ": " << r.error().What();
    }
    if (c.want.ErrorCode == "import-file-broken") {
      EXPECT_NE(logs.text().find("failed importing data channels: cannot open file"), std::string::npos) << logs.text();
    }
  }
  EXPECT_EQ(Count("data_channels"), 0);  // every failure came before the first statement
}

// Channels are written in groups of 21 while the rows are read, so the 45 here take three
// statements: 21, 21 and 3.
TEST_P(WorkbookStore, ChannelImportWritesInStatementsOf21) {
  auto header = Texts(service::ChannelSheetHeaders("Modbus TCP"));
  // With the header at index 0 and a blank row at index 1, channel i has index i + 1 and stands on
  // sheet row i + 2.
  SheetRows rows = {header, {}};
  for (int i = 1; i <= 45; ++i) rows.push_back({T(""), T("ch" + std::to_string(i)), B(false), B(false), T("10.0.0.1")});
  ASSERT_OK(service::Import(channels_, Book({{"Modbus TCP", rows}})));
  EXPECT_EQ(Count("data_channels"), 45);

  // A failure at the 30th channel leaves the first statement of 21 written, and no more.
  ASSERT_OK(db_->Exec("DELETE FROM `data_channels`"));
  // Index 31 is the 30th channel and sheet row 32. The second group would have been channels 22 to
  // 42, so channels 22 to 29 are still waiting when the error comes and are not written.
  rows[2 + 29] = {T(""), T("")};
  auto r = service::Import(channels_, Book({{"Modbus TCP", rows}}));
  EXPECT_EQ(Response(r), Want("err_import_channel_name_required", "name is required (row %d) (sheet %s)",
                              Args("Modbus TCP", 32)));
  auto got = ByName();
  // The statements already executed are not rolled back, so a failed import can leave part of its
  // channels in the table.
  EXPECT_EQ(got.size(), 21u);
  EXPECT_TRUE(got.contains("ch21"));
  EXPECT_FALSE(got.contains("ch22"));
}

TEST_P(WorkbookStore, ChannelExportRules) {
  DataChannel a = Channel("a", "pump_a", "Modbus TCP");
  a.Options.emplace();
  a.Options->Emplace<ModbusChannel>().IP = "10.0.0.1";
  Insert(a);
  // Differs from pump_a in one character, the one an unescaped underscore would match in a LIKE
  // pattern.
  Insert(Channel("b", "pumpXa", "Modbus TCP"));  // no options: columns A to D only
  Insert(Channel("c", "valve", "Modbus TCP"));
  Insert(Channel("d", "pump-sim", "Simulator"));
  Insert(Channel("e", "pump-udp", "FINS/UDP"));
  DataChannel f = Channel("f", "pump-fins", "FINS/TCP");
  f.Options.emplace();
  f.Options->Emplace<FinsChannel>().RemoteIP = "10.9.9.9";
  Insert(f);
  Insert(Channel("g", "pump-sl", "SL651-2014"));

  LogCapture logs;
  auto bytes = service::Export(channels_, "", "pump");
  ASSERT_OK(bytes);
  // A protocol without a sheet is logged and left out, and the export still succeeds with the
  // other channels.
  EXPECT_NE(logs.text().find("export channel error: protocol not supported (Simulator)"), std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("export channel error: protocol not supported (FINS/UDP)"), std::string::npos);
  EXPECT_NE(logs.text().find("export channel error: protocol not supported (SL651-2014)"), std::string::npos);
  auto tcp = Rows(*bytes, "Modbus TCP");
  ASSERT_EQ(tcp.size(), 3u);  // header, then pump_a and pumpXa; valve does not contain "pump"
  std::vector<std::string> names = {tcp[1][1], tcp[2][1]};
  // The names are sorted because this test does not depend on the order of the two rows.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pumpXa", "pump_a"}));
  for (size_t i = 1; i <= 2; ++i) {
    if (tcp[i][1] == "pumpXa") {
      // A channel without its record: the template's sample cells of row 2 do not survive.
      EXPECT_EQ(tcp[i], (RowCells{"", "pumpXa", "FALSE", "FALSE"}));
    } else {
      EXPECT_EQ(tcp[i][4], "10.0.0.1");
    }
  }
  auto fins = Rows(*bytes, "Fins");
  ASSERT_EQ(fins.size(), 2u);
  EXPECT_EQ(fins[1][1], "pump-fins");
  EXPECT_EQ(fins[1][4], "10.9.9.9");
  auto s7 = Rows(*bytes, "S7");
  EXPECT_EQ(s7[1][4], "192.168.0.100");  // a sheet without channels keeps its sample row

  // "_" is matched literally.
  bytes = service::Export(channels_, "", "p_a");
  // "pump_a" contains "p_a". With "_" as a wildcard, "pumpXa" would match too through "pXa", so
  // the underscore has to be escaped in the query.
  ASSERT_OK(bytes);
  tcp = Rows(*bytes, "Modbus TCP");
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[1][1], "pump_a");

  // Importing the unchanged template creates nothing.
  ASSERT_OK(db_->Exec("DELETE FROM `data_channels`"));
  // Every sample row stands on row 2 without a name and is skipped, so neither channels nor groups
  // appear.
  ASSERT_OK(service::Import(channels_, *service::ChannelTemplateBytes()));
  EXPECT_EQ(Count("data_channels"), 0);
  EXPECT_EQ(Count("data_channel_groups"), 0);
}

TEST_P(WorkbookStore, ChannelWorkbookBounds) {
  // A sheet that inflates past the part bound is refused as a broken file.
  auto header = Texts(service::ChannelSheetHeaders("Modbus TCP"));
  SheetRows rows = {header};
  for (int i = 0; i < 2000; ++i) rows.push_back({T(""), T("c" + std::to_string(i)), T(std::string(200, 'x'))});
  std::string book = Book({{"Modbus TCP", rows}});
  xlsx::Limits small;
  // This is 65536 bytes for 2001 rows, about 32 bytes a row, which is less than the markup of a
  // row with three cells takes.
  small.max_part_bytes = 64 << 10;
  EXPECT_EQ(Response(service::Import(channels_, book, small)), Want("import-file-broken"));
  xlsx::Limits few_rows;
  // Row 1 is the header, so at most 99 channels are read before the bound. Four statements take 84
  // of them, and a fifth would need 105, so the rest are dropped.
  few_rows.max_rows = 100;
  auto r = service::Import(channels_, book, few_rows);
  ASSERT_FALSE(r);
  // Too many rows is reported as its own error, unlike the oversized part above, which comes back
  // as a broken file.
  EXPECT_TRUE(r.error().Is(xlsx::kErrTooLarge)) << r.error().What();
  EXPECT_EQ(Count("data_channels"), 84);  // four statements of 21 before the bound was met
}

TEST_P(WorkbookStore, OpenpyxlChannelWorkbookImports) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  TempDir dir;
  Python(dir, R"(
import openpyxl, os
d = os.path.dirname(os.path.abspath(__file__))
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "S7"
ws.append(["分组名称", "通道名称", "禁用", "仿真数据", "主ip", "主端口", "副IP", "副端口", "机架号", "槽位号", "读超时"])
ws.append([None, None, False, False])
ws.append(["West", "plc-1", True, False, "10.3.3.3", 102, None, None, 0, 1, 800])
ws.append(["West", "plc-2", False, True, "10.3.3.4", 102.0, None, None, 0, 2, "900"])
wb.save(os.path.join(d, "book.xlsx"))
)");
  // The script writes 11 of the sheet's 15 columns and mixes cell types: True, 102, 102.0 and the
  // text "900". Its row 2 has no name and is skipped like a sample row.
  ASSERT_OK(service::Import(channels_, ReadFile(dir / "book.xlsx")));
  auto got = ByName();
  ASSERT_EQ(got.size(), 2u);
  const auto& p1 = got.at("plc-1");
  EXPECT_TRUE(p1.Disabled);
  ASSERT_TRUE(p1.Options && p1.Options->Has<S7Channel>());
  EXPECT_EQ(p1.Options->Get<S7Channel>()->IP, "10.3.3.3");
  EXPECT_EQ(p1.Options->Get<S7Channel>()->ReadTimeout, 800);
  const auto& p2 = got.at("plc-2");
  EXPECT_TRUE(p2.Simulate);
  EXPECT_EQ(p2.Options->Get<S7Channel>()->Port, 102);  // 102.0 shows as 102
  EXPECT_EQ(p2.Options->Get<S7Channel>()->ReadTimeout, 900);
  // Both rows name the group West, which did not exist. The first creates it and the second has to
  // find it again.
  EXPECT_EQ(p1.GroupID, p2.GroupID);
}

TEST_P(WorkbookStore, OpenpyxlReadsChannelExport) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  for (auto& c : EveryProtocol()) {
    // Flags and group keep their defaults, which is why the expected rows begin with None for the
    // group and 'FALSE' twice.
    c.CreatedAt = c.UpdatedAt = created_;
    Insert(c);
  }
  auto bytes = service::Export(channels_, "", "");
  ASSERT_OK(bytes);
  TempDir dir;
  WriteFile(dir / "export.xlsx", *bytes);
  std::string out = Python(dir, R"(
import openpyxl, os
d = os.path.dirname(os.path.abspath(__file__))
wb = openpyxl.load_workbook(os.path.join(d, "export.xlsx"))
for name in ["MQTT", "IEC104", "Extension"]:
    print(name, [c for c in list(wb[name].iter_rows(values_only=True))[1]])
)");
  // Python prints text in quotes and numbers without, so this also fixes the cell types: 61 and
  // 2404 are numeric cells, while the exported flags are text and not booleans.
  EXPECT_EQ(out,
            "MQTT [None, 'ch-MQTT', 'FALSE', 'FALSE', 'tcp://127.0.0.1:1883', 'u', 'p@ss', 'cid', 61, 'Corvane-V3', "
            "'agent', 'a/+/b', 'function convert(p){return p}', 'function set(v){return v}']\n"
            "IEC104 [None, 'ch-IEC-60870-5-104', 'FALSE', 'FALSE', '10.0.5.1', 2404, -5, 2, 16, 11, 21, 13, 9, 4, 601, "
            "301, 16]\n"
            "Extension [None, 'ch-Extension', 'FALSE', 'FALSE', 'drv-1.0_x', "
            "'{\"a\":{\"n\":null},\"b\":[1,\"\\\\u003cx\\\\u003e\"]}']\n");
}

// ---- point workbook ----------------------------------------------------------------------------

DevicePoint FullPoint(std::string device, std::string point, std::string channel) {
  // Every column gets a value that differs from the default, so a column lost in the export or
  // import makes the final comparison fail.
  DevicePoint p;
  p.DeviceID = std::move(device);
  p.PointID = std::move(point);
  p.DataChannelID = std::move(channel);
  // Uses the member and not the parameter, which was moved from two lines earlier.
  p.Name = "温度 " + p.PointID;
  p.Type = "double";
  p.AccessMode = "rw";
  p.Group = "g1";
  p.Unit = "℃";
  p.Format = "0.00";
  p.IsArray = true;
  p.DevAddr = "1";
  p.Addr = "40001";
  p.ValueType = "float32";
  p.Virtual = true;
  p.MinValue = -40.5;
  p.MaxValue = 125;
  p.BasicValue = 0.5;
  p.Factor = 0.1;
  p.Not = true;
  p.Deadband = 0.25;
  p.Deadtime = 300;
  p.UpdateInterval = 1000;
  p.SaveInterval = 60;
  p.Generator = "sine(0,100)";
  return p;
}

DevicePoint Plain(std::string device, std::string point, std::string channel, std::string dev_addr = "",
                  std::string addr = "") {
  // Fills little more than what the import demands, a name and a type. The limits stay unset,
  // which has to survive as "no limit" and not turn into 0.
  DevicePoint p;
  p.DeviceID = std::move(device);
  p.PointID = std::move(point);
  p.DataChannelID = std::move(channel);
  p.Name = p.PointID;
  p.Type = "int";
  p.AccessMode = "r";
  p.DevAddr = std::move(dev_addr);
  p.Addr = std::move(addr);
  return p;
}

TEST_P(WorkbookStore, PointRoundTrip) {
  Insert(Channel("ch1", "Line 1"));
  DevicePoint full = FullPoint("dev", "temp", "ch1");
  DevicePoint bare = Plain("dev", "bare", "ch1", "1", "40002");  // unset limits, false flags
  InsertPoint(full);
  InsertPoint(bare);
  service::DevicePointExportRequest req;
  req.DataChannelID = "ch1";
  auto bytes = service::Export(points_, req);
  ASSERT_OK(bytes);
  auto rows = Rows(*bytes, "点表");
  ASSERT_EQ(rows.size(), 3u);
  // Numbers are written in short form, 125 and not 125.0, and the mode in upper case. The 23 cells
  // follow the order of the point header.
  EXPECT_EQ(rows[1], (RowCells{"dev", "temp", "g1", "温度 temp", "double", "TRUE", "RW", "℃", "0.00", "1", "40001",
                               "float32", "TRUE", "-40.5", "125", "0.5", "0.1", "TRUE", "0.25", "300", "1000", "60",
                               "sine(0,100)"}));
  // The unset limits are blank cells in the middle of the row and keep their places. The blank
  // generator is the last column, so 22 cells come back and not 23.
  EXPECT_EQ(rows[2], (RowCells{"dev", "bare", "", "bare", "int", "FALSE", "R", "", "", "1", "40002", "", "FALSE", "",
                               "", "0", "0", "FALSE", "0", "0", "0", "0"}));

  // What the workbook does not carry is cleared by the import.
  ASSERT_OK(db_->Exec("UPDATE `device_points` SET `description` = ?, `expression` = ?, `edge` = ?, `order_number` = ?, "
                      "`factor` = ?",
                      {"note", "value*2", true, 7, 9.0}));
  ASSERT_OK(service::Import(points_, *bytes, "ch1"));
  auto got = Point("dev", "temp");
  ASSERT_TRUE(got);
  // Compares the whole record, so it also proves that the description, expression, edge flag and
  // order number set by the update were cleared.
  EXPECT_EQ(*got, full);
  auto got_bare = Point("dev", "bare");
  ASSERT_TRUE(got_bare);
  EXPECT_EQ(*got_bare, bare);
  EXPECT_FALSE(got_bare->MinValue);
}

TEST_P(WorkbookStore, PointExportFiltersAndOrder) {
  Insert(Channel("ch1", "Line 1"));
  Insert(Channel("ch2", "Line 2"));
  InsertPoint(Plain("d2", "temp_a", "ch1", "2", "10"));
  InsertPoint(Plain("d1", "tempxa", "ch1", "2", "10"));
  InsertPoint(Plain("d1", "a_b", "ch1", "1", "20"));
  InsertPoint(Plain("d1", "axb", "ch1", "1", "10"));
  InsertPoint(Plain("d3", "other", "ch2", "0", "0"));
  // Reduces an export to "device/point" in sheet order, so one comparison checks both the filter
  // and the sorting. It starts at index 1 to leave out the header.
  auto ids = [&](const service::DevicePointExportRequest& req) {
    auto bytes = service::Export(points_, req);
    EXPECT_TRUE(bytes);
    std::vector<std::string> out;
    auto rows = Rows(*bytes, "点表");
    for (size_t i = 1; i < rows.size(); ++i) out.push_back(rows[i][0] + "/" + (rows[i].size() > 1 ? rows[i][1] : ""));
    return out;
  };
  service::DevicePointExportRequest req;
  req.DataChannelID = "ch1";
  // Sorted by device address, then point address: axb is at 1/10, a_b at 1/20, and the last two
  // share 2/10. The device ID breaks that tie, although d2 was inserted first.
  EXPECT_EQ(ids(req), (std::vector<std::string>{"d1/axb", "d1/a_b", "d1/tempxa", "d2/temp_a"}));
  req.PointID = "temp";
  EXPECT_EQ(ids(req), (std::vector<std::string>{"d1/tempxa", "d2/temp_a"}));
  req.PointID = "a_b";
  EXPECT_EQ(ids(req), (std::vector<std::string>{"d1/a_b"}));  // "_" only matches itself
  // The request is reused and its filters are combined, so the old point filter has to be cleared
  // before the next one is tried.
  req.PointID.clear();
  req.DeviceID = "d1";
  req.Addr = "1";
  // The address filter looks at the point address alone. Both results have "10", while a_b has
  // "20" and is left out although its device address is 1.
  EXPECT_EQ(ids(req), (std::vector<std::string>{"d1/axb", "d1/tempxa"}));
  req = {};
  req.DataChannelID = "nope";
  // A channel without points: the template with its sample row.
  auto bytes = service::Export(points_, req);
  ASSERT_OK(bytes);
  auto rows = Rows(*bytes, "点表");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][4], "double");
  EXPECT_EQ(rows[1][6], "RW");
}

TEST_P(WorkbookStore, PointImportIntoOneChannel) {
  Insert(Channel("ch1", "Line 1"));
  Insert(Channel("ch2", "Line 2"));
  // Belongs to another channel and has values the sheet cannot hold, so the import below has to
  // move it and clear them.
  DevicePoint moved = FullPoint("dev", "p-move", "ch2");
  moved.Description = "old";
  moved.Expression = "value+1";
  InsertPoint(moved);
  auto header = Headers(service::kPointHeaders);
  // The spaces around the sheet name are accepted. The pairs "a.b" with "c" and "a" with "b.c"
  // read the same when joined by a dot, so they pass only if device and point are compared
  // separately.
  std::string book = Book({
      {"Other", {{T("x")}}},
      {" 点表 ",
       {header,
        {T("a.b"), T("c"), T(""), T("n1"), T("int")},
        {},
        {T(""), T("skipped"), T(""), T("n"), T("int")},
        {T("a"), T("b.c"), T("G"), T("n2"), T("bool"), B(true), T("w"), T(""), T(""), T("3"), T("00001"), T("bool"),
         B(false), N(0), T(""), N(1.5), N(2), T("1")},
        {T("dev"), T("p-move"), T(""), T("moved"), T("string")}}},
  });
  ASSERT_OK(service::Import(points_, book, "ch1"));
  // Two new points and the one that moved. The blank row and the row without a device ID are
  // skipped and raise no error.
  EXPECT_EQ(Count("device_points"), 3);
  auto ab = Point("a.b", "c");
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->DataChannelID, std::optional<std::string>("ch1"));
  EXPECT_EQ(ab->AccessMode, "r");
  auto bc = Point("a", "b.c");
  ASSERT_TRUE(bc);
  EXPECT_EQ(bc->Group, "G");
  EXPECT_TRUE(bc->IsArray);
  EXPECT_EQ(bc->AccessMode, "w");
  // The address is kept as text, so its leading zeros stay.
  EXPECT_EQ(bc->Addr, "00001");
  ASSERT_TRUE(bc->MinValue);
  EXPECT_EQ(*bc->MinValue, 0);
  // The numeric 0 in the cell before it is a real lower limit, while this blank cell means no
  // upper limit.
  EXPECT_FALSE(bc->MaxValue);
  EXPECT_EQ(bc->BasicValue, 1.5);
  EXPECT_TRUE(bc->Not);
  auto mv = Point("dev", "p-move");
  ASSERT_TRUE(mv);
  EXPECT_EQ(mv->DataChannelID, std::optional<std::string>("ch1"));  // moved to the importing channel
  EXPECT_EQ(mv->Description, "");
  EXPECT_EQ(mv->Expression, "");
  EXPECT_EQ(mv->Name, "moved");
  // The row ends after the type, so the old generator is cleared. Cells missing at the end count
  // as blank and do not keep what was stored.
  EXPECT_EQ(mv->Generator, "");
}

TEST_P(WorkbookStore, PointImportErrors) {
  Insert(Channel("ch1", "Line 1"));
  // Blank rows are skipped but still counted: in the missing-name case two of them follow the
  // header, so the error names row 4.
  auto header = Headers(service::kPointHeaders);
  struct Case {
    std::string name;
    std::string book;
    std::string channel;
    errcodes::ErrorResponse want;
  };
  const Case cases[] = {
      {"not a workbook", "not a zip", "ch1", Want("import-file-broken")},
      {"no sheet 点表", Book({{"Sheet1", {header}}}), "ch1",
       Want("err_import_sheet_not_found", "sheet %v does not exist", Value(ValueMap{{"sheetName", Value("点表")}}))},
      {"unknown channel", Book({{"点表", {header}}}), "nope", Want("err_not_found")},
      {"point type required", Book({{"点表", {header, {T("d"), T("p"), T(""), T("n"), T("")}}}}), "ch1",
       Want("err_import_point_type_required", "point type is required (row %d)", Args(2))},
      {"point name required", Book({{"点表", {header, {}, {}, {T("d"), T("p"), T(""), T(""), T("int")}}}}), "ch1",
       Want("err_import_point_name_required", "point name is required (row %d)", Args(4))},
      {"access mode", Book({{"点表", {header, {T("d"), T("p"), T(""), T("n"), T("int"), T(""), T("WR")}}}}), "ch1",
       Want("err_import_point_invalid_access_mode", "invalid access mode (row %d)", Args(2))},
      {"pair repeated",
       Book({{"点表", {header, {T("d1"), T("p1"), T(""), T("n"), T("int")}, {T("d1"), T("p1"), T(""), T("n"), T("int")}}}}),
       "ch1", Want("err_import_point_id_duplicated", "point id is duplicated (row %d)", Args("点表", 3))},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // The unknown channel is reported even though its sheet holds only a header, so the channel is
    // checked whether or not there are points to import.
    EXPECT_EQ(Response(service::Import(points_, c.book, c.channel)), c.want) << c.name;
    if (c.want.ErrorCode == "import-file-broken") {
      EXPECT_NE(logs.text().find("failed importing device points: cannot open file"), std::string::npos);
    }
  }
  EXPECT_EQ(Count("device_points"), 0);
  // Only the header row, or nothing at all: success without points.
  ASSERT_OK(service::Import(points_, Book({{"点表", {header}}}), "ch1"));
  ASSERT_OK(service::Import(points_, Book({{"点表", {}}}), "ch1"));
}

// Points are written in groups of 20, so 45 rows take statements of 20, 20 and 5. There is no
// blank row here, so point i stands on sheet row i + 1.
TEST_P(WorkbookStore, PointImportWritesInStatementsOf20) {
  Insert(Channel("ch1", "Line 1"));
  auto header = Headers(service::kPointHeaders);
  SheetRows rows = {header};
  for (int i = 1; i <= 45; ++i) rows.push_back({T("d"), T("p" + std::to_string(i)), T(""), T("n"), T("int")});
  ASSERT_OK(service::Import(points_, Book({{"点表", rows}}), "ch1"));
  EXPECT_EQ(Count("device_points"), 45);

  // A repeated pair on sheet row 30 leaves the first 20 written.
  ASSERT_OK(db_->Exec("DELETE FROM `device_points`"));
  // Index 29 is sheet row 30 and replaces p29. It repeats p1, which the first statement has
  // already written, so the pairs seen have to be remembered across statements.
  rows[29] = {T("d"), T("p1"), T(""), T("n"), T("int")};
  EXPECT_EQ(Response(service::Import(points_, Book({{"点表", rows}}), "ch1")),
            Want("err_import_point_id_duplicated", "point id is duplicated (row %d)", Args("点表", 30)));
  // 28 points come before the repeated one. The first 20 are in the table and the other 8 were
  // waiting and are dropped.
  EXPECT_EQ(Count("device_points"), 20);
}

TEST_P(WorkbookStore, ImportPointsIntoManyChannels) {
  Insert(Channel("id-a", "Line A"));
  Insert(Channel("id-b", "Line B"));
  auto header = Texts(service::MultiChannelPointHeaders());
  // Columns: 通道名称, 设备标识, 点位标识, 点位名称, 点位类型, 设备地址, 点位地址, 数值类型, 虚拟点, ...
  std::string book = Book({{"点表",
                            {header,
                             {T(""), T("d"), T("p0"), T("n"), T("int")},  // no channel: skipped
                             {T("Line A"), T("d"), T("p1"), T("n1"), T("int"), T("1"), T("40001"), T("int16"), B(true)},
                             {T("Line B"), T("d"), T("p2"), T("n2"), T("")},     // no type: skipped
                             {T("Line B"), T("d"), T("p3"), T("n3"), T("bool")},
                             {T("Line B"), T(""), T("p4"), T("n4"), T("bool")}}}});  // no device: skipped
  ASSERT_OK(service::ImportPoints(channels_, book));
  // Incomplete rows are skipped here. Importing into one channel is stricter: there a missing type
  // is an error.
  EXPECT_EQ(Count("device_points"), 2);
  auto p1 = Point("d", "p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->DataChannelID, std::optional<std::string>("id-a"));
  EXPECT_EQ(p1->Addr, "40001");
  EXPECT_TRUE(p1->Virtual);
  EXPECT_EQ(p1->AccessMode, "r");  // the template has no access-mode column
  auto p3 = Point("d", "p3");
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->DataChannelID, std::optional<std::string>("id-b"));

  // A channel name without a channel fails the row, even without a device ID.
  auto bad = Book({{"点表", {header, {T("Line A"), T("d"), T("q1"), T("n"), T("int")}, {T("Line C")}}}});
  // The row has nothing but the channel name, so the channel is looked up before the check that
  // would skip a row without a device ID.
  EXPECT_EQ(Response(service::ImportPoints(channels_, bad)),
            Want("err_import_data_channel_not_found", "data channel not found (row %d)", Args("点表", 3)));
  EXPECT_FALSE(Point("d", "q1"));  // pending, not written
  auto dup = Book({{"点表", {header, {T("Line A"), T("d"), T("p1"), T("n"), T("int")},
                             {T("Line B"), T("d"), T("p1"), T("n"), T("int")}}}});
  // The two rows name different channels, but a point is identified by device and point ID alone,
  // so the second is a repeat.
  EXPECT_EQ(Response(service::ImportPoints(channels_, dup)),
            Want("err_import_point_id_duplicated", "point id is duplicated (row %d)", Args("点表", 3)));

  // No sheet named exactly "点表": nothing to do. Not a workbook: broken file.
  ASSERT_OK(service::ImportPoints(channels_, Book({{" 点表 ", {header, {T("Line C"), T("d"), T("x"), T("n"), T("int")}}}})));
  EXPECT_EQ(Response(service::ImportPoints(channels_, "junk")), Want("import-file-broken"));
  // The unchanged template imports nothing.
  ASSERT_OK(service::ImportPoints(channels_, *service::MultiChannelPointTemplateBytes()));
  // The failed imports and the ones that found nothing to do have left the two points from the
  // start of the test.
  EXPECT_EQ(Count("device_points"), 2);
}

TEST_P(WorkbookStore, OpenpyxlFillsTemplatesThatImport) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  Insert(Channel("id-a", "Line A"));
  TempDir dir;
  WriteFile(dir / "multi.xlsx", *service::MultiChannelPointTemplateBytes());
  WriteFile(dir / "points.xlsx", *service::PointTemplateBytes());
  // The two files are filled in different ways: append adds a row below the sample on row 2, while
  // the second part writes over the sample row itself. Both have to import.
  Python(dir, R"(
import openpyxl, os
d = os.path.dirname(os.path.abspath(__file__))
wb = openpyxl.load_workbook(os.path.join(d, "multi.xlsx"))
ws = wb["点表"]
ws.append(["Line A", "dev", "m1", "流量", "double", "2", "30001", "float32", False, 0, 100.5, 1, 0.01, True, 0.5, 30, 500, 60, ""])
wb.save(os.path.join(d, "multi-filled.xlsx"))
wb = openpyxl.load_workbook(os.path.join(d, "points.xlsx"))
ws = wb["点表"]
row = ["dev", "s1", "grp", "速度", "int", True, "RW", "rpm", "0", "3", "40010", "uint16", False, None, 3000, 0, 1, False, 1, 10, 1000, 0, None]
for i, v in enumerate(row):
    ws.cell(row=2, column=i + 1, value=v)
wb.save(os.path.join(d, "points-filled.xlsx"))
)");
  // The sample row still stands above the new one, but it has no channel name and is skipped.
  ASSERT_OK(service::ImportPoints(channels_, ReadFile(dir / "multi-filled.xlsx")));
  auto m1 = Point("dev", "m1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->DataChannelID, std::optional<std::string>("id-a"));
  EXPECT_EQ(m1->Name, "流量");
  EXPECT_EQ(m1->Type, "double");
  ASSERT_TRUE(m1->MaxValue);
  EXPECT_EQ(*m1->MaxValue, 100.5);
  EXPECT_EQ(m1->Factor, 0.01);
  EXPECT_TRUE(m1->Not);
  EXPECT_EQ(m1->Deadtime, 30);
  EXPECT_EQ(m1->SaveInterval, 60);

  ASSERT_OK(service::Import(points_, ReadFile(dir / "points-filled.xlsx"), "id-a"));
  auto s1 = Point("dev", "s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Name, "速度");
  EXPECT_TRUE(s1->IsArray);  // a boolean cell reads as TRUE
  EXPECT_EQ(s1->AccessMode, "rw");
  // The script writes None, which leaves the cell blank and so gives no lower limit, while 3000 in
  // the next column becomes the upper limit.
  EXPECT_FALSE(s1->MinValue);
  ASSERT_TRUE(s1->MaxValue);
  EXPECT_EQ(*s1->MaxValue, 3000);
  EXPECT_EQ(s1->UpdateInterval, 1000);
}

}  // namespace
}  // namespace corvane
