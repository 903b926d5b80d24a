#include "driver/logix/descriptor.h"

#include "driver/logix/options.h"
#include "driver/protocol.h"

namespace corvane::driver::logix {

void Register() {
  // Built whatever the options hold; the collector itself refuses a row without its record.
  RegisterProtocol({
      .package = "logix",
      .keys = {{.key = kProtocol, .record = CIPChannel::kKey, .start = StartRule::Always(), .checks_record = true}},
      .records = {&models::RecordKindOf<CIPChannel>()},
      .sheets = {models::MakeSheet<CIPChannel, CIPChannel::Sheet>("AB_CIP", 4, kProtocol)},
  });
}

}  // namespace corvane::driver::logix
