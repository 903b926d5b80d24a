#include "driver/ads/descriptor.h"

#include "driver/ads/options.h"
#include "driver/protocol.h"

namespace corvane::driver::ads {

void Register() {
  RegisterProtocol({
      .package = "ads",
      .keys = {{.key = kProtocol,
                .record = AdsChannel::kKey,
                .start = StartRule::NeedsRecord(),
                .checks_record = true}},
      .records = {&models::RecordKindOf<AdsChannel>()},
      .sheets = {models::MakeSheet<AdsChannel, AdsChannel::Sheet>("ADS", 13, kProtocol)},
  });
}

}  // namespace corvane::driver::ads
