/*
 * Converts between the stack's variants and the forms the driver works with: values read for a
 * point, text to be written, and JSON for display. The functions share no state, so each result
 * depends on the arguments alone. Scalars are told apart by casting the index of ua::Scalar to
 * BuiltinType, so the alternatives must stand in the order of that enum. Text that cannot be
 * written comes back as an error and is never clamped or rounded to fit an integer type.
 */
#include "driver/opcua/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane::driver::opcua {

namespace {

using BT = ua::BuiltinType;

// Bit `offset` of the lowest `width` bits of a two's-complement pattern; 0 past the width.
bool Bit(uint64_t pattern, int width, int64_t offset) {
  // The range test must come before the shift: shifting a 64-bit value by a negative count or by
  // 64 and more is undefined.
  if (offset < 0 || offset >= width) return false;
  return ((pattern >> offset) & 1u) != 0;
}

// A scalar for a bool point: integers give one bit. 64-bit integers are read over all 64 bits,
// so a bit above 31 of a 64-bit status word reads as it is.
std::optional<corvane::Value> BoolScalar(const ua::Scalar& s, int64_t off) {
  // A type without a bit reading gives nullopt, and PointValue then falls back to PlainScalar, so
  // a Double read for a bool point stays a number.
  switch (static_cast<BT>(s.index())) {
    case BT::Boolean: return corvane::Value(std::get<bool>(s));
    // Sign-extended to 64 bits, so for -1 each offset from 0 to 63 reads true.
    case BT::SByte: return corvane::Value(Bit(static_cast<uint64_t>(static_cast<int64_t>(std::get<int8_t>(s))), 64, off));
    case BT::Byte: return corvane::Value(Bit(std::get<uint8_t>(s), 32, off));
    // The cast to uint16_t drops the sign extension: for -32768 bit 15 is true and bit 16 is
    // false.
    case BT::Int16: return corvane::Value(Bit(static_cast<uint16_t>(std::get<int16_t>(s)), 16, off));
    case BT::UInt16: return corvane::Value(Bit(std::get<uint16_t>(s), 32, off));
    case BT::Int32: return corvane::Value(Bit(static_cast<uint32_t>(std::get<int32_t>(s)), 32, off));
    case BT::UInt32: return corvane::Value(Bit(std::get<uint32_t>(s), 32, off));
    case BT::Int64: return corvane::Value(Bit(static_cast<uint64_t>(std::get<int64_t>(s)), 64, off));
    case BT::UInt64: return corvane::Value(Bit(std::get<uint64_t>(s), 64, off));
    default: return std::nullopt;
  }
}

// Signed integers widen to int64_t and unsigned ones to uint64_t, while Float and Double keep
// their own width. Types with no case here, such as DateTime, give nullopt, which PointValue
// reports as an error naming the type.
std::optional<corvane::Value> PlainScalar(const ua::Scalar& s) {
  switch (static_cast<BT>(s.index())) {
    case BT::Boolean: return corvane::Value(std::get<bool>(s));
    case BT::SByte: return corvane::Value(int64_t{std::get<int8_t>(s)});
    case BT::Byte: return corvane::Value(uint64_t{std::get<uint8_t>(s)});
    case BT::Int16: return corvane::Value(int64_t{std::get<int16_t>(s)});
    case BT::UInt16: return corvane::Value(uint64_t{std::get<uint16_t>(s)});
    case BT::Int32: return corvane::Value(int64_t{std::get<int32_t>(s)});
    case BT::UInt32: return corvane::Value(uint64_t{std::get<uint32_t>(s)});
    case BT::Int64: return corvane::Value(std::get<int64_t>(s));
    case BT::UInt64: return corvane::Value(std::get<uint64_t>(s));
    case BT::Float: return corvane::Value(std::get<float>(s));
    case BT::Double: return corvane::Value(std::get<double>(s));
    case BT::String: return corvane::Value(std::get<std::string>(s));
    case BT::ByteString: return corvane::Value::Bytes(std::get<ua::ByteString>(s));
    default: return std::nullopt;
  }
}

// An array element keeps its own width.
corvane::Value Element(const ua::Scalar& s) {
  // PointValue calls this after ListType has accepted the array's type, so the cases must cover
  // the range that ListType allows.
  switch (static_cast<BT>(s.index())) {
    case BT::Boolean: return std::get<bool>(s);
    case BT::SByte: return std::get<int8_t>(s);
    case BT::Byte: return std::get<uint8_t>(s);
    case BT::Int16: return std::get<int16_t>(s);
    case BT::UInt16: return std::get<uint16_t>(s);
    case BT::Int32: return std::get<int32_t>(s);
    case BT::UInt32: return std::get<uint32_t>(s);
    case BT::Int64: return std::get<int64_t>(s);
    case BT::UInt64: return std::get<uint64_t>(s);
    case BT::Float: return std::get<float>(s);
    case BT::Double: return std::get<double>(s);
    default: return corvane::Value();
  }
}

// Relies on the enum's order, in which Boolean, the integers, Float and Double are consecutive.
bool ListType(BT t) { return t >= BT::Boolean && t <= BT::Double; }

std::unexpected<Error> Syntax(std::string_view text) { return Failf("parsing \"{}\": invalid syntax", text); }
std::unexpected<Error> Range(std::string_view text, std::string_view type) {
  return Failf("value {} out of range for {}", text, type);
}

// An optional sign and decimal digits, as a sign and a magnitude.
Result<std::pair<bool, uint64_t>> ParseDecimal(std::string_view text) {
  std::string_view d = text;
  bool negative = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return Syntax(text);
  uint64_t m = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return Syntax(text);
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so m * 10 + digit cannot wrap. With 1844674407370955161 read so
    // far, a 5 still fits and gives the largest uint64_t, while a 6 is out of range.
    if (m > (std::numeric_limits<uint64_t>::max() - digit) / 10) return Range(text, "a 64-bit integer");
    m = m * 10 + digit;
  }
  return std::pair{negative, m};
}

// Parses sign and magnitude first and then checks them against T, so one parser serves all widths
// and an error quotes the text as it was given.
template <typename T>
Result<ua::Variant> IntegerOf(std::string_view text, std::string_view type) {
  auto d = ParseDecimal(text);
  if (!d) return std::unexpected(d.error());
  auto [negative, m] = *d;
  if (negative) {
    // A signed type reaches one further below zero than above: for int8_t the limit is 128. For an
    // unsigned type it is 0, so "-0" passes as 0 and "-1" is out of range.
    const uint64_t limit = std::is_signed_v<T> ? uint64_t{std::numeric_limits<T>::max()} + 1 : 0;
    if (m > limit) return Range(text, type);
    // For "-128", m - 1 is 127 and -127 - 1 gives -128. For "-0", m - 1 wraps to all ones, which
    // casts to -1, and the result is 0.
    if constexpr (std::is_signed_v<T>) {
      // -m within T's range; computed without overflow for the lowest value.
      return ua::Variant(static_cast<T>(-static_cast<int64_t>(m - 1) - 1));
    }
    return ua::Variant(T{0});
  }
  if (m > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Range(text, type);
  return ua::Variant(static_cast<T>(m));
}

Result<double> FloatOf(std::string_view text) {
  std::string_view d = text;
  // from_chars accepts a leading minus but not a plus, so the plus is removed here.
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  // The whole text must be consumed, so "1.5 " and "12abc" are syntax errors. This comes before
  // the range test, so trailing characters are reported as syntax even after a number too large
  // for a double.
  if (d.empty() || ptr != d.data() + d.size()) return Syntax(text);
  // from_chars also reads "inf" and "nan" as numbers; isfinite turns them away.
  if (ec == std::errc::result_out_of_range || !std::isfinite(v)) return Range(text, "a finite number");
  if (ec != std::errc()) return Syntax(text);
  return v;
}

}  // namespace

// There are three outcomes: a value, an empty optional when the variant has no value for this
// point, and an error naming a type that cannot be converted.
Result<std::optional<corvane::Value>> PointValue(const ua::Variant& v, const PointShape& shape) {
  const BT type = v.Type();
  if (v.is_array) {
    // Tested before the element type, so an array read for a non-array point gives the empty
    // optional whatever it holds.
    if (!shape.is_array) return std::optional<corvane::Value>{};
    if (type == BT::String || type == BT::ByteString) return std::optional<corvane::Value>{};
    if (!ListType(type)) return Fail(std::string(ua::BuiltinTypeName(type)));
    ValueList list;
    list.reserve(v.array.size());
    for (const auto& e : v.array) list.push_back(Element(e));
    return std::optional<corvane::Value>(corvane::Value(std::move(list)));
  }
  // The bit offset counts for bool points alone. An Int32 of 8 with offset 3 reads true; for a
  // point that is not bool it stays 8.
  auto out = shape.is_bool ? BoolScalar(v.value, shape.bit_offset) : std::nullopt;
  if (!out) out = PlainScalar(v.value);
  if (!out) return Fail(std::string(ua::BuiltinTypeName(type)));
  return out;
}

// The point's value type, not the node's, decides the variant's type. Text is matched as it
// stands, without trimming, so " 1" is refused for bool and integers alike.
Result<ua::Variant> WriteVariant(std::string_view vt, std::string_view text) {
  if (vt == "bool") {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
      if (text == t) return ua::Variant(true);
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
      if (text == f) return ua::Variant(false);
    return Syntax(text);
  }
  if (vt == "byte" || vt == "int8") return IntegerOf<int8_t>(text, vt);
  if (vt == "uint8") return IntegerOf<uint8_t>(text, vt);
  if (vt == "int16") return IntegerOf<int16_t>(text, vt);
  if (vt == "uint16") return IntegerOf<uint16_t>(text, vt);
  if (vt == "int32") return IntegerOf<int32_t>(text, vt);
  if (vt == "uint32") return IntegerOf<uint32_t>(text, vt);
  if (vt == "int64") return IntegerOf<int64_t>(text, vt);
  if (vt == "uint64") return IntegerOf<uint64_t>(text, vt);
  if (vt == "float32") {
    auto d = FloatOf(text);
    if (!d) return std::unexpected(d.error());
    // Checked while still a double, because converting a value beyond float's range is undefined:
    // "1e39" is refused for float32 but accepted for float64.
    if (std::fabs(*d) > static_cast<double>(std::numeric_limits<float>::max())) return Range(text, vt);
    return ua::Variant(static_cast<float>(*d));
  }
  if (vt == "float64") {
    auto d = FloatOf(text);
    if (!d) return std::unexpected(d.error());
    return ua::Variant(*d);
  }
  if (vt == "string") return ua::Variant(std::string(text));
  return Failf("value type not supported: {}", vt);
}

namespace {

OrderedJson ScalarJson(const ua::Scalar& s) {
  switch (static_cast<BT>(s.index())) {
    case BT::Boolean: case BT::SByte: case BT::Byte: case BT::Int16: case BT::UInt16: case BT::Int32:
    case BT::UInt32: case BT::Int64: case BT::UInt64: case BT::Float: case BT::Double: case BT::String:
    // The optional is dereferenced unchecked, so each type listed here must have a case in
    // PlainScalar.
    case BT::ByteString: return ToJson(*PlainScalar(s));
    case BT::DateTime: return Time::FromSys(std::get<ua::DateTime>(s).Sys()).Rfc3339Nano();
    case BT::Guid: return std::get<ua::Guid>(s).ToString();
    case BT::XmlElement: return std::string(std::get<ua::XmlElement>(s));
    case BT::NodeId: return std::get<ua::NodeId>(s).ToString();
    case BT::ExpandedNodeId: return std::get<ua::ExpandedNodeId>(s).ToString();
    case BT::StatusCode: return std::get<ua::StatusCode>(s).code;
    case BT::QualifiedName: return std::get<ua::QualifiedName>(s).ToString();
    case BT::LocalizedText: return std::get<ua::LocalizedText>(s).text;
    default: return nullptr;
  }
}

}  // namespace

// Unlike PointValue, this does not fail on an unhandled type: it becomes null, and inside an array
// the null keeps the later elements at their positions.
OrderedJson VariantJson(const ua::Variant& v) {
  if (!v.is_array) return ScalarJson(v.value);
  OrderedJson a = OrderedJson::array();
  for (const auto& e : v.array) a.push_back(ScalarJson(e));
  return a;
}

// Except for "time", the names returned are value types that WriteVariant accepts. An empty string
// means the data type has no such name.
std::string DataTypeName(const ua::NodeId& t) {
  if (t.type != ua::IdType::Numeric) return {};
  namespace id = ua::id;
  switch (t.numeric) {
    case id::Boolean: return "bool";
    case id::SByte: return "int8";
    case id::Byte: return "uint8";
    case id::Int16: return "int16";
    case id::UInt16: return "uint16";
    case id::Int32: return "int32";
    case id::UInt32: return "uint32";
    case id::Int64: return "int64";
    case id::UInt64: return "uint64";
    case id::Float: return "float32";
    case id::Double: return "float64";
    case id::String: return "string";
    case id::DateTime: case id::UtcTime: return "time";
    default: return {};
  }
}

}  // namespace corvane::driver::opcua
