// OPC UA values and Corvane values: what a node's variant hands to a point's pipeline, the
// variant a write sends for a point's value type, the JSON form of a browsed variable's value and
// the value-type name of a data type. Pure functions, no client.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "opcua/ua/types.h"
#include "util/error.h"
#include "util/json.h"
#include "util/value.h"

namespace corvane::driver::opcua {

namespace ua = corvane::opcua::ua;

// How a point reads a node's value.
struct PointShape {
  bool is_bool = false;     // the point's type is "bool": integer nodes give one bit
  bool is_array = false;    // the point takes lists
  int64_t bit_offset = 0;   // the bit an integer node gives a bool point
};

// The value handed to UpdateValue for one variant: none when the variant is ignored for this
// point (an array for a point that takes no lists, a text or byte-string array); an error naming
// the variant's type when the type is not supported.
Result<std::optional<corvane::Value>> PointValue(const ua::Variant& v, const PointShape& shape);

// The variant a write of `text` sends to a node for a point of `value_type` ("bool", "byte",
// "int8" ... "float64", "string"). A text that does not read as the type, or a number outside
// the range of the type written, is refused; another value type reads "value type not
// supported: %s".
Result<ua::Variant> WriteVariant(std::string_view value_type, std::string_view text);

// The JSON form of a value: numbers, booleans and texts as such, arrays as lists, date-times as
// RFC 3339 text, byte strings as base64; ids, names and localized texts as their text forms,
// status codes as numbers; structures and nested values as null.
OrderedJson VariantJson(const ua::Variant& v);

// The point value-type name of a data type by its numeric identifier in any namespace ("bool",
// "int8" ... "float64", "string", "time"); empty for others.
std::string DataTypeName(const ua::NodeId& data_type);

}  // namespace corvane::driver::opcua
