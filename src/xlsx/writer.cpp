/*
 * Collects sheets of cells, column widths, validations and tables in memory and writes them out
 * with libxlsxwriter. The setters only check ranges and store; no library call happens before
 * Save, which replays the stored sheets into a new workbook. Save must load the library before
 * anything uses lxw(). It leaves the Writer unchanged, so it can be called again, and Bytes runs
 * it on a temporary file and returns the content.
 */
#include "xlsx/writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "util/dynlib.h"
#include "xlsx/reader.h"

namespace corvane::xlsx {

namespace {

// libxlsxwriter is opened when the first workbook is written.
#define CORVANE_XLSXWRITER_API(X) \
  X(format_set_num_format_index, format_set_num_format_index) X(lxw_strerror, lxw_strerror) \
  X(lxw_workbook_free, lxw_workbook_free) X(workbook_add_format, workbook_add_format) \
  X(workbook_add_worksheet, workbook_add_worksheet) X(workbook_close, workbook_close) \
  X(workbook_new, workbook_new) X(worksheet_activate, worksheet_activate) \
  X(worksheet_add_table, worksheet_add_table) \
  X(worksheet_data_validation_cell, worksheet_data_validation_cell) \
  X(worksheet_set_column, worksheet_set_column) X(worksheet_write_boolean, worksheet_write_boolean) \
  X(worksheet_write_number, worksheet_write_number) \
  X(worksheet_write_string, worksheet_write_string)
// Calls through lxw() reach only the functions named in the list above, so a new library call
// needs an entry there first.
CORVANE_DYNLIB_API(XlsxWriterApi, CORVANE_XLSXWRITER_API)
CORVANE_DYNLIB_LOADER(LoadXlsxWriter, XlsxWriterApi, CORVANE_XLSXWRITER_API, "XLSX writer", "libxlsxwriter.so.4")
// Only where LoadXlsxWriter has succeeded.
const XlsxWriterApi& lxw() { return **LoadXlsxWriter(); }

// Row and column indexes are 0-based, so the last valid ones are 1048575 and 16383.
constexpr uint32_t kMaxRows = 1048576;
constexpr uint32_t kMaxCols = 16384;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte "é" counts as
// one character.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; all other bytes must be equal.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

Result<> Check(lxw_error e, std::string_view what) {
  if (e == LXW_NO_ERROR) return {};
  return Failf("xlsx: {}: {}", what, lxw().lxw_strerror(e));
}

// Owns a libxlsxwriter workbook until it is closed.
struct WorkbookHandle {
  lxw_workbook* wb = nullptr;
  ~WorkbookHandle() {
    if (wb) lxw().lxw_workbook_free(wb);  // after an error: freed without writing
  }
  Result<> Close() {
    lxw_error e = lxw().workbook_close(wb);
    // workbook_close frees the workbook even when it fails, so the pointer is cleared before the
    // result is checked. Otherwise the destructor would free it a second time.
    wb = nullptr;
    return Check(e, "write workbook");
  }
};

}  // namespace

// Stores the wall-clock time in the zone of `t`, since a spreadsheet serial carries no zone. Noon
// on 1970-01-01 there gives 43200 / 86400 + 25569 = 25569.5.
Cell Cell::Date(const Time& t) {
  // 25569 is the serial of 1970-01-01.
  const double wall = static_cast<double>(t.Unix() + t.Offset()) + t.Nanosecond() / 1e9;
  return Cell(DateTime{wall / 86400.0 + 25569.0});
}

// Returns the index that the other methods take as `sheet`. Names that differ only in ASCII case
// count as the same, because Excel does not allow both in one workbook.
Result<size_t> Writer::AddSheet(std::string name) {
  size_t len = Utf8Length(name);
  if (len == 0 || len > 31) return Failf("xlsx: sheet name {:?} must have 1 to 31 characters", name);
  if (name.find_first_of("[]:*?/\\") != std::string::npos) return Failf("xlsx: sheet name {:?} holds []:*?/\\", name);
  for (const auto& s : sheets_) {
    if (SameNoCase(s.name, name)) return Failf("xlsx: sheet name {:?} is used twice", name);
  }
  sheets_.push_back(Sheet{std::move(name), {}, {}, {}, {}});
  return sheets_.size() - 1;
}

// Unlike the duplicate test in AddSheet, this lookup is case-sensitive.
std::optional<size_t> Writer::SheetIndex(std::string_view name) const {
  for (size_t i = 0; i < sheets_.size(); ++i) {
    if (sheets_[i].name == name) return i;
  }
  return std::nullopt;
}

Result<> Writer::Check(size_t sheet) const {
  if (sheet >= sheets_.size()) return Failf("xlsx: no sheet {}", sheet);
  return {};
}

Result<> Writer::SetRow(size_t sheet, std::string_view at, const std::vector<Cell>& cells) {
  auto ref = ParseCellRef(at);
  if (!ref) return Failf("xlsx: bad cell reference {:?}", at);
  return SetRow(sheet, static_cast<uint32_t>(ref->row), static_cast<uint16_t>(ref->col), cells);
}

// Bounds are checked for the whole run before anything is stored, so a refused call leaves the
// sheet as it was. Cells outside the run keep their values.
Result<> Writer::SetRow(size_t sheet, uint32_t row, uint16_t col, const std::vector<Cell>& cells) {
  if (auto r = Check(sheet); !r) return r;
  // The sum is the column just past the run: four cells from column 16380 give 16384 and fit, five
  // do not. This also keeps the narrowing to uint16_t below from wrapping.
  if (row >= kMaxRows || col + cells.size() > kMaxCols) {
    return Failf("xlsx: cells from {}{} pass the sheet's bounds", ColumnName(col), row + 1);
  }
  auto& m = sheets_[sheet].cells;
  for (size_t i = 0; i < cells.size(); ++i) {
    auto key = std::make_pair(row, static_cast<uint16_t>(col + i));
    const Cell& c = cells[i];
    // An empty cell or empty text removes what was there, so the map holds only cells with
    // content, and Get returns an empty Cell for the rest.
    if (c.IsEmpty() || (c.IsText() && c.AsText().empty())) {
      m.erase(key);
    } else {
      m[key] = c;
    }
  }
  return {};
}

void Writer::ClearRow(size_t sheet, uint32_t row) {
  if (sheet >= sheets_.size()) return;
  auto& m = sheets_[sheet].cells;
  // Keys order by row and then column, so this half-open range covers one row whatever its columns
  // are.
  m.erase(m.lower_bound({row, 0}), m.lower_bound({row + 1, 0}));
}

Cell Writer::Get(size_t sheet, uint32_t row, uint16_t col) const {
  if (sheet >= sheets_.size()) return {};
  const auto& m = sheets_[sheet].cells;
  auto it = m.find({row, col});
  return it == m.end() ? Cell() : it->second;
}

Result<> Writer::AddValidation(size_t sheet, uint32_t row, uint16_t col, Validation v) {
  if (auto r = Check(sheet); !r) return r;
  if (row >= kMaxRows || col >= kMaxCols) return Fail("xlsx: validation outside the sheet");
  sheets_[sheet].validations.push_back({{row, col}, std::move(v)});
  return {};
}

// The range is inclusive at both ends, and its first row is the header. Header cells are not
// looked at until Save, so they may be filled in after this call.
Result<> Writer::AddTable(size_t sheet, uint32_t first_row, uint16_t first_col, uint32_t last_row, uint16_t last_col) {
  if (auto r = Check(sheet); !r) return r;
  if (first_row > last_row || first_col > last_col || last_row >= kMaxRows || last_col >= kMaxCols) {
    return Fail("xlsx: bad table range");
  }
  sheets_[sheet].tables.push_back(Table{first_row, last_row, first_col, last_col});
  return {};
}

void Writer::SetColumnWidth(size_t sheet, uint16_t col, double width) {
  if (sheet < sheets_.size()) sheets_[sheet].widths[col] = width;
}

// Any early return below lets the WorkbookHandle free the workbook without writing it. The cells
// reach the file only in Close at the end, so errors in writing show up there.
Result<> Writer::Save(const std::string& path) const {
  if (auto lib = LoadXlsxWriter(); !lib) return Fail(lib.error());
  // Create the file private to its owner before libxlsxwriter opens it (exports may hold
  // passwords of channel options); an existing file keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("xlsx: cannot create {}", path);
  ::close(fd);

  WorkbookHandle h;
  h.wb = lxw().workbook_new(path.c_str());
  if (!h.wb) return Failf("xlsx: cannot create workbook {}", path);
  lxw_format* date = nullptr;  // made with the first date-time cell
  std::vector<lxw_worksheet*> sheets;
  for (const auto& s : sheets_) {
    lxw_worksheet* ws = lxw().workbook_add_worksheet(h.wb, s.name.c_str());
    if (!ws) return Failf("xlsx: cannot add sheet {:?}", s.name);
    sheets.push_back(ws);
    for (const auto& [col, width] : s.widths) {
      // The qualified name is needed because inside Writer a plain Check finds the member
      // function, which takes a sheet index.
      if (auto r = xlsx::Check(lxw().worksheet_set_column(ws, col, col, width, nullptr), "column width"); !r) return r;
    }
    for (const auto& [key, c] : s.cells) {
      auto [row, col] = key;
      lxw_error e = LXW_NO_ERROR;
      if (c.IsText()) e = lxw().worksheet_write_string(ws, row, col, c.AsText().c_str(), nullptr);
      else if (c.IsNumber()) e = lxw().worksheet_write_number(ws, row, col, c.AsNumber(), nullptr);
      else if (c.IsBool()) e = lxw().worksheet_write_boolean(ws, row, col, c.AsBool() ? 1 : 0, nullptr);
      else if (c.IsDate()) {
        // One format serves the date cells of all sheets, as it belongs to the workbook and not to
        // a sheet.
        if (!date) {
          date = lxw().workbook_add_format(h.wb);
          if (!date) return Fail("xlsx: cannot add the date-time format");
          lxw().format_set_num_format_index(date, 22);  // built-in "m/d/yy h:mm"
        }
        e = lxw().worksheet_write_number(ws, row, col, c.AsDateSerial(), date);
      }
      if (auto r = xlsx::Check(e, fmt::format("sheet {:?} cell {}{}", s.name, ColumnName(col), row + 1)); !r) return r;
    }
    for (const auto& [key, v] : s.validations) {
      // Zeroing the struct leaves each option not set below at the library's default.
      lxw_data_validation dv{};
      std::vector<char*> list;
      switch (v.type) {
        case Validation::Type::Any:
          dv.validate = LXW_VALIDATION_TYPE_ANY;
          break;
        case Validation::Type::List:
          dv.validate = LXW_VALIDATION_TYPE_LIST;
          // The library's struct takes non-const pointers. They borrow the strings of `v`, and the
          // null added after the loop marks the end of the list.
          for (const auto& item : v.list) list.push_back(const_cast<char*>(item.c_str()));
          list.push_back(nullptr);
          dv.value_list = list.data();
          break;
        case Validation::Type::WholeNumber:
        case Validation::Type::TextLength:
          dv.validate = v.type == Validation::Type::WholeNumber ? LXW_VALIDATION_TYPE_INTEGER : LXW_VALIDATION_TYPE_LENGTH;
          dv.criteria = v.criteria == Validation::Criteria::GreaterThan ? LXW_VALIDATION_CRITERIA_GREATER_THAN
                                                                        : LXW_VALIDATION_CRITERIA_GREATER_THAN_OR_EQUAL_TO;
          dv.value_number = v.value;
          break;
      }
      if (!v.input_title.empty()) dv.input_title = const_cast<char*>(v.input_title.c_str());
      if (!v.input_message.empty()) dv.input_message = const_cast<char*>(v.input_message.c_str());
      if (v.warning) dv.error_type = LXW_VALIDATION_ERROR_TYPE_WARNING;
      auto [row, col] = key;
      if (auto r = xlsx::Check(lxw().worksheet_data_validation_cell(ws, row, col, &dv),
                               fmt::format("sheet {:?} validation at {}{}", s.name, ColumnName(col), row + 1));
          !r) {
        return r;
      }
    }
    for (const auto& t : s.tables) {
      // The headers are passed to the library explicitly, because it would otherwise name the
      // columns "Column1", "Column2" and so on and write those names over the header cells.
      std::vector<std::string> headers;
      for (uint16_t c = t.first_col; c <= t.last_col; ++c) {
        auto it = s.cells.find({t.first_row, c});
        // A number, date, boolean or empty cell in the header row fails the whole save.
        if (it == s.cells.end() || !it->second.IsText()) {
          return Failf("xlsx: sheet {:?}: table header {}{} is not a text", s.name, ColumnName(c), t.first_row + 1);
        }
        headers.push_back(it->second.AsText());
      }
      // Sized in full up front, since col_ptrs takes the addresses of its elements and growing the
      // vector would move them. `headers` is likewise complete before its c_str() pointers are
      // taken.
      std::vector<lxw_table_column> cols(headers.size());
      std::vector<lxw_table_column*> col_ptrs;
      for (size_t i = 0; i < headers.size(); ++i) {
        cols[i] = lxw_table_column{};
        cols[i].header = const_cast<char*>(headers[i].c_str());
        col_ptrs.push_back(&cols[i]);
      }
      col_ptrs.push_back(nullptr);
      lxw_table_options opts{};
      opts.style_type = LXW_TABLE_STYLE_TYPE_MEDIUM;
      opts.style_type_number = 2;
      opts.columns = col_ptrs.data();
      if (auto r = xlsx::Check(lxw().worksheet_add_table(ws, t.first_row, t.first_col, t.last_row, t.last_col, &opts),
                               fmt::format("sheet {:?} table", s.name));
          !r) {
        return r;
      }
    }
  }
  // The test also covers a Writer without sheets, where there is nothing to activate.
  if (active_ < sheets.size()) lxw().worksheet_activate(sheets[active_]);
  return h.Close();
}

Result<std::string> Writer::Bytes() const {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-xlsx-XXXXXX").string();
  // mkstemp replaces the X's in `tmpl` with the chosen name and creates the file readable by its
  // owner alone. Save then opens an existing file, so that mode stays.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail("xlsx: cannot create a temporary file");
  ::close(fd);
  // Deletes the file on every way out, including a failed Save. It is declared before the stream,
  // so the stream is closed first.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmpl};
  if (auto r = Save(tmpl); !r) return Fail(r.error());
  std::ifstream in(tmpl, std::ios::binary);
  if (!in) return Fail("xlsx: cannot read the written workbook");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("xlsx: cannot read the written workbook");
  return out;
}

}  // namespace corvane::xlsx
