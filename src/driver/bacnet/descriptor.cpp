#include "driver/bacnet/descriptor.h"

#include "driver/bacnet/collector.h"
#include "driver/bacnet/options.h"
#include "driver/protocol.h"

namespace corvane::driver::bacnet {

namespace {

// A point's device and point address as the collector will read them (virtual points and
// empty addresses have none).
Result<> ParsePoint(const models::DataChannel&, const models::DevicePoint& point) {
  if (point.Virtual || point.Addr.empty()) return {};
  if (point.DevAddr.empty()) return Fail("device address is emptry");
  if (auto d = ParseDeviceAddress(point.DevAddr); !d) return Fail(d.error());
  if (auto a = parseAddress(point); !a) return Failf("parse address error: {}", a.error().What());
  return {};
}

}  // namespace

void Register() {
  // Built whatever the options hold; the collector itself refuses a row without its record.
  RegisterProtocol({
      .package = "bacnet",
      .keys = {{.key = kProtocol,
                .record = BacnetChannel::kKey,
                .start = StartRule::Always(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<BacnetChannel>()},
      .sheets = {models::MakeSheet<BacnetChannel, BacnetChannel::Sheet>("BACnet_IP", 24, kProtocol)},
      .parse_address = ParsePoint,
  });
}

}  // namespace corvane::driver::bacnet
