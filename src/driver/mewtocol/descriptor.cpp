/*
 * Enters the MEWTOCOL protocol into the protocol table. Register hands over the key with its
 * collector factory, the option record, the sheet and ParsePoint, which checks a point by running
 * the station and address parsers and then drops the parsed record.
 */
#include "driver/mewtocol/descriptor.h"

#include "driver/mewtocol/address.h"
#include "driver/mewtocol/collector.h"
#include "driver/mewtocol/options.h"
#include "driver/protocol.h"

namespace corvane::driver::mewtocol {

namespace {

// A point's address and station as the collector will read them (virtual points and empty
// addresses have none).
Result<> ParsePoint(const models::DataChannel&, const models::DevicePoint& point) {
  if (point.Virtual || point.Addr.empty()) return {};
  auto station = parseStation(point.DevAddr);
  // The station is checked first, so a point with a bad station and a bad address reports only the
  // station's error, without the "parse address error" prefix.
  if (!station) return Fail(station.error());
  std::string value_type = point.ValueType;
  MewtocolPoint rec;
  PointSpec spec{.PointID = point.PointID, .Addr = point.Addr, .Type = point.Type, .ValueType = value_type,
                 .IsArray = point.IsArray};
  if (auto r = mewtocol::parseAddress(spec, rec); !r) return Failf("parse address error: {}", r.error().What());
  return {};
}

}  // namespace

void Register() {
  RegisterProtocol({
      .package = "mewtocol",
      .keys = {{.key = kProtocol,
                .record = MewtocolChannel::kKey,
                .start = StartRule::Always(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<MewtocolChannel>()},
      .sheets = {models::MakeSheet<MewtocolChannel, MewtocolChannel::Sheet>("MEWTOCOL", 12, kProtocol)},
      .parse_address = ParsePoint,
  });
}

}  // namespace corvane::driver::mewtocol
