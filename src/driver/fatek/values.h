// FATEK point values: a frame's register bytes (register n of the frame at bytes 2n and 2n + 1,
// high byte first) into point values, and a written value text into register bytes. Pure
// functions; the collector hands the results to the point pipeline.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/fatek/address.h"
#include "util/error.h"
#include "util/value.h"

namespace corvane::driver::fatek {

// What the decoders read of a point.
struct PointInfo {
  std::string_view DeviceID, PointID, Type, ValueType;
  bool Virtual = false;
  bool IsArray = false;
};

struct Decoded {
  enum class Shape : uint8_t { None, Value, Items };
  Shape shape = Shape::None;
  Value value;                                 // Value
  size_t count = 0;                            // Items: the array's size
  std::vector<std::pair<size_t, Value>> items;  // Items: (index, element) decoded
  // "ValueType not supported:%s, deviceID:%s, pointID:%s" for the process's standard log.
  std::string unsupported;
};

// One point of a word or double-word frame starting at frame_start: its value starts at byte
// (Addr - frame_start) * 2; a value that does not lie within the data is not decoded.
Decoded decodePointValue(uint16_t frame_start, const PointInfo& point, const Record& rec, std::span<const uint8_t> data);

// The bytes a written value text becomes. Bit points read their register first
// (read_register: the register's two bytes) and set or clear the one bit. Number texts are
// checked against their type's range.
Result<std::vector<uint8_t>> getValueData(std::string_view text, std::string_view value_type, const Record& rec,
                                          const std::function<Result<std::vector<uint8_t>>()>& read_register);

// "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE", "false", "False"; any other
// text fails with `strconv.ParseBool: parsing "<text>": invalid syntax`.
Result<bool> parseFlag(std::string_view text);

}  // namespace corvane::driver::fatek
