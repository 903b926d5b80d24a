/*
 * Enters the "MC" key in the protocol table together with its option record, its import sheet and
 * the factory of its collector, so that one Register call makes the protocol known to the program.
 */
#include "driver/melsec/descriptor.h"

#include "driver/melsec/collector.h"
#include "driver/melsec/options.h"
#include "driver/protocol.h"

namespace corvane::driver::melsec {

void Register() {
  RegisterProtocol({
      .package = "melsec",
      .keys = {{.key = kProtocol,
                .record = MelsecChannel::kKey,
                .start = StartRule::NeedsRecord(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<MelsecChannel>()},
      .sheets = {models::MakeSheet<MelsecChannel, MelsecChannel::Sheet>("MC", 15, kProtocol)},
  });
}

}  // namespace corvane::driver::melsec
