// The channel workbook: one sheet per protocol family (the sheets the drivers registered), one row
// per channel (columns 分组名称, 通道名称, 禁用, 仿真数据, then the protocol's option columns).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/excel.h"
#include "models/data_channel.h"
#include "service/data_channels_store.h"
#include "util/error.h"
#include "xlsx/reader.h"

namespace corvane::service {

// Error codes of the channel import (ErrorResponse, status 200, message with its placeholders
// left unfilled, arguments {"sheetName": sheet, "rowNumber": row}).
inline constexpr std::string_view kErrImportChannelNameRequired = "err_import_channel_name_required";
inline constexpr std::string_view kErrImportChannelNameDuplicated = "err_import_channel_name_duplicated";

// Channels written per insert-or-update statement.
inline constexpr size_t kChannelImportBatch = 21;

// The export request the web server binds (form or query keys "protocol", "search").
struct DataChannelExportRequest {
  std::string Protocol;  // accepted, not used: the export covers every protocol
  std::string Search;    // non-empty: only channels whose name contains it
};

// DataChannel.Import: replaces the channel's options with a record holding only the option
// record the sheet selects (the channel sheets of models/option_kinds.h), filled from the row;
// that record's error is returned as it stands. A sheet that selects no record is an error.
// row_number is the 1-based sheet row.
Result<> Import(models::DataChannel& c, std::string_view sheet, int64_t row_number, const common::Row& row,
                const common::ExcelRowReader& header);

// datachannelService.Import: reads every recognised sheet of the uploaded workbook and inserts
// the channels it names, or updates those whose name exists (ID and creation time kept; every
// other column replaced; gateway ID emptied, running and connected false, no state time),
// creating channel groups by name. Row 2 without a name is the template's sample and skipped.
// Errors: "import-file-broken" for an upload that is not a workbook;
// "err_import_channel_name_required" "name is required (row %d) (sheet %s)";
// "err_import_channel_name_duplicated" "name is duplicated (row %d) (sheet %s)" for a name seen
// earlier in the workbook; option record and database errors as they are. No transaction:
// statements written before a failing row stay written.
Result<> Import(const DatachannelService& s, std::string_view workbook, const xlsx::Limits& limits = {});

// datachannelService.Export: the channel template filled with every channel (those whose name
// contains `search` when it is not empty), the n-th channel of a sheet on row n+1; channels of
// protocols without a sheet are logged and left out. The workbook's bytes, or the error; the
// protocol is not used.
Result<std::string> Export(const DatachannelService& s, std::string_view protocol, std::string_view search);
inline Result<std::string> Export(const DatachannelService& s, const DataChannelExportRequest& req) {
  return Export(s, req.Protocol, req.Search);
}

}  // namespace corvane::service
