#include "driver/bacnet/descriptor.h"

#include "driver/bacnet/options.h"
#include "driver/protocol.h"

namespace corvane::driver::bacnet {

void Register() {
  // Built whatever the options hold; the collector itself refuses a row without its record.
  RegisterProtocol({
      .package = "bacnet",
      .keys = {{.key = kProtocol, .record = BacnetChannel::kKey, .start = StartRule::Always(), .checks_record = true}},
      .records = {&models::RecordKindOf<BacnetChannel>()},
      .sheets = {models::MakeSheet<BacnetChannel, BacnetChannel::Sheet>("BACnet_IP", 24, kProtocol)},
  });
}

}  // namespace corvane::driver::bacnet
