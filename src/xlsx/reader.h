// Reading XLSX workbooks: sheet names in workbook order and each sheet's rows as text.
//
// A cell reads as the text a spreadsheet shows for it: shared and inline strings as written, a
// boolean cell as "TRUE" or "FALSE", a number through its number format (General: up to 15
// significant digits, integers in full), formula cells by their cached value. Rows come as a
// stream whose every step is one sheet row, empty rows included; a row's cells end at its last
// non-empty cell. Every size is bounded (Limits): an archive, a part or a sheet past its bound
// is refused, so a small upload cannot inflate into a large one.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::xlsx {

// Error codes (Error::Is).
inline constexpr std::string_view kErrNotWorkbook = "xlsx.not_workbook";      // not a ZIP, or no workbook in it
inline constexpr std::string_view kErrTooLarge = "xlsx.too_large";            // a bound of Limits exceeded
inline constexpr std::string_view kErrSheetNotExist = "xlsx.sheet_not_exist";  // no sheet of that name
inline constexpr std::string_view kErrMalformed = "xlsx.malformed";           // a part that cannot be read

struct Limits {
  size_t max_file_bytes = size_t{48} << 20;    // the archive itself
  size_t max_part_bytes = size_t{64} << 20;    // one inflated part (a sheet, the shared strings)
  size_t max_total_bytes = size_t{160} << 20;  // all inflated parts together
  size_t max_entries = 4096;                   // entries of the archive
  size_t max_sheets = 1024;
  size_t max_rows = 1048576;                   // rows of a sheet (Excel's own bound)
  size_t max_columns = 16384;                  // columns of a row (Excel's own bound, XFD)
  size_t max_cells = size_t{16} << 20;         // cells a sheet's rows hold, empty ones between included
};

// One sheet row: its cells as text, left to right.
using RowCells = std::vector<std::string>;

// The row stream of one sheet. Next() moves to the following sheet row (the first call to row 1)
// and is false at the end or on an error, which Err() then holds.
class Rows {
 public:
  Rows();
  ~Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;

  bool Next();
  const RowCells& Columns() const { return cells_; }
  // 1-based sheet row number of the current row; 0 before the first Next().
  size_t RowNumber() const { return number_; }
  const std::optional<Error>& Err() const { return err_; }

  struct State;

 private:
  friend class File;
  explicit Rows(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
  RowCells cells_;
  size_t number_ = 0;
  std::optional<Error> err_;
};

// An opened workbook. Open inflates the parts it needs at once (within the limits), so a file
// that opens can be read; sheets are parsed when their rows are asked for.
class File {
 public:
  static Result<File> Open(std::string_view data, const Limits& limits = {});
  static Result<File> OpenPath(const std::string& path, const Limits& limits = {});

  // Sheet names in workbook order.
  const std::vector<std::string>& SheetNames() const;
  // The rows of the named sheet (exact name); kErrSheetNotExist when there is none.
  Result<Rows> OpenRows(std::string_view sheet) const;
  // All rows of the sheet at once (the stream read to its end).
  Result<std::vector<RowCells>> GetRows(std::string_view sheet) const;

  struct Impl;

 private:
  explicit File(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The text a spreadsheet shows for the stored number `raw` under the number format `code`
// ("General", "0.00", "0%", "#,##0", "yyyy-mm-dd" ...). Text that is not a number is returned
// as it is. date1904: the workbook counts days from 1904.
std::string FormatNumber(std::string_view raw, std::string_view code, bool date1904 = false);
// The format code of a built-in number format ID; empty for IDs without one.
std::string_view BuiltinNumberFormat(int id);

// "A" -> 0, "AB" -> 27; column letters only. nullopt for anything else or past XFD.
std::optional<size_t> ColumnIndex(std::string_view letters);
// 0 -> "A", 27 -> "AB".
std::string ColumnName(size_t index);
// "B3" -> {row 2, column 1} (0-based); nullopt for a malformed reference or one past XFD1048576.
struct CellRef {
  size_t row = 0;
  size_t col = 0;
};
std::optional<CellRef> ParseCellRef(std::string_view ref);

}  // namespace corvane::xlsx
