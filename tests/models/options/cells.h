// Sheet rows for the option-record tests: exported cells as the text a workbook reader gives back.
#pragma once
#include <string>
#include <vector>

#include "common/excel.h"
#include "models/options_common.h"

namespace corvane::testing {

// The four common cells the channel flow writes before the option cells (columns A to D).
inline models::Cells CommonCells() { return {Value("组1"), Value("通道1"), Value("FALSE"), Value("FALSE")}; }
inline common::Row CommonHeaders() { return {"分组名称", "通道名称", "禁用", "模拟"}; }

// Text of each cell: numbers in decimal, empty cells empty.
inline common::Row CellText(const models::Cells& cells) {
  common::Row row;
  for (const auto& c : cells) {
    if (c.IsNull()) row.emplace_back();
    else if (c.IsString()) row.push_back(c.AsString());
    else row.push_back(c.ToText());
  }
  return row;
}

// Header index of a sheet whose option columns start at E.
inline common::ExcelRowReader Header(const std::vector<std::string>& option_headers) {
  common::Row h = CommonHeaders();
  h.insert(h.end(), option_headers.begin(), option_headers.end());
  return common::NewExcelRowReader(h);
}

// A row holding the given option cells from column E on.
inline common::Row OptionRow(const std::vector<std::string>& option_cells) {
  common::Row r = CellText(CommonCells());
  r.insert(r.end(), option_cells.begin(), option_cells.end());
  return r;
}

}  // namespace corvane::testing
