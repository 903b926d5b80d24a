/*
 * Parses the text address of a point into the record that frame planning, decoding and writing
 * work from. ParseAddress strips an array suffix first, then the area or data block, and reads the
 * remainder according to the point type. ValueWidth supplies the byte size of numbers here and
 * again in decoding, so planned and decoded lengths agree. parseS7Address applies the parser to a
 * point's own row.
 */
#include "driver/s7/point.h"

#include <charconv>
#include <regex>

#include <fmt/format.h>

namespace corvane::driver::s7 {

namespace {

// A decimal integer with an optional sign, the whole text.
Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The magnitude is read unsigned, so that the most negative value, whose magnitude does not fit
  // int64_t, can be parsed.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Syntax is judged before range: the end must be the end of the text even when the number
  // overflows, so trailing characters always give the syntax error.
  if (digits.empty() || end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Failf("strconv.Atoi: parsing \"{}\": invalid syntax", s);
  if (ec == std::errc::result_out_of_range || v > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1))
    return Failf("strconv.Atoi: parsing \"{}\": value out of range", s);
  // Negating in unsigned arithmetic avoids signed overflow for a magnitude of 2^63.
  return neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

std::unexpected<Error> Invalid(std::string_view address) { return Failf("invalid address: {}", address); }

}  // namespace

int ValueWidth(std::string_view vt) {
  if (vt == "int16" || vt == "uint16" || vt == "bcd16" || vt == "wchar" || vt == "wstring" || vt == "DATE" ||
      vt == "date")
    return 2;
  if (vt == "int32" || vt == "uint32" || vt == "float32" || vt == "bcd32" || vt == "M10000" || vt == "TOD" ||
      vt == "time")
    return 4;
  if (vt == "int64" || vt == "uint64" || vt == "float64" || vt == "LTOD" || vt == "DT" || vt == "LDT") return 8;
  if (vt == "DTL") return 12;
  return 1;  // bit, bool, int8, uint8, char, ascii, string, T, datetime and unknown types
}

Result<S7Point> ParseAddress(std::string_view address, std::string_view point_type, std::string& value_type,
                             bool is_array) {
  S7Point p;
  std::string_view text = address;
  if (is_array) {
    static const std::regex kArray(R"(.*\[\d+\]$)");
    if (!std::regex_match(text.begin(), text.end(), kArray))
      return Failf("invalid address: array size is required: {}", address);
    // The first bracket is used, so in "0[1][2]" the size text is "1][2", which Atoi refuses.
    const size_t open = text.find('[');
    auto size = Atoi(text.substr(open + 1, text.size() - open - 2));
    if (!size || *size < 1) return Failf("invalid address: array size is invalid: {}", address);
    p.ArraySize = *size;
    text = text.substr(0, open);
  }

  std::string_view rest;
  if (text.starts_with("DB")) {
    p.RegType = "V";
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return Invalid(address);
    // "DB10,DT4" gives block 10, then the prefix DT and the rest "4".
    auto db = Atoi(text.substr(2, comma - 2));
    if (!db) return Wrap(fmt::format("invalid address: {}", address), db.error());
    if (*db < 1) return Failf("invalid db offset: {}", address);
    p.DBIndex = *db;
    rest = text.substr(comma + 1);
    // DTL must stand before DT: otherwise "DTL4" would match DT and leave "L4", which is no
    // number.
    for (std::string_view prefix : {"DATE", "TOD", "DTL", "DT", "LDT", "LTOD"}) {
      if (rest.starts_with(prefix)) {
        p.DataType = std::string(prefix);
        rest.remove_prefix(prefix.size());
        break;
      }
    }
  } else {
    if (text.empty()) return Invalid(address);
    switch (text[0]) {
      // A plain V address means data block 1, so "V100" and "DB1,100" name the same place.
      case 'V': p.RegType = "V"; p.DBIndex = 1; break;
      case 'M': p.RegType = "M"; break;
      case 'I': p.RegType = "I"; break;
      case 'Q': p.RegType = "Q"; break;
      case 'C': p.RegType = "C"; break;
      case 'T': p.RegType = "T"; break;
      default: return Invalid(address);
    }
    rest = text.substr(1);
  }

  if (point_type == "bool") {
    // "12.3" is bit 3 of byte 12.
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return Failf("invalid address: bit index is required: {}", address);
    auto bit = Atoi(rest.substr(dot + 1));
    if (!bit) return Invalid(address);
    p.BitOffset = *bit;
    // Bits are packed eight to a byte and rounded up: 10 items take (10 + 7) / 8 = 2 bytes.
    p.ByteLen = is_array ? (p.ArraySize + 7) / 8 : 1;
    value_type = "bit";
    auto at = Atoi(rest.substr(0, dot));
    if (!at) return Invalid(address);
    p.Addr = *at;
    return p;
  }
  if (point_type == "int" || point_type == "float" || point_type == "double") {
    const int64_t width = ValueWidth(value_type);
    p.ByteLen = is_array ? width * p.ArraySize : width;
    auto at = Atoi(rest);
    if (!at) return Invalid(address);
    p.Addr = *at;
    return p;
  }
  if (point_type == "string") {
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return Failf("invalid address: string size is required: {}", address);
    if (!rest.ends_with('H') && !rest.ends_with('L')) return Failf("invalid address: string order is required: {}", address);
    p.StrOrder = std::string(rest.substr(rest.size() - 1));
    // "100.20H" gives byte 100, size 20 and order H. The last character is H or L, so it cannot be
    // the dot and the length cannot drop below zero.
    auto size = Atoi(rest.substr(dot + 1, rest.size() - dot - 2));
    if (!size) return Invalid(address);
    if (value_type == "wchar") {
      p.ByteLen = *size * 2;
    } else if (value_type == "wstring") {
      // Two bytes per unit plus 4 for the maximum and length: size 20 takes 44 bytes.
      p.ByteLen = *size * 2 + 4;
    } else {
      // For the value type string the size includes the two header bytes, so a size of 20 leaves
      // room for 18 characters.
      p.ByteLen = *size;
    }
    auto at = Atoi(rest.substr(0, dot));
    if (!at) return Invalid(address);
    p.Addr = *at;
    // A size of 0 (or less) leaves nothing to read.
    if (p.ByteLen <= 0 || *size <= 0) return Failf("value type not supported, address: {}", rest.substr(0, dot));
    return p;
  }
  return Failf("point type not supported this address: {}", rest);
}

Result<S7Point> parseS7Address(MeasurePoint& point) {
  std::string vt = point.DevicePoint.ValueType;
  auto p = ParseAddress(point.DevicePoint.Addr, point.DevicePoint.Type, vt, point.IsArray);
  // The changed value type is stored only on success; a failed parse leaves the row alone.
  if (p) point.DevicePoint.ValueType = vt;
  return p;
}

}  // namespace corvane::driver::s7
