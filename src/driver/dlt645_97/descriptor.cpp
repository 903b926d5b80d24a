/*
 * Enters the DLT645-1997 protocol into the protocol table with its collector factory and a point
 * check. The option record and the start warning are shared with the 2007 edition.
 */
#include "driver/dlt645_97/descriptor.h"

#include "driver/dlt645_07/collector.h"
#include "driver/dlt645_07/descriptor.h"
#include "driver/dlt645_07/options.h"
#include "driver/dlt645_97/collector.h"
#include "driver/protocol.h"

namespace corvane::driver::dlt645_97 {

using dlt645_07::DL645Channel;

namespace {

// A point's meter address and data item as the collector will read them.
Result<> ParsePoint(const models::DataChannel&, const models::DevicePoint& point) {
  // Uses the same parser and table as the collector, so a point accepted here also parses when the
  // channel starts. Only the verdict matters; the record is dropped.
  auto r = dlt645_07::parsePoint(Items(), point);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

void Register() {
  RegisterProtocol({
      .package = "dlt645_97",
      .keys = {{.key = kProtocol,
                .record = DL645Channel::kKey,
                .start = StartRule::NeedsRecordWarn(dlt645_07::kNoRecord),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<DL645Channel>()},
      .sheets = {models::MakeSheet<DL645Channel, DL645Channel::SerialSheet>("DLT645-1997", 6, kProtocol)},
      .parse_address = ParsePoint,
  });
}

}  // namespace corvane::driver::dlt645_97
