/*
 * Translates the option records of nine network protocols between JSON, spreadsheet rows and plain
 * structs. The records share no state and follow one pattern: ToJson and FromJson use the same
 * member names, and Import and Export cover the same sheet columns. Import looks cells up by
 * header text into a fresh record, then moves that over the target, so a field without a column
 * returns to its default. Export appends cells by position behind those already in the row, so its
 * push order is the column order. The KEYENCE import alone can fail, since it checks two of its
 * cells.
 */
#include "models/options_network.h"

namespace corvane::models {

using detail::JsonReader;
using detail::NumCell;
using detail::ReadInt;
using detail::TextCell;

namespace {

// Leaves the key out altogether instead of writing an empty string. Calls stay in member order,
// because the ordered object lists keys as they were inserted.
void Omit(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Integer counterpart, chosen by overload. Zero is the one value left out: 0 adds no key, while 5
// or -1 is written.
void Omit(OrderedJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// A validated number cell: empty keeps `out`, anything but a decimal integer is an error.
Result<> ReadChecked(const common::Row& row, const common::ExcelRowReader& h, std::string_view name, uint8_t& out) {
  const std::string text = h.Read(row, name);
  // Succeeds without touching `out`, so the caller has to store the value meant for an empty cell
  // beforehand.
  if (text.empty()) return {};
  auto v = detail::ParseDecimalChecked(text);
  // Passes the parser's error on; `out` still holds its earlier value at this point.
  if (!v) return Fail(v.error());
  // Keeps the low 8 bits and does no range check here: 255 stays 255, and 300 is stored as 300 -
  // 256 = 44.
  out = detail::LowBits<uint8_t>(*v);
  return {};
}

}  // namespace

// ---- S7 -------------------------------------------------------------------------------------

OrderedJson S7Channel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  Omit(j, "ip", IP);
  j["port"] = Port;
  Omit(j, "ip2", IP2);
  j["port2"] = Port2;
  // Rack and slot are written even when 0, so a reader of the JSON sees the number instead of a
  // missing key. The time-outs below are treated the same way in this record.
  j["rack"] = Rack;
  j["slot"] = Slot;
  j["readTimeout"] = ReadTimeout;
  j["readTimeoutTimes"] = ReadTimeoutTimes;
  j["deviceIdleTimeout"] = DeviceIdleTimeout;
  j["linkIdleTimeout"] = LinkIdleTimeout;
  j["frameInterval"] = FrameInterval;
  return j;
}

// Returns a record in any case and has no error result; problems can be reported only through
// `issues`, which is null by default. The names given to the reader must match those in ToJson, or
// a saved value would not be found again.
S7Channel S7Channel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  S7Channel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("ip", c.IP);
  r.Int("port", c.Port);
  r.Text("ip2", c.IP2);
  r.Int("port2", c.Port2);
  r.Int("rack", c.Rack);
  r.Int("slot", c.Slot);
  r.Int("readTimeout", c.ReadTimeout);
  r.Int("readTimeoutTimes", c.ReadTimeoutTimes);
  r.Int("deviceIdleTimeout", c.DeviceIdleTimeout);
  r.Int("linkIdleTimeout", c.LinkIdleTimeout);
  r.Int("frameInterval", c.FrameInterval);
  return c;
}

// The sheet has a column for each of the 11 fields, so nothing from the earlier record survives
// and no field is reset for lack of a column.
Result<> S7Channel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  S7Channel c;
  c.IP = h.Read(row, "主IP", "主ip");
  c.Port = ReadInt<int64_t>(row, h, "主端口");
  c.IP2 = h.Read(row, "副IP", "副ip");
  c.Port2 = ReadInt<int64_t>(row, h, "副端口");
  c.Rack = ReadInt<int64_t>(row, h, "机架号");
  c.Slot = ReadInt<int64_t>(row, h, "槽位号");
  // Two header spellings are offered, with and without the unit. The unit is part of the column
  // name only; the number is stored as it stands, without conversion.
  c.ReadTimeout = ReadInt<int64_t>(row, h, "读超时", "读超时(ms)");
  c.ReadTimeoutTimes = ReadInt<int64_t>(row, h, "连续超时次数");
  c.DeviceIdleTimeout = ReadInt<int64_t>(row, h, "恢复采集周期", "恢复采集周期(s)");
  c.LinkIdleTimeout = ReadInt<int64_t>(row, h, "通讯链路超时", "通讯链路超时(s)");
  c.FrameInterval = ReadInt<int64_t>(row, h, "帧间隔", "帧间隔ms");
  *this = std::move(c);
  return {};
}

// Takes the row by value, so the caller's leading cells stay in front and the extended row comes
// back as the result. A new field needs its push at the position of its column, not simply at the
// end.
Cells S7Channel::Export(Cells row) const {
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  row.push_back(TextCell(IP2));
  row.push_back(NumCell(Port2));
  row.push_back(NumCell(Rack));
  row.push_back(NumCell(Slot));
  row.push_back(NumCell(ReadTimeout));
  row.push_back(NumCell(ReadTimeoutTimes));
  row.push_back(NumCell(DeviceIdleTimeout));
  row.push_back(NumCell(LinkIdleTimeout));
  row.push_back(NumCell(FrameInterval));
  return row;
}

// ---- CIP ------------------------------------------------------------------------------------

OrderedJson CIPChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  Omit(j, "ip", IP);
  j["port"] = Port;
  Omit(j, "ip2", IP2);
  j["port2"] = Port2;
  j["slot"] = Slot;
  // Written even when 0, unlike in the FINS, ADS and KEYENCE records, where a zero connect
  // time-out drops the key.
  j["connectTimeout"] = ConnectTimeout;
  j["frameInterval"] = FrameInterval;
  return j;
}

CIPChannel CIPChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  CIPChannel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("ip", c.IP);
  r.Int("port", c.Port);
  r.Text("ip2", c.IP2);
  r.Int("port2", c.Port2);
  r.Int("slot", c.Slot);
  r.Int("connectTimeout", c.ConnectTimeout);
  r.Int("frameInterval", c.FrameInterval);
  return c;
}

Result<> CIPChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  CIPChannel c;
  c.IP = h.Read(row, "主IP", "主ip");
  c.Port = ReadInt<int64_t>(row, h, "主端口");
  c.IP2 = h.Read(row, "副IP", "副ip");
  c.Port2 = ReadInt<int64_t>(row, h, "副端口");
  c.Slot = ReadInt<int64_t>(row, h, "槽位号");
  // The short header without the unit is accepted here too; the FINS, ADS and IEC 104 imports look
  // for the "(s)" form alone.
  c.ConnectTimeout = ReadInt<int64_t>(row, h, "连接超时", "连接超时(s)");
  c.FrameInterval = ReadInt<int64_t>(row, h, "帧间隔", "帧间隔ms");
  *this = std::move(c);
  return {};
}

Cells CIPChannel::Export(Cells row) const {
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  row.push_back(TextCell(IP2));
  row.push_back(NumCell(Port2));
  row.push_back(NumCell(Slot));
  row.push_back(NumCell(ConnectTimeout));
  row.push_back(NumCell(FrameInterval));
  return row;
}

// ---- FINS -----------------------------------------------------------------------------------

OrderedJson FinsChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["port"] = Port;
  // The two remote addresses are written even when empty, whereas the other records drop an empty
  // "ip" or "ip2". Switching these to Omit would change the JSON of a channel without a backup
  // address.
  j["remoteIP"] = RemoteIP;
  j["remotePort"] = RemotePort;
  j["remoteIP2"] = RemoteIP2;
  j["remotePort2"] = RemotePort2;
  j["srcNetwork"] = SrcNetwork;
  j["srcNode"] = SrcNode;
  j["dstNetwork"] = DstNetwork;
  j["dstNode"] = DstNode;
  j["dstUnit"] = DstUnit;
  Omit(j, "connectTimeout", ConnectTimeout);
  Omit(j, "readTimeout", ReadTimeout);
  Omit(j, "readTimeoutTimes", ReadTimeoutTimes);
  Omit(j, "deviceIdleTimeout", DeviceIdleTimeout);
  j["frameInterval"] = FrameInterval;
  return j;
}

FinsChannel FinsChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  FinsChannel c;
  JsonReader r(j, std::move(path), issues);
  r.Int("port", c.Port);
  r.Text("remoteIP", c.RemoteIP);
  r.Int("remotePort", c.RemotePort);
  r.Text("remoteIP2", c.RemoteIP2);
  r.Int("remotePort2", c.RemotePort2);
  r.Int("srcNetwork", c.SrcNetwork);
  r.Int("srcNode", c.SrcNode);
  r.Int("dstNetwork", c.DstNetwork);
  r.Int("dstNode", c.DstNode);
  r.Int("dstUnit", c.DstUnit);
  r.Int("connectTimeout", c.ConnectTimeout);
  r.Int("readTimeout", c.ReadTimeout);
  r.Int("readTimeoutTimes", c.ReadTimeoutTimes);
  r.Int("deviceIdleTimeout", c.DeviceIdleTimeout);
  r.Int("frameInterval", c.FrameInterval);
  return c;
}

// The local Port has no column, so importing a row sets it to 0 even if JSON had given it another
// value. A caller that wants to keep it has to save it first and restore it afterwards.
Result<> FinsChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  FinsChannel c;
  c.RemoteIP = h.Read(row, "主IP");
  c.RemotePort = ReadInt<int64_t>(row, h, "主端口");
  c.RemoteIP2 = h.Read(row, "副IP");
  c.RemotePort2 = ReadInt<int64_t>(row, h, "副端口");
  // The five address parts are read as uint8_t to match their fields. They go through plain
  // ReadInt, not ReadChecked, so a cell that is not a number yields 0 and no error.
  c.SrcNetwork = ReadInt<uint8_t>(row, h, "源网络地址");
  c.SrcNode = ReadInt<uint8_t>(row, h, "源节点");
  c.DstNetwork = ReadInt<uint8_t>(row, h, "目标网络地址");
  c.DstNode = ReadInt<uint8_t>(row, h, "目标节点");
  c.DstUnit = ReadInt<uint8_t>(row, h, "目标单元");
  c.ConnectTimeout = ReadInt<int64_t>(row, h, "连接超时(s)");
  c.ReadTimeout = ReadInt<int64_t>(row, h, "读超时(ms)");
  c.ReadTimeoutTimes = ReadInt<int64_t>(row, h, "连续超时次数");
  c.DeviceIdleTimeout = ReadInt<int64_t>(row, h, "恢复采集周期", "恢复采集周期(s)");
  c.FrameInterval = ReadInt<int64_t>(row, h, "帧间隔", "帧间隔ms");
  *this = std::move(c);
  return {};
}

// Appends 14 cells and leaves out Port. The JSON form has 15 members when none is omitted, so a
// pass through the sheet loses that one.
Cells FinsChannel::Export(Cells row) const {
  row.push_back(TextCell(RemoteIP));
  row.push_back(NumCell(RemotePort));
  row.push_back(TextCell(RemoteIP2));
  row.push_back(NumCell(RemotePort2));
  row.push_back(NumCell(SrcNetwork));
  row.push_back(NumCell(SrcNode));
  row.push_back(NumCell(DstNetwork));
  row.push_back(NumCell(DstNode));
  row.push_back(NumCell(DstUnit));
  row.push_back(NumCell(ConnectTimeout));
  row.push_back(NumCell(ReadTimeout));
  row.push_back(NumCell(ReadTimeoutTimes));
  row.push_back(NumCell(DeviceIdleTimeout));
  row.push_back(NumCell(FrameInterval));
  return row;
}

// ---- ADS ------------------------------------------------------------------------------------

OrderedJson AdsChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  Omit(j, "ip", IP);
  j["port"] = Port;
  // JSON puts target before sender, the sheet puts them the other way round. Keep the two orders
  // apart when adding fields.
  Omit(j, "target", Target);
  Omit(j, "sender", Sender);
  Omit(j, "connectTimeout", ConnectTimeout);
  Omit(j, "readTimeout", ReadTimeout);
  Omit(j, "readTimeoutTimes", ReadTimeoutTimes);
  j["linkIdleTimeout"] = LinkIdleTimeout;
  j["frameInterval"] = FrameInterval;
  return j;
}

AdsChannel AdsChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  AdsChannel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("ip", c.IP);
  r.Int("port", c.Port);
  r.Text("target", c.Target);
  r.Text("sender", c.Sender);
  r.Int("connectTimeout", c.ConnectTimeout);
  r.Int("readTimeout", c.ReadTimeout);
  r.Int("readTimeoutTimes", c.ReadTimeoutTimes);
  r.Int("linkIdleTimeout", c.LinkIdleTimeout);
  r.Int("frameInterval", c.FrameInterval);
  return c;
}

Result<> AdsChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  AdsChannel c;
  c.IP = h.Read(row, "IP");
  c.Port = ReadInt<int64_t>(row, h, "端口");
  // Here this header names a text address, while in the FINS sheet the same header holds a small
  // number. The source column goes to Sender and the destination column to Target.
  c.Sender = h.Read(row, "源网络地址");
  c.Target = h.Read(row, "目标网络地址");
  c.ConnectTimeout = ReadInt<int64_t>(row, h, "连接超时(s)");
  c.ReadTimeout = ReadInt<int64_t>(row, h, "读超时(ms)");
  c.ReadTimeoutTimes = ReadInt<int64_t>(row, h, "连续超时次数");
  c.LinkIdleTimeout = ReadInt<int64_t>(row, h, "通讯链路超时", "通讯链路超时(s)");
  c.FrameInterval = ReadInt<int64_t>(row, h, "帧间隔", "帧间隔ms");
  *this = std::move(c);
  return {};
}

Cells AdsChannel::Export(Cells row) const {
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  // Sender comes first to match the source column standing before the destination column. Swapping
  // the pushes would exchange the two addresses on the next import, and both being text, no check
  // would notice.
  row.push_back(TextCell(Sender));
  row.push_back(TextCell(Target));
  row.push_back(NumCell(ConnectTimeout));
  row.push_back(NumCell(ReadTimeout));
  row.push_back(NumCell(ReadTimeoutTimes));
  row.push_back(NumCell(LinkIdleTimeout));
  row.push_back(NumCell(FrameInterval));
  return row;
}

// ---- KEYENCE --------------------------------------------------------------------------------

OrderedJson KeyenceChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  Omit(j, "ip", IP);
  j["port"] = Port;
  Omit(j, "ip2", IP2);
  j["port2"] = Port2;
  j["networkNum"] = NetworkNum;
  j["pcNum"] = PCNum;
  Omit(j, "connectTimeout", ConnectTimeout);
  j["readTimeout"] = ReadTimeout;
  j["readTimeoutTimes"] = ReadTimeoutTimes;
  j["deviceIdleTimeout"] = DeviceIdleTimeout;
  j["linkIdleTimeout"] = LinkIdleTimeout;
  j["frameInterval"] = FrameInterval;
  return j;
}

KeyenceChannel KeyenceChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  // PCNum starts from the member default 0 here, not from the 255 that Import assumes for an empty
  // cell.
  KeyenceChannel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("ip", c.IP);
  r.Int("port", c.Port);
  r.Text("ip2", c.IP2);
  r.Int("port2", c.Port2);
  r.Int("networkNum", c.NetworkNum);
  r.Int("pcNum", c.PCNum);
  r.Int("connectTimeout", c.ConnectTimeout);
  r.Int("readTimeout", c.ReadTimeout);
  r.Int("readTimeoutTimes", c.ReadTimeoutTimes);
  r.Int("deviceIdleTimeout", c.DeviceIdleTimeout);
  r.Int("linkIdleTimeout", c.LinkIdleTimeout);
  r.Int("frameInterval", c.FrameInterval);
  return c;
}

Result<> KeyenceChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  KeyenceChannel c;
  // Also accepts the plain "IP" header, and "端口" for the port below, so a sheet with a single
  // address and no backup columns can be read.
  c.IP = h.Read(row, "主IP", "IP");
  c.Port = ReadInt<int64_t>(row, h, "主端口", "端口");
  c.IP2 = h.Read(row, "副IP", "副ip");
  c.Port2 = ReadInt<int64_t>(row, h, "副端口");
  // Values for empty cells, set before the checked reads because those leave their target alone
  // when the cell is empty. ConnectTimeout has no column and stays 0, so ToJson then omits it.
  c.NetworkNum = 0;
  c.PCNum = 255;
  c.ReadTimeout = ReadInt<int64_t>(row, h, "读超时", "读超时(ms)");
  c.ReadTimeoutTimes = ReadInt<int64_t>(row, h, "连续超时次数");
  c.DeviceIdleTimeout = ReadInt<int64_t>(row, h, "恢复采集周期", "恢复采集周期(s)");
  c.LinkIdleTimeout = ReadInt<int64_t>(row, h, "通讯链路超时", "通讯链路超时(s)");
  c.FrameInterval = ReadInt<int64_t>(row, h, "帧间隔", "帧间隔ms");
  *this = std::move(c);
  // Runs after the move because it writes straight into this object. If it fails, the other fields
  // are already replaced, NetworkNum is 0 and PCNum is 255, and the second cell is not looked at.
  // With an empty network cell and "2" in the other, the result is 0 and 2.
  if (auto r = ReadChecked(row, h, "网络号", NetworkNum); !r) return r;
  return ReadChecked(row, h, "PC号", PCNum);
}

Cells KeyenceChannel::Export(Cells row) const {
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  row.push_back(TextCell(IP2));
  row.push_back(NumCell(Port2));
  // An empty cell is read back as 0, so blanking a zero loses nothing. PCNum gets no such
  // treatment, since an empty cell would come back as 255.
  row.push_back(NetworkNum == 0 ? Value() : NumCell(NetworkNum));
  row.push_back(NumCell(PCNum));
  row.push_back(NumCell(ReadTimeout));
  row.push_back(NumCell(ReadTimeoutTimes));
  row.push_back(NumCell(DeviceIdleTimeout));
  row.push_back(NumCell(LinkIdleTimeout));
  row.push_back(NumCell(FrameInterval));
  return row;
}

// ---- IEC 104 --------------------------------------------------------------------------------

OrderedJson IEC104Channel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  Omit(j, "ip", IP);
  j["port"] = Port;
  // From here on the members are written even at 0; of the 14, only an empty "ip" is left out.
  j["connectTimeout"] = ConnectTimeout;
  j["t1"] = T1;
  j["t2"] = T2;
  j["t3"] = T3;
  j["k"] = K;
  j["w"] = W;
  j["causeSize"] = CauseSize;
  j["commonAddress"] = CommonAddress;
  j["giInterval"] = GIInterval;
  j["ciInterval"] = CIInterval;
  j["timeSyncInterval"] = TimeSyncInterval;
  j["testInterval"] = TestInterval;
  return j;
}

IEC104Channel IEC104Channel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  IEC104Channel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("ip", c.IP);
  r.Int("port", c.Port);
  r.Int("connectTimeout", c.ConnectTimeout);
  r.Int("t1", c.T1);
  r.Int("t2", c.T2);
  r.Int("t3", c.T3);
  r.Int("k", c.K);
  r.Int("w", c.W);
  r.Int("causeSize", c.CauseSize);
  r.Int("commonAddress", c.CommonAddress);
  r.Int("giInterval", c.GIInterval);
  r.Int("ciInterval", c.CIInterval);
  r.Int("timeSyncInterval", c.TimeSyncInterval);
  r.Int("testInterval", c.TestInterval);
  return c;
}

// TimeSyncInterval has no column and becomes 0, and ToJson then writes that 0 in place of an
// earlier interval.
Result<> IEC104Channel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  IEC104Channel c;
  c.IP = h.Read(row, "IP");
  c.Port = ReadInt<int64_t>(row, h, "端口");
  // Each template argument repeats the type of its field: signed 16 bits here, unsigned 64 for the
  // T values and the connect time-out, unsigned 16 for K and W. Change both together, or the value
  // is converted a second time on assignment.
  c.CommonAddress = ReadInt<int16_t>(row, h, "公共地址");
  c.CauseSize = ReadInt<int64_t>(row, h, "传输原因字节数");
  c.T1 = ReadInt<uint64_t>(row, h, "T1");
  c.T2 = ReadInt<uint64_t>(row, h, "T2");
  c.T3 = ReadInt<uint64_t>(row, h, "T3");
  c.K = ReadInt<uint16_t>(row, h, "K");
  c.W = ReadInt<uint16_t>(row, h, "W");
  c.ConnectTimeout = ReadInt<uint64_t>(row, h, "连接超时(s)");
  c.GIInterval = ReadInt<int64_t>(row, h, "总召唤间隔(s)");
  c.CIInterval = ReadInt<int64_t>(row, h, "电能召唤间隔(s)");
  c.TestInterval = ReadInt<int64_t>(row, h, "测试命令周期(s)");
  *this = std::move(c);
  return {};
}

// Appends 13 cells in sheet order, which differs from the JSON order: the common address comes
// third here but tenth there, and the connect time-out follows W.
Cells IEC104Channel::Export(Cells row) const {
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  row.push_back(NumCell(CommonAddress));
  row.push_back(NumCell(CauseSize));
  row.push_back(NumCell(T1));
  row.push_back(NumCell(T2));
  row.push_back(NumCell(T3));
  row.push_back(NumCell(K));
  row.push_back(NumCell(W));
  row.push_back(NumCell(ConnectTimeout));
  row.push_back(NumCell(GIInterval));
  row.push_back(NumCell(CIInterval));
  row.push_back(NumCell(TestInterval));
  return row;
}

// ---- BACnet/IP, HJ 212 ----------------------------------------------------------------------

OrderedJson BacnetChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  Omit(j, "ip", IP);
  j["port"] = Port;
  return j;
}

BacnetChannel BacnetChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  BacnetChannel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("ip", c.IP);
  r.Int("port", c.Port);
  return c;
}

// Both fields come from the row, so a missing or unreadable port gives 0 rather than keeping the
// old one.
Result<> BacnetChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  BacnetChannel c;
  c.IP = h.Read(row, "IP");
  c.Port = ReadInt<int64_t>(row, h, "端口");
  *this = std::move(c);
  return {};
}

Cells BacnetChannel::Export(Cells row) const {
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  return row;
}

OrderedJson HJ212Channel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  Omit(j, "ip", IP);
  j["port"] = Port;
  // The password goes into the object as stored, so the resulting JSON has to stay out of logs as
  // well. Without a password the key is absent.
  Omit(j, "accessPassword", AccessPassword);
  return j;
}

HJ212Channel HJ212Channel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  HJ212Channel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("ip", c.IP);
  r.Int("port", c.Port);
  r.Text("accessPassword", c.AccessPassword);
  return c;
}

Result<> HJ212Channel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  HJ212Channel c;
  c.IP = h.Read(row, "IP");
  c.Port = ReadInt<int64_t>(row, h, "端口");
  // An empty cell clears a password set earlier, because the fresh record replaces the whole
  // object.
  c.AccessPassword = h.Read(row, "访问密码");
  *this = std::move(c);
  return {};
}

Cells HJ212Channel::Export(Cells row) const {
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  // Exported as readable text, so the sheet needs the same care as the JSON.
  row.push_back(TextCell(AccessPassword));
  return row;
}

// ---- SL651 ----------------------------------------------------------------------------------

OrderedJson SL651Channel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  Omit(j, "ip", IP);
  j["port"] = Port;
  // Mode and codec are written even when empty, unlike "ip".
  j["mode"] = Mode;
  j["codec"] = Codec;
  j["readTimeout"] = ReadTimeout;
  j["linkIdleTimeout"] = LinkIdleTimeout;
  return j;
}

SL651Channel SL651Channel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  SL651Channel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("ip", c.IP);
  r.Int("port", c.Port);
  r.Text("mode", c.Mode);
  r.Text("codec", c.Codec);
  r.Int("readTimeout", c.ReadTimeout);
  r.Int("linkIdleTimeout", c.LinkIdleTimeout);
  return c;
}

Result<> SL651Channel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  SL651Channel c;
  c.IP = h.Read(row, "IP");
  c.Port = ReadInt<int64_t>(row, h, "端口");
  // Both texts are stored as the sheet gives them, with no translation of labels and no check
  // against known values. Code that uses them has to handle an empty or unknown text.
  c.Mode = h.Read(row, "传输模式");
  c.Codec = h.Read(row, "编码");
  c.ReadTimeout = ReadInt<int64_t>(row, h, "读超时", "读超时(ms)");
  c.LinkIdleTimeout = ReadInt<int64_t>(row, h, "通讯链路超时", "通讯链路超时(s)");
  *this = std::move(c);
  return {};
}

// Appends 6 cells, one for each field, so the sheet carries the whole record.
Cells SL651Channel::Export(Cells row) const {
  row.push_back(TextCell(IP));
  row.push_back(NumCell(Port));
  row.push_back(TextCell(Mode));
  row.push_back(TextCell(Codec));
  row.push_back(NumCell(ReadTimeout));
  row.push_back(NumCell(LinkIdleTimeout));
  return row;
}

}  // namespace corvane::models
