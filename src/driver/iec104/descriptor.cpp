/*
 * Enters IEC 104 into the protocol table with its record, sheet and collector factory, and
 * supplies ParsePoint, which uses the same ParseAddress as the collector, so an address refused
 * here is also refused there.
 */
#include "driver/iec104/descriptor.h"

#include "driver/iec104/collector.h"
#include "driver/iec104/options.h"
#include "driver/iec104/points.h"
#include "driver/protocol.h"

namespace corvane::driver::iec104 {

namespace {

// A point's address as the collector will read it (virtual points and empty addresses have none).
Result<> ParsePoint(const models::DataChannel&, const models::DevicePoint& point) {
  if (point.Virtual || point.Addr.empty()) return {};
  auto a = ParseAddress(point.Addr, point.Type);
  // The parsed address itself is discarded; success or the error is the whole result.
  if (!a) return Fail(a.error());
  return {};
}

}  // namespace

void Register() {
  RegisterProtocol({
      .package = "iec104",
      .keys = {{.key = kProtocol,
                .record = IEC104Channel::kKey,
                .start = StartRule::NeedsRecord(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<IEC104Channel>()},
      .sheets = {models::MakeSheet<IEC104Channel, IEC104Channel::Sheet>("IEC104", 14, kProtocol)},
      .parse_address = ParsePoint,
  });
}

}  // namespace corvane::driver::iec104
