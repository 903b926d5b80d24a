// Protocol keys and the workbook sheets that carry each protocol's channels.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

// The protocol keys whose workbook sheet is named by the key itself, in workbook order.
const std::vector<std::string>& ProtocolKeys();
bool IsProtocolKey(std::string_view key);

// Sheet name -> protocol key, for protocols whose key cannot serve as a sheet name
// ("S7" -> "Siemens TCP"), and the same pairs reversed.
const std::map<std::string, std::string, std::less<>>& SheetToProtocol();
const std::map<std::string, std::string, std::less<>>& ProtocolToSheet();

// The sheet of a protocol key: the key itself for the protocol-key set, else the table's name;
// nullopt when the protocol has no sheet.
std::optional<std::string> SheetNameOfProtocol(std::string_view protocol);
// The protocol key of a sheet name; nullopt when the sheet carries no protocol.
std::optional<std::string> ProtocolOfSheet(std::string_view sheet);

}  // namespace corvane::common
