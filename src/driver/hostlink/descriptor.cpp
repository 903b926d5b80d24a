#include "driver/hostlink/descriptor.h"

#include "driver/hostlink/options.h"
#include "driver/protocol.h"

namespace corvane::driver::hostlink {

void Register() {
  RegisterProtocol({
      .package = "hostlink",
      .keys = {{.key = kProtocol,
                .record = HostLinkChannel::kKey,
                .start = StartRule::NeedsRecord(),
                .checks_record = true}},
      .records = {&models::RecordKindOf<HostLinkChannel>()},
      .sheets = {models::MakeSheet<HostLinkChannel, HostLinkChannel::Sheet>("HostLink", 11, kProtocol)},
  });
}

}  // namespace corvane::driver::hostlink
