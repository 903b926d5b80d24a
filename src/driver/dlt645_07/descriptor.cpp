/*
 * Enters the DLT645-2007 protocol into the protocol table, tying its key, its start rule and its
 * sheet to the same dl645 option record.
 */
#include "driver/dlt645_07/descriptor.h"

#include "driver/dlt645_07/options.h"
#include "driver/protocol.h"

namespace corvane::driver::dlt645_07 {

void Register() {
  RegisterProtocol({
      .package = "dlt645_07",
      .keys = {{.key = kProtocol,
                .record = DL645Channel::kKey,
                .start = StartRule::NeedsRecordWarn(kNoRecord),
                .checks_record = true}},
      .records = {&models::RecordKindOf<DL645Channel>()},
      .sheets = {models::MakeSheet<DL645Channel, DL645Channel::SerialSheet>("DLT645-2007", 7, kProtocol)},
  });
}

}  // namespace corvane::driver::dlt645_07
