/*
 * Enters one protocol package with two sheets that share a single option record, so channels of
 * both sheets have the same link fields and differ in protocol key.
 */
#include "driver/cjt188/descriptor.h"

#include "driver/cjt188/options.h"
#include "driver/protocol.h"

namespace corvane::driver::cjt188 {

void Register() {
  using Sheet = CJ188Channel::SerialSheet;
  RegisterProtocol({
      .package = "cjt188",
      .records = {&models::RecordKindOf<CJ188Channel>()},
      .sheets = {models::MakeSheet<CJ188Channel, Sheet>("CJT188-2004", 2, kProtocol2004),
                 models::MakeSheet<CJ188Channel, Sheet>("CJT188-2018", 3, kProtocol2018)},
  });
}

}  // namespace corvane::driver::cjt188
