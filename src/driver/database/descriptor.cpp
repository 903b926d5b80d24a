/*
 * Adds the "Database" protocol to the protocol table, tying its key to the collector factory, the
 * option record and the import sheet.
 */
#include "driver/database/descriptor.h"

#include "driver/database/collector.h"
#include "driver/database/options.h"
#include "driver/protocol.h"

namespace corvane::driver::database {

void Register() {
  // The start rule, record kind and sheet all rest on DatabaseChannel, so they change together.
  RegisterProtocol({
      .package = "database",
      .keys = {{.key = kProtocol, .record = DatabaseChannel::kKey, .start = StartRule::NeedsRecord(), .factory = NewCollector}},
      .records = {&models::RecordKindOf<DatabaseChannel>()},
      .sheets = {models::MakeSheet<DatabaseChannel, DatabaseChannel::Sheet>("Database", 5, kProtocol)},
  });
}

}  // namespace corvane::driver::database
