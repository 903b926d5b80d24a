/*
 * Joins the protocol's pure decoders to the point pipeline. decodePoint describes the frame and
 * the point to the bit or the register decoder, logs the messages that come back, then publishes
 * according to the shape of the result.
 */
#include "driver/modbus/decode.h"

namespace corvane::driver::modbus {

namespace mb = protocol::modbus;

mb::PointInfo pointInfo(const MeasurePoint& p) {
  return mb::PointInfo{p.DevicePoint.DeviceID, p.DevicePoint.PointID, p.DevicePoint.Type, p.DevicePoint.ValueType,
                       p.DevicePoint.Virtual, p.IsArray};
}

void decodePoint(const Frame& frame, Entry& entry, std::span<const uint8_t> data, const log::Log& logger) {
  MeasurePoint& p = *entry.point;
  const bool bits = frame.area == 1 || frame.area == 2;
  // Only the bit path drops virtual points here; for registers the Virtual flag reaches the
  // decoder through pointInfo.
  if (bits && p.DevicePoint.Virtual) return;
  const mb::FrameRange range{frame.area, static_cast<uint16_t>(frame.Start), static_cast<uint16_t>(frame.End)};
  const mb::PointInfo info = pointInfo(p);
  const mb::Decoded d = bits ? mb::decodeStatePoint(range, info, entry.addr, data)
                             : mb::decodePointValueFromNumber(range, info, entry.addr, data);
  // Logged before the shape is looked at, so a point that yields no value still gets its messages
  // into the log.
  for (const auto& m : d.messages) {
    switch (m.Level) {
      case mb::LogLevel::Error: logger.Error("{}", m.Text); break;
      case mb::LogLevel::Warn: logger.Warn("{}", m.Text); break;
      case mb::LogLevel::Info: logger.Info("{}", m.Text); break;
    }
  }
  switch (d.shape) {
    case mb::Decoded::Shape::None: break;
    case mb::Decoded::Shape::Value: plc::Publish(p, d.value, logger); break;
    case mb::Decoded::Shape::Items: plc::PublishItems(p, d.count, d.items, logger); break;
    case mb::Decoded::Shape::States: plc::PublishStates(p, d.value.AsList(), logger); break;
  }
}

}  // namespace corvane::driver::modbus
