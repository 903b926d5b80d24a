#include "driver/dlt645_97/descriptor.h"

#include "driver/dlt645_07/descriptor.h"
#include "driver/dlt645_07/options.h"
#include "driver/protocol.h"

namespace corvane::driver::dlt645_97 {

using dlt645_07::DL645Channel;

void Register() {
  RegisterProtocol({
      .package = "dlt645_97",
      .keys = {{.key = kProtocol,
                .record = DL645Channel::kKey,
                .start = StartRule::NeedsRecordWarn(dlt645_07::kNoRecord),
                .checks_record = true}},
      .records = {&models::RecordKindOf<DL645Channel>()},
      .sheets = {models::MakeSheet<DL645Channel, DL645Channel::SerialSheet>("DLT645-1997", 6, kProtocol)},
  });
}

}  // namespace corvane::driver::dlt645_97
