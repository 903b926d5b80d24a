/*
 * Registers one protocol entry that ties the key to its channel record, collector factory and
 * sheet. The entry and the sheet both take kProtocol, so changing that constant changes both
 * together.
 */
#include "driver/keyence/descriptor.h"

#include "driver/keyence/collector.h"
#include "driver/keyence/options.h"
#include "driver/protocol.h"

namespace corvane::driver::keyence {

void Register() {
  RegisterProtocol({
      .package = "keyence",
      .keys = {{.key = kProtocol,
                .record = KeyenceChannel::kKey,
                .start = StartRule::NeedsRecord(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<KeyenceChannel>()},
      .sheets = {models::MakeSheet<KeyenceChannel, KeyenceChannel::Sheet>("KEYENCE", 16, kProtocol)},
  });
}

}  // namespace corvane::driver::keyence
