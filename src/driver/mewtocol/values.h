// MEWTOCOL point values: a frame's data-area bytes (word n of the frame at bytes 2n and 2n + 1,
// the low byte first, as the PLC sends and stores them) into point values, and a written value
// text into data-area bytes in the same order, so a value written reads back as written. Pure
// functions; the collector hands the results to the point pipeline.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/mewtocol/address.h"
#include "util/error.h"
#include "util/value.h"

namespace corvane::driver::mewtocol {

// What the decoder reads of a point.
struct PointInfo {
  std::string_view DeviceID, PointID, Type, ValueType;
  bool Virtual = false;
  bool IsArray = false;
};

struct Decoded {
  enum class Shape : uint8_t { None, Value, Items };
  Shape shape = Shape::None;
  Value value;                                  // Value
  size_t count = 0;                             // Items: the array's size
  std::vector<std::pair<size_t, Value>> items;  // Items: (index, element) decoded
  // "ValueType not supported:%s, deviceID:%s, pointID:%s" for the process's standard log.
  std::string unsupported;
};

// One point of a data-area frame starting at frame_start: its value starts at byte
// (Addr - frame_start) * 2, each word low byte first and a value of several words low word first;
// a value that does not lie within the data is not decoded.
Decoded decodePointValue(uint16_t frame_start, const PointInfo& point, const MewtocolPoint& rec,
                         std::span<const uint8_t> data);

// The bytes a written value text becomes in a data area: "int16", "uint16", "int32", "uint32",
// "int64", "float32", "float64" by their full range, low byte first; "bit" reads the point's word
// (read_word: its two bytes) and sets or clears the one bit. Another value type fails with
// "point value type not supported: %s"; a text out of range with the parser's error.
Result<std::vector<uint8_t>> encodeValue(std::string_view text, std::string_view value_type, const MewtocolPoint& rec,
                                         const std::function<Result<std::vector<uint8_t>>()>& read_word);

}  // namespace corvane::driver::mewtocol
