/*
 * Enters FATEK in the protocol table, joining the protocol key, the collector's factory, the
 * option record, the sheet and the address check. The check runs parseStation and parseAddress
 * just as the collector's Parse does, so both accept and refuse the same texts. Its parsed record
 * is thrown away and only the verdict returned.
 */
#include "driver/fatek/descriptor.h"

#include "driver/fatek/address.h"
#include "driver/fatek/collector.h"
#include "driver/fatek/options.h"
#include "driver/protocol.h"

namespace corvane::driver::fatek {

namespace {

// A point's address and station as the collector will read them (virtual points and empty
// addresses have none).
Result<> ParsePoint(const models::DataChannel&, const models::DevicePoint& point) {
  if (point.Virtual || point.Addr.empty()) return {};
  auto station = parseStation(point.DevAddr);
  if (!station) return Fail(station.error());
  // parseAddress may rewrite the value type; it gets a copy, so checking a point leaves the point
  // unchanged.
  std::string value_type = point.ValueType;
  Record rec;
  PointSpec spec{.PointID = point.PointID, .Addr = point.Addr, .Type = point.Type, .ValueType = value_type,
                 .IsArray = point.IsArray};
  if (auto r = parseAddress(spec, rec); !r) return Failf("parse address error: {}", r.error().What());
  return {};
}

}  // namespace

void Register() {
  RegisterProtocol({
      .package = "fatek",
      .keys = {{.key = kProtocol,
                .record = FatekChannel::kKey,
                .start = StartRule::Always(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<FatekChannel>()},
      .sheets = {models::MakeSheet<FatekChannel, FatekChannel::Sheet>("FATEK", 25, kProtocol)},
      .parse_address = ParsePoint,
  });
}

}  // namespace corvane::driver::fatek
