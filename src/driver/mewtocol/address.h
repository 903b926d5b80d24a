// The MEWTOCOL collector's record of a point address (area, contact or word number, bit, array
// size, byte length, string order, station), made from the point's address text, point type and
// value type.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::driver::mewtocol {

struct MewtocolPoint {
  std::string RegType;   // "X", "Y", "R", "L", "T", "C" (contacts) or "DT", "LD", "FL" (data words)
  uint16_t Addr = 0;     // contacts: word * 16 + bit; data: the word number
  int BitOffset = 0;     // value type "bit": bit within the word
  int ArraySize = 0;     // array points
  int ByteLen = 0;       // bytes the value takes in a frame's data
  std::string StrOrder;  // string points: D, E, H or L
  uint8_t StationNum = 0;
};

// What the parser reads of a point; ValueType may be rewritten ("char" for string points).
struct PointSpec {
  std::string_view PointID;
  std::string_view Addr;
  std::string_view Type;
  std::string& ValueType;
  bool IsArray = false;
};

// True for the contact areas.
bool IsContactArea(std::string_view reg_type);
// The area code of a data area in frames: "D" for DT, "L" for LD, "F" for FL ("" for others).
std::string_view DataCode(std::string_view reg_type);

// The bytes one value (or array element) of a value type takes: 1, 2, 4 or 8.
int ValueBytes(std::string_view value_type);

// Fills the record (whose StationNum is set already) from the point's address: "DT100", "LD5",
// "FL0", "DT10.3" (a bit), "DT100.10H" (a string of 10 characters), "DT0[4]" (an array), "X5",
// "Y1F", "R10.0". A contact is named as Panasonic writes it: the word in decimal, then the bit as
// one hex digit (Y1F is word 1, bit 15; R10 is word 1, bit 0). Bit numbers outside 0 to 15 and
// numbers beyond 16 bits are refused ("invalid address: %s").
Result<> parseAddress(const PointSpec& point, MewtocolPoint& record);

// The station number of a device address: empty is 0, else a decimal integer whose low 8 bits
// count ("invalid device addr: %s").
Result<uint8_t> parseStation(std::string_view dev_addr);

}  // namespace corvane::driver::mewtocol
