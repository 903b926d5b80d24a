// Point addresses: the device address ("slave" or "node:slave") and the point address (data area,
// number, bit, text length and order, BCD length, array size, byte order) parsed into a
// ModbusPoint record, from which polling, decoding and writing work.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::protocol::modbus {

struct ModbusPoint {
  std::string NodeID;     // LoRa node ID (hex text); empty without a node part
  int64_t SlaverAddr = 0;
  int FC = 0;             // 1, 2, 3, 4; 5 or 6 for write-only points
  uint16_t Addr = 0;      // 0-based protocol address
  int BitOffset = 0;      // bit of a register (register points of type "bool")
  int RegLen = 0;         // registers (areas 3, 4) or coils/inputs (areas 0, 1)
  int ArraySize = 0;
  std::string StrOrder;   // "H" or "L" for text points
  std::string ByteOrder;  // empty: natural big-endian order
  friend bool operator==(const ModbusPoint&, const ModbusPoint&) = default;
};

// The point fields the address syntax reads; ValueType is rewritten to "bool" for register bits.
struct PointSpec {
  std::string PointID;
  std::string Addr;
  std::string Type;        // "int", "bool", "float", "double", "string", ...
  std::string ValueType;   // "int16", "float32", "ascii", ...
  std::string AccessMode;  // exactly "w": write-only
  bool IsArray = false;
};

// Bytes of one value by value type (extent of numeric register points); 1 for any other text.
int valueSize(std::string_view value_type);

// The device address of a point: a new record with NodeID and SlaverAddr.
Result<ModbusPoint> parseDeviceAddress(std::string_view device_address, std::string_view device_id, bool lora);

// Fills FC, Addr, BitOffset, RegLen, ArraySize, StrOrder and ByteOrder of mp from the point.
Result<> parseAddress(PointSpec& point, ModbusPoint& mp);

}  // namespace corvane::protocol::modbus
