#include "service/workbook_points.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/excel.h"
#include "common/text.h"
#include "db/db.h"
#include "log/log.h"
#include "models/like.h"
#include "models/models.h"
#include "service/workbook_cells.h"
#include "service/workbook_point_row.h"
#include "service/workbook_templates.h"

namespace corvane::service {

namespace {

log::Log Logger() { return log::Module("service"); }

std::unexpected<Error> SheetNotFound() {
  return SheetError(kErrImportSheetNotFound, "sheet %v does not exist", kPointSheet);
}

// Collects the points of one import and writes them in statements of kPointImportBatch.
class PendingPoints {
 public:
  explicit PendingPoints(db::Executor& ex) : ex_(ex) {}

  // Appends the point; a (device ID, point ID) pair read before fails the import, and the points
  // still pending are not written.
  Result<> Add(models::DevicePoint p, int64_t row_number) {
    auto key = std::make_pair(p.DeviceID, p.PointID);
    pending_.push_back(std::move(p));
    if (!seen_.insert(std::move(key)).second) {
      return SheetRowError(kErrImportPointIDDuplicated, "point id is duplicated (row %d)", kPointSheet, row_number);
    }
    if (pending_.size() >= kPointImportBatch) return Flush();
    return {};
  }

  // One insert for the pending points; an existing pair is overwritten in every column.
  Result<> Flush() {
    if (pending_.empty()) return {};
    db::InsertSpec spec;
    spec.table = std::string(models::kDevicePointTable);
    for (auto c : models::kDevicePointColumns) {
      spec.columns.emplace_back(c);
      if (c != "device_id" && c != "point_id") spec.update_columns.emplace_back(c);
    }
    spec.conflict_columns = {"device_id", "point_id"};
    std::vector<std::vector<Value>> rows;
    rows.reserve(pending_.size());
    for (const auto& p : pending_) rows.push_back(models::DevicePointColumnValues(p));
    auto r = db::InsertRows(ex_, spec, rows, rows.size());
    pending_.clear();
    if (!r) return Fail(r.error());
    return {};
  }

 private:
  db::Executor& ex_;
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
  if (auto r = Import(static_cast<models::CommonPoint&>(p), n, row, header); !r) return Fail(r.error());
  if (auto r = Import(static_cast<models::CommonPointComm&>(p), n, row, header); !r) return Fail(r.error());
  return p;
}

}  // namespace

Result<> Import(const DevicePointsService&, std::string_view workbook, std::string_view channel_id,
                const xlsx::Limits& limits) {
  auto file = xlsx::File::Open(workbook, limits);
  if (!file) {
    Logger().WithError(file.error()).Warn("failed importing device points: cannot open file");
    return CodeError(kErrImportFileBroken);
  }
  const std::string* sheet = nullptr;
  for (const auto& name : file->SheetNames()) {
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
  auto channel = DatachannelService{}.FindByID(channel_id);
  if (!channel) return CodeError(kErrNotFound);
  auto h = models::Handle();
  if (!h) return Fail(h.error());

  if (!rows->Next()) {
    if (rows->Err()) return Fail(*rows->Err());
    return {};
  }
  const common::ExcelRowReader header = common::NewExcelRowReader(rows->Columns());
  PendingPoints pending(**h);
  while (rows->Next()) {
    const common::Row& row = rows->Columns();
    const auto n = static_cast<int64_t>(rows->RowNumber());
    std::string device = header.Read(row, "设备标识");
    std::string point = header.Read(row, "点位标识");
    if (device.empty() || point.empty()) continue;
    auto p = ReadPoint(std::move(device), std::move(point), channel->ID, n, row, header);
    if (!p) return Fail(p.error());
    if (auto r = pending.Add(std::move(*p), n); !r) return r;
  }
  if (rows->Err()) return Fail(*rows->Err());
  return pending.Flush();
}

Result<> ImportPoints(const DatachannelService&, std::string_view workbook, const xlsx::Limits& limits) {
  auto file = xlsx::File::Open(workbook, limits);
  if (!file) return CodeError(kErrImportFileBroken);
  auto rows = file->OpenRows(kPointSheet);
  if (!rows) {
    if (rows.error().Is(xlsx::kErrSheetNotExist)) return {};
    return Fail(rows.error());
  }
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto list = (*h)->Query("SELECT `id`, `name` FROM `data_channels`");
  if (!list) return Fail(list.error());
  std::map<std::string, std::string> channels;  // name -> ID
  for (const auto& r : *list) channels.emplace(r.Text("name"), r.Text("id"));

  if (!rows->Next()) {
    if (rows->Err()) return Fail(*rows->Err());
    return {};
  }
  const common::ExcelRowReader header = common::NewExcelRowReader(rows->Columns());
  PendingPoints pending(**h);
  while (rows->Next()) {
    const common::Row& row = rows->Columns();
    const auto n = static_cast<int64_t>(rows->RowNumber());
    std::string name = header.Read(row, "通道名称");
    if (name.empty()) continue;
    auto channel = channels.find(name);
    if (channel == channels.end()) {
      return SheetRowError(kErrImportDataChannelNotFound, "data channel not found (row %d)", kPointSheet, n);
    }
    std::string device = header.Read(row, "设备标识");
    std::string point = header.Read(row, "点位标识");
    if (device.empty() || point.empty() || header.Read(row, "点位类型").empty()) continue;
    auto p = ReadPoint(std::move(device), std::move(point), channel->second, n, row, header);
    if (!p) return Fail(p.error());
    if (auto r = pending.Add(std::move(*p), n); !r) return r;
  }
  if (rows->Err()) return Fail(*rows->Err());
  return pending.Flush();
}

Result<std::string> Export(const DevicePointsService&, const DevicePointExportRequest& req) {
  xlsx::Writer w = PointTemplate();
  w.SetActive(0);
  auto h = models::Handle();
  if (!h) return Fail(h.error());

  std::string sql = "SELECT ";
  for (size_t i = 0; i < models::kDevicePointColumns.size(); ++i) {
    if (i) sql += ", ";
    sql += "`t`.`";
    sql += models::kDevicePointColumns[i];
    sql += '`';
  }
  sql += " FROM `device_points` `t` WHERE `t`.`data_channel_id` = ?";
  db::Args args = {req.DataChannelID};
  if (!req.Type.empty()) {
    sql += " AND `t`.`type` = ?";
    args.emplace_back(req.Type);
  }
  if (!req.DeviceID.empty()) {
    sql += " AND `t`.`device_id` = ?";
    args.emplace_back(req.DeviceID);
  }
  for (const auto& [column, text] : {std::pair<const char*, const std::string*>{"t.point_id", &req.PointID},
                                     {"t.dev_addr", &req.DevAddr},
                                     {"t.addr", &req.Addr}}) {
    if (text->empty()) continue;
    auto clause = models::ClauseExprForContain(**h, column, *text);
    if (!clause) return Fail(clause.error());
    sql += " AND " + clause->Sql;
    for (auto& a : clause->Args) args.push_back(std::move(a));
  }
  sql += " ORDER BY `t`.`dev_addr`, `t`.`device_id`, `t`.`addr`, `t`.`point_id`";
  auto rows = (*h)->Query(sql, args);
  if (!rows) return Fail(rows.error());

  uint32_t sheet_row = 1;  // 0-based: the first point replaces the sample row 2
  for (const auto& r : *rows) {
    auto p = models::DevicePointFromColumns([&](std::string_view c) { return r.Find(c); });
    if (!p) return Fail(p.error());
    models::Cells cells = {Value(p->DeviceID), Value(p->PointID)};
    cells = Export(static_cast<const models::CommonPoint&>(*p), std::move(cells));
    cells = Export(static_cast<const models::CommonPointComm&>(*p), std::move(cells));
    w.ClearRow(0, sheet_row);
    if (auto wr = w.SetRow(0, sheet_row, 0, ToXlsxCells(cells)); !wr) return Fail(wr.error());
    ++sheet_row;
  }
  return w.Bytes();
}

}  // namespace corvane::service
