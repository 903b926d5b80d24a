// One device point as one workbook row of 23 cells (columns A to W of sheet "点表"): the
// header texts, and the import and export of the descriptive (CommonPoint, C-I) and the
// communication (CommonPointComm, J-W) columns. Columns A and B are the point's key; the flows
// that read and write whole sheets handle them.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/excel.h"
#include "models/device_point.h"
#include "models/options_common.h"
#include "util/error.h"

namespace corvane::service {

// Error codes of the point row (ErrorResponse, status 200, message with its placeholder left
// unfilled, arguments {"rowNumber": n}).
inline constexpr std::string_view kErrImportPointTypeRequired = "err_import_point_type_required";
inline constexpr std::string_view kErrImportPointNameRequired = "err_import_point_name_required";
inline constexpr std::string_view kErrImportPointInvalidAccessMode = "err_import_point_invalid_access_mode";

// The 23 headers in column order, "设备标识" to "仿真表达式". The headers of T and V use the
// full-width parentheses "（" and "）".
inline constexpr std::array<std::string_view, 23> kPointHeaders = {
    "设备标识", "点位标识", "点位分组", "点位名称", "点位类型", "是否为数组",     "读写模式",
    "计量单位", "格式化",   "设备地址", "点位地址", "数值类型", "虚拟点",         "最小值",
    "最大值",   "基值",     "系数",     "取反",     "死区值",   "死区时间（秒）", "扫描周期ms",
    "存储间隔（秒）", "仿真表达式",
};

// Boolean form of a cell: 1, t, T, TRUE, true, True -> true; anything else (empty included) false.
bool ParseBoolForm(std::string_view text);
// A decimal floating-point text (sign, fraction, exponent); nullopt for anything else,
// including infinities and NaN.
std::optional<double> ParseFloatForm(std::string_view text);

// Reads 点位类型 (required), 点位分组, 点位名称 (required), 是否为数组, 读写模式 (r, w or rw in any
// letter case, empty -> "r"; stored lower case), 计量单位 and 格式化. The fields are set only when
// the whole row is valid. row_number is the 1-based sheet row, for the error response only.
// Pass a DevicePoint as its CommonPoint base.
Result<> Import(models::CommonPoint& p, int64_t row_number, const common::Row& row, const common::ExcelRowReader& header);
// Reads 设备地址 to 仿真表达式 (J-W); never fails: a malformed number gives 0, a limit that is not
// a number is left unset. The simulation column fills Generator; Edge and Expression are not
// touched.
Result<> Import(models::CommonPointComm& p, int64_t row_number, const common::Row& row,
                const common::ExcelRowReader& header);

// Appends 7 cells (C-I): booleans as the texts "TRUE"/"FALSE", the access mode upper case.
models::Cells Export(const models::CommonPoint& p, models::Cells row);
// Appends 14 cells (J-W); an unset limit is an empty text cell, so later columns keep their places.
models::Cells Export(const models::CommonPointComm& p, models::Cells row);

}  // namespace corvane::service
