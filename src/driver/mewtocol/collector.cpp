/*
 * Polls and writes the points of a MEWTOCOL channel over one link. Parse turns each point's
 * address into a record, genFrames groups the records into frames, and Read fetches a frame and
 * hands its values to the points it covers. Contact areas travel as lists of states and data areas
 * as bytes of words, so Read and Write both branch on the area. The link's handler holds the
 * station number as state, which has to be set before each request.
 */
#include "driver/mewtocol/collector.h"

#include <algorithm>

#include "driver/fatek/values.h"
#include "driver/mewtocol/descriptor.h"
#include "driver/mewtocol/values.h"
#include "driver/protocol.h"

namespace corvane::driver::mewtocol {

namespace mp = protocol::mewtocol;

namespace {

// Where a fault inside one point's decoding is logged.
const log::Log& DecodeFaults() {
  static const log::Log l = log::Module("mewtocol");
  return l;
}

}  // namespace

std::vector<Frame> genFrames(Table& table, const MewtocolChannel& option, plc::SlaverMap& slavers) {
  return plc::GroupFrames(
      table, option.ReadTimeoutTimes, slavers,
      [](const std::string& area) { return IsContactArea(area) ? kFrameContacts : kFrameWords; },
      [](const plc::Entry<MewtocolPoint>& e) {
        // A contact array is read whole: it spans its size.
        if (IsContactArea(e.addr.RegType) && e.point->DevicePoint.IsArray)
          return static_cast<uint32_t>(std::max(e.addr.ArraySize, 1));
        // Data points span words, two bytes each: a float32 of 4 bytes takes 2, and a length of 0
        // or 1 still takes 1.
        return static_cast<uint32_t>(std::max(e.addr.ByteLen / 2, 1));
      });
}

Result<MewtocolPoint> Collector::Parse(Device&, MeasurePoint& point) {
  MewtocolPoint rec;  // without an area: neither polled nor written
  const auto& dp = point.DevicePoint;
  if (dp.Addr.empty() || dp.Virtual) return rec;
  auto station = parseStation(dp.DevAddr);
  if (!station) return Fail(station.error());
  // The address parser leaves the station alone, so it is filled in here.
  rec.StationNum = *station;
  // The parser needs a string it can change, so it works on this copy, which is written back below
  // whether or not parsing succeeded.
  std::string value_type(point.DevicePoint.ValueType);  // the address may settle it
  PointSpec spec{.PointID = dp.PointID,
                 .Addr = dp.Addr,
                 .Type = dp.Type,
                 .ValueType = value_type,
                 .IsArray = dp.IsArray};
  auto r = mewtocol::parseAddress(spec, rec);
  point.DevicePoint.ValueType = value_type;
  if (!r) return Failf("parse address error: {}", r.error().What());
  return rec;
}

Result<> Collector::Read(Link& link, Frame& frame) {
  mp::Handler& h = *link.handler;
  // One handler serves the frames of different stations, so the station left by the previous
  // request must be replaced first.
  h.GetOption().Station = static_cast<uint8_t>(frame.Station);
  const auto start = static_cast<uint16_t>(frame.Start);
  const auto count = static_cast<uint16_t>(frame.End - frame.Start + 1);
  // The count is held in 16 bits, so a frame from 0 to 65535 would wrap to 0 and is refused along
  // with a reversed range.
  if (frame.End < frame.Start || count == 0)
    return Failf("frame start or end address invalid: {} ~ {}", frame.Start, frame.End);
  // Stamped before the request goes out, so a failed read also moves the frame's time.
  frame.Time = plc::SteadyClock::now();
  const log::Log& logger = Logger();

  if (IsContactArea(frame.area)) {
    auto states = h.ReadStatus(frame.area, start, count);
    if (!states) return Fail(states.error());
    decodeBitPoints(frame, *states);
    return {};
  }
  const std::string_view code = DataCode(frame.area);
  if (code.empty()) return {};  // no area of this protocol: nothing to read
  auto data = h.ReadData(code, start, count);
  if (!data) return Fail(data.error());
  // Each point is decoded from the same reply, with the frame's start telling decodePointValue
  // where the data begins.
  DecodePoints(
      frame,
      [&](Entry& e) {
        MeasurePoint& p = *e.point;
        const auto& dp = p.DevicePoint;
        PointInfo info{.DeviceID = dp.DeviceID,
                       .PointID = dp.PointID,
                       .Type = dp.Type,
                       .ValueType = dp.ValueType,
                       .Virtual = dp.Virtual,
                       .IsArray = dp.IsArray};
        Decoded d = decodePointValue(start, info, e.addr, *data);
        // A value type that could not be decoded is only reported; the other points of the frame
        // are still handled.
        if (!d.unsupported.empty()) plc::StandardLog(d.unsupported);
        switch (d.shape) {
          case Decoded::Shape::Value: plc::Publish(p, d.value, logger); break;
          case Decoded::Shape::Items: plc::PublishItems(p, d.count, d.items, logger); break;
          case Decoded::Shape::None: break;
        }
      },
      DecodeFaults());
  return {};
}

void Collector::decodeBitPoints(Frame& frame, const std::vector<bool>& states) {
  const log::Log& logger = Logger();
  DecodePoints(
      frame,
      [&](Entry& e) {
        MeasurePoint& p = *e.point;
        const auto& dp = p.DevicePoint;
        // Points of other types in a contact area are not published from a read, although Write
        // accepts them.
        if (dp.Virtual || dp.Type != "bool") return;
        const uint32_t addr = e.addr.Addr;
        if (!dp.IsArray) {
          if (addr < frame.Start || addr > frame.End) return;
          // States are indexed from the frame's first contact: in a frame from 16 to 31, contact
          // 31 is state 15.
          const size_t at = addr - frame.Start;
          if (at < states.size()) plc::Publish(p, Value(static_cast<bool>(states[at])), logger);
          return;
        }
        const auto size = static_cast<uint16_t>(e.addr.ArraySize);
        // The array must lie wholly inside the frame; the zero test comes first because size - 1
        // would otherwise move the end below the start.
        if (size == 0 || addr < frame.Start || addr + size - 1 > frame.End) return;
        const size_t at = addr - frame.Start;
        // Contacts beyond the states received stay as they are.
        if (at + size > states.size()) return;
        ValueList list;
        list.reserve(size);
        for (size_t k = 0; k < size; ++k) list.emplace_back(static_cast<bool>(states[at + k]));
        plc::PublishStates(p, list, logger);
      },
      DecodeFaults());
}

Result<> Collector::Write(Link& link, MeasurePoint& point, const MewtocolPoint* rec, std::string_view text) {
  if (!rec || rec->RegType.empty()) return {};  // no address: nothing to write
  mp::Handler& h = *link.handler;
  // Set before anything is sent, since encodeValue may call back to read the word and must reach
  // the same station as the write.
  h.GetOption().Station = rec->StationNum;
  if (IsContactArea(rec->RegType)) {
    // Every point of a contact area, whatever its type, writes one contact state.
    auto on = fatek::parseFlag(text);
    if (!on) return Fail(on.error());
    return h.WriteStatus(rec->RegType, rec->Addr, {*on});
  }
  const std::string_view code = DataCode(rec->RegType);
  // A bit is written by rewriting its word, read just before under the same lock.
  auto bytes = encodeValue(text, point.DevicePoint.ValueType, *rec, [&]() -> Result<std::vector<uint8_t>> {
    // Reads just the one word that holds the bit, so that its other bits can be kept.
    return h.ReadData(code, rec->Addr, 1);
  });
  // When the text cannot be encoded, or the word cannot be read, nothing is written to the device.
  if (!bytes) return Fail(bytes.error());
  return h.WriteData(code, rec->Addr, *bytes);
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::mewtocol
