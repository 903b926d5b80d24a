/*
 * Enters Host Link into the protocol table with its record, sheet and collector factory, and
 * supplies ParsePoint, which checks a point by running its station and address through the same
 * kind of parse that yields a Host Link point.
 */
#include "driver/hostlink/descriptor.h"

#include "driver/hostlink/address.h"
#include "driver/hostlink/collector.h"
#include "driver/hostlink/options.h"
#include "driver/protocol.h"

namespace corvane::driver::hostlink {

namespace {

// A point's address and unit as the collector will read them (virtual points and empty
// addresses have none).
Result<> ParsePoint(const models::DataChannel&, const models::DevicePoint& point) {
  if (point.Virtual || point.Addr.empty()) return {};
  // The station is parsed first, so a bad DevAddr is reported before a bad Addr.
  auto station = fatek::parseStation(point.DevAddr);
  if (!station) return Fail(station.error());
  std::string value_type = point.ValueType;
  HostLinkPoint rec;
  PointSpec spec{.PointID = point.PointID, .Addr = point.Addr, .Type = point.Type, .ValueType = value_type,
                 .IsArray = point.IsArray};
  // rec is dropped when the function returns; the caller learns just whether the parse succeeded
  // and, if not, why.
  if (auto r = hostlink::parseAddress(spec, rec); !r) return Failf("parse address error: {}", r.error().What());
  return {};
}

}  // namespace

void Register() {
  RegisterProtocol({
      .package = "hostlink",
      .keys = {{.key = kProtocol,
                .record = HostLinkChannel::kKey,
                .start = StartRule::Always(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<HostLinkChannel>()},
      .sheets = {models::MakeSheet<HostLinkChannel, HostLinkChannel::Sheet>("HostLink", 11, kProtocol)},
      .parse_address = ParsePoint,
  });
}

}  // namespace corvane::driver::hostlink
