// Header-indexed reading of workbook rows and the time fix for workbook exports.
#pragma once
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace corvane::common {

// One sheet row: its cells as text, left to right.
using Row = std::vector<std::string>;

// Index of a sheet's header row: header text -> 0-based column.
class ExcelRowReader {
 public:
  std::map<std::string, int, std::less<>> ColumnIndexes;

  // The cell under the first of the names that is a header and that the row reaches, trimmed;
  // empty when none does. Names are aliases of one column, tried in order.
  template <typename... Names>
  std::string Read(const Row& row, std::string_view name, const Names&... more) const {
    const std::string_view names[] = {name, std::string_view(more)...};
    return ReadAny(row, names);
  }
  template <typename... Names>
  std::string ReadUppercase(const Row& row, std::string_view name, const Names&... more) const {
    const std::string_view names[] = {name, std::string_view(more)...};
    return ReadAnyUppercase(row, names);
  }
  template <typename... Names>
  std::string ReadLowercase(const Row& row, std::string_view name, const Names&... more) const {
    const std::string_view names[] = {name, std::string_view(more)...};
    return ReadAnyLowercase(row, names);
  }

  std::string ReadAny(const Row& row, std::span<const std::string_view> names) const;
  std::string ReadAnyUppercase(const Row& row, std::span<const std::string_view> names) const;
  std::string ReadAnyLowercase(const Row& row, std::span<const std::string_view> names) const;
};

// Indexes every non-empty (trimmed) header cell; a header text given twice keeps the later column.
ExcelRowReader NewExcelRowReader(const Row& header);

// The local wall-clock time of t (whole seconds) read as UTC, for workbook writers that store
// times as UTC: 08:30:15.7 local becomes 08:30:15 UTC of the same date.
Time FixWorkbookTime(const Time& t);

}  // namespace corvane::common
