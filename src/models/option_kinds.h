// The protocol-free tables behind ChannelOptions and the channel workbook. Each driver's
// descriptor fills them once at start-up (driver/protocol.h): the option record kinds (JSON key,
// position in the stored member order, operations) and the workbook sheets (name, protocol key,
// columns, row import and export). Nothing here names a protocol.
#pragma once
#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/excel.h"
#include "models/options_common.h"
#include "util/error.h"
#include "util/json.h"
#include "xlsx/writer.h"

namespace corvane::models {

class ChannelOptions;

// One kind of option record: the record is held in a std::any of its own type.
struct RecordKind {
  std::string_view key;         // member key in the options object, e.g. "s7"
  int order = 0;                // position among the members of the stored JSON (unique)
  bool always_written = false;  // written as null when the options hold no such record

  // Reads a record object leniently (notes under `path`); writes one in field order.
  std::any (*read)(const OrderedJson& j, JsonIssues* issues, const std::string& path) = nullptr;
  OrderedJson (*write)(const std::any& record) = nullptr;
  bool (*equal)(const std::any& a, const std::any& b) = nullptr;
  // Assign one record of this kind to another in place, so the target keeps its address.
  void (*assign)(std::any& to, const std::any& from) = nullptr;
  void (*assign_move)(std::any& to, std::any&& from) = nullptr;
  // What must hold where options enter from outside (the fields' checks).
  Result<> (*validate)(const std::any& record) = nullptr;
  // The collector defaults of the fields ("fill only where 0", "0 or less").
  void (*fill_defaults)(std::any& record) = nullptr;
  // Secret fields: emptied before a record is shown; an empty one of `update` takes `stored`'s.
  void (*hide_secrets)(std::any& record) = nullptr;
  void (*keep_secrets)(std::any& update, const std::any& stored) = nullptr;
};

// Registers a kind; registering the same kind again does nothing. A second kind under a key or
// a position already taken is refused with an error log (a fault of a descriptor, found by the
// table tests).
void RegisterRecordKind(const RecordKind& kind);
// The kind registered under a key, or nullptr.
const RecordKind* FindRecordKind(std::string_view key);
// Every registered kind in stored member order.
std::vector<const RecordKind*> RecordKinds();

// One option column of a channel sheet as the template shows it: header, sample cell of row 2
// and the input rule of that cell.
struct SheetColumn {
  std::string header;
  xlsx::Cell sample;
  std::optional<xlsx::Validation> rule;
};

// One sheet of the channel workbook.
struct ChannelSheet {
  std::string_view name;      // sheet name, e.g. "S7"
  int order = 0;              // position among the template's sheets (unique)
  std::string_view protocol;  // protocol key of its rows; empty: a template sheet that carries no protocol
  std::vector<SheetColumn> columns;  // from column E on
  // Puts the record the sheet selects, filled from the row, into `options`; on error `options`
  // is unchanged.
  Result<> (*import_row)(ChannelOptions& options, const common::Row& row, const common::ExcelRowReader& header) =
      nullptr;
  // Appends the cells of the sheet's record to `row`; without that record `row` comes back as it is.
  Cells (*export_row)(const ChannelOptions& options, Cells row) = nullptr;
};

// Registers a sheet; registering the same sheet again does nothing. A second sheet under a name,
// position or protocol already taken is refused with an error log.
void RegisterChannelSheet(ChannelSheet sheet);
// Every registered sheet in template order.
std::vector<const ChannelSheet*> ChannelSheets();
// The sheet of that name, or nullptr.
const ChannelSheet* FindChannelSheet(std::string_view name);
// The sheet whose rows carry that protocol key, or nullptr (the protocol has no sheet).
const ChannelSheet* ChannelSheetOfProtocol(std::string_view protocol);

}  // namespace corvane::models
