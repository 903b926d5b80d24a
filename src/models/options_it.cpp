/*
 * Maps the option records of the IT-side channels to and from two outside forms, stored JSON and a
 * workbook row. ToJson and FromJson use the same keys, and FromJson never fails: unreadable
 * members keep their zero value and are noted through JsonReader. Import fills a fresh record from
 * the row's named columns and replaces the target only at the end, while Export appends cells by
 * position to the row it is given. A new field therefore has to be added to both JSON methods, and
 * to Import and Export if the sheet carries it. ExtensionOption is the one record whose Import can
 * return an error.
 */
#include "models/options_it.h"

#include "log/log.h"

namespace corvane::models {

using detail::JsonReader;
using detail::NumCell;
using detail::ReadInt;
using detail::TextCell;

// ---- MQTT -----------------------------------------------------------------------------------

OrderedJson MQTTChannel::ToJson() const {
  // The order of the assignments is the member order of the stored JSON, because OrderedJson keeps
  // insertion order. Moving a line changes the written text but not what FromJson reads.
  OrderedJson j = OrderedJson::object();
  j["address"] = Address;
  j["clientID"] = ClientID;
  j["username"] = Username;
  j["password"] = Password;
  j["keepAlive"] = KeepAlive;
  j["shareTopic"] = ShareTopic;
  j["dataSpec"] = DataSpec;
  j["gatewayID"] = GatewayID;
  j["agent"] = Agent;
  j["productKey"] = ProductKey;
  j["subTopic"] = SubTopic;
  j["converter"] = ConverterScript;
  j["publishConverter"] = SetValueScript;
  return j;
}

MQTTChannel MQTTChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  MQTTChannel c;
  // The reader holds a reference to j, so j must outlive it. The path is only the prefix of the
  // notes, as in "mqtt.keepAlive".
  JsonReader r(j, std::move(path), issues);
  r.Text("address", c.Address);
  r.Text("clientID", c.ClientID);
  r.Text("username", c.Username);
  r.Text("password", c.Password);
  // A stored 70000 or -1 does not fit the 16-bit field, so KeepAlive stays 0 and a note is added.
  // The workbook import treats such numbers differently.
  r.Int("keepAlive", c.KeepAlive);
  r.Bool("shareTopic", c.ShareTopic);
  r.Text("dataSpec", c.DataSpec);
  r.Text("gatewayID", c.GatewayID);
  r.Text("agent", c.Agent);
  r.Text("productKey", c.ProductKey);
  r.Text("subTopic", c.SubTopic);
  r.Text("converter", c.ConverterScript);
  r.Text("publishConverter", c.SetValueScript);
  return c;
}

Result<> MQTTChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  // Starting from an empty record means that fields without a column, here ShareTopic, GatewayID
  // and ProductKey, are back at their defaults after an import, whatever the target held before.
  MQTTChannel c;
  c.Address = h.Read(row, "地址");
  c.Username = h.Read(row, "用户名");
  c.Password = h.Read(row, "密码");
  c.ClientID = h.Read(row, "ClientID");
  // Takes the column with or without the unit in its header. Text that is not a plain integer,
  // such as "30s", gives 0, and a number too large for 16 bits keeps its low bits: 70000 becomes
  // 4464.
  c.KeepAlive = ReadInt<uint16_t>(row, h, "心跳间隔", "心跳间隔(s)");
  c.DataSpec = h.Read(row, "数据格式");
  c.Agent = h.Read(row, "Agent");
  c.SubTopic = h.Read(row, "Topic");
  c.ConverterScript = h.Read(row, "Converter");
  c.SetValueScript = h.Read(row, "PublishConverter");
  *this = std::move(c);
  return {};
}

Cells MQTTChannel::Export(Cells row) const {
  // Cells are matched to columns by position only, so this order has to stay that of the sheet's
  // columns. It differs from the JSON order: ClientID follows the password here.
  row.push_back(TextCell(Address));
  row.push_back(TextCell(Username));
  row.push_back(TextCell(Password));
  row.push_back(TextCell(ClientID));
  row.push_back(NumCell(KeepAlive));
  row.push_back(TextCell(DataSpec));
  row.push_back(TextCell(Agent));
  row.push_back(TextCell(SubTopic));
  row.push_back(TextCell(ConverterScript));
  row.push_back(TextCell(SetValueScript));
  return row;
}

// ---- OPC UA ---------------------------------------------------------------------------------

OrderedJson OpcUaChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["subscriptionInterval"] = SubscriptionInterval;
  j["connectTimeout"] = ConnectTimeout;
  j["sessionTimeout"] = SessionTimeout;
  j["requestTimeout"] = RequestTimeout;
  j["endpoint"] = Endpoint;
  j["endpoint2"] = Endpoint2;
  j["securityPolicy"] = SecurityPolicy;
  j["securityMode"] = SecurityMode;
  j["username"] = Username;
  j["password"] = Password;
  return j;
}

OpcUaChannel OpcUaChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  // SubscriptionInterval is read from JSON only; it has no column, so a workbook import leaves it
  // at 0.
  OpcUaChannel c;
  JsonReader r(j, std::move(path), issues);
  r.Int("subscriptionInterval", c.SubscriptionInterval);
  r.Int("connectTimeout", c.ConnectTimeout);
  r.Int("sessionTimeout", c.SessionTimeout);
  r.Int("requestTimeout", c.RequestTimeout);
  r.Text("endpoint", c.Endpoint);
  r.Text("endpoint2", c.Endpoint2);
  r.Text("securityPolicy", c.SecurityPolicy);
  r.Text("securityMode", c.SecurityMode);
  r.Text("username", c.Username);
  r.Text("password", c.Password);
  return c;
}

Result<> OpcUaChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  OpcUaChannel c;
  // The first of the two headers that the sheet has is used.
  c.Endpoint = h.Read(row, "Endpoint", "Endpoint1");
  c.Endpoint2 = h.Read(row, "Endpoint2");
  c.SecurityPolicy = h.Read(row, "安全策略");
  c.SecurityMode = h.Read(row, "安全模式");
  c.Username = h.Read(row, "用户名");
  c.Password = h.Read(row, "密码");
  c.SessionTimeout = ReadInt<int64_t>(row, h, "会话超时", "会话超时(s)");
  c.RequestTimeout = ReadInt<int64_t>(row, h, "请求超时", "请求超时(s)");
  c.ConnectTimeout = ReadInt<int64_t>(row, h, "连接超时", "连接超时(s)");
  *this = std::move(c);
  return {};
}

Cells OpcUaChannel::Export(Cells row) const {
  row.push_back(TextCell(Endpoint));
  row.push_back(TextCell(Endpoint2));
  row.push_back(TextCell(SecurityPolicy));
  row.push_back(TextCell(SecurityMode));
  row.push_back(TextCell(Username));
  row.push_back(TextCell(Password));
  // The sheet lists the timeouts as session, request, connect, while the JSON starts with connect.
  // Swapping two of these lines would go unnoticed by the compiler, since all three are int64.
  row.push_back(NumCell(SessionTimeout));
  row.push_back(NumCell(RequestTimeout));
  row.push_back(NumCell(ConnectTimeout));
  return row;
}

// ---- OPC DA ---------------------------------------------------------------------------------

OrderedJson OpcDaChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["connectTimeout"] = ConnectTimeout;
  j["proxyAddr"] = ProxyAddr;
  j["server"] = Server;
  j["nodes"] = Nodes;
  j["proxyAddr2"] = ProxyAddr2;
  j["server2"] = Server2;
  j["nodes2"] = Nodes2;
  return j;
}

OpcDaChannel OpcDaChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  OpcDaChannel c;
  JsonReader r(j, std::move(path), issues);
  r.Int("connectTimeout", c.ConnectTimeout);
  r.Text("proxyAddr", c.ProxyAddr);
  r.Text("server", c.Server);
  r.Text("nodes", c.Nodes);
  r.Text("proxyAddr2", c.ProxyAddr2);
  r.Text("server2", c.Server2);
  r.Text("nodes2", c.Nodes2);
  return c;
}

Result<> OpcDaChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  // The second proxy, server and node list have no columns, so an import clears them.
  OpcDaChannel c;
  c.ProxyAddr = h.Read(row, "代理服务器地址");
  c.Server = h.Read(row, "ProgID");
  c.Nodes = h.Read(row, "Nodes");
  c.ConnectTimeout = ReadInt<int64_t>(row, h, "连接超时", "连接超时(s)");
  *this = std::move(c);
  return {};
}

Cells OpcDaChannel::Export(Cells row) const {
  row.push_back(TextCell(ProxyAddr));
  row.push_back(TextCell(Server));
  row.push_back(TextCell(Nodes));
  // The timeout closes the row although it is the first JSON member.
  row.push_back(NumCell(ConnectTimeout));
  return row;
}

// ---- SNMP -----------------------------------------------------------------------------------

OrderedJson SnmpChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["target"] = Target;
  j["port"] = Port;
  j["transport"] = Transport;
  j["community"] = Community;
  j["readTimeout"] = ReadTimeout;
  j["retries"] = Retries;
  j["version"] = Version;
  j["maxOids"] = MaxOids;
  return j;
}

SnmpChannel SnmpChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  SnmpChannel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("target", c.Target);
  r.Int("port", c.Port);
  r.Text("transport", c.Transport);
  r.Text("community", c.Community);
  r.Int("readTimeout", c.ReadTimeout);
  r.Int("retries", c.Retries);
  // The number is taken as stored, without the mapping to 1, 2 or 3 that Import applies, so an
  // absent version stays 0.
  r.Int("version", c.Version);
  r.Int("maxOids", c.MaxOids);
  return c;
}

Result<> SnmpChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  SnmpChannel c;
  c.Target = h.Read(row, "目标地址");
  c.Port = ReadInt<int64_t>(row, h, "目标端口", "端口");
  // Lower-cased on the way in, so "UDP" in the sheet is stored as "udp", and Export later writes
  // the stored form.
  c.Transport = h.ReadLowercase(row, "传输协议");
  const std::string version = h.Read(row, "版本");
  // The comparison is exact: an empty cell or "v3" gives 2, just as "V2" does.
  c.Version = version == "V1" ? 1 : version == "V3" ? 3 : 2;
  c.Community = h.Read(row, "Community");
  c.ReadTimeout = ReadInt<int64_t>(row, h, "请求超时(ms)");
  c.Retries = ReadInt<int64_t>(row, h, "超时前尝试次数");
  c.MaxOids = ReadInt<int64_t>(row, h, "每次读取条数");
  *this = std::move(c);
  return {};
}

Cells SnmpChannel::Export(Cells row) const {
  row.push_back(TextCell(Target));
  row.push_back(NumCell(Port));
  row.push_back(TextCell(Transport));
  // Mirrors the import, with 2 as the fallback. A record whose version is 0 is exported as V2 and
  // therefore comes back as 2.
  row.push_back(TextCell(Version == 1 ? "V1" : Version == 3 ? "V3" : "V2"));
  row.push_back(TextCell(Community));
  row.push_back(NumCell(ReadTimeout));
  row.push_back(NumCell(Retries));
  row.push_back(NumCell(MaxOids));
  return row;
}

// ---- MTConnect ------------------------------------------------------------------------------

OrderedJson MTConnectChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["addr"] = Addr;
  j["readTimeout"] = ReadTimeout;
  j["scanInterval"] = ScanInterval;
  return j;
}

MTConnectChannel MTConnectChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  MTConnectChannel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("addr", c.Addr);
  r.Int("readTimeout", c.ReadTimeout);
  r.Int("scanInterval", c.ScanInterval);
  return c;
}

Result<> MTConnectChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  MTConnectChannel c;
  c.Addr = h.Read(row, "请求地址", "地址");
  // Both the bare header and the one with the unit are accepted; the number itself is never
  // converted.
  c.ReadTimeout = ReadInt<int64_t>(row, h, "读超时", "读超时(ms)");
  c.ScanInterval = ReadInt<int64_t>(row, h, "扫描间隔", "扫描间隔ms");
  *this = std::move(c);
  return {};
}

Cells MTConnectChannel::Export(Cells row) const {
  row.push_back(TextCell(Addr));
  row.push_back(NumCell(ReadTimeout));
  row.push_back(NumCell(ScanInterval));
  return row;
}

// ---- Database -------------------------------------------------------------------------------

OrderedJson DatabaseChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["type"] = Driver;
  j["host"] = Host;
  j["port"] = Port;
  // FromJson leaves Schema empty when the key is absent, so leaving it out loses nothing on a
  // round trip.
  if (!Schema.empty()) j["schema"] = Schema;
  j["database"] = Database;
  j["table"] = Table;
  j["username"] = Username;
  j["password"] = Password;
  // Absent parameters are written as null and an empty map as {}, and FromJson keeps the two
  // apart.
  if (Params) {
    OrderedJson p = OrderedJson::object();
    // Params is a sorted map, so its keys come out in alphabetical order whatever order they were
    // read in.
    for (const auto& [k, v] : *Params) p[k] = v;
    j["params"] = std::move(p);
  } else {
    j["params"] = nullptr;
  }
  j["timestampColumnName"] = TimestampColumnName;
  j["deviceColumnName"] = DeviceColumnName;
  j["interval"] = Interval;
  return j;
}

DatabaseChannel DatabaseChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  DatabaseChannel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("type", c.Driver);
  r.Text("host", c.Host);
  r.Int("port", c.Port);
  r.Text("schema", c.Schema);
  r.Text("database", c.Database);
  r.Text("table", c.Table);
  r.Text("username", c.Username);
  r.Text("password", c.Password);
  if (const OrderedJson* p = r.Get("params")) {
    if (p->is_object()) {
      // Engaged before the loop, so that an object with no usable entry still gives an empty map
      // and not an absent one.
      c.Params.emplace();
      for (auto it = p->begin(); it != p->end(); ++it) {
        if (it.value().is_string()) {
          (*c.Params)[it.key()] = it.value().get<std::string>();
        } else if (issues) {
          // Written by hand because JsonReader::Note looks up direct members only. From
          // {"ssl":"on","retries":3} the ssl entry is kept and the note reads
          // "databaseChannel.params.retries: a string expected, got number".
          issues->push_back(r.path() + ".params." + it.key() + ": a string expected, got " + it.value().type_name());
        }
      }
    } else {
      // Params stays absent here, as if the member had been null.
      r.Note("params", "an object");
    }
  }
  r.Text("timestampColumnName", c.TimestampColumnName);
  r.Text("deviceColumnName", c.DeviceColumnName);
  r.Int("interval", c.Interval);
  return c;
}

Result<> DatabaseChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  // Params has no column, so an import leaves it absent.
  DatabaseChannel c;
  c.Driver = h.Read(row, "数据库类型");
  c.Host = h.Read(row, "主机地址");
  c.Port = ReadInt<uint16_t>(row, h, "端口");
  c.Username = h.Read(row, "用户名");
  c.Password = h.Read(row, "密码");
  c.Schema = h.Read(row, "Schema");
  c.Database = h.Read(row, "数据库名");
  c.Table = h.Read(row, "表名");
  c.DeviceColumnName = h.Read(row, "设备字段名");
  c.TimestampColumnName = h.Read(row, "时间戳字段名");
  c.Interval = ReadInt<int64_t>(row, h, "扫描周期(s)");
  *this = std::move(c);
  return {};
}

Cells DatabaseChannel::Export(Cells row) const {
  row.push_back(TextCell(Driver));
  row.push_back(TextCell(Host));
  row.push_back(NumCell(Port));
  row.push_back(TextCell(Username));
  // The password goes out in clear text, because importing the same sheet takes it from this cell.
  row.push_back(TextCell(Password));
  row.push_back(TextCell(Schema));
  row.push_back(TextCell(Database));
  row.push_back(TextCell(Table));
  row.push_back(TextCell(DeviceColumnName));
  row.push_back(TextCell(TimestampColumnName));
  row.push_back(NumCell(Interval));
  return row;
}

// ---- Extension ------------------------------------------------------------------------------

Result<> CheckExtensionID(std::string_view id) {
  // An empty ID and ".." at any position are refused, so "a..b" fails although its characters are
  // allowed one by one, while "my-driver_1.2" passes.
  bool ok = !id.empty() && id.find("..") == std::string_view::npos;
  for (char c : id) {
    // Explicit ASCII ranges do not depend on the locale, and the bytes of a non-ASCII letter fall
    // outside them.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '.' || c == '-';
    if (!allowed) ok = false;
  }
  if (!ok) return Failf("invalid extension id {:?}: letters, digits, '_', '.' and '-' only, without \"..\"", id);
  return {};
}

OrderedJson ExtensionOption::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = ID;
  // An empty object is written as {}, which FromJson reads back as present; only absent options
  // become null.
  if (Options) j["options"] = OrderedJson(*Options);
  else j["options"] = nullptr;
  return j;
}

ExtensionOption ExtensionOption::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  ExtensionOption e;
  JsonReader r(j, std::move(path), issues);
  r.Text("id", e.ID);
  if (const OrderedJson* o = r.Get("options")) {
    if (o->is_object()) e.Options = Json(*o);
    else r.Note("options", "an object");
  }
  return e;
}

Result<> ExtensionOption::Import(const common::Row& row, const common::ExcelRowReader& h) {
  ExtensionOption e;
  e.ID = h.Read(row, "驱动标识");
  // Returning before the final assignment leaves the target record as it was; the same holds for
  // the errors below.
  if (auto r = CheckExtensionID(e.ID); !r) return r;
  // An empty configuration cell thus gives present but empty options, not absent ones.
  e.Options = Json::object();
  if (const std::string text = h.Read(row, "驱动配置"); !text.empty()) {
    auto parsed = ParseJson(text);
    if (!parsed) return Wrap("驱动配置", parsed.error());
    // Valid JSON of another kind is refused too: the text "[1,2]" gives "a JSON object expected,
    // got array".
    if (!parsed->is_object()) return Failf("驱动配置: a JSON object expected, got {}", parsed->type_name());
    e.Options = Json(*parsed);
  }
  *this = std::move(e);
  return {};
}

Cells ExtensionOption::Export(Cells row) const {
  row.push_back(TextCell(ID));
  // Without options the row ends after the ID cell. This is the last cell appended, so leaving it
  // out shifts no other column.
  if (Options) {
    try {
      // The text is built before push_back runs, so if Dump throws, the row still holds just the
      // ID cell; the failure is logged and the export goes on.
      row.push_back(TextCell(Dump(OrderedJson(*Options), true)));
    } catch (const std::exception& e) {
      log::Module("models").WithField("error", e.what()).Error("json marshal extension option fail");
    }
  }
  return row;
}

// ---- External -------------------------------------------------------------------------------

OrderedJson ExternalChannel::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["address"] = Address;
  return j;
}

ExternalChannel ExternalChannel::FromJson(const OrderedJson& j, JsonIssues* issues, std::string path) {
  // This record has only the JSON pair, with no Import or Export.
  ExternalChannel c;
  JsonReader r(j, std::move(path), issues);
  r.Text("address", c.Address);
  return c;
}

}  // namespace corvane::models
