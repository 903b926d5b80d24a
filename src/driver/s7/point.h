// The S7 collector's point address record and its parser: data-block addresses ("DB1,20",
// "DB10,DT4", "DB1,12.3", "DB2,100.20H"), the other areas ("V100", "M10.0", "I0.7", "Q4", "T5",
// "C3") and arrays ("DB1,0[10]"), with the width of every value type in the PLC's memory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/measure_point.h"
#include "util/error.h"

namespace corvane::driver::s7 {

// Where a point lies in the PLC. RegType: "V" data block, "M" merkers, "I" inputs, "Q" outputs,
// "C" counters, "T" timers. For "C" and "T", Addr is an element number and ByteLen a count of
// elements (one byte each in a frame).
struct S7Point {
  std::string RegType;
  int64_t DBIndex = 0;    // 1 for "V" addresses, 0 outside data blocks
  std::string DataType;   // the date or time prefix of a data-block address
  int64_t ByteLen = 0;    // bytes the point occupies
  int64_t Addr = 0;       // byte offset
  int64_t BitOffset = 0;  // bit of a bool point
  int64_t ArraySize = 0;  // items of an array point, 0 otherwise
  std::string StrOrder;   // "H" or "L" of string points
  friend bool operator==(const S7Point&, const S7Point&) = default;
};

// Bytes of one value (one array item) in the PLC: see the value-type table of decode.h.
int ValueWidth(std::string_view value_type);

// Parses an address text for a point of the given type ("int", "float", "double", "bool",
// "string"). A "bool" point's value type becomes "bit" (value_type is updated).
Result<S7Point> ParseAddress(std::string_view address, std::string_view point_type, std::string& value_type,
                             bool is_array);

// The parser on a point's row: its address, type, value type (set to "bit" for bool points) and
// array flag.
Result<S7Point> parseS7Address(MeasurePoint& point);

}  // namespace corvane::driver::s7
