// MC point addresses and value encoding: the MCPoint record of a point's address, the bit-device
// set, the word-data decoders and the bytes of a write. Pure functions: the collector hands the
// decoded values to the point pipeline and the bytes to the link.
//
// Word data is two bytes per word, low byte first, words in ascending device numbers; values of
// several words have their low word first.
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

namespace corvane::driver::melsec {

using Bytes = std::vector<uint8_t>;

// The MC record of a point.
struct MCPoint {
  uint8_t StationNum = 0;
  std::string RegType;   // device code, one or two capital letters; empty: not on the link
  uint32_t Addr = 0;     // device number
  int64_t RegLen = 1;    // words on a word device, points on a bit device
  int64_t BitOffset = 0; // bit inside the word of a "bit" point, 0 to 15
  int64_t ArraySize = 0; // elements; 0 for a scalar
  std::string StrOrder;  // "H" or "L" for a string point
  std::string ValueType; // the point's value type, "bit" for a bit inside a word
  uint16_t IONum = 0x03FF;  // the station's request destination IO number
  friend bool operator==(const MCPoint&, const MCPoint&) = default;
};

// What the parser reads of a point.
struct PointText {
  std::string_view addr;       // "D100", "X1F", "D100.3", "D200.10H", "D100[4]"
  std::string_view type;       // "int", "float", "double", "bool", "string"
  std::string_view valueType;  // "int16", "float32", ...
};

// Fills a record from the address: device code, number (octal X and Y for the series "FX", "F"
// and "FX5U"; hexadecimal X, Y, B, W, DX, DY, SB, SW, ZR; decimal otherwise), length, bit, array
// size and string order. The record's ValueType is the point's, or "bit" for a bool point with a
// bit number. Errors carry the address: "invalid address: %s", "invalid address: array size is
// invalid: %s", "invalid address: string order is required: %s", "invalid address format of
// string point: %s", "point type not supported this address: %s" (with the body).
Result<MCPoint> parsePointAddress(const PointText& point, std::string_view series);

// Device codes read with bit reads and written with bit writes.
bool IsBitDevice(std::string_view code);

// Words per element of a number point by its value type (4 for a type it does not know).
int64_t WordsOf(std::string_view valueType);

// The value of a scalar point from its frame's word data (frame starts at frameStart): nothing
// when the bytes it needs are not all there or its BCD digits are invalid; an error for a value
// type it does not decode ("ValueType not supported:%s") or a point type it does not serve
// ("point type not supported:%s").
Result<std::optional<Value>> decodePointValue(const MCPoint& a, std::string_view pointType, uint32_t frameStart,
                                              std::span<const uint8_t> data);

// The elements of an array point present in the frame (frameStart..frameEnd), by index; nothing
// when the frame holds none of it; an error for a value type arrays do not decode.
Result<std::optional<std::vector<std::pair<size_t, Value>>>> decodeArray(const MCPoint& a, uint32_t frameStart,
                                                                         uint32_t frameEnd,
                                                                         std::span<const uint8_t> data);

// The text of a string point: its bytes in order ("L") or the whole sequence reversed ("H").
std::string decodeASCIIValue(std::span<const uint8_t> bytes, std::string_view order);

// The bytes of a write on a word device by the record's value type. A bit inside a word reads
// the word first (readWord) and writes it back with the bit set or cleared. A value outside its
// type is refused, never truncated; bcd, char and ascii give "unknown type".
Result<Bytes> getValueData(std::string_view text, const MCPoint& a, const std::function<Result<Bytes>()>& readWord);

// An on/off text of a bit write: "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE",
// "false", "False"; anything else is the syntax error naming it.
Result<bool> parseBool(std::string_view text);

}  // namespace corvane::driver::melsec
