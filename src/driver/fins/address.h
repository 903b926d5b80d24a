// FINS point addresses and values: the FinsPoint record of a point's address (area prefix, word,
// bit, string length and order, array size), the device address of a node, the word and bit
// decoders and the bytes of a write. Word data is big-endian, two bytes per word.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/value.h"

namespace corvane::driver::fins {

using Bytes = std::vector<uint8_t>;

struct FinsPoint {
  uint8_t Network = 0, Node = 0, Unit = 0;  // the device's FINS node
  uint8_t MemoryArea = 0;                   // word-area code; 0: not on the link
  uint32_t Addr = 0;                        // word (or flag) address
  int64_t BitOffset = 0;                    // bit within the word
  int64_t ArraySize = 0;                    // elements; 0 for a scalar
  int64_t ByteLen = 0;                      // bytes the point occupies
  std::string StrOrder;                     // "H", "L", "D" or "E" for a string point
  std::string ValueType;                    // the point's value type as the parser leaves it
  friend bool operator==(const FinsPoint&, const FinsPoint&) = default;
};

// What the parser reads of a point.
struct PointText {
  std::string_view addr;       // "DM100", "CIO10.5", "D200.10H", "D300[4]"
  std::string_view type;       // "int", "float", "double", "bool", "string"
  std::string_view valueType;  // "int16", "float32", ...
  std::string_view pointID;
};

// "network:node:unit" (up to three decimal parts, missing ones 0; empty: 0:0:0); a part that is
// not a decimal number up to 255: "parse device address error: %v".
Result<std::array<uint8_t, 3>> parseDeviceAddress(std::string_view devAddr);

// Fills a record from the address; the errors carry the whole address text: "invalid address:
// %s", "invalid address: array size is invalid: %s", "invalid address: bit index is required:
// %s", "invalid address: string size is required: %s", "invalid address: string order is
// required: %s", "point type not supported this address: %s" (with the word part), "address is
// empty, pointID=%s".
Result<FinsPoint> parseAddress(const PointText& point);

// Areas read as words (DM, CIO, WR, HR, AR, EM, timer/counter values, index registers); the
// others (timer/counter flags, task flags) are read as one flag per address.
bool IsWordArea(uint8_t area);
// The area's code for bit access, for a bit write (0 when it has none).
uint8_t BitAreaOf(uint8_t wordArea);
// Addresses a point covers in a frame: words of a word area, flags of a flag area.
uint32_t SpanOf(const FinsPoint& a);

// The value of a scalar point from its word frame's data (the frame starts at word `start`):
// nothing when its bytes are not all there or its BCD digits are invalid; "ValueType not
// supported:%s" for a value type it does not decode.
Result<std::optional<Value>> decodePointValue(const FinsPoint& a, uint32_t start, std::span<const uint8_t> data);
// The elements of an array point within its word frame's data, by index.
Result<std::vector<std::pair<size_t, Value>>> decodeArray(const FinsPoint& a, uint32_t start,
                                                          std::span<const uint8_t> data);

// The bytes a write of the text puts at the point's word, big-endian by value type: "bit" and
// "bool" one byte 0x01/0x00, numbers by width (out of range refused); else "unknown type".
Result<Bytes> getValueData(std::string_view text, std::string_view valueType);

}  // namespace corvane::driver::fins
