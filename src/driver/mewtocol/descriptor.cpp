#include "driver/mewtocol/descriptor.h"

#include "driver/mewtocol/options.h"
#include "driver/protocol.h"

namespace corvane::driver::mewtocol {

void Register() {
  RegisterProtocol({
      .package = "mewtocol",
      .keys = {{.key = kProtocol,
                .record = MewtocolChannel::kKey,
                .start = StartRule::NeedsRecord(),
                .checks_record = true}},
      .records = {&models::RecordKindOf<MewtocolChannel>()},
      .sheets = {models::MakeSheet<MewtocolChannel, MewtocolChannel::Sheet>("MEWTOCOL", 12, kProtocol)},
  });
}

}  // namespace corvane::driver::mewtocol
