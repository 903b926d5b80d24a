// The point workbooks: sheet "点表" with one point per row (columns of workbook_point_row.h),
// imported into one channel or, with a "通道名称" column, into the channels the rows name; and
// the export of one channel's points into the point template.
#pragma once
#include <string>
#include <string_view>

#include "service/data_channels_store.h"
#include "service/device_points_store.h"
#include "util/error.h"
#include "xlsx/reader.h"

namespace corvane::service {

// Error codes of the point imports (ErrorResponse, status 200, message left unfilled).
inline constexpr std::string_view kErrImportSheetNotFound = "err_import_sheet_not_found";        // {"sheetName"}
inline constexpr std::string_view kErrNotFound = "err_not_found";                                // no arguments
inline constexpr std::string_view kErrImportPointIDDuplicated = "err_import_point_id_duplicated";  // {"sheetName", "rowNumber"}
inline constexpr std::string_view kErrImportDataChannelNotFound = "err_import_data_channel_not_found";

// Points written per insert-or-update statement.
inline constexpr size_t kPointImportBatch = 20;

// The export request the web server binds (form or query keys "deviceID", "dataChannelID",
// "pointID", "devAddr", "addr", "type", "order"; the web server refuses it without a channel).
struct DevicePointExportRequest {
  std::string ProjectID;      // never bound, not used
  std::string DeviceID;       // equal
  std::string DataChannelID;  // the channel whose points are exported (always compared)
  std::string PointID;        // contains
  std::string DevAddr;        // contains
  std::string Addr;           // contains
  std::string Type;           // equal
  std::string Order;          // accepted, not used: the order is fixed
};

// devicePointsService.Export: the point template with the matching points of the channel from
// row 2 on, ordered by device address, device ID, point address and point ID. The workbook's
// bytes, or the error.
Result<std::string> Export(const DevicePointsService& s, const DevicePointExportRequest& req);

// devicePointsService.Import: reads the first sheet whose trimmed name is "点表" into the channel
// `channel_id`. Rows without device or point ID are skipped; a point whose (device ID, point ID)
// exists is overwritten whole (it moves to this channel; order number, description, edge flag and
// expression are cleared). Errors: "import-file-broken"; "err_import_sheet_not_found"
// "sheet %v does not exist"; "err_not_found" for an unknown channel; the row errors of
// workbook_point_row.h; "err_import_point_id_duplicated" "point id is duplicated (row %d)";
// database errors. No transaction: statements written before a failing row stay written.
Result<> Import(const DevicePointsService& s, std::string_view workbook, std::string_view channel_id,
                const xlsx::Limits& limits = {});

// datachannelService.ImportPoints: reads the sheet named exactly "点表" (none: nothing to do);
// each row names its channel in "通道名称" ("err_import_data_channel_not_found"
// "data channel not found (row %d)" when no channel has that name). Rows without channel name,
// device ID, point ID or point type are skipped; otherwise as Import.
Result<> ImportPoints(const DatachannelService& s, std::string_view workbook, const xlsx::Limits& limits = {});

}  // namespace corvane::service
