#include "driver/modbus/point.h"

#include "driver/modbus/decode.h"
#include "protocol/modbus/address.h"

namespace corvane::driver::modbus {

namespace mb = protocol::modbus;

Result<> parsePoint(MeasurePoint& point, bool lora, const log::Log& logger) {
  auto& row = point.DevicePoint;
  auto dev = mb::parseDeviceAddress(row.DevAddr, row.DeviceID, lora);
  if (!dev) return Fail(dev.error());
  point.Modbus = fromProtocol(*dev);
  if (row.Virtual) return {};
  mb::PointSpec spec{row.PointID, row.Addr, point.Type, row.ValueType, point.AccessMode, point.IsArray};
  mb::ModbusPoint mp = *dev;
  if (auto r = mb::parseAddress(spec, mp); !r) {
    logger.Error("parse address error: {}", r.error().What());
    point.Modbus->FC = 0;
    return {};
  }
  row.ValueType = spec.ValueType;
  point.Modbus = fromProtocol(mp);
  return {};
}

}  // namespace corvane::driver::modbus
