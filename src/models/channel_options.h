// The per-protocol option records of a data channel, stored as JSON text in data_channels.options
// and sent as the "options" member of a channel wherever a channel travels as JSON.
#pragma once
#include <optional>
#include <string>

#include "models/options_common.h"
#include "models/options_it.h"
#include "models/options_modbus.h"
#include "models/options_network.h"
#include "models/options_serial_plc.h"
#include "util/error.h"
#include "util/json.h"
#include "util/value.h"

namespace corvane::models {

// One optional record per protocol; a channel normally carries the record of its own protocol.
// JSON members in this order, absent records left out, except "mtConnect", which is always
// written (null when absent): "modbus", "opcUa", "opcDa", "snmp", "fins", "hostLink",
// "mewtocol", "ads", "s7", "dl645", "cj188", "mqtt", "mc", "keyence", "iec104", "external",
// "databaseChannel", "cip", "hj212", "mtConnect", "extension", "fatek", "bacnet", "sl651".
struct ChannelOptions {
  std::optional<ModbusChannel> Modbus;
  std::optional<OpcUaChannel> OpcUa;
  std::optional<OpcDaChannel> OpcDa;
  std::optional<SnmpChannel> Snmp;
  std::optional<FinsChannel> Fins;
  std::optional<HostLinkChannel> HostLink;
  std::optional<MewtocolChannel> Mewtocol;
  std::optional<AdsChannel> Ads;
  std::optional<S7Channel> S7;
  std::optional<DL645Channel> DL645;
  std::optional<CJ188Channel> CJ188;
  std::optional<MQTTChannel> MQTT;
  std::optional<MelsecChannel> MC;
  std::optional<KeyenceChannel> Keyence;
  std::optional<IEC104Channel> IEC104;
  std::optional<ExternalChannel> External;
  std::optional<DatabaseChannel> Database;
  std::optional<CIPChannel> CIP;
  std::optional<HJ212Channel> HJ212;
  std::optional<MTConnectChannel> MTConnect;
  std::optional<ExtensionOption> Extension;
  std::optional<FatekChannel> Fatek;
  std::optional<BacnetChannel> Bacnet;
  std::optional<SL651Channel> SL651;

  OrderedJson ToJson() const;
  // Reads an options object leniently, as written by this or an older or foreign writer:
  // unknown members are skipped; a member of the wrong type keeps its zero value (a record
  // member that is not an object gives no record) and is noted in `issues`; every other member
  // is read. Not an object: an error.
  static Result<ChannelOptions> FromJson(const OrderedJson& j, JsonIssues* issues = nullptr);

  // The stored form: the compact JSON text ("<", ">", "&" escaped as \u003c, \u003e, \u0026).
  Result<std::string> Value() const;
  // Reads a stored value. Bytes and text are decoded as JSON (FromJson; members the document
  // holds replace those of this record, a null member clears one, absent ones stay as they are);
  // a document that is not JSON, or not an object, is an error and leaves the record unchanged.
  // Any other kind (null) leaves the record as it is without an error.
  Result<> Scan(const ::corvane::Value& stored, JsonIssues* issues = nullptr);

  // Checks what must hold wherever options enter from outside (REST, deploy package,
  // workbook): the extension ID (CheckExtensionID).
  Result<> Validate() const;

  friend bool operator==(const ChannelOptions&, const ChannelOptions&) = default;
};

}  // namespace corvane::models
