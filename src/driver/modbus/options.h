// The option record of Modbus channels (key "modbus"): the shared link layout, over a serial port,
// TCP, a DTU modem or a LoRa gateway; sheets "Modbus TCP" (network columns) and "Modbus RTU"
// (serial-link columns).
#pragma once
#include <string_view>

#include "models/link_options.h"

namespace corvane::driver::modbus {

struct ModbusChannel : models::LinkChannel {
  static constexpr std::string_view kKey = "modbus";
  static constexpr int kOrder = 0;
  friend bool operator==(const ModbusChannel&, const ModbusChannel&) = default;
};

}  // namespace corvane::driver::modbus
