// Logix point addresses and values: the CIPPoint record of a point (tag name, element count of an
// array point), the kind a value type is read as, and the value a write's text becomes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/cip/codec.h"
#include "util/error.h"
#include "util/value.h"

namespace corvane::driver::logix {

struct CIPPoint {
  std::string Addr;       // the tag name sent to the controller
  int64_t ArraySize = 0;  // elements of an array point
  friend bool operator==(const CIPPoint&, const CIPPoint&) = default;
};

// The address without surrounding blanks ("address is empty, pointID=%s" when nothing is left).
// A scalar's tag is that text; an array point needs "tag{count}" with a decimal count of 1 to
// 65535 after a "{" that is not first, the tag being the text before the "{", trimmed ("parse
// array size error, pointID=%s" otherwise).
Result<CIPPoint> parseAddress(std::string_view addr, bool isArray, std::string_view pointID);

// What a value type is read as: "bit"/"bool" bool, "byte"/"uint8" unsigned 8 bits, "int8" signed
// 8 bits, "int16" to "uint64", "float32", "float64", and text for "string", "cha" and "char";
// nothing for any other type (such points are not read).
std::optional<protocol::cip::Kind> ReadKind(std::string_view valueType);

// The value a write's text becomes for the value type: bool words ("1", "t", "T", "TRUE", "true",
// "True" and their false forms), decimal integers within the type's range (8-bit types too: 300
// is refused, not cut to 44), float text at the type's precision, "string" text unchanged.
// "cha", "char" and other types: "unsupported value type, pointID=%s".
Result<Value> ParseWriteValue(std::string_view valueType, std::string_view text, std::string_view pointID);

}  // namespace corvane::driver::logix
