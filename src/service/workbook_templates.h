// The three workbook templates, built in code from their column definitions so that the
// download and the export share one definition:
// - the channel template "通道表.xlsx": the channel sheets the drivers registered, in their order,
//   one per protocol family (header row 1, sample row 2 with its input rules, rows 1-2 a table);
// - the point template "点表.xlsx": sheet "点表", the 23 point columns A-W;
// - the multi-channel point template "通道点表.xlsx": sheet "点表" starting with "通道名称", with
//   the point type and point name columns so that its rows can be imported.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "xlsx/writer.h"

namespace corvane::service {

// Download names of the templates.
inline constexpr std::string_view kChannelTemplateName = "通道表.xlsx";
inline constexpr std::string_view kPointTemplateName = "点表.xlsx";
inline constexpr std::string_view kMultiChannelPointTemplateName = "通道点表.xlsx";

inline constexpr std::string_view kPointSheet = "点表";

// Sheet names of the channel template, in workbook order.
const std::vector<std::string>& ChannelTemplateSheets();
// The headers of a channel sheet ("分组名称", "通道名称", "禁用", "仿真数据", then the protocol's
// columns); empty for a name that is not a sheet of the template.
std::vector<std::string> ChannelSheetHeaders(std::string_view sheet);
// Headers of the multi-channel point template, in column order.
const std::vector<std::string>& MultiChannelPointHeaders();

// The templates as writers, to copy and fill (exports). Each is built at its first use, which
// comes after start-up has registered the drivers.
const xlsx::Writer& ChannelTemplate();
const xlsx::Writer& PointTemplate();
const xlsx::Writer& MultiChannelPointTemplate();

// The bytes served for download: built once per process, then always the same.
Result<std::string> ChannelTemplateBytes();
Result<std::string> PointTemplateBytes();
Result<std::string> MultiChannelPointTemplateBytes();

}  // namespace corvane::service
