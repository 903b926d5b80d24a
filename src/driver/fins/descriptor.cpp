/*
 * Enters FINS in the protocol table at start-up. Both protocol keys get the same record, start
 * rule and collector factory, so they differ only in their key text. The address check runs the
 * driver's own parsers and keeps nothing of what they return.
 */
#include "driver/fins/descriptor.h"

#include "driver/fins/collector.h"
#include "driver/fins/options.h"
#include "driver/protocol.h"

namespace corvane::driver::fins {

namespace {

// A point's device and point address as the collector reads them.
Result<> CheckAddress(const models::DataChannel&, const models::DevicePoint& p) {
  // The device address is tested first and its error is passed on unchanged; only an error in the
  // point address gets a prefix.
  if (auto d = parseDeviceAddress(p.DevAddr); !d) return Fail(d.error());
  if (auto a = parseAddress({p.Addr, p.Type, p.ValueType, p.PointID}); !a)
    return Failf("parse address error: {}", a.error().What());
  return {};
}

}  // namespace

void Register() {
  const auto key = [](std::string_view k) {
    return ProtocolKey{.key = k,
                       .record = FinsChannel::kKey,
                       .start = StartRule::NeedsRecord(),
                       .checks_record = true,
                       .factory = NewCollector};
  };
  RegisterProtocol({
      .package = "fins",
      .keys = {key(kProtocolTCP), key(kProtocolUDP)},
      .records = {&models::RecordKindOf<FinsChannel>()},
      .sheets = {models::MakeSheet<FinsChannel, FinsChannel::Sheet>("Fins", 8, kProtocolTCP)},
      .parse_address = CheckAddress,
  });
}

}  // namespace corvane::driver::fins
