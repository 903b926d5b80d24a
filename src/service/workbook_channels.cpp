#include "service/workbook_channels.h"

#include <map>
#include <set>

#include "common/protocols.h"
#include "log/log.h"
#include "random/random.h"
#include "service/data_channel_groups_store.h"
#include "service/workbook_cells.h"
#include "service/workbook_templates.h"

namespace corvane::service {

namespace {

log::Log Logger() { return log::Module("service"); }

template <typename T>
Result<> Fill(std::optional<T>& slot, const common::Row& row, const common::ExcelRowReader& h) {
  T rec;
  if (auto r = rec.Import(row, h); !r) return r;
  slot = std::move(rec);
  return {};
}

// The serial-link columns of ModbusChannel, copied into the DL/T 645 or CJ/T 188 record.
template <typename T>
Result<> FillRTU(std::optional<T>& slot, const common::Row& row, const common::ExcelRowReader& h) {
  models::ModbusChannel m;
  if (auto r = m.ImportRTU(row, h); !r) return r;
  T rec;
  static_cast<models::ModbusChannel&>(rec) = std::move(m);
  slot = std::move(rec);
  return {};
}

Result<> FillOptions(models::ChannelOptions& o, std::string_view sheet, const common::Row& row,
                     const common::ExcelRowReader& h) {
  if (sheet == "Modbus TCP") {
    models::ModbusChannel m;
    if (auto r = m.ImportTCP(row, h); !r) return r;
    o.Modbus = std::move(m);
    return {};
  }
  if (sheet == "Modbus RTU") return FillRTU(o.Modbus, row, h);
  if (sheet == "CJT188-2004" || sheet == "CJT188-2018") return FillRTU(o.CJ188, row, h);
  if (sheet == "DLT645-1997" || sheet == "DLT645-2007") return FillRTU(o.DL645, row, h);
  if (sheet == "AB_CIP") return Fill(o.CIP, row, h);
  if (sheet == "Fins") return Fill(o.Fins, row, h);
  if (sheet == "S7") return Fill(o.S7, row, h);
  if (sheet == "IEC104") return Fill(o.IEC104, row, h);
  if (sheet == "MC") return Fill(o.MC, row, h);
  if (sheet == "KEYENCE") return Fill(o.Keyence, row, h);
  if (sheet == "ADS") return Fill(o.Ads, row, h);
  if (sheet == "FATEK") return Fill(o.Fatek, row, h);
  if (sheet == "HostLink") return Fill(o.HostLink, row, h);
  if (sheet == "MEWTOCOL") return Fill(o.Mewtocol, row, h);
  if (sheet == "HJ212") return Fill(o.HJ212, row, h);
  if (sheet == "BACnet_IP") return Fill(o.Bacnet, row, h);
  if (sheet == "MQTT") return Fill(o.MQTT, row, h);
  if (sheet == "OPC UA") return Fill(o.OpcUa, row, h);
  if (sheet == "OPC DA") return Fill(o.OpcDa, row, h);
  if (sheet == "SNMP") return Fill(o.Snmp, row, h);
  if (sheet == "MTConnect") return Fill(o.MTConnect, row, h);
  if (sheet == "Database") return Fill(o.Database, row, h);
  if (sheet == "Extension") return Fill(o.Extension, row, h);
  return Failf("import data channel: no option record for sheet {:?}", sheet);
}

// The option cells of a channel on its sheet; none when the channel lacks that record.
models::Cells OptionCells(const models::DataChannel& c, std::string_view sheet, models::Cells row) {
  if (!c.Options) return row;
  const models::ChannelOptions& o = *c.Options;
  auto cells = [&](const auto& rec) { return rec ? rec->Export(std::move(row)) : std::move(row); };
  if (sheet == "Modbus TCP") return o.Modbus ? o.Modbus->ExportTCP(std::move(row)) : row;
  if (sheet == "Modbus RTU") return o.Modbus ? o.Modbus->ExportRTU(std::move(row)) : row;
  if (sheet == "CJT188-2004" || sheet == "CJT188-2018") return o.CJ188 ? o.CJ188->ExportRTU(std::move(row)) : row;
  if (sheet == "DLT645-1997" || sheet == "DLT645-2007") return o.DL645 ? o.DL645->ExportRTU(std::move(row)) : row;
  if (sheet == "AB_CIP") return cells(o.CIP);
  if (sheet == "Fins") return cells(o.Fins);
  if (sheet == "S7") return cells(o.S7);
  if (sheet == "IEC104") return cells(o.IEC104);
  if (sheet == "MC") return cells(o.MC);
  if (sheet == "KEYENCE") return cells(o.Keyence);
  if (sheet == "ADS") return cells(o.Ads);
  if (sheet == "FATEK") return cells(o.Fatek);
  if (sheet == "HostLink") return cells(o.HostLink);
  if (sheet == "MEWTOCOL") return cells(o.Mewtocol);
  if (sheet == "HJ212") return cells(o.HJ212);
  if (sheet == "BACnet_IP") return cells(o.Bacnet);
  if (sheet == "MQTT") return cells(o.MQTT);
  if (sheet == "OPC UA") return cells(o.OpcUa);
  if (sheet == "OPC DA") return cells(o.OpcDa);
  if (sheet == "SNMP") return cells(o.Snmp);
  if (sheet == "MTConnect") return cells(o.MTConnect);
  if (sheet == "Database") return cells(o.Database);
  if (sheet == "Extension") return cells(o.Extension);
  return row;
}

}  // namespace

Result<> Import(models::DataChannel& c, std::string_view sheet, int64_t, const common::Row& row,
                const common::ExcelRowReader& header) {
  models::ChannelOptions o;
  if (auto r = FillOptions(o, sheet, row, header); !r) return r;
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
  std::set<std::string> names;
  std::map<std::string, std::string> groups;  // group name -> ID
  std::vector<models::DataChannel> pending;

  for (const std::string& sheet : file->SheetNames()) {
    auto protocol = common::ProtocolOfSheet(sheet);
    if (!protocol) {
      Logger().Warn("import data channels: unrecognized sheet name {:?}", sheet);
      continue;
    }
    auto rows = file->OpenRows(sheet);
    if (!rows) return Fail(rows.error());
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
        if (n == 2) continue;  // the template's sample row
        return SheetRowError(kErrImportChannelNameRequired, "name is required (row %d) (sheet %s)", sheet, n);
      }
      if (!names.insert(name).second) {
        return SheetRowError(kErrImportChannelNameDuplicated, "name is duplicated (row %d) (sheet %s)", sheet, n);
      }
      models::DataChannel c;
      c.ID = random::XID();
      c.Name = std::move(name);
      c.Protocol = *protocol;
      c.Disabled = header.Read(row, "禁用") == "TRUE";
      c.Simulate = header.Read(row, "启用仿真数据", "仿真数据", "仿真") == "TRUE";
      if (!group.empty()) {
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
      if (pending.size() >= kChannelImportBatch) {
        if (auto r = channels.UpsertByName(pending); !r) return r;
        pending.clear();
      }
    }
    if (rows->Err()) return Fail(*rows->Err());
  }
  return channels.UpsertByName(pending);
}

Result<std::string> Export(const DatachannelService& channels, std::string_view, std::string_view search) {
  xlsx::Writer w = ChannelTemplate();
  w.SetActive(0);
  auto list = channels.FindWithGroupName(search);
  if (!list) return Fail(list.error());

  std::map<std::string, uint32_t> counts;  // sheet -> channels written
  for (const auto& [c, group_name] : *list) {
    auto sheet = common::SheetNameOfProtocol(c.Protocol);
    auto idx = sheet ? w.SheetIndex(*sheet) : std::nullopt;
    if (!idx) {
      Logger().Error("export channel error: protocol not supported ({})", c.Protocol);
      continue;
    }
    models::Cells cells = {Value(group_name), Value(c.Name), Value(c.Disabled ? "TRUE" : "FALSE"),
                           Value(c.Simulate ? "TRUE" : "FALSE")};
    cells = OptionCells(c, *sheet, std::move(cells));
    uint32_t n = ++counts[*sheet];
    // The n-th channel of a sheet goes to sheet row n+1; the first replaces the sample row whole.
    w.ClearRow(*idx, n);
    if (auto wr = w.SetRow(*idx, n, 0, ToXlsxCells(cells)); !wr) return Fail(wr.error());
  }
  return w.Bytes();
}

}  // namespace corvane::service
