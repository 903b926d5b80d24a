/*
 * Translates between protocol keys and workbook sheet names in both directions. A key in the fixed
 * list is its own sheet name; the others go through a small table, whose reverse is derived from
 * it so that the two cannot disagree. List and tables are built on first use and then shared
 * read-only.
 */
#include "common/protocols.h"

#include <algorithm>

namespace corvane::common {

using Table = std::map<std::string, std::string, std::less<>>;

const std::vector<std::string>& ProtocolKeys() {
  static const std::vector<std::string> keys = {
      "DLT645-1997", "DLT645-2007", "CJT188-2004", "CJT188-2018", "Modbus RTU", "Modbus TCP", "MC",
      "KEYENCE",     "OPC DA",      "OPC UA",      "MQTT",        "SNMP",       "HJ212",      "Database",
      "MTConnect",   "Extension",   "HostLink",    "MEWTOCOL",    "ADS",        "FATEK",      "BACnet_IP",
  };
  return keys;
}

bool IsProtocolKey(std::string_view key) {
  const auto& keys = ProtocolKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

const Table& SheetToProtocol() {
  static const Table t = {
      {"Fins", "FINS/TCP"},
      {"S7", "Siemens TCP"},
      {"AB_CIP", "AB/CIP"},
      {"IEC104", "IEC-60870-5-104"},
  };
  return t;
}

const Table& ProtocolToSheet() {
  static const Table t = [] {
    Table r;
    // emplace keeps the first entry of a key, so each protocol may appear under one sheet only.
    for (const auto& [sheet, protocol] : SheetToProtocol()) r.emplace(protocol, sheet);
    return r;
  }();
  return t;
}

std::optional<std::string> SheetNameOfProtocol(std::string_view protocol) {
  // "OPC UA" gives itself, "Siemens TCP" is not in the list and gives "S7" from the table, and
  // "S7" gives nullopt because it is a sheet name.
  if (IsProtocolKey(protocol)) return std::string(protocol);
  const auto& t = ProtocolToSheet();
  if (auto it = t.find(protocol); it != t.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> ProtocolOfSheet(std::string_view sheet) {
  if (IsProtocolKey(sheet)) return std::string(sheet);
  const auto& t = SheetToProtocol();
  if (auto it = t.find(sheet); it != t.end()) return it->second;
  return std::nullopt;
}

}  // namespace corvane::common
