// ADS point addresses and values: the AdsPoint record of a point's address (index group by area
// letter or number, byte offset, bit, string length and order, array size), the little-endian
// decoders and the bytes of a write.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/value.h"

namespace corvane::driver::ads {

using Bytes = std::vector<uint8_t>;

struct AdsPoint {
  uint32_t GroupIndex = 0;  // ADS index group; with ByteLen 0: not read
  uint32_t Addr = 0;        // index offset (a byte offset)
  int64_t BitOffset = 0;    // bit inside the byte, 0 to 7
  int64_t ArraySize = 0;    // elements; 0 for a scalar
  int64_t ByteLen = 0;      // bytes the point occupies
  std::string StrOrder;     // "H", "L", "D" or "E" for a string point
  std::string ValueType;    // the point's value type as the parser leaves it
  friend bool operator==(const AdsPoint&, const AdsPoint&) = default;
};

struct PointText {
  std::string_view addr;       // "MX10.3", "M100", "Q0.5", "0x4020.100", "M100.5D", "M100[10]"
  std::string_view type;       // "int", "float", "double", "bool", "string"
  std::string_view valueType;  // "bit", "int16", ...
  bool isArray = false;
};

// The index groups of the area letters.
inline constexpr uint32_t kGroupMX = 0x4021, kGroupM = 0x4020, kGroupQ = 0xF030, kGroupI = 0xF020;

// Fills a record from the address; errors carry the whole address text: "invalid address: %s",
// "invalid address: array size is required: %s", "invalid address: array size is invalid: %s",
// "invalid address: bit index is required: %s", "invalid address: string size is required: %s",
// "invalid address: string order is required: %s", and "point type not supported this address:
// %s" with the text after the area.
Result<AdsPoint> parseAddress(const PointText& point);

// The value of a scalar point from its frame's data (the frame starts at byte `start`): nothing
// when its bytes are not all there or its BCD digits are invalid; "ValueType not supported:%s"
// for a value type it does not decode.
Result<std::optional<Value>> decodePointValue(const AdsPoint& a, uint32_t start, std::span<const uint8_t> data);
// The elements of an array point in its frame's data, by index.
Result<std::vector<std::pair<size_t, Value>>> decodeArray(const AdsPoint& a, uint32_t start,
                                                          std::span<const uint8_t> data);

// The bytes a write of the text puts at the point's offset, little-endian by value type; a bit
// reads its byte first (readByte) and writes it back with the bit set or cleared. A value outside
// its type is refused; bcd, M10000 and text values give "unknown type".
Result<Bytes> getValueData(std::string_view text, const AdsPoint& a, const std::function<Result<Bytes>()>& readByte);

}  // namespace corvane::driver::ads
