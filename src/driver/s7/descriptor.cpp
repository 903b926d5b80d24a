#include "driver/s7/descriptor.h"

#include "driver/protocol.h"
#include "driver/s7/options.h"

namespace corvane::driver::s7 {

void Register() {
  RegisterProtocol({
      .package = "s7",
      .keys = {{.key = kProtocol, .record = S7Channel::kKey, .start = StartRule::NeedsRecord(), .checks_record = true}},
      .records = {&models::RecordKindOf<S7Channel>()},
      .sheets = {models::MakeSheet<S7Channel, S7Channel::Sheet>("S7", 21, kProtocol)},
  });
}

}  // namespace corvane::driver::s7
