// Values of Modbus points: byte orders, the decoders of register and coil replies (scalars, BCD,
// M10000, text, UTF-16, arrays) and the encoder of values to write. The decoders hand results to a
// point through PointUpdater, which the collector implements over its running points.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/modbus/address.h"
#include "protocol/modbus/modbus.h"
#include "util/value.h"

namespace corvane::protocol::modbus {

// Rearranges the bytes of one value in place ("X", "Z", "XZ", "BA", "BADC", "CDAB", "DCBA",
// "BADCFEHG", "GHEFCDAB", "HGFEDCBA"; anything else, or an order meant for another size, leaves
// them unchanged). Every order is its own inverse.
void applyByteOrder(std::span<uint8_t> value, std::string_view order);

// The bytes to write for a value (Int16/Uint16: 2, Int32/Uint32/Float32: 4, Int64/Uint64/
// Float64: 8), big-endian, then the byte order.
Result<Bytes> getBytes(const Value& value, std::string_view order);

// BCD: two decimal digits per byte, high nibble first ("12 34" is 1234); a nibble above 9, no
// bytes at all or more digits than fit are errors.
Result<int64_t> decodeBCD(std::span<const uint8_t> bytes);
// "M10000": the second register counts ten-thousands, the first the rest.
int64_t decodeM10000(std::span<const uint8_t, 4> bytes);
// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::span<const uint16_t> units);

// A frame of one read: its function code and the first and last address it covers.
struct FrameRange {
  int FC = 0;
  uint16_t Start = 0;
  uint16_t End = 0;
};

// The point fields the decoders read.
struct PointInfo {
  std::string DeviceID;
  std::string PointID;
  std::string Type;       // "int", "bool", "float", "double", "string", ...
  std::string ValueType;  // after parseAddress
  bool Virtual = false;
  bool IsArray = false;
};

enum class LogLevel { Error, Warn, Info };

// The update operations of one running point (the collector adapts its measure points).
class PointUpdater {
 public:
  virtual ~PointUpdater() = default;
  // Converts, scales, checks and stores a value through the point pipeline.
  virtual void UpdateValue(const Value& value) = 0;
  // Replaces element index of the point's sequence when it differs (and marks it changed).
  virtual void UpdateArrayItem(size_t index, const Value& value) = 0;
  // Gives a point without a value a sequence of n zero elements of its type.
  virtual void InitArrayIfNil(size_t n) = 0;
  // The stored value (null when none).
  virtual Value CurrentValue() const = 0;
  // Stores a value as it is and marks the point changed (coil arrays).
  virtual void SetChanged(const Value& value) = 0;
  virtual void Log(LogLevel level, std::string_view text) = 0;
};

// Coil and input points, from the reply's bit set.
void decodeStatePoint(const FrameRange& frame, const PointInfo& point, const ModbusPoint& mp,
                      std::span<const uint8_t> bits, PointUpdater& out);
// Register points, from the reply's data bytes; arrays go to decodeArrayFromNumber.
void decodePointValueFromNumber(const FrameRange& frame, const PointInfo& point, const ModbusPoint& mp,
                                std::span<const uint8_t> data, PointUpdater& out);
void decodeArrayFromNumber(const FrameRange& frame, const PointInfo& point, const ModbusPoint& mp,
                           std::span<const uint8_t> data, PointUpdater& out);

// One register value from the point's own bytes (from its offset on); nullopt when nothing is
// handed on. warning receives the warn-level text of a refused value (bad BCD, NaN, infinity).
std::optional<Value> decodeRegisterValue(const PointInfo& point, const ModbusPoint& mp,
                                         std::span<const uint8_t> bytes, std::string* warning = nullptr,
                                         std::string* unsupported = nullptr);

}  // namespace corvane::protocol::modbus
