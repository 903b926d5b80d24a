// The FATEK collector's record of a point address (area code, register, bit, array size, byte
// length, string order, station), made from the point's address text, point type and value type.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::driver::fatek {

struct Record {
  std::string RegType;   // area code: 1 to 3 capital letters, taken by position
  uint16_t Addr = 0;     // register or discrete number
  int BitOffset = 0;     // value type "bit": bit within the register
  int ArraySize = 0;     // array points
  int ByteLen = 0;       // bytes the value takes in a frame's data
  std::string StrOrder;  // string points: H, L, D or E
  uint8_t StationNum = 0;
};

// What the parser reads of a point; value_type may be rewritten ("uint16" for bool points that
// are not bits, "char" for string points).
struct PointSpec {
  std::string_view PointID;
  std::string_view Addr;
  std::string_view Type;
  std::string& ValueType;
  bool IsArray = false;
};

// The bytes one value (or array element) of a value type takes: 1, 2, 4 or 8.
int ValueBytes(std::string_view value_type);

// Fills the record (whose StationNum is set already) from the point's address: "D00100",
// "WM0008", "DD00010", "X0005", "R00010.3" (a bit), "D00200.10H" (a string of 10 characters),
// "D00100[4]" (an array). Bit numbers outside 0 to 15, string sizes below 1 and register numbers
// beyond 16 bits are refused.
Result<> parseAddress(const PointSpec& point, Record& record);

// The station number of a device address: empty is 0, else a decimal integer whose low 8 bits
// count ("invalid device addr: %s").
Result<uint8_t> parseStation(std::string_view dev_addr);

}  // namespace corvane::driver::fatek
