/*
 * Finds workbook cells by header text instead of by position. NewExcelRowReader turns the header
 * row into a name-to-column map, and the readers then look up data rows through it; a separate
 * helper shifts times for export.
 */
#include "common/excel.h"

#include "common/text.h"

namespace corvane::common {

std::string ExcelRowReader::ReadAny(const Row& row, std::span<const std::string_view> names) const {
  for (std::string_view name : names) {
    auto it = ColumnIndexes.find(name);
    if (it == ColumnIndexes.end()) continue;
    const int col = it->second;
    // A column past the end of a short row counts as missing, so the next alias is tried. A blank
    // cell that exists ends the search with empty text.
    if (col < 0 || static_cast<size_t>(col) >= row.size()) continue;
    return std::string(TrimSpace(row[static_cast<size_t>(col)]));
  }
  return {};
}

std::string ExcelRowReader::ReadAnyUppercase(const Row& row, std::span<const std::string_view> names) const {
  return ToUpper(ReadAny(row, names));
}

std::string ExcelRowReader::ReadAnyLowercase(const Row& row, std::span<const std::string_view> names) const {
  return ToLower(ReadAny(row, names));
}

ExcelRowReader NewExcelRowReader(const Row& header) {
  ExcelRowReader r;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string_view h = TrimSpace(header[i]);
    if (h.empty()) continue;
    r.ColumnIndexes.insert_or_assign(std::string(h), static_cast<int>(i));
  }
  return r;
}

Time FixWorkbookTime(const Time& t) {
  const Time local = t.InLocal();
  // At UTC+8, 08:30:15 local is 00:30:15 UTC; adding the offset of 28800 seconds gives 08:30:15
  // UTC.
  return Time::FromUnix(local.Unix() + local.Offset(), 0).InUtc();
}

}  // namespace corvane::common
