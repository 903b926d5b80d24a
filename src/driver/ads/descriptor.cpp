/*
 * Enters the ADS protocol in the protocol table with its record, sheet, collector factory and an
 * address check that runs the collector's own parseAddress, so an address is judged by the same
 * rules in both places.
 */
#include "driver/ads/descriptor.h"

#include "driver/ads/collector.h"
#include "driver/ads/options.h"
#include "driver/protocol.h"

namespace corvane::driver::ads {

namespace {

// A point's address as the collector reads it.
Result<> CheckAddress(const models::DataChannel&, const models::DevicePoint& p) {
  // Only success matters here; the parsed record is dropped.
  if (auto a = parseAddress({p.Addr, p.Type, p.ValueType, p.IsArray}); !a)
    return Failf("parse address error: {}", a.error().What());
  return {};
}

}  // namespace

void Register() {
  RegisterProtocol({
      .package = "ads",
      .keys = {{.key = kProtocol,
                .record = AdsChannel::kKey,
                .start = StartRule::NeedsRecord(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<AdsChannel>()},
      .sheets = {models::MakeSheet<AdsChannel, AdsChannel::Sheet>("ADS", 13, kProtocol)},
      .parse_address = CheckAddress,
  });
}

}  // namespace corvane::driver::ads
