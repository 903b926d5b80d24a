#include "service/workbook_templates.h"

#include <mutex>
#include <optional>

#include "log/log.h"
#include "service/workbook_point_row.h"

namespace corvane::service {

using xlsx::Cell;
using xlsx::Validation;
using Criteria = xlsx::Validation::Criteria;

namespace {

constexpr std::string_view kRequiredTitle = "该项为必填项";

// One column of a template: header, sample cell of row 2 and the input rule of that cell.
struct Column {
  std::string header;
  Cell sample;
  std::optional<Validation> check;
};

// Input rules. "req" is the required prompt with a warning-style rule.
Validation Required(Validation v) {
  v.input_title = std::string(kRequiredTitle);
  v.warning = true;
  return v;
}
Validation Req() { return Required(Validation::TextLengthOf(Criteria::GreaterOrEqual, 1)); }
Validation Gt(double n) { return Validation::WholeNumberOf(Criteria::GreaterThan, n); }
Validation Ge(double n) { return Validation::WholeNumberOf(Criteria::GreaterOrEqual, n); }
Validation List(std::vector<std::string> items) { return Validation::ListOf(std::move(items)); }

Column Col(std::string header) { return Column{std::move(header), Cell(), std::nullopt}; }
Column Col(std::string header, Validation check) { return Column{std::move(header), Cell(), std::move(check)}; }
Column Text(std::string header, std::string sample, std::optional<Validation> check = std::nullopt) {
  return Column{std::move(header), Cell::Text(std::move(sample)), std::move(check)};
}
Column Num(std::string header, double sample, std::optional<Validation> check = std::nullopt) {
  return Column{std::move(header), Cell::Number(sample), std::move(check)};
}

// ---- channel sheets ------------------------------------------------------------------------

std::vector<Column> ModbusTCPColumns() {
  return {Col("主IP", Req()),          Col("主端口", Required(Gt(0))), Col("副IP", Req()),
          Col("副端口", Required(Gt(0))), Num("连接超时(s)", 5),          Num("读超时(ms)", 500, Gt(100)),
          Num("连续超时次数", 20, Gt(0)), Num("恢复采集周期(s)", 20, Gt(2)), Num("通讯链路超时(s)", 180, Gt(10)),
          Num("帧间隔ms", 50, Gt(10))};
}

std::vector<Column> SerialColumns() {
  return {Text("通讯链路", "串口", Required(List({"串口", "网口", "DTU"}))),
          Col("IP", Req()),
          Col("端口", Required(Gt(0))),
          Col("DTU", Required(Gt(0))),
          Text("串口", "COM1/9600/8/N/1"),
          Num("连接超时(s)", 5),
          Num("读超时(ms)", 500, Gt(100)),
          Num("连续超时次数", 20, Gt(0)),
          Num("恢复采集周期(s)", 20, Gt(2)),
          Num("通讯链路超时(s)", 180, Gt(10)),
          Num("帧间隔ms", 50, Gt(10))};
}

std::vector<Column> SerialPLCColumns() {
  return {Text("通讯链路", "串口", Required(List({"串口", "网口", "DTU"}))),
          Col("IP", Req()),
          Col("端口"),
          Col("DTU"),
          Text("串口", "COM1/9600/8/N/1"),
          Num("连接超时(s)", 5),
          Num("读超时(ms)", 500, Gt(100)),
          Num("连续超时次数", 20, Gt(0)),
          Num("恢复采集周期(s)", 20, Gt(2)),
          Num("通讯链路超时(s)", 180, Gt(10)),
          Num("帧间隔ms", 50, Gt(10))};
}

std::vector<Column> MCColumns() {
  return {Text("通讯链路", "串口", Required(List({"串口", "网口", "透传", "DTU"}))),
          Col("主IP", Req()),
          Col("主端口"),
          Col("副IP"),
          Col("副端口"),
          Col("DTU"),
          Text("串口", "COM1/9600/8/N/1"),
          Col("网络号"),
          Num("PC号", 255),
          Text("型号", "Q", List({"A", "Q", "QnA", "R", "L", "AnA", "AnU", "FX", "FX5U"})),
          Num("报文格式", 1, Gt(0)),
          Num("读超时(ms)", 500, Gt(100)),
          Num("连续超时次数", 20, Gt(0)),
          Num("恢复采集周期(s)", 20, Gt(2)),
          Num("通讯链路超时(s)", 180, Gt(10)),
          Num("帧间隔ms", 50, Gt(10))};
}

std::vector<Column> S7Columns() {
  return {Text("主IP", "192.168.0.100", Req()), Num("主端口", 102, Required(Gt(0))), Col("副IP", Req()),
          Col("副端口", Required(Gt(0))),          Num("机架号", 0, Req()),               Num("槽位号", 1, Required(Gt(0))),
          Num("读超时(ms)", 1000, Gt(100)),        Num("连续超时次数", 5, Gt(0)),          Num("恢复采集周期(s)", 30, Gt(2)),
          Num("通讯链路超时(s)", 180, Gt(10)),     Num("帧间隔ms", 50, Gt(10))};
}

std::vector<Column> CIPColumns() {
  return {Text("主IP", "192.168.0.100", Req()), Num("主端口", 44818, Required(Gt(0))), Col("副IP", Req()),
          Col("副端口", Required(Gt(0))),          Num("槽位号", 1, Required(Gt(0))),      Num("连接超时(s)", 10, Gt(0)),
          Num("帧间隔ms", 50, Gt(10))};
}

std::vector<Column> FinsColumns() {
  return {Col("主IP", Req()),
          Num("主端口", 9600, Required(Gt(0))),
          Col("副IP", Req()),
          Num("副端口", 9600, Required(Gt(0))),
          Num("源网络地址", 0, Req()),
          Num("源节点", 0, Required(Ge(0))),
          Num("目标网络地址", 0, Req()),
          Num("目标节点", 0, Required(Ge(0))),
          Col("目标单元", Required(Ge(0))),
          Num("连接超时(s)", 3, Required(Gt(0))),
          Num("读超时(ms)", 500, Gt(100)),
          Num("连续超时次数", 20, Gt(0)),
          Num("恢复采集周期(s)", 20, Gt(2)),
          Num("帧间隔ms", 50, Gt(10))};
}

std::vector<Column> ADSColumns() {
  return {Col("IP", Req()),
          Num("端口", 48898, Required(Gt(0))),
          Text("源网络地址", "192.168.1.30.1.1:851", Req()),
          Text("目标网络地址", "192.168.1.100.1.1:851", Req()),
          Num("连接超时(s)", 3, Required(Gt(0))),
          Num("读超时(ms)", 500, Gt(100)),
          Num("连续超时次数", 20, Gt(0)),
          Num("通讯链路超时(s)", 20, Gt(2)),
          Num("帧间隔ms", 50, Gt(10))};
}

std::vector<Column> KeyenceColumns() {
  return {Col("主IP", Req()),          Col("主端口"),                  Col("副IP"),
          Col("副端口"),               Col("网络号"),                  Num("PC号", 255),
          Num("读超时(ms)", 500, Gt(100)), Num("连续超时次数", 20, Gt(0)), Num("恢复采集周期(s)", 20, Gt(2)),
          Num("通讯链路超时(s)", 180, Gt(10)), Num("帧间隔ms", 50, Gt(10))};
}

std::vector<Column> IEC104Columns() {
  return {Col("IP", Req()),
          Num("端口", 2404, Required(Gt(0))),
          Num("公共地址", 0, Req()),
          Num("传输原因字节数", 2, Req()),
          Num("T1", 15, Req()),
          Num("T2", 10, Required(Gt(0))),
          Num("T3", 20, Required(Gt(0))),
          Num("K", 12, Required(Gt(0))),
          Num("W", 8, Required(Gt(0))),
          Num("连接超时(s)", 3, Required(Gt(0))),
          Num("总召唤间隔(s)", 600, Gt(0)),
          Num("电能召唤间隔(s)", 300, Gt(2)),
          Num("测试命令周期(s)", 15, Gt(10))};
}

std::vector<Column> BacnetColumns() {
  return {Text("IP", "192.168.10.100", Req()), Num("端口", 47808, Required(Gt(0)))};
}

// The HJ 212 sheet also carries the loggers' access password.
std::vector<Column> HJ212Columns() { return {Col("IP", Req()), Num("端口", 10212, Required(Gt(0))), Col("访问密码")}; }

std::vector<Column> SL651Columns() {
  return {Col("IP", Req()),        Num("端口", 8898, Required(Gt(0))),    Text("传输模式", "M1"),
          Text("编码", "HEX", List({"ASCII", "HEX"})), Num("读超时(ms)", 5000, Gt(100)), Num("通讯链路超时(s)", 180, Gt(10))};
}

std::vector<Column> MQTTColumns() {
  return {Text("地址", "tcp://localhost:1883", Req()),
          Col("用户名", Req()),
          Col("密码", Req()),
          Col("ClientID", Req()),
          Num("心跳间隔(s)", 60, Required(Gt(0))),
          Col("数据格式", Required(List({"Alink", "WinCC", "Custom", "Kepware", "KEPServer", "TopServer", "Corvane-V1",
                                        "Corvane-V2", "Corvane-V3"}))),
          Col("Agent"),
          Col("Topic"),
          Col("Converter"),
          Col("PublishConverter")};
}

std::vector<Column> OpcUaColumns() {
  return {Col("Endpoint1", Req()),
          Col("Endpoint2", Req()),
          Text("安全策略", "None", Required(List({"None", "Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128Sha256RsaOaep"}))),
          Text("安全模式", "None", Required(List({"Invalid", "None", "Sign", "SignAndEncrypt"}))),
          Col("用户名", Req()),
          Col("密码", Req()),
          Num("会话超时(s)", 20, Required(Gt(0))),
          Num("请求超时(s)", 5, Required(Gt(0))),
          Num("连接超时(s)", 10, Ge(10))};
}

std::vector<Column> OpcDaColumns() {
  return {Text("代理服务器地址", "localhost:5000", Req()), Text("ProgID", "Kepware.KEPServerEX.V6", Req()),
          Text("Nodes", "localhost", Req()), Num("连接超时(s)", 10, Ge(10))};
}

std::vector<Column> SNMPColumns() {
  return {Text("目标地址", "255.255.255.255", Req()), Num("端口", 161, Required(Gt(0))), Text("传输协议", "UDP", Req()),
          Text("版本", "V2", List({"V1", "V2", "V3"})), Text("Community", "public"),      Num("请求超时(ms)", 3000, Gt(100)),
          Num("超时前尝试次数", 3, Gt(0)),              Num("每次读取条数", 60, Gt(2))};
}

std::vector<Column> MTConnectColumns() {
  return {Text("请求地址", "192.168.0.100:5000", Req()), Num("读超时(ms)", 1000, Gt(100)), Num("扫描间隔ms", 50, Gt(10))};
}

std::vector<Column> DatabaseColumns() {
  return {Text("数据库类型", "mysql", Req()), Text("主机地址", "localhost", Req()), Num("端口", 3306, Req()),
          Text("用户名", "root", Req()),       Text("密码", "password", Req()),     Col("Schema", Req()),
          Col("数据库名", Req()),              Col("表名", Req()),                  Col("设备字段名", Req()),
          Col("时间戳字段名", Req()),          Num("扫描周期(s)", 60, Required(Gt(0)))};
}

std::vector<Column> ExtensionColumns() { return {Col("驱动标识", Req()), Col("驱动配置")}; }

struct SheetDef {
  std::string name;
  std::vector<Column> (*columns)();
};

// Workbook order; FATEK, whose place is free, comes last.
const std::vector<SheetDef>& ChannelSheets() {
  static const std::vector<SheetDef> sheets = {
      {"Modbus TCP", ModbusTCPColumns}, {"Modbus RTU", SerialColumns},  {"CJT188-2004", SerialColumns},
      {"CJT188-2018", SerialColumns},   {"AB_CIP", CIPColumns},         {"Database", DatabaseColumns},
      {"DLT645-1997", SerialColumns},   {"DLT645-2007", SerialColumns}, {"Fins", FinsColumns},
      {"HJ212", HJ212Columns},          {"SL651-2014", SL651Columns},   {"HostLink", SerialPLCColumns},
      {"MEWTOCOL", SerialPLCColumns},   {"ADS", ADSColumns},            {"IEC104", IEC104Columns},
      {"MC", MCColumns},                {"KEYENCE", KeyenceColumns},    {"MQTT", MQTTColumns},
      {"MTConnect", MTConnectColumns},  {"OPC DA", OpcDaColumns},       {"OPC UA", OpcUaColumns},
      {"S7", S7Columns},                {"SNMP", SNMPColumns},          {"Extension", ExtensionColumns},
      {"BACnet_IP", BacnetColumns},     {"FATEK", SerialPLCColumns},
  };
  return sheets;
}

const std::vector<std::string> kBoolList = {"TRUE", "FALSE"};
const std::vector<std::string> kValueTypes = {"bool",   "byte",   "int8",   "uint8",   "int16",   "int32", "int64",
                                              "uint16", "uint32", "uint64", "float32", "float64", "char",  "string"};

std::vector<Column> ChannelColumns(const SheetDef& def) {
  std::vector<Column> cols = {Col("分组名称"), Col("通道名称"), Column{"禁用", Cell::Bool(false), List(kBoolList)},
                              Column{"仿真数据", Cell::Bool(false), List(kBoolList)}};
  for (auto& c : def.columns()) cols.push_back(std::move(c));
  return cols;
}

// Writes header row 1 and sample row 2 with their rules; rows 1-2 become a table when asked.
Result<> AddSheet(xlsx::Writer& w, const std::string& name, const std::vector<Column>& cols, bool table) {
  auto sheet = w.AddSheet(name);
  if (!sheet) return Fail(sheet.error());
  std::vector<Cell> header, sample;
  for (const auto& c : cols) {
    header.push_back(Cell::Text(c.header));
    sample.push_back(c.sample);
  }
  if (auto r = w.SetRow(*sheet, 0, 0, header); !r) return r;
  if (auto r = w.SetRow(*sheet, 1, 0, sample); !r) return r;
  for (size_t i = 0; i < cols.size(); ++i) {
    w.SetColumnWidth(*sheet, static_cast<uint16_t>(i), 16);
    if (cols[i].check) {
      if (auto r = w.AddValidation(*sheet, 1, static_cast<uint16_t>(i), *cols[i].check); !r) return r;
    }
  }
  if (table) {
    if (auto r = w.AddTable(*sheet, 0, 0, 1, static_cast<uint16_t>(cols.size() - 1)); !r) return r;
  }
  return {};
}

std::vector<Column> PointColumns() {
  std::vector<Column> cols;
  for (std::string_view h : kPointHeaders) cols.push_back(Col(std::string(h)));
  auto set = [&](std::string_view header, Cell sample, std::optional<Validation> check) {
    for (auto& c : cols) {
      if (c.header == header) {
        c.sample = std::move(sample);
        c.check = std::move(check);
      }
    }
  };
  set("点位类型", Cell::Text("double"), List({"int", "double", "bool", "string"}));
  set("是否为数组", Cell::Bool(false), List(kBoolList));
  set("读写模式", Cell::Text("RW"), List({"R", "W", "RW"}));
  set("虚拟点", Cell::Bool(false), List(kBoolList));
  set("取反", Cell::Bool(false), List(kBoolList));
  set("数值类型", Cell(), List(kValueTypes));
  set("格式化", Cell(), List({"0", "0.0", "0.00", "0.000", "0.0000"}));
  set("存储间隔（秒）", Cell(), Ge(0));
  return cols;
}

std::vector<Column> MultiChannelPointColumns() {
  Validation req = Required(Validation::TextLengthOf(Criteria::GreaterOrEqual, 2));
  return {Col("通道名称", req),
          Col("设备标识", req),
          Col("点位标识", req),
          Col("点位名称"),
          Col("点位类型", List({"int", "double", "bool", "string"})),
          Col("设备地址"),
          Col("点位地址"),
          Col("数值类型", List(kValueTypes)),
          Column{"虚拟点", Cell::Bool(false), List(kBoolList)},
          Col("最小值"),
          Col("最大值"),
          Col("基值"),
          Col("系数"),
          Column{"取反", Cell::Bool(false), List(kBoolList)},
          Col("死区值"),
          Col("死区时间（秒）"),
          Col("扫描周期ms"),
          Col("存储间隔（秒）", Ge(0)),
          Col("仿真表达式")};
}

xlsx::Writer Build(const char* what, Result<> (*fill)(xlsx::Writer&)) {
  xlsx::Writer w;
  if (auto r = fill(w); !r) {
    // The definitions are fixed: a failure here is a fault of this file, found by its tests.
    log::Module("service").WithError(r.error()).Error("build {} template", what);
  }
  w.SetActive(0);
  return w;
}

Result<std::string> CachedBytes(const xlsx::Writer& w, std::mutex& mu, std::optional<std::string>& cache) {
  std::lock_guard lock(mu);
  if (cache) return *cache;
  auto bytes = w.Bytes();
  if (!bytes) return Fail(bytes.error());
  cache = std::move(*bytes);
  return *cache;
}

}  // namespace

const std::vector<std::string>& ChannelTemplateSheets() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& s : ChannelSheets()) out.push_back(s.name);
    return out;
  }();
  return names;
}

std::vector<std::string> ChannelSheetHeaders(std::string_view sheet) {
  for (const auto& s : ChannelSheets()) {
    if (s.name != sheet) continue;
    std::vector<std::string> out;
    for (const auto& c : ChannelColumns(s)) out.push_back(c.header);
    return out;
  }
  return {};
}

const std::vector<std::string>& MultiChannelPointHeaders() {
  static const std::vector<std::string> headers = [] {
    std::vector<std::string> out;
    for (const auto& c : MultiChannelPointColumns()) out.push_back(c.header);
    return out;
  }();
  return headers;
}

const xlsx::Writer& ChannelTemplate() {
  static const xlsx::Writer w = Build("channel", [](xlsx::Writer& w) -> Result<> {
    for (const auto& s : ChannelSheets()) {
      if (auto r = AddSheet(w, s.name, ChannelColumns(s), true); !r) return r;
    }
    return {};
  });
  return w;
}

const xlsx::Writer& PointTemplate() {
  static const xlsx::Writer w = Build("point", [](xlsx::Writer& w) -> Result<> {
    return AddSheet(w, std::string(kPointSheet), PointColumns(), true);
  });
  return w;
}

const xlsx::Writer& MultiChannelPointTemplate() {
  static const xlsx::Writer w = Build("multi-channel point", [](xlsx::Writer& w) -> Result<> {
    return AddSheet(w, std::string(kPointSheet), MultiChannelPointColumns(), false);
  });
  return w;
}

Result<std::string> ChannelTemplateBytes() {
  static std::mutex mu;
  static std::optional<std::string> cache;
  return CachedBytes(ChannelTemplate(), mu, cache);
}

Result<std::string> PointTemplateBytes() {
  static std::mutex mu;
  static std::optional<std::string> cache;
  return CachedBytes(PointTemplate(), mu, cache);
}

Result<std::string> MultiChannelPointTemplateBytes() {
  static std::mutex mu;
  static std::optional<std::string> cache;
  return CachedBytes(MultiChannelPointTemplate(), mu, cache);
}

}  // namespace corvane::service
