/*
 * Turns the address text of a point into the fields of a Record, and a device address into a
 * station number. parseAddress peels the text from the back: first the array size in brackets,
 * then the suffix after the dot, so that the length of what remains decides where the area code
 * ends. The point type then says what the suffix means and how many bytes the value takes. Fields
 * are filled along the way, so a refused address can leave the record partly set.
 */
#include "driver/fatek/address.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace corvane::driver::fatek {

namespace {

// A decimal integer as the whole text ("+" and "-" signs allowed).
std::optional<int64_t> Decimal(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the end to be reached refuses trailing characters: "12a" gives nothing rather than
  // 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// A type that isn't listed, such as int8 or bit, counts as 1 byte; an unknown name is not refused
// here.
int ValueBytes(std::string_view vt) {
  if (vt == "int16" || vt == "uint16" || vt == "bcd16") return 2;
  if (vt == "int32" || vt == "uint32" || vt == "float32" || vt == "bcd32" || vt == "M10000") return 4;
  if (vt == "int64" || vt == "uint64" || vt == "float64") return 8;
  return 1;
}

Result<uint8_t> parseStation(std::string_view dev_addr) {
  std::string_view s = Trim(dev_addr);
  if (s.empty()) return uint8_t{0};
  auto v = Decimal(s);
  if (!v) return Failf("invalid device addr: {}", s);
  // 257 gives station 1 and -1 gives 255.
  return static_cast<uint8_t>(*v & 0xFF);
}

Result<> parseAddress(const PointSpec& point, Record& record) {
  const std::string_view address = point.Addr;
  if (address.empty()) return Failf("address is empty, pointID={}", point.PointID);
  std::string_view text = address;

  if (point.IsArray) {
    const auto open = text.find('[');
    // The digit check looks behind the last bracket, the size is cut at the first. "D00100[2][4]"
    // passes the check on 4, but Decimal then sees "2][4" and refuses it. The check also keeps
    // signs out, which Decimal alone would take.
    bool shaped = text.size() >= 3 && text.back() == ']' && open != std::string_view::npos;
    if (shaped) {
      const auto last_open = text.rfind('[');
      std::string_view digits = text.substr(last_open + 1, text.size() - last_open - 2);
      shaped = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    }
    if (!shaped) return Failf("invalid address: array size is required: {}", address);
    auto size = Decimal(text.substr(open + 1, text.size() - open - 2));
    if (!size || *size <= 0 || *size > INT32_MAX) return Failf("invalid address: array size is invalid: {}", address);
    record.ArraySize = static_cast<int>(*size);
    text = text.substr(0, open);
  }

  std::string_view suffix;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    suffix = text.substr(dot + 1);
    text = text.substr(0, dot);
  }

  size_t code = 0;
  auto starts = [&](std::string_view p) { return text.starts_with(p); };
  // Four digits follow the code, or five for R, D, F and their double-word forms: "WM0008" splits
  // into WM and 0008, "DD00010" into DD and 00010.
  switch (text.size()) {
    case 5: code = 1; break;
    case 6:
      // RT and RC must be tested before the single R, or "RT0005" would be split after one letter.
      if (starts("RT") || starts("RC")) {
        code = 2;
      } else if (starts("R") || starts("D") || starts("F")) {
        code = 1;
      } else {
        code = 2;
      }
      break;
    case 7:
      if (starts("DRT") || starts("DRC")) {
        code = 3;
      } else if (starts("DR") || starts("DD") || starts("DF")) {
        code = 2;
      } else {
        code = 3;
      }
      break;
    default: return Failf("invalid address length: {}", address);
  }
  record.RegType = std::string(text.substr(0, code));
  const std::string_view digits = text.substr(code);

  const std::string_view type = point.Type;
  const int count = point.IsArray ? record.ArraySize : 1;
  if (type == "int" || type == "float" || type == "double") {
    record.ByteLen = ValueBytes(point.ValueType) * count;
  } else if (type == "bool" && point.ValueType == "bit") {
    if (suffix.empty()) return Failf("invalid address: bit index is required: {}", address);
    auto bit = Decimal(suffix);
    // A register has 16 bits.
    if (!bit || *bit < 0 || *bit > 15) return Failf("invalid address: {}", address);
    record.BitOffset = static_cast<int>(*bit);
    // Bits are packed eight to a byte, rounded up: an array of 10 bits takes 2 bytes.
    record.ByteLen = point.IsArray ? (record.ArraySize + 7) / 8 : 1;
  } else if (type == "bool") {
    record.ByteLen = 2 * count;
    // ValueType is a reference member, so the caller's string changes although point is const.
    // Parsing again with the rewritten type ends in this same branch.
    point.ValueType = "uint16";
  } else if (type == "string") {
    if (suffix.empty()) return Failf("invalid address: string size is required: {}", address);
    const char order = suffix.back();
    if (order != 'H' && order != 'L' && order != 'D' && order != 'E')
      return Failf("invalid address: string order is required: {}", address);
    auto size = Decimal(suffix.substr(0, suffix.size() - 1));
    if (!size || *size < 1 || *size > 0x7FFF) return Failf("invalid address: {}", address);
    record.StrOrder = std::string(1, order);
    // D and E use one character of each register, so "D00200.10D" takes 20 bytes where
    // "D00200.10H" takes 10.
    record.ByteLen = static_cast<int>(order == 'H' || order == 'L' ? *size : 2 * *size);
    point.ValueType = "char";
  } else {
    return Failf("point type not supported this address: {}", digits);
  }

  // Letters left over by the split fail here: "DD0010" has six characters, is cut after its first
  // D, and "D0010" is no number.
  auto number = Decimal(digits);
  // A register number beyond 16 bits would poll another register.
  if (!number || *number < 0 || *number > 0xFFFF) return Failf("invalid address: {}", address);
  record.Addr = static_cast<uint16_t>(*number);
  return {};
}

}  // namespace corvane::driver::fatek
