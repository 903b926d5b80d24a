#include "driver/iec104/descriptor.h"

#include "driver/iec104/options.h"
#include "driver/protocol.h"

namespace corvane::driver::iec104 {

void Register() {
  RegisterProtocol({
      .package = "iec104",
      .keys = {{.key = kProtocol,
                .record = IEC104Channel::kKey,
                .start = StartRule::NeedsRecord(),
                .checks_record = true}},
      .records = {&models::RecordKindOf<IEC104Channel>()},
      .sheets = {models::MakeSheet<IEC104Channel, IEC104Channel::Sheet>("IEC104", 14, kProtocol)},
  });
}

}  // namespace corvane::driver::iec104
