// Option records of the channels that talk to IT systems: MQTT ("mqtt"), OPC UA ("opcUa"),
// OPC DA ("opcDa"), SNMP ("snmp"), MTConnect ("mtConnect"), external SQL databases
// ("databaseChannel"), plug-in drivers ("extension") and "external".
//
// Every member is written to JSON, in field order, except "schema" of DatabaseChannel when
// empty. Workbook exports keep passwords (the import of the same sheet relies on them); never
// log these records.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "models/options_common.h"

namespace corvane::models {

// Sheet "MQTT" (ShareTopic, GatewayID, ProductKey are not carried): 地址, 用户名, 密码, ClientID,
// 心跳间隔(s), 数据格式, Agent, Topic, Converter, PublishConverter.
struct MQTTChannel {
  std::string Address;  // broker with scheme, host and port: tcp://localhost:1883
  std::string ClientID;
  std::string Username;
  std::string Password;
  uint16_t KeepAlive = 0;  // seconds
  bool ShareTopic = false;
  std::string DataSpec;   // payload format name of the MQTT collector
  std::string GatewayID;  // upstream gateway whose topics are read
  std::string Agent;
  std::string ProductKey;
  std::string SubTopic;
  std::string ConverterScript;  // "converter"
  std::string SetValueScript;   // "publishConverter"

  OrderedJson ToJson() const;
  static MQTTChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "mqtt");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const MQTTChannel&, const MQTTChannel&) = default;
};

// Sheet "OPC UA" (SubscriptionInterval is not carried): Endpoint1, Endpoint2, 安全策略, 安全模式,
// 用户名, 密码, 会话超时(s), 请求超时(s), 连接超时(s).
struct OpcUaChannel {
  int64_t SubscriptionInterval = 0;
  int64_t ConnectTimeout = 0;  // seconds
  int64_t SessionTimeout = 0;  // seconds
  int64_t RequestTimeout = 0;  // seconds
  std::string Endpoint;
  std::string Endpoint2;
  std::string SecurityPolicy;
  std::string SecurityMode;
  std::string Username;  // empty: anonymous
  std::string Password;

  OrderedJson ToJson() const;
  static OpcUaChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "opcUa");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const OpcUaChannel&, const OpcUaChannel&) = default;
};

// Sheet "OPC DA" (the backup proxy is not carried): 代理服务器地址, ProgID, Nodes, 连接超时(s).
struct OpcDaChannel {
  int64_t ConnectTimeout = 0;
  std::string ProxyAddr;  // host:port of the OPC DA proxy program
  std::string Server;     // ProgID
  std::string Nodes;      // comma-separated host names
  std::string ProxyAddr2;
  std::string Server2;
  std::string Nodes2;

  OrderedJson ToJson() const;
  static OpcDaChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "opcDa");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const OpcDaChannel&, const OpcDaChannel&) = default;
};

// Sheet "SNMP": 目标地址, 端口, 传输协议 (stored in lower case), 版本 (V1 -> 1, V3 -> 3, anything
// else -> 2; exported V1, V3, else V2), Community, 请求超时(ms), 超时前尝试次数, 每次读取条数.
struct SnmpChannel {
  std::string Target;
  int64_t Port = 0;
  std::string Transport;  // udp or tcp
  std::string Community;
  int64_t ReadTimeout = 0;  // milliseconds
  int64_t Retries = 0;
  int64_t Version = 0;  // 1, 2 or 3
  int64_t MaxOids = 0;  // object identifiers per request

  OrderedJson ToJson() const;
  static SnmpChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "snmp");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const SnmpChannel&, const SnmpChannel&) = default;
};

// Sheet "MTConnect": 请求地址, 读超时(ms), 扫描间隔ms.
struct MTConnectChannel {
  std::string Addr;          // agent host:port
  int64_t ReadTimeout = 0;   // milliseconds
  int64_t ScanInterval = 0;  // milliseconds

  OrderedJson ToJson() const;
  static MTConnectChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "mtConnect");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const MTConnectChannel&, const MTConnectChannel&) = default;
};

// Sheet "Database" (Params is not carried): 数据库类型, 主机地址, 端口, 用户名, 密码, Schema, 数据库名,
// 表名, 设备字段名, 时间戳字段名, 扫描周期(s).
struct DatabaseChannel {
  std::string Driver;  // "type": mysql, mssql, oracle, postgres, clickhouse
  std::string Host;
  uint16_t Port = 0;
  std::string Schema;  // left out of JSON when empty
  std::string Database;
  std::string Table;
  std::string Username;
  std::string Password;
  std::optional<std::map<std::string, std::string>> Params;  // null when absent
  std::string TimestampColumnName;
  std::string DeviceColumnName;
  int64_t Interval = 0;  // seconds

  OrderedJson ToJson() const;
  static DatabaseChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr,
                                  std::string path = "databaseChannel");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const DatabaseChannel&, const DatabaseChannel&) = default;
};

// The identifier of a plug-in driver names its program file, so it must be letters, digits,
// "_", "." and "-" only, without "..". Check it wherever an ID comes in.
Result<> CheckExtensionID(std::string_view id);

// Sheet "Extension": 驱动标识 (ID, checked by CheckExtensionID), 驱动配置 (Options as JSON text).
struct ExtensionOption {
  std::string ID;
  std::optional<Json> Options;  // a JSON object handed to the driver; null when absent

  OrderedJson ToJson() const;
  static ExtensionOption FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "extension");
  // Options become an empty object, then the decoded 驱动配置 text when it is not empty; a text
  // that is not a JSON object is an error, and so is an ID that CheckExtensionID refuses.
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  // The ID cell, then the options' compact JSON text (members sorted) when they are present.
  Cells Export(Cells row) const;
  friend bool operator==(const ExtensionOption&, const ExtensionOption&) = default;
};

// No sheet and no collector use it.
struct ExternalChannel {
  std::string Address;

  OrderedJson ToJson() const;
  static ExternalChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "external");
  friend bool operator==(const ExternalChannel&, const ExternalChannel&) = default;
};

}  // namespace corvane::models
