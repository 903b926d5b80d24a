/*
 * Moves PLC channel options between the in-memory record, an ordered JSON object and a spreadsheet
 * row. JSON reading hands the caller's issue list to a JsonReader and returns a record either way;
 * only Import returns an error. Import finds cells by heading, while Export appends them by
 * position. Both Import methods fill a fresh record, move it over *this and parse the serial text
 * last, an order the serial settings depend on.
 */
#include "models/options_serial_plc.h"

namespace corvane::models {

using detail::NumCell;
using detail::ReadInt;
using detail::TextCell;

OrderedJson SerialPLCChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  detail::WriteSerial(j, *this);
  j["linkMode"] = LinkMode;
  j["dtuID"] = DTUID;
  if (!IP.empty()) j["ip"] = IP;
  j["port"] = Port;
  if (ConnectTimeout != 0) j["connectTimeout"] = ConnectTimeout;
  if (ReadTimeout != 0) j["readTimeout"] = ReadTimeout;
  if (ReadTimeoutTimes != 0) j["readTimeoutTimes"] = ReadTimeoutTimes;
  if (DeviceIdleTimeout != 0) j["deviceIdleTimeout"] = DeviceIdleTimeout;
  j["linkIdleTimeout"] = LinkIdleTimeout;
  j["frameInterval"] = FrameInterval;
  return j;
}

void SerialPLCChannel::ReadJson(const detail::JsonReader& r) {
  detail::ReadSerial(r, *this);
  r.Text("linkMode", LinkMode);
  r.Text("dtuID", DTUID);
  r.Text("ip", IP);
  r.Int("port", Port);
  r.Int("connectTimeout", ConnectTimeout);
  r.Int("readTimeout", ReadTimeout);
  r.Int("readTimeoutTimes", ReadTimeoutTimes);
  r.Int("deviceIdleTimeout", DeviceIdleTimeout);
  r.Int("linkIdleTimeout", LinkIdleTimeout);
  r.Int("frameInterval", FrameInterval);
}

Result<> SerialPLCChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  // Starting from a fresh record drops whatever the object held before: a field that no column
  // sets goes back to its default.
  SerialPLCChannel c;
  c.LinkMode = LinkModeFromLabel(h.Read(row, "通讯链路"));
  c.IP = h.Read(row, "主IP", "IP");
  c.Port = ReadInt<int64_t>(row, h, "主端口", "端口");
  c.ConnectTimeout = ReadInt<int64_t>(row, h, "连接超时(s)");
  c.ReadTimeout = ReadInt<int64_t>(row, h, "读超时(ms)");
  c.ReadTimeoutTimes = ReadInt<int64_t>(row, h, "连续超时次数");
  c.DeviceIdleTimeout = ReadInt<int64_t>(row, h, "恢复采集周期", "恢复采集周期(s)");
  c.LinkIdleTimeout = ReadInt<int64_t>(row, h, "通讯链路超时", "通讯链路超时(s)");
  c.FrameInterval = ReadInt<int64_t>(row, h, "帧间隔", "帧间隔ms");
  // In other link modes DTUID stays empty even if the cell is filled. Export writes it in every
  // mode, so an ID kept under another mode is lost by an export followed by an import.
  if (c.LinkMode == kLinkDTU) c.DTUID = h.Read(row, "DTU");
  *this = std::move(c);
  // Has to follow the move, which replaces the serial settings with defaults; parsed earlier, they
  // would be overwritten. An empty cell keeps those defaults. On a bad text the error is returned
  // with the other columns already stored.
  if (const std::string serial = h.Read(row, "串口"); !serial.empty()) return parseString(serial);
  return {};
}

// Appends eleven cells behind those already in row. They carry no heading, so their order must
// match the sheet's heading row.
Cells SerialPLCChannel::Export(Cells row) const {
  row.push_back(TextCell(LinkModeLabel(LinkMode)));
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  row.push_back(TextCell(DTUID));
  row.push_back(TextCell(toString()));
  row.push_back(NumCell(ConnectTimeout));
  row.push_back(NumCell(ReadTimeout));
  row.push_back(NumCell(ReadTimeoutTimes));
  row.push_back(NumCell(DeviceIdleTimeout));
  row.push_back(NumCell(LinkIdleTimeout));
  row.push_back(NumCell(FrameInterval));
  return row;
}

// ReadJson is protected in the base, so each protocol type calls it on an object of its own type.
// Problems do not stop the return, so a caller that cares must pass an issue list and look at it.
FatekChannel FatekChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  FatekChannel c;
  c.ReadJson(detail::JsonReader(j, std::move(path), issues));
  return c;
}

HostLinkChannel HostLinkChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  HostLinkChannel c;
  c.ReadJson(detail::JsonReader(j, std::move(path), issues));
  return c;
}

MewtocolChannel MewtocolChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  MewtocolChannel c;
  c.ReadJson(detail::JsonReader(j, std::move(path), issues));
  return c;
}

OrderedJson MelsecChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  detail::WriteSerial(j, *this);
  j["linkMode"] = LinkMode;
  j["dtuID"] = DTUID;
  if (!IP.empty()) j["ip"] = IP;
  j["port"] = Port;
  if (!IP2.empty()) j["ip2"] = IP2;
  j["port2"] = Port2;
  j["networkNum"] = NetworkNum;
  j["pcNum"] = PCNum;
  if (!Series.empty()) j["series"] = Series;
  j["form"] = Form;
  if (ConnectTimeout != 0) j["connectTimeout"] = ConnectTimeout;
  // From here on zeros are written too, while SerialPLCChannel::ToJson drops a zero readTimeout,
  // readTimeoutTimes or deviceIdleTimeout. One shared writer would change the JSON of one of them.
  j["readTimeout"] = ReadTimeout;
  j["readTimeoutTimes"] = ReadTimeoutTimes;
  j["deviceIdleTimeout"] = DeviceIdleTimeout;
  j["linkIdleTimeout"] = LinkIdleTimeout;
  j["frameInterval"] = FrameInterval;
  return j;
}

MelsecChannel MelsecChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  MelsecChannel c;
  detail::JsonReader r(j, std::move(path), issues);
  detail::ReadSerial(r, c);
  r.Text("linkMode", c.LinkMode);
  r.Text("dtuID", c.DTUID);
  r.Text("ip", c.IP);
  r.Int("port", c.Port);
  r.Text("ip2", c.IP2);
  r.Int("port2", c.Port2);
  r.Int("networkNum", c.NetworkNum);
  r.Int("pcNum", c.PCNum);
  r.Text("series", c.Series);
  r.Int("form", c.Form);
  r.Int("connectTimeout", c.ConnectTimeout);
  r.Int("readTimeout", c.ReadTimeout);
  r.Int("readTimeoutTimes", c.ReadTimeoutTimes);
  r.Int("deviceIdleTimeout", c.DeviceIdleTimeout);
  r.Int("linkIdleTimeout", c.LinkIdleTimeout);
  r.Int("frameInterval", c.FrameInterval);
  return c;
}

Result<> MelsecChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  MelsecChannel c;
  c.LinkMode = LinkModeFromLabel(h.Read(row, "通讯链路"));
  c.IP = h.Read(row, "主IP", "IP");
  c.Port = ReadInt<int64_t>(row, h, "主端口", "端口");
  c.IP2 = h.Read(row, "副IP", "副ip");
  c.Port2 = ReadInt<int64_t>(row, h, "副端口");
  c.Series = h.Read(row, "系列", "型号");
  c.Form = ReadInt<int64_t>(row, h, "报文格式");
  c.ReadTimeout = ReadInt<int64_t>(row, h, "读超时", "读超时(ms)");
  c.ReadTimeoutTimes = ReadInt<int64_t>(row, h, "连续超时次数");
  c.DeviceIdleTimeout = ReadInt<int64_t>(row, h, "恢复采集周期", "恢复采集周期(s)");
  c.LinkIdleTimeout = ReadInt<int64_t>(row, h, "通讯链路超时", "通讯链路超时(s)");
  c.FrameInterval = ReadInt<int64_t>(row, h, "帧间隔", "帧间隔ms");
  // Values for empty 网络号 and PC号 cells; the steps after the move replace them only when a cell has
  // text. PCNum defaults to 0 in the struct, so 255 must be set here.
  c.NetworkNum = 0;
  c.PCNum = 255;
  *this = std::move(c);
  // The code now works on *this, so a failure below leaves a partly imported record: with a bad
  // PC号, NetworkNum is already set but the serial text is not yet parsed.
  if (LinkMode == kLinkDTU) DTUID = h.Read(row, "DTU");
  if (const std::string n = h.Read(row, "网络号"); !n.empty()) {
    auto v = detail::ParseDecimalChecked(n);
    if (!v) return Fail(v.error());
    NetworkNum = detail::LowBits<uint8_t>(*v);
  }
  if (const std::string n = h.Read(row, "PC号"); !n.empty()) {
    auto v = detail::ParseDecimalChecked(n);
    if (!v) return Fail(v.error());
    PCNum = detail::LowBits<uint8_t>(*v);
  }
  if (const std::string serial = h.Read(row, "串口"); !serial.empty()) return parseString(serial);
  return {};
}

// Sixteen cells, again in heading order. None holds ConnectTimeout and Import starts from a fresh
// record, so an export followed by an import resets that timeout to 0.
Cells MelsecChannel::Export(Cells row) const {
  row.push_back(TextCell(LinkModeLabel(LinkMode)));
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  row.push_back(TextCell(IP2));
  row.push_back(NumCell(Port2));
  row.push_back(TextCell(DTUID));
  row.push_back(TextCell(toString()));
  row.push_back(NumCell(NetworkNum));
  row.push_back(NumCell(PCNum));
  row.push_back(TextCell(Series));
  row.push_back(NumCell(Form));
  row.push_back(NumCell(ReadTimeout));
  row.push_back(NumCell(ReadTimeoutTimes));
  row.push_back(NumCell(DeviceIdleTimeout));
  row.push_back(NumCell(LinkIdleTimeout));
  row.push_back(NumCell(FrameInterval));
  return row;
}

}  // namespace corvane::models
