// Helpers the workbook operations share: their error responses and the cells they write.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "models/options_common.h"
#include "util/error.h"
#include "xlsx/writer.h"

namespace corvane::service {

// Error code of an upload that cannot be opened as a workbook (status 200, no message).
inline constexpr std::string_view kErrImportFileBroken = "import-file-broken";

// The error response (status 200) with `message` left unfilled and the arguments
// {"rowNumber": row}, or {"sheetName": sheet, "rowNumber": row}.
std::unexpected<Error> RowError(std::string_view code, std::string_view message, int64_t row);
std::unexpected<Error> SheetRowError(std::string_view code, std::string_view message, std::string_view sheet,
                                     int64_t row);
// The error response with the arguments {"sheetName": sheet}.
std::unexpected<Error> SheetError(std::string_view code, std::string_view message, std::string_view sheet);
// A bare error response: status 200, the code, no message, no arguments.
std::unexpected<Error> CodeError(std::string_view code);

// Option and point cells as workbook cells: texts, numbers (integers and floats), booleans;
// null is an empty cell.
std::vector<xlsx::Cell> ToXlsxCells(const models::Cells& cells);

}  // namespace corvane::service
