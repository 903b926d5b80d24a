/*
 * Supplies the Host Link steps for the PLC template: points become records, records are packed
 * into frames, and a frame is read and published or a single value written. One handler serves all
 * units of the channel, so reading and writing each set the station on it before the first
 * request. A record with an empty area code stands for a point without a usable address, and
 * writing to it succeeds without sending anything.
 */
#include "driver/hostlink/collector.h"

#include <algorithm>

#include "driver/fatek/values.h"
#include "driver/hostlink/descriptor.h"
#include "driver/protocol.h"

namespace corvane::driver::hostlink {

namespace hp = protocol::hostlink;

namespace {

// Where a fault inside one point's decoding is logged.
const log::Log& DecodeFaults() {
  // Made on the first call and then shared by all collectors of this driver.
  static const log::Log l = log::Module("hostlink");
  return l;
}

}  // namespace

std::vector<Frame> genFrames(Table& table, const HostLinkChannel& option, plc::SlaverMap& slavers) {
  // The word limit ignores the area because it is the same for all. The width is at least one
  // word: a single bit has a ByteLen of 1, and 1 / 2 would give 0.
  return plc::GroupFrames(
      table, option.ReadTimeoutTimes, slavers, [](const std::string&) { return kFrameWords; },
      [](const plc::Entry<HostLinkPoint>& e) { return static_cast<uint32_t>(std::max(e.addr.ByteLen / 2, 1)); });
}

Result<HostLinkPoint> Collector::Parse(Device&, MeasurePoint& point) {
  HostLinkPoint rec;  // without an area: neither polled nor written
  const auto& dp = point.DevicePoint;
  if (dp.Addr.empty() || dp.Virtual) return rec;
  auto station = fatek::parseStation(dp.DevAddr);
  if (!station) return Fail(station.error());
  rec.StationNum = *station;
  std::string value_type(point.DevicePoint.ValueType);  // the address may settle it
  PointSpec spec{.PointID = dp.PointID,
                 .Addr = dp.Addr,
                 .Type = dp.Type,
                 .ValueType = value_type,
                 .IsArray = dp.IsArray};
  auto r = hostlink::parseAddress(spec, rec);
  // Parsing may have replaced the type, for example with "uint16". It is copied back before the
  // error test, so a point whose address fails can have its type changed too.
  point.DevicePoint.ValueType = value_type;
  if (!r) return Failf("parse address error: {}", r.error().What());
  return rec;
}

Result<> Collector::Read(Link& link, Frame& frame) {
  hp::Handler& h = *link.handler;
  h.GetOption().Station = static_cast<uint8_t>(frame.Station);
  const auto start = static_cast<uint16_t>(frame.Start);
  // Both ends belong to the frame: 100 to 109 is 10 words. A span of 65536 words would wrap to 0
  // in 16 bits, which the test for 0 catches.
  const auto count = static_cast<uint16_t>(frame.End - frame.Start + 1);
  if (frame.End < frame.Start || count == 0)
    return Failf("frame start or end address invalid: {} ~ {}", frame.Start, frame.End);
  // Stamped before the request, so a failed read moves the frame's time on as well.
  frame.Time = plc::SteadyClock::now();
  const log::Log& logger = Logger();

  auto data = h.Read(frame.area, start, count);
  // A failed read returns before any point is decoded, so nothing is published from it.
  if (!data) return Fail(data.error());
  DecodePoints(
      frame,
      [&](Entry& e) {
        MeasurePoint& p = *e.point;
        const auto& dp = p.DevicePoint;
        fatek::PointInfo info{.DeviceID = dp.DeviceID,
                              .PointID = dp.PointID,
                              .Type = dp.Type,
                              .ValueType = dp.ValueType,
                              .Virtual = dp.Virtual,
                              .IsArray = dp.IsArray};
        // The data begins at the frame's first word, so the decoder needs start to find the point:
        // word 105 in a frame from 100 lies 10 bytes in.
        fatek::Decoded d = fatek::decodePointValue(start, info, e.addr, *data);
        if (!d.unsupported.empty()) plc::StandardLog(d.unsupported);
        switch (d.shape) {
          case fatek::Decoded::Shape::Value: plc::Publish(p, d.value, logger); break;
          case fatek::Decoded::Shape::Items: plc::PublishItems(p, d.count, d.items, logger); break;
          case fatek::Decoded::Shape::None: break;
        }
      },
      DecodeFaults());
  return {};
}

Result<> Collector::Write(Link& link, MeasurePoint& point, const HostLinkPoint* rec, std::string_view text) {
  // This also covers virtual points, whose record Parse leaves without an area.
  if (!rec || rec->RegType.empty()) return {};  // no address: nothing to write
  hp::Handler& h = *link.handler;
  h.GetOption().Station = rec->StationNum;
  // A bit is written by rewriting its word, read just before under the same lock.
  auto bytes = fatek::getValueData(text, point.DevicePoint.ValueType, *rec, [&]() -> Result<std::vector<uint8_t>> {
    return h.Read(rec->RegType, rec->Addr, 1);
  });
  if (!bytes) return Fail(bytes.error());
  // Words go high byte first, so the added 0 becomes the low byte: a lone 0x41 is sent as 0x41
  // 0x00.
  if (bytes->size() == 1) bytes->push_back(0);  // a whole word
  return h.Write(rec->RegType, rec->Addr, *bytes);
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::hostlink
