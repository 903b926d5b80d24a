// Value decoding of S7 points from the bytes of a frame read. All numbers are big-endian.
//
// | value type            | width | value                                  | array items   |
// | bit, bool             | 1     | 1 when bit BitOffset is set, else 0    | bit (bit type)|
// | int8/16/32/64         | 1/2/4/8 | signed integer                       | one per width |
// | uint8/16/32           | 1/2/4 | unsigned integer                       | one per width |
// | uint64                | 8     | unsigned integer                       | -             |
// | float32, float64      | 4, 8  | IEEE 754                               | one per width |
// | bcd16, bcd32          | 2, 4  | integer of the BCD digits              | -             |
// | M10000                | 4     | (bytes 2-3) × 10000 + (bytes 0-1)      | -             |
// | char, ascii           | ByteLen | the bytes as text ("H": reversed)    | -             |
// | string                | ByteLen | S7 STRING (max, length, characters)  | -             |
// | wchar                 | ByteLen | UTF-16 text ("H": units reversed)    | -             |
// | wstring               | ByteLen | S7 WSTRING (max, length, units)      | -             |
// | DATE/date, TOD/time, T, LTOD, DT, datetime, LDT, DTL | 2/2, 4/4, 1 (4 read), 8, 8, 1 (8 read), 8, 12 | a time | - |
//
// A value that does not fit the frame, a bad BCD digit, a short string header or an odd UTF-16
// length yield no value: the point keeps its value and quality.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/measure_point.h"
#include "driver/s7/point.h"
#include "util/value.h"

namespace corvane::driver::s7 {

struct Decoded {
  bool supported = true;           // false: a value type this collector does not know
  std::optional<Value> value;      // none: nothing in the frame for the point
};
// The value of a single (non-array) point from the frame's bytes; the frame begins at start.
Decoded DecodeValue(const S7Point& p, std::string_view value_type, std::span<const uint8_t> frame, int64_t start);

struct DecodedItems {
  bool supported = true;
  std::vector<std::pair<size_t, Value>> items;  // (item index, value)
};
// The items of an array point that lie in the frame (start … start + size − 1).
DecodedItems DecodeArrayItems(const S7Point& p, std::string_view value_type, std::span<const uint8_t> frame,
                              int64_t start);

// Text of big-endian UTF-16 units (surrogate pairs combined, invalid units U+FFFD), as UTF-8.
std::string Utf16Text(std::span<const uint8_t> units, bool reversed);

// One point of a frame of the given area: decoded and handed to the point pipeline (UpdateValue;
// arrays through InitArrayIfNil and UpdateArrayItem). Times reach string points as RFC 3339 text
// and other points as Unix milliseconds. A point marked offline is good again (quality 0) with its
// first value and is handed on. Points of another area or data block, with a negative
// address or virtual are passed over. An unknown value type logs "ValueType not supported:%s,
// deviceID:%s, pointID:%s".
void decodePointValue(std::string_view reg_type, int64_t db_index, int64_t start, std::span<const uint8_t> frame,
                      MeasurePoint& point, const S7Point& rec);

}  // namespace corvane::driver::s7
