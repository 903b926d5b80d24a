/*
 * Converts one Modbus-style channel record to and from JSON and spreadsheet rows; the two derived
 * types reuse it all and add their own FromJson. Imports find cells by header text, while exports
 * append them by position, so the push order has to follow the sheet's columns. Both imports fill
 * a fresh record and move it over the target, which also clears fields the sheet has no column
 * for.
 */
#include "models/options_modbus.h"

namespace corvane::models {

using detail::NumCell;
using detail::ReadInt;
using detail::TextCell;

OrderedJson ModbusChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  // The ordered object keeps insertion order, so the serial members have to be written before the
  // rest.
  detail::WriteSerial(j, *this);
  if (!IP.empty()) j["ip"] = IP;
  j["port"] = Port;
  if (!IP2.empty()) j["ip2"] = IP2;
  j["port2"] = Port2;
  j["dtuID"] = DTUID;
  j["loraID"] = LoraID;
  j["linkMode"] = LinkMode;
  if (ConnectTimeout != 0) j["connectTimeout"] = ConnectTimeout;
  j["readTimeout"] = ReadTimeout;
  j["readTimeoutTimes"] = ReadTimeoutTimes;
  j["deviceIdleTimeout"] = DeviceIdleTimeout;
  j["linkIdleTimeout"] = LinkIdleTimeout;
  j["frameInterval"] = FrameInterval;
  return j;
}

ModbusChannel ModbusChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  ModbusChannel m;
  detail::JsonReader r(j, std::move(path), issues);
  detail::ReadSerial(r, m);
  r.Text("ip", m.IP);
  r.Int("port", m.Port);
  r.Text("ip2", m.IP2);
  r.Int("port2", m.Port2);
  r.Text("dtuID", m.DTUID);
  r.Text("loraID", m.LoraID);
  r.Text("linkMode", m.LinkMode);
  r.Int("connectTimeout", m.ConnectTimeout);
  r.Int("readTimeout", m.ReadTimeout);
  r.Int("readTimeoutTimes", m.ReadTimeoutTimes);
  r.Int("deviceIdleTimeout", m.DeviceIdleTimeout);
  r.Int("linkIdleTimeout", m.LinkIdleTimeout);
  r.Int("frameInterval", m.FrameInterval);
  return m;
}

namespace {

// The six timing columns shared by the Modbus sheets.
void ReadTimings(const common::Row& row, const common::ExcelRowReader& h, ModbusChannel& m) {
  m.ConnectTimeout = ReadInt<int64_t>(row, h, "连接超时(s)");
  m.ReadTimeout = ReadInt<int64_t>(row, h, "读超时", "读超时(ms)");
  m.ReadTimeoutTimes = ReadInt<int64_t>(row, h, "连续超时次数");
  m.DeviceIdleTimeout = ReadInt<int64_t>(row, h, "恢复采集周期", "恢复采集周期(s)");
  m.LinkIdleTimeout = ReadInt<int64_t>(row, h, "通讯链路超时", "通讯链路超时(s)");
  m.FrameInterval = ReadInt<int64_t>(row, h, "帧间隔", "帧间隔ms");
}

// Both exports call this last, because these six cells close either sheet.
void WriteTimings(Cells& row, const ModbusChannel& m) {
  row.push_back(NumCell(m.ConnectTimeout));
  row.push_back(NumCell(m.ReadTimeout));
  row.push_back(NumCell(m.ReadTimeoutTimes));
  row.push_back(NumCell(m.DeviceIdleTimeout));
  row.push_back(NumCell(m.LinkIdleTimeout));
  row.push_back(NumCell(m.FrameInterval));
}

}  // namespace

// LoraID, IP2 and Port2 have no column here and fall back to their defaults.
Result<> ModbusChannel::ImportRTU(const common::Row& row, const common::ExcelRowReader& h) {
  ModbusChannel m;
  m.LinkMode = LinkModeFromLabel(h.Read(row, "通讯链路"));
  m.IP = h.Read(row, "IP");
  m.Port = ReadInt<int64_t>(row, h, "端口");
  m.DTUID = h.Read(row, "DTU");
  ReadTimings(row, h, m);
  *this = std::move(m);
  // Has to follow the assignment, or m's default serial settings would overwrite what parseString
  // sets. An empty cell keeps those defaults; on a bad text the other fields have already been
  // replaced.
  if (const std::string serial = h.Read(row, "串口"); !serial.empty()) return parseString(serial);
  return {};
}

// Appends 5 + 6 = 11 cells behind those the caller already put in row.
Cells ModbusChannel::ExportRTU(Cells row) const {
  row.push_back(TextCell(LinkModeLabel(LinkMode)));
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  row.push_back(TextCell(DTUID));
  row.push_back(TextCell(toString()));
  WriteTimings(row, *this);
  return row;
}

// Resets LinkMode, DTUID, LoraID and the serial settings, which this sheet lacks.
Result<> ModbusChannel::ImportTCP(const common::Row& row, const common::ExcelRowReader& h) {
  ModbusChannel m;
  m.IP = h.Read(row, "主IP", "主ip");
  m.Port = ReadInt<int64_t>(row, h, "主端口");
  m.IP2 = h.Read(row, "副IP", "副ip");
  m.Port2 = ReadInt<int64_t>(row, h, "副端口");
  ReadTimings(row, h, m);
  *this = std::move(m);
  return {};
}

Cells ModbusChannel::ExportTCP(Cells row) const {
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  row.push_back(TextCell(IP2));
  row.push_back(NumCell(Port2));
  WriteTimings(row, *this);
  return row;
}

DL645Channel DL645Channel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  DL645Channel d;
  // The reference cast assigns into d's base part; a cast to the plain type would fill a
  // temporary. Passing path on keeps "dl645" instead of the base default "modbus".
  static_cast<ModbusChannel&>(d) = ModbusChannel::FromJson(j, issues, std::move(path));
  return d;
}

CJ188Channel CJ188Channel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  CJ188Channel c;
  static_cast<ModbusChannel&>(c) = ModbusChannel::FromJson(j, issues, std::move(path));
  return c;
}

}  // namespace corvane::models
