/*
 * Loads point sheets into the point store and writes stored points back out as a workbook. Both
 * imports treat the first row as the header, turn later rows into records with ReadPoint and pass
 * them to PendingPoints, which writes them in batches; they differ in how a row gets its channel.
 * The Flush after the row loop writes the last, partly filled batch, so leaving it out would lose
 * those points. Export goes the other way and fills a copy of the shared point template.
 */
#include "service/workbook_points.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/excel.h"
#include "common/text.h"
#include "log/log.h"
#include "service/workbook_cells.h"
#include "service/workbook_point_row.h"
#include "service/workbook_templates.h"

namespace corvane::service {

namespace {

log::Log Logger() { return log::Module("service"); }

// Serves two cases of the single-channel import: no sheet name matches, or the reader reports the
// matched sheet as missing.
std::unexpected<Error> SheetNotFound() {
  return SheetError(kErrImportSheetNotFound, "sheet %v does not exist", kPointSheet);
}

// Collects the points of one import and writes them in statements of kPointImportBatch.
class PendingPoints {
 public:
  explicit PendingPoints(const DevicePointsService& store) : store_(store) {}

  // Appends the point; a (device ID, point ID) pair read before fails the import, and the points
  // still pending are not written.
  Result<> Add(models::DevicePoint p, int64_t row_number) {
    // The key is copied out before p is moved into the pending list.
    auto key = std::make_pair(p.DeviceID, p.PointID);
    pending_.push_back(std::move(p));
    // The set covers the whole import, not just the current batch, so a repeat of a point already
    // written is still caught.
    if (!seen_.insert(std::move(key)).second) {
      return SheetRowError(kErrImportPointIDDuplicated, "point id is duplicated (row %d)", kPointSheet, row_number);
    }
    // With 45 points, two statements of 20 go out from here and the closing Flush writes the other
    // 5.
    if (pending_.size() >= kPointImportBatch) return Flush();
    return {};
  }

  // One statement for the pending points; an existing pair is overwritten in every column.
  Result<> Flush() {
    // Also runs with nothing pending, for example after exactly 20 points or a sheet with only a
    // header, so UpdateComm has to cope with an empty list.
    auto r = store_.UpdateComm(pending_);
    pending_.clear();
    return r;
  }

 private:
  // Held by reference: the store must outlive this object, which is why ImportPoints declares its
  // store first.
  const DevicePointsService& store_;
  std::set<std::pair<std::string, std::string>> seen_;
  std::vector<models::DevicePoint> pending_;
};

// The record of one row: key, channel, then the descriptive and the communication columns.
Result<models::DevicePoint> ReadPoint(std::string device, std::string point, const std::string& channel,
                                      int64_t n, const common::Row& row, const common::ExcelRowReader& header) {
  models::DevicePoint p;
  p.DeviceID = std::move(device);
  p.PointID = std::move(point);
  p.DataChannelID = channel;
  // The cast selects the overload for one base; a DevicePoint converts to both, so each half is
  // imported by its own call.
  if (auto r = Import(static_cast<models::CommonPoint&>(p), n, row, header); !r) return Fail(r.error());
  if (auto r = Import(static_cast<models::CommonPointComm&>(p), n, row, header); !r) return Fail(r.error());
  return p;
}

}  // namespace

Result<> Import(const DevicePointsService& points, std::string_view workbook, std::string_view channel_id,
                const xlsx::Limits& limits) {
  auto file = xlsx::File::Open(workbook, limits);
  if (!file) {
    Logger().WithError(file.error()).Warn("failed importing device points: cannot open file");
    return CodeError(kErrImportFileBroken);
  }
  const std::string* sheet = nullptr;
  for (const auto& name : file->SheetNames()) {
    // Matches on the trimmed name but keeps the name as the workbook spells it, which is what
    // OpenRows is given.
    if (common::TrimSpace(name) == kPointSheet) {
      sheet = &name;
      break;
    }
  }
  if (!sheet) return SheetNotFound();
  auto rows = file->OpenRows(*sheet);
  if (!rows) {
    if (rows.error().Is(xlsx::kErrSheetNotExist)) return SheetNotFound();
    return Fail(rows.error());
  }
  // Looked up after the sheet is opened, so a broken file or missing sheet is reported ahead of an
  // unknown channel.
  auto channel = DatachannelService{}.FindByID(channel_id);
  if (!channel) return CodeError(kErrNotFound);

  if (!rows->Next()) {
    // Next returns false both at the end and on a read error; Err tells them apart. A sheet
    // without rows counts as success.
    if (rows->Err()) return Fail(*rows->Err());
    return {};
  }
  const common::ExcelRowReader header = common::NewExcelRowReader(rows->Columns());
  PendingPoints pending(points);
  while (rows->Next()) {
    const common::Row& row = rows->Columns();
    const auto n = static_cast<int64_t>(rows->RowNumber());
    std::string device = header.Read(row, "设备标识");
    std::string point = header.Read(row, "点位标识");
    // Skipped before ReadPoint, so invalid values elsewhere in a row without a full key do not
    // fail the import.
    if (device.empty() || point.empty()) continue;
    auto p = ReadPoint(std::move(device), std::move(point), channel->ID, n, row, header);
    if (!p) return Fail(p.error());
    if (auto r = pending.Add(std::move(*p), n); !r) return r;
  }
  // Without this check a read that broke off midway would look like a complete sheet.
  if (rows->Err()) return Fail(*rows->Err());
  return pending.Flush();
}

Result<> ImportPoints(const DatachannelService& channel_store, std::string_view workbook, const xlsx::Limits& limits) {
  auto file = xlsx::File::Open(workbook, limits);
  if (!file) return CodeError(kErrImportFileBroken);
  auto rows = file->OpenRows(kPointSheet);
  if (!rows) {
    if (rows.error().Is(xlsx::kErrSheetNotExist)) return {};
    return Fail(rows.error());
  }
  // Loaded once before the loop, so rows resolve their channel from this map without a query each.
  auto channels = channel_store.IDsByName();
  if (!channels) return Fail(channels.error());

  if (!rows->Next()) {
    if (rows->Err()) return Fail(*rows->Err());
    return {};
  }
  const common::ExcelRowReader header = common::NewExcelRowReader(rows->Columns());
  const DevicePointsService point_store;
  PendingPoints pending(point_store);
  while (rows->Next()) {
    const common::Row& row = rows->Columns();
    const auto n = static_cast<int64_t>(rows->RowNumber());
    std::string name = header.Read(row, "通道名称");
    if (name.empty()) continue;
    auto channel = channels->find(name);
    // Comes before the key check below, so an unknown channel name fails the import even when the
    // row has no device or point ID.
    if (channel == channels->end()) {
      return SheetRowError(kErrImportDataChannelNotFound, "data channel not found (row %d)", kPointSheet, n);
    }
    std::string device = header.Read(row, "设备标识");
    std::string point = header.Read(row, "点位标识");
    // A blank type skips the row here instead of raising the required-type error of the row
    // import; a blank point name still fails.
    if (device.empty() || point.empty() || header.Read(row, "点位类型").empty()) continue;
    auto p = ReadPoint(std::move(device), std::move(point), channel->second, n, row, header);
    if (!p) return Fail(p.error());
    if (auto r = pending.Add(std::move(*p), n); !r) return r;
  }
  if (rows->Err()) return Fail(*rows->Err());
  return pending.Flush();
}

Result<std::string> Export(const DevicePointsService& points_store, const DevicePointExportRequest& req) {
  // A copy, because PointTemplate returns a writer shared by the whole process.
  xlsx::Writer w = PointTemplate();
  w.SetActive(0);
  auto points = points_store.FindAll(
      PointFilter{req.DataChannelID, req.DeviceID, req.PointID, req.DevAddr, req.Addr, req.Type});
  if (!points) return Fail(points.error());

  uint32_t sheet_row = 1;  // 0-based: the first point replaces the sample row 2
  for (const auto& p : *points) {
    // Two key cells, then 7 and 14 from the exports below, make up the 23 template columns.
    models::Cells cells = {Value(p.DeviceID), Value(p.PointID)};
    cells = Export(static_cast<const models::CommonPoint&>(p), std::move(cells));
    cells = Export(static_cast<const models::CommonPointComm&>(p), std::move(cells));
    w.ClearRow(0, sheet_row);
    if (auto wr = w.SetRow(0, sheet_row, 0, ToXlsxCells(cells)); !wr) return Fail(wr.error());
    ++sheet_row;
  }
  return w.Bytes();
}

}  // namespace corvane::service
