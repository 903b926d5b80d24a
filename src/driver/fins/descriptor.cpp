#include "driver/fins/descriptor.h"

#include "driver/fins/options.h"
#include "driver/protocol.h"

namespace corvane::driver::fins {

void Register() {
  const auto key = [](std::string_view k) {
    return ProtocolKey{.key = k, .record = FinsChannel::kKey, .start = StartRule::NeedsRecord(), .checks_record = true};
  };
  RegisterProtocol({
      .package = "fins",
      .keys = {key(kProtocolTCP), key(kProtocolUDP)},
      .records = {&models::RecordKindOf<FinsChannel>()},
      .sheets = {models::MakeSheet<FinsChannel, FinsChannel::Sheet>("Fins", 8, kProtocolTCP)},
  });
}

}  // namespace corvane::driver::fins
