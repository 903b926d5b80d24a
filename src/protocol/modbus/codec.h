// Values of Modbus points: byte orders, the decoders of register and coil replies (scalars, BCD,
// M10000, text, UTF-16, arrays) and the encoder of values to write. The decoders are pure
// functions from a reply's bytes to values and log lines.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The point fields the decoders read (views of the running point's row).
struct PointInfo {
  std::string_view DeviceID;
  std::string_view PointID;
  std::string_view Type;       // "int", "bool", "float", "double", "string", ...
  std::string_view ValueType;  // after parseAddress
  bool Virtual = false;
  bool IsArray = false;
};

enum class LogLevel { Error, Warn, Info };

// A line for the channel log.
struct Message {
  LogLevel Level = LogLevel::Info;
  std::string Text;
  friend bool operator==(const Message&, const Message&) = default;
};

// One point's share of a reply, as values. Nothing in it refers back to the point: the collector
// hands it to the point pipeline.
struct Decoded {
  enum class Shape : uint8_t {
    None,    // nothing for the point
    Value,   // one raw value
    Items,   // elements of a list point: Count elements, of which Items decoded (index, raw value)
    States,  // the whole list of a coil or input array (Value holds it)
  };
  Shape shape = Shape::None;
  Value value;
  size_t count = 0;
  std::vector<std::pair<size_t, Value>> items;
  std::vector<Message> messages;
};

// Coil and input points, from the reply's bit set.
Decoded decodeStatePoint(const FrameRange& frame, const PointInfo& point, const ModbusPoint& mp,
                         std::span<const uint8_t> bits);
// Register points, from the reply's data bytes; arrays go to decodeArrayFromNumber.
Decoded decodePointValueFromNumber(const FrameRange& frame, const PointInfo& point, const ModbusPoint& mp,
                                   std::span<const uint8_t> data);
Decoded decodeArrayFromNumber(const FrameRange& frame, const PointInfo& point, const ModbusPoint& mp,
                              std::span<const uint8_t> data);

// One register value from the point's own bytes (from its offset on); nullopt when nothing is
// handed on. warning receives the warn-level text of a refused value (bad BCD, NaN, infinity).
std::optional<Value> decodeRegisterValue(const PointInfo& point, const ModbusPoint& mp,
                                         std::span<const uint8_t> bytes, std::string* warning = nullptr,
                                         std::string* unsupported = nullptr);

}  // namespace corvane::protocol::modbus
