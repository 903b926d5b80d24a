/*
 * Converts one device point between a sheet row and the two halves of its record, the descriptive
 * and the communication columns. Import looks cells up by header text through the row reader,
 * whereas Export appends cells by position and so depends on the column order of kPointHeaders.
 * The descriptive half can reject a row; the communication half falls back to defaults and reports
 * success. On export the caller puts the two key cells in the row first, then the descriptive
 * half, then the communication half.
 */
#include "service/workbook_point_row.h"

#include <charconv>
#include <cmath>

#include "common/text.h"
#include "service/workbook_cells.h"

namespace corvane::service {

using models::Cells;

bool ParseBoolForm(std::string_view t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

// Scans the grammar by hand before converting: "+1.5e3" passes, loses its plus and gives 1500,
// while "1e" stops at the missing exponent digits.
std::optional<double> ParseFloatForm(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  // Only decimal notation: digits, one point, an exponent; the sign is checked here because
  // from_chars accepts no "+" and would accept "inf", "nan" and hex forms.
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  // Counts digits on both sides of the point together, so ".5" and "5." are accepted but "." alone
  // is not.
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A well-formed text can still be out of range: "1e999" passes the scan and is turned down here.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

namespace {

double Number(std::string_view text) { return ParseFloatForm(text).value_or(0); }
int64_t Integer(std::string_view text) { return models::detail::ParseDecimal(text).value_or(0); }

}  // namespace

Result<> Import(models::CommonPoint& p, int64_t row_number, const common::Row& row, const common::ExcelRowReader& h) {
  const std::string type = h.Read(row, "点位类型");
  // Checked before the name, so a row lacking both reports the missing type.
  if (type.empty()) return RowError(kErrImportPointTypeRequired, "point type is required (row %d)", row_number);
  std::string group = h.Read(row, "点位分组");
  std::string name = h.Read(row, "点位名称");
  if (name.empty()) return RowError(kErrImportPointNameRequired, "point name is required (row %d)", row_number);
  const bool is_array = ParseBoolForm(h.Read(row, "是否为数组"));
  std::string mode = h.ReadLowercase(row, "读写模式");
  if (mode.empty()) mode.push_back('r');  // not = "r": g++ 12 warns falsely (-Wrestrict) there
  if (mode != "r" && mode != "w" && mode != "rw") {
    return RowError(kErrImportPointInvalidAccessMode, "invalid access mode (row %d)", row_number);
  }
  std::string unit = h.Read(row, "计量单位");
  std::string format = h.Read(row, "格式化");

  p.Group = std::move(group);
  p.Name = std::move(name);
  p.Type = type;
  p.Unit = std::move(unit);
  p.AccessMode = std::move(mode);
  p.Format = std::move(format);
  p.IsArray = is_array;
  return {};
}

Result<> Import(models::CommonPointComm& p, int64_t, const common::Row& row, const common::ExcelRowReader& h) {
  p.DevAddr = h.Read(row, "设备地址");
  p.Addr = h.Read(row, "点位地址");
  p.ValueType = h.Read(row, "数值类型");
  p.Virtual = ParseBoolForm(h.Read(row, "虚拟点"));
  // Limits stay optional so that a blank cell differs from a limit of 0; a blank 基值 or 系数 becomes
  // plain 0.
  p.MinValue = ParseFloatForm(h.Read(row, "最小值"));
  p.MaxValue = ParseFloatForm(h.Read(row, "最大值"));
  p.BasicValue = Number(h.Read(row, "基值"));
  p.Factor = Number(h.Read(row, "系数"));
  p.Not = ParseBoolForm(h.Read(row, "取反"));
  p.Deadband = Number(h.Read(row, "死区值"));
  // Two header texts are passed for this column and the two intervals below; the templates write
  // the longer one.
  p.Deadtime = Integer(h.Read(row, "死区时间", "死区时间（秒）"));
  p.UpdateInterval = Integer(h.Read(row, "扫描周期", "扫描周期ms"));
  p.SaveInterval = Integer(h.Read(row, "存储间隔", "存储间隔（秒）"));
  p.Generator = h.Read(row, "仿真表达式");
  return {};
}

namespace {

Value BoolText(bool b) { return Value(b ? "TRUE" : "FALSE"); }
// The empty text reads back through ParseFloatForm as unset, so a missing limit survives an export
// and re-import.
Value Limit(const std::optional<double>& v) { return v ? Value(*v) : Value(""); }

}  // namespace

Cells Export(const models::CommonPoint& p, Cells row) {
  row.emplace_back(p.Group);
  row.emplace_back(p.Name);
  row.emplace_back(p.Type);
  row.push_back(BoolText(p.IsArray));
  // Upper case matches the choices in the template's list; Import lowers it again.
  row.emplace_back(common::ToUpper(p.AccessMode));
  row.emplace_back(p.Unit);
  row.emplace_back(p.Format);
  return row;
}

Cells Export(const models::CommonPointComm& p, Cells row) {
  row.emplace_back(p.DevAddr);
  row.emplace_back(p.Addr);
  row.emplace_back(p.ValueType);
  row.push_back(BoolText(p.Virtual));
  row.push_back(Limit(p.MinValue));
  row.push_back(Limit(p.MaxValue));
  row.emplace_back(p.BasicValue);
  row.emplace_back(p.Factor);
  row.push_back(BoolText(p.Not));
  row.emplace_back(p.Deadband);
  row.emplace_back(p.Deadtime);
  row.emplace_back(p.UpdateInterval);
  row.emplace_back(p.SaveInterval);
  row.emplace_back(p.Generator);
  return row;
}

}  // namespace corvane::service
