/*
 * Moves data channels between workbooks and the channel service, with one sheet per protocol.
 * Import walks the sheets, builds a channel from each row, resolves its group and upserts the
 * channels in batches. Export starts from the template workbook and writes each channel to the
 * sheet of its protocol. The sheet table in models links the two directions, supplying the
 * functions that read and write the protocol's own options.
 */
#include "service/workbook_channels.h"

#include <map>
#include <set>

#include "log/log.h"
#include "models/option_kinds.h"
#include "random/random.h"
#include "service/data_channel_groups_store.h"
#include "service/workbook_cells.h"
#include "service/workbook_templates.h"

namespace corvane::service {

namespace {

log::Log Logger() { return log::Module("service"); }

}  // namespace

// Fills only the protocol options of one channel. They are parsed into a local first, so the
// channel is unchanged when the row is rejected.
Result<> Import(models::DataChannel& c, std::string_view sheet, int64_t, const common::Row& row,
                const common::ExcelRowReader& header) {
  const models::ChannelSheet* s = models::FindChannelSheet(sheet);
  if (!s || s->protocol.empty()) return Failf("import data channel: no option record for sheet {:?}", sheet);
  models::ChannelOptions o;
  if (auto r = s->import_row(o, row, header); !r) return r;
  c.Options = std::move(o);
  return {};
}

Result<> Import(const DatachannelService& channels, std::string_view workbook, const xlsx::Limits& limits) {
  auto file = xlsx::File::Open(workbook, limits);
  if (!file) {
    Logger().WithError(file.error()).Warn("failed importing data channels: cannot open file");
    return CodeError(kErrImportFileBroken);
  }
  const DataChannelGroupStore group_store;
  // Shared by all sheets, so a name used on two different sheets is a duplicate as well.
  std::set<std::string> names;
  std::map<std::string, std::string> groups;  // group name -> ID
  std::vector<models::DataChannel> pending;

  for (const std::string& sheet : file->SheetNames()) {
    const models::ChannelSheet* known = models::FindChannelSheet(sheet);
    if (!known || known->protocol.empty()) {
      Logger().Warn("import data channels: unrecognized sheet name {:?}", sheet);
      continue;
    }
    auto rows = file->OpenRows(sheet);
    if (!rows) return Fail(rows.error());
    // Next returns false both at the end and on an error, so Err has to be asked to tell them
    // apart. The first row holds the column headings.
    if (!rows->Next()) {
      if (rows->Err()) return Fail(*rows->Err());
      continue;  // an empty sheet
    }
    const common::ExcelRowReader header = common::NewExcelRowReader(rows->Columns());
    while (rows->Next()) {
      const common::Row& row = rows->Columns();
      const auto n = static_cast<int64_t>(rows->RowNumber());
      std::string group = header.Read(row, "分组名称");
      std::string name = header.Read(row, "通道名称");
      if (name.empty()) {
        // Only an unnamed row 2 is passed over; a row 2 with a name is imported like the others,
        // and an unnamed row further down is an error.
        if (n == 2) continue;  // the template's sample row
        return SheetRowError(kErrImportChannelNameRequired, "name is required (row %d) (sheet %s)", sheet, n);
      }
      if (!names.insert(name).second) {
        return SheetRowError(kErrImportChannelNameDuplicated, "name is duplicated (row %d) (sheet %s)", sheet, n);
      }
      models::DataChannel c;
      c.ID = random::XID();
      c.Name = std::move(name);
      c.Protocol = std::string(known->protocol);
      // Only the exact text "TRUE" sets the flag; a blank cell or "true" leaves it false.
      c.Disabled = header.Read(row, "禁用") == "TRUE";
      c.Simulate = header.Read(row, "启用仿真数据", "仿真数据", "仿真") == "TRUE";
      if (!group.empty()) {
        // Each distinct group name reaches the store once per import, and later rows reuse the ID.
        // Groups created here are not removed if a later row fails.
        auto it = groups.find(group);
        if (it == groups.end()) {
          auto id = group_store.FindOrCreateByName(group);
          if (!id) return Fail(id.error());
          it = groups.emplace(group, std::move(*id)).first;
        }
        c.GroupID = it->second;
      }
      if (auto r = Import(c, sheet, n, row, header); !r) return r;
      c.CreatedAt = c.UpdatedAt = Time::Now();
      pending.push_back(std::move(c));
      // Full batches are stored while reading goes on, so an error in a later row leaves the
      // earlier batches in place.
      if (pending.size() >= kChannelImportBatch) {
        if (auto r = channels.UpsertByName(pending); !r) return r;
        pending.clear();
      }
    }
    if (rows->Err()) return Fail(*rows->Err());
  }
  // Stores the remainder below one batch. The list can be empty here, when the last batch was
  // exactly full or no row was found.
  return channels.UpsertByName(pending);
}

Result<std::string> Export(const DatachannelService& channels, std::string_view, std::string_view search) {
  xlsx::Writer w = ChannelTemplate();
  w.SetActive(0);
  auto list = channels.FindWithGroupName(search);
  if (!list) return Fail(list.error());

  std::map<std::string, uint32_t> counts;  // sheet -> channels written
  for (const auto& [c, group_name] : *list) {
    const models::ChannelSheet* sheet = models::ChannelSheetOfProtocol(c.Protocol);
    auto idx = sheet ? w.SheetIndex(sheet->name) : std::nullopt;
    // Covers both a protocol without a sheet and a sheet that the template lacks. Such a channel
    // is logged and left out, and the export carries on.
    if (!idx) {
      Logger().Error("export channel error: protocol not supported ({})", c.Protocol);
      continue;
    }
    // The flags are written as the texts that Import compares with, so they survive a round trip.
    models::Cells cells = {Value(group_name), Value(c.Name), Value(c.Disabled ? "TRUE" : "FALSE"),
                           Value(c.Simulate ? "TRUE" : "FALSE")};
    // The four common cells are handed over as the start of the row; a channel without options is
    // written with just these.
    if (c.Options) cells = sheet->export_row(*c.Options, std::move(cells));
    uint32_t n = ++counts[std::string(sheet->name)];
    // The n-th channel of a sheet goes to sheet row n+1; the first replaces the sample row whole.
    w.ClearRow(*idx, n);
    if (auto wr = w.SetRow(*idx, n, 0, ToXlsxCells(cells)); !wr) return Fail(wr.error());
  }
  return w.Bytes();
}

}  // namespace corvane::service
