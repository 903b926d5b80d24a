#include "driver/logix/descriptor.h"

#include "driver/logix/address.h"
#include "driver/logix/collector.h"
#include "driver/logix/options.h"
#include "driver/protocol.h"

namespace corvane::driver::logix {

namespace {

// A point's address as the collector reads it.
Result<> CheckAddress(const models::DataChannel&, const models::DevicePoint& p) {
  if (p.Virtual || p.Addr.empty()) return {};
  if (auto a = parseAddress(p.Addr, p.IsArray, p.PointID); !a) return Failf("parse address error: {}", a.error().What());
  return {};
}

}  // namespace

void Register() {
  // Built whatever the options hold; the collector itself refuses a row without its record.
  RegisterProtocol({
      .package = "logix",
      .keys = {{.key = kProtocol,
                .record = CIPChannel::kKey,
                .start = StartRule::Always(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<CIPChannel>()},
      .sheets = {models::MakeSheet<CIPChannel, CIPChannel::Sheet>("AB_CIP", 4, kProtocol)},
      .parse_address = CheckAddress,
  });
}

}  // namespace corvane::driver::logix
