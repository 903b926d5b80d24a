// JSON helpers: Value <-> nlohmann JSON. ordered_json where member order is part of the format.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/value.h"

namespace corvane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// How JSON numbers become Values.
enum class NumberMode {
  Native,   // integers stay Int64 (Uint64 above its range), fractions become Float64
  Float64,  // every number is Float64
  Text,     // every number is kept as its text (Kind::Number)
};

OrderedJson ToJson(const Value& v);
Value FromJson(const OrderedJson& j, NumberMode mode = NumberMode::Native);
Value FromJson(const Json& j, NumberMode mode = NumberMode::Native);

// Parses text; the error carries the parser's message.
Result<OrderedJson> ParseJson(std::string_view text);
// Decodes text into a Value.
Result<Value> ParseValue(std::string_view text, NumberMode mode = NumberMode::Native);

// Compact JSON text; "<", ">" and "&" are written as \u003c, \u003e, \u0026 when html_escape is set.
std::string Dump(const OrderedJson& j, bool html_escape = false);

// Shortest text of a float32 that reads back to the same float.
std::string FloatText(float f);
// Shortest text of a double that reads back to the same double (no exponent below 1e21).
std::string DoubleText(double d);

}  // namespace corvane
