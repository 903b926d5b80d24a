// JSON form of the tables that the web settings and the northbound side exchange.
#pragma once
#include "config/config.h"
#include "util/json.h"

namespace corvane::config {

// Keys "readOnly", "enabled", "type", "address", "database", "username", "password", "token", "retention".
OrderedJson ToJson(const TSDBConfig& t);
// Keys "clientID", "enabled", "version", "host", "port", "username", "password", "keepAlive",
// "compressionType", "tls" (Address has no key).
OrderedJson ToJson(const MQTTConfig& t);
// Keys "enabled", "authMode" (left out when empty), "port", "username", "password", "security"
// (null when absent); in a security record "policy" and "mode", each left out when empty.
OrderedJson ToJson(const OPCUAConfig& t);
// Keys "enabled", "eth0", "eth1"; inside "enabled", "ip", "mask", "gateway".
OrderedJson ToJson(const EthConfig& t);

// Reads the keys that are present into `t`; other fields keep their values. A key of the wrong
// type is an error and leaves `t` unchanged.
Result<> FromJson(const Json& j, TSDBConfig& t);
Result<> FromJson(const Json& j, MQTTConfig& t);
Result<> FromJson(const Json& j, OPCUAConfig& t);
Result<> FromJson(const Json& j, EthConfig& t);

}  // namespace corvane::config
