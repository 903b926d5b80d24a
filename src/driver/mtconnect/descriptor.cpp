/*
 * Enters the MTConnect protocol in the protocol table with one call: Register ties the protocol
 * key to its option record, the collector factory and the import sheet, so that channels are built
 * through NewCollector.
 */
#include "driver/mtconnect/descriptor.h"

#include "driver/mtconnect/collector.h"
#include "driver/mtconnect/options.h"
#include "driver/protocol.h"

namespace corvane::driver::mtconnect {

void Register() {
  RegisterProtocol({
      .package = "mtconnect",
      .keys = {{.key = kProtocol, .record = MTConnectChannel::kKey, .start = StartRule::Always(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<MTConnectChannel>()},
      .sheets = {models::MakeSheet<MTConnectChannel, MTConnectChannel::Sheet>("MTConnect", 18, kProtocol)},
  });
}

}  // namespace corvane::driver::mtconnect
