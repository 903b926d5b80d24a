/*
 * Connects the link records to the generic ImportRow and ExportRow templates, with the sheet type
 * given as template argument choosing which columns are read or written.
 */
#include "models/link_options.h"

namespace corvane::models {

Result<> LinkChannel::ImportRTU(const common::Row& row, const common::ExcelRowReader& h) {
  return ImportRow<SerialSheet>(*this, row, h);
}
Cells LinkChannel::ExportRTU(Cells row) const { return ExportRow<SerialSheet>(*this, std::move(row)); }
Result<> LinkChannel::ImportTCP(const common::Row& row, const common::ExcelRowReader& h) {
  return ImportRow<NetworkSheet>(*this, row, h);
}
Cells LinkChannel::ExportTCP(Cells row) const { return ExportRow<NetworkSheet>(*this, std::move(row)); }

// Sheet here is the record's own nested layout, separate from the two that LinkChannel offers.
Result<> SerialPLCChannel::Import(const common::Row& row, const common::ExcelRowReader& h) {
  return ImportRow<Sheet>(*this, row, h);
}
Cells SerialPLCChannel::Export(Cells row) const { return ExportRow<Sheet>(*this, std::move(row)); }

}  // namespace corvane::models
