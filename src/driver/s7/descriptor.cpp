/*
 * Enters S7 in the protocol table, tying the protocol key to its option record, sheet, collector
 * factory and address check.
 */
#include "driver/s7/descriptor.h"

#include "driver/protocol.h"
#include "driver/s7/collector.h"
#include "driver/s7/options.h"
#include "driver/s7/point.h"

namespace corvane::driver::s7 {

namespace {

// A point's address as the collector will read it (virtual points and empty addresses have none).
Result<> ParsePoint(const models::DataChannel&, const models::DevicePoint& point) {
  if (point.Virtual || point.Addr.empty()) return {};
  // ParseAddress rewrites the value type of bool points to "bit", so it is given a copy and the
  // checked row stays as it is. The parsed address is dropped; only success or the error counts.
  std::string value_type = point.ValueType;
  auto p = ParseAddress(point.Addr, point.Type, value_type, point.IsArray);
  if (!p) return Fail(p.error());
  return {};
}

}  // namespace

void Register() {
  RegisterProtocol({
      .package = "s7",
      .keys = {{.key = kProtocol,
                .record = S7Channel::kKey,
                .start = StartRule::NeedsRecord(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<S7Channel>()},
      .sheets = {models::MakeSheet<S7Channel, S7Channel::Sheet>("S7", 21, kProtocol)},
      .parse_address = ParsePoint,
  });
}

}  // namespace corvane::driver::s7
