// The Modbus descriptor: protocol keys "Modbus TCP" and "Modbus RTU", record "modbus", the two
// sheets, the display address and the point-address parser.
#pragma once
#include <string>
#include <string_view>

#include "driver/modbus/options.h"
#include "models/data_channel.h"
#include "models/device_point.h"
#include "util/error.h"

namespace corvane::driver::modbus {

inline constexpr std::string_view kProtocolModbusRTU = "Modbus RTU";
inline constexpr std::string_view kProtocolModbusTCP = "Modbus TCP";

// The display address of a Modbus channel: "ip:port" for link modes "tcp", "net" and "lora",
// else the serial port name.
std::string ChannelAddress(const ModbusChannel& o);

// Checks a point's device address ("slave", or "node:slave" on a LoRa link) and, for points that
// are not virtual, its point address.
Result<> ParseAddress(const models::DataChannel& channel, const models::DevicePoint& point);

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::modbus
