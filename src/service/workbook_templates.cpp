/*
 * Builds the three workbook templates from column lists and hands them out as shared writers or as
 * cached bytes. A column pairs a header with a sample cell and an optional input rule; AddSheet
 * lays a list of them out as the first two rows, and Build wraps the result in a writer with its
 * first sheet active. Writers and sheet names live in function-local statics, so the channel
 * sheets registered at the first call are the ones kept from then on. The byte functions serialise
 * those same writers, so a download and an export start from identical sheets.
 */
#include "service/workbook_templates.h"

#include <mutex>
#include <optional>

#include "log/log.h"
#include "models/option_fields.h"
#include "service/workbook_point_row.h"

namespace corvane::service {

using xlsx::Cell;
using xlsx::Validation;
using Criteria = xlsx::Validation::Criteria;

namespace {

// One column of a template: header, sample cell of row 2 and the input rule of that cell.
struct Column {
  std::string header;
  Cell sample;
  // Empty means the sample cell gets no validation at all.
  std::optional<Validation> check;
};

// Input rules of the point templates; the channel sheets' rules come with their columns
// (models/option_fields.h). Required: the required prompt with a warning-style rule.
Validation Required(Validation v) {
  v.input_title = std::string(models::kRequiredTitle);
  v.warning = true;
  return v;
}
Validation Ge(double n) { return Validation::WholeNumberOf(Criteria::GreaterOrEqual, n); }
Validation List(std::vector<std::string> items) { return Validation::ListOf(std::move(items)); }

// The Col helpers leave the sample cell empty; columns that need a sample value spell out the
// Column instead.
Column Col(std::string header) { return Column{std::move(header), Cell(), std::nullopt}; }
Column Col(std::string header, Validation check) { return Column{std::move(header), Cell(), std::move(check)}; }

// Filled during static initialisation, so no other source file's static initialiser may ask for a
// template: the lists could still be empty then.
const std::vector<std::string> kBoolList = {"TRUE", "FALSE"};
const std::vector<std::string> kValueTypes = {"bool",   "byte",   "int8",   "uint8",   "int16",   "int32", "int64",
                                              "uint16", "uint32", "uint64", "float32", "float64", "char",  "string"};

// The four common columns, then the sheet's option columns.
std::vector<Column> ChannelColumns(const models::ChannelSheet& sheet) {
  // Both ChannelSheetHeaders and ChannelTemplate go through this function, which keeps the
  // reported headers in step with the sheets.
  std::vector<Column> cols = {Col("分组名称"), Col("通道名称"), Column{"禁用", Cell::Bool(false), List(kBoolList)},
                              Column{"仿真数据", Cell::Bool(false), List(kBoolList)}};
  for (const auto& c : sheet.columns) cols.push_back(Column{c.header, c.sample, c.rule});
  return cols;
}

// Writes header row 1 and sample row 2 with their rules; rows 1-2 become a table when asked.
Result<> AddSheet(xlsx::Writer& w, const std::string& name, const std::vector<Column>& cols, bool table) {
  // Row and column indices passed to the writer are 0-based: index 0 is sheet row 1 and index 1 is
  // sheet row 2.
  auto sheet = w.AddSheet(name);
  if (!sheet) return Fail(sheet.error());
  std::vector<Cell> header, sample;
  for (const auto& c : cols) {
    header.push_back(Cell::Text(c.header));
    sample.push_back(c.sample);
  }
  if (auto r = w.SetRow(*sheet, 0, 0, header); !r) return r;
  if (auto r = w.SetRow(*sheet, 1, 0, sample); !r) return r;
  for (size_t i = 0; i < cols.size(); ++i) {
    w.SetColumnWidth(*sheet, static_cast<uint16_t>(i), 16);
    if (cols[i].check) {
      if (auto r = w.AddValidation(*sheet, 1, static_cast<uint16_t>(i), *cols[i].check); !r) return r;
    }
  }
  if (table) {
    // The last argument is the index of the last column, 22 for the 23 point columns. The list
    // must not be empty, or the subtraction wraps around.
    if (auto r = w.AddTable(*sheet, 0, 0, 1, static_cast<uint16_t>(cols.size() - 1)); !r) return r;
  }
  return {};
}

std::vector<Column> PointColumns() {
  std::vector<Column> cols;
  // Starting from kPointHeaders keeps the template in the column order that the point export
  // writes by position.
  for (std::string_view h : kPointHeaders) cols.push_back(Col(std::string(h)));
  // Finds the column by its exact header text and does nothing when none matches, so a header
  // reworded in kPointHeaders must be reworded in the calls below too.
  auto set = [&](std::string_view header, Cell sample, std::optional<Validation> check) {
    for (auto& c : cols) {
      if (c.header == header) {
        c.sample = std::move(sample);
        c.check = std::move(check);
      }
    }
  };
  set("点位类型", Cell::Text("double"), List({"int", "double", "bool", "string"}));
  set("是否为数组", Cell::Bool(false), List(kBoolList));
  set("读写模式", Cell::Text("RW"), List({"R", "W", "RW"}));
  set("虚拟点", Cell::Bool(false), List(kBoolList));
  set("取反", Cell::Bool(false), List(kBoolList));
  set("数值类型", Cell(), List(kValueTypes));
  set("格式化", Cell(), List({"0", "0.0", "0.00", "0.000", "0.0000"}));
  set("存储间隔（秒）", Cell(), Ge(0));
  return cols;
}

// Leaves out 点位分组, 是否为数组, 读写模式, 计量单位 and 格式化. The other point headers must be spelled as in
// kPointHeaders, because ImportPoints finds cells by the same texts.
std::vector<Column> MultiChannelPointColumns() {
  // One rule copied into the three columns that identify a point: the text should have at least 2
  // characters.
  Validation req = Required(Validation::TextLengthOf(Criteria::GreaterOrEqual, 2));
  return {Col("通道名称", req),
          Col("设备标识", req),
          Col("点位标识", req),
          Col("点位名称"),
          Col("点位类型", List({"int", "double", "bool", "string"})),
          Col("设备地址"),
          Col("点位地址"),
          Col("数值类型", List(kValueTypes)),
          Column{"虚拟点", Cell::Bool(false), List(kBoolList)},
          Col("最小值"),
          Col("最大值"),
          Col("基值"),
          Col("系数"),
          Column{"取反", Cell::Bool(false), List(kBoolList)},
          Col("死区值"),
          Col("死区时间（秒）"),
          Col("扫描周期ms"),
          Col("存储间隔（秒）", Ge(0)),
          Col("仿真表达式")};
}

// The fill step is a plain function pointer, so the lambdas passed in cannot capture; what they
// need comes from the registry or the column functions. The first argument only names the template
// in the log.
xlsx::Writer Build(const char* what, Result<> (*fill)(xlsx::Writer&)) {
  xlsx::Writer w;
  if (auto r = fill(w); !r) {
    // The definitions are fixed: a failure here is a fault of this file, found by its tests.
    log::Module("service").WithError(r.error()).Error("build {} template", what);
  }
  w.SetActive(0);
  return w;
}

// The lock is held while the workbook is serialised, so simultaneous first callers wait for one
// result instead of each producing their own. A failure is not stored, and the next call tries
// again. Callers receive a copy of the cached bytes.
Result<std::string> CachedBytes(const xlsx::Writer& w, std::mutex& mu, std::optional<std::string>& cache) {
  std::lock_guard lock(mu);
  if (cache) return *cache;
  auto bytes = w.Bytes();
  if (!bytes) return Fail(bytes.error());
  cache = std::move(*bytes);
  return *cache;
}

}  // namespace

const std::vector<std::string>& ChannelTemplateSheets() {
  // Initialised once, even when several threads arrive together; sheets registered later do not
  // appear in the list.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto* s : models::ChannelSheets()) out.emplace_back(s->name);
    return out;
  }();
  return names;
}

std::vector<std::string> ChannelSheetHeaders(std::string_view sheet) {
  // Looked up in the registry on each call, unlike the sheet name list, which is kept.
  const models::ChannelSheet* s = models::FindChannelSheet(sheet);
  if (!s) return {};
  std::vector<std::string> out;
  for (const auto& c : ChannelColumns(*s)) out.push_back(c.header);
  return out;
}

const std::vector<std::string>& MultiChannelPointHeaders() {
  static const std::vector<std::string> headers = [] {
    std::vector<std::string> out;
    for (const auto& c : MultiChannelPointColumns()) out.push_back(c.header);
    return out;
  }();
  return headers;
}

const xlsx::Writer& ChannelTemplate() {
  // Sheets follow the order of ChannelSheets, the same order ChannelTemplateSheets reports. The
  // first sheet that fails ends the filling.
  static const xlsx::Writer w = Build("channel", [](xlsx::Writer& w) -> Result<> {
    for (const auto* s : models::ChannelSheets()) {
      if (auto r = AddSheet(w, std::string(s->name), ChannelColumns(*s), true); !r) return r;
    }
    return {};
  });
  return w;
}

const xlsx::Writer& PointTemplate() {
  static const xlsx::Writer w = Build("point", [](xlsx::Writer& w) -> Result<> {
    return AddSheet(w, std::string(kPointSheet), PointColumns(), true);
  });
  return w;
}

const xlsx::Writer& MultiChannelPointTemplate() {
  static const xlsx::Writer w = Build("multi-channel point", [](xlsx::Writer& w) -> Result<> {
    // The false leaves rows 1 and 2 as ordinary cells; the other two templates turn them into a
    // table.
    return AddSheet(w, std::string(kPointSheet), MultiChannelPointColumns(), false);
  });
  return w;
}

Result<std::string> ChannelTemplateBytes() {
  // The mutex and cache belong to this function alone, so serialising one template does not block
  // downloads of the others.
  static std::mutex mu;
  static std::optional<std::string> cache;
  return CachedBytes(ChannelTemplate(), mu, cache);
}

Result<std::string> PointTemplateBytes() {
  static std::mutex mu;
  static std::optional<std::string> cache;
  return CachedBytes(PointTemplate(), mu, cache);
}

Result<std::string> MultiChannelPointTemplateBytes() {
  static std::mutex mu;
  static std::optional<std::string> cache;
  return CachedBytes(MultiChannelPointTemplate(), mu, cache);
}

}  // namespace corvane::service
