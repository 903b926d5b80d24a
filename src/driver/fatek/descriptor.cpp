#include "driver/fatek/descriptor.h"

#include "driver/fatek/options.h"
#include "driver/protocol.h"

namespace corvane::driver::fatek {

void Register() {
  // Built whatever the options hold; the collector itself refuses a row without its record.
  RegisterProtocol({
      .package = "fatek",
      .keys = {{.key = kProtocol, .record = FatekChannel::kKey, .start = StartRule::Always(), .checks_record = true}},
      .records = {&models::RecordKindOf<FatekChannel>()},
      .sheets = {models::MakeSheet<FatekChannel, FatekChannel::Sheet>("FATEK", 25, kProtocol)},
  });
}

}  // namespace corvane::driver::fatek
