// Writing XLSX workbooks over libxlsxwriter.
//
// A Writer holds the sheets in memory: rows of text, number and boolean cells set from a given
// cell, drop-down lists and other input rules, and tables over a range. Nothing touches a file
// until Save or Bytes, so a Writer built once can be copied and filled many times (templates).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace corvane::xlsx {

// A spreadsheet date-time: days since 1899-12-30, the fraction being the time of day. It has no
// zone: the cell shows these wall-clock fields.
struct DateTime {
  double serial = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// One cell: empty, text, number, boolean or date-time (a number shown as "m/d/yy h:mm").
class Cell {
 public:
  Cell() = default;
  static Cell Text(std::string s) { return Cell(std::move(s)); }
  static Cell Number(double d) { return Cell(d); }
  static Cell Bool(bool b) { return Cell(b); }
  // The wall-clock fields of the time in its own zone.
  static Cell Date(const Time& t);

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsNumber() const { return std::holds_alternative<double>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsDate() const { return std::holds_alternative<DateTime>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  double AsNumber() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  double AsDateSerial() const { return std::get<DateTime>(v_).serial; }

  friend bool operator==(const Cell&, const Cell&) = default;

 private:
  explicit Cell(std::string s) : v_(std::move(s)) {}
  explicit Cell(double d) : v_(d) {}
  explicit Cell(bool b) : v_(b) {}
  explicit Cell(DateTime d) : v_(d) {}
  std::variant<std::monostate, std::string, double, bool, DateTime> v_;
};

// An input rule on one cell; it guides a person editing the sheet and is not checked on reading.
struct Validation {
  enum class Type { Any, List, WholeNumber, TextLength };
  enum class Criteria { GreaterThan, GreaterOrEqual };
  Type type = Type::Any;
  std::vector<std::string> list;  // Type::List: the entries of the drop-down (at most 255 characters together)
  Criteria criteria = Criteria::GreaterThan;
  double value = 0;               // WholeNumber and TextLength: the bound
  std::string input_title;        // prompt shown when the cell is entered (at most 32 characters)
  std::string input_message;
  bool warning = false;           // a value that breaks the rule warns instead of being refused

  static Validation ListOf(std::vector<std::string> items) {
    Validation v;
    v.type = Type::List;
    v.list = std::move(items);
    return v;
  }
  static Validation WholeNumberOf(Criteria c, double bound) {
    Validation v;
    v.type = Type::WholeNumber;
    v.criteria = c;
    v.value = bound;
    return v;
  }
  static Validation TextLengthOf(Criteria c, double bound) {
    Validation v;
    v.type = Type::TextLength;
    v.criteria = c;
    v.value = bound;
    return v;
  }
};

class Writer {
 public:
  // Adds a sheet at the end; its index. The name must be 1 to 31 characters, without []:*?/ or
  // a backslash, and not used yet (compared without letter case).
  Result<size_t> AddSheet(std::string name);
  size_t SheetCount() const { return sheets_.size(); }
  const std::string& SheetName(size_t sheet) const { return sheets_.at(sheet).name; }
  std::optional<size_t> SheetIndex(std::string_view name) const;
  // The sheet shown when the workbook is opened.
  void SetActive(size_t sheet) { active_ = sheet; }

  // Sets cells from `at` ("A2") rightwards; an empty cell clears what was there.
  Result<> SetRow(size_t sheet, std::string_view at, const std::vector<Cell>& cells);
  // The same from a 0-based row and column.
  Result<> SetRow(size_t sheet, uint32_t row, uint16_t col, const std::vector<Cell>& cells);
  // Removes every cell of a 0-based row.
  void ClearRow(size_t sheet, uint32_t row);
  // The cell at a 0-based row and column (empty when unset).
  Cell Get(size_t sheet, uint32_t row, uint16_t col) const;

  Result<> AddValidation(size_t sheet, uint32_t row, uint16_t col, Validation v);
  // A table over the range (0-based, inclusive); its header row is the range's first row, whose
  // cells must hold distinct, non-empty texts when the workbook is written.
  Result<> AddTable(size_t sheet, uint32_t first_row, uint16_t first_col, uint32_t last_row, uint16_t last_col);
  void SetColumnWidth(size_t sheet, uint16_t col, double width);

  // Writes the workbook to a file (created 0600 when new) or returns its bytes.
  Result<> Save(const std::string& path) const;
  Result<std::string> Bytes() const;

 private:
  struct Table {
    uint32_t first_row, last_row;
    uint16_t first_col, last_col;
  };
  struct Sheet {
    std::string name;
    std::map<std::pair<uint32_t, uint16_t>, Cell> cells;
    std::vector<std::pair<std::pair<uint32_t, uint16_t>, Validation>> validations;
    std::vector<Table> tables;
    std::map<uint16_t, double> widths;
  };
  Result<> Check(size_t sheet) const;

  std::vector<Sheet> sheets_;
  size_t active_ = 0;
};

}  // namespace corvane::xlsx
