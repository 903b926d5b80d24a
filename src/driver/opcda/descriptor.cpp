/*
 * Enters the OPC DA protocol in the protocol table: Register ties the key to its option record,
 * the collector factory and the import sheet, and gives the start rule its own error text for the
 * record.
 */
#include "driver/opcda/descriptor.h"

#include "driver/opcda/collector.h"
#include "driver/opcda/options.h"
#include "driver/protocol.h"

namespace corvane::driver::opcda {

void Register() {
  RegisterProtocol({
      .package = "opcda",
      .keys = {{.key = kProtocol,
                .record = OpcDaChannel::kKey,
                // The message ends in a blank and takes no argument.
                .start = StartRule::NeedsRecordError("opc da data channel options "),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<OpcDaChannel>()},
      .sheets = {models::MakeSheet<OpcDaChannel, OpcDaChannel::Sheet>("OPC DA", 19, kProtocol)},
  });
}

}  // namespace corvane::driver::opcda
