/*
 * Builds a point's record in two stages, device address first and point address second, so a bad
 * point address still yields a record that names the slave.
 */
#include "driver/modbus/point.h"

namespace corvane::driver::modbus {

namespace mb = protocol::modbus;

Result<Record> parsePoint(MeasurePoint& point, bool lora, const log::Log& logger) {
  auto& row = point.DevicePoint;
  auto dev = mb::parseDeviceAddress(row.DevAddr, row.DeviceID, lora);
  if (!dev) return Fail(dev.error());
  if (row.Virtual) return dev;
  mb::PointSpec spec{row.PointID, row.Addr, row.Type, row.ValueType, row.AccessMode, point.IsArray};
  // Parsing fills a copy, so a failed parse leaves nothing half filled in the record returned.
  Record mp = *dev;
  if (auto r = mb::parseAddress(spec, mp); !r) {
    logger.Error("parse address error: {}", r.error().What());
    return dev;  // the device part only: FC 0
  }
  row.ValueType = spec.ValueType;
  return mp;
}

}  // namespace corvane::driver::modbus
