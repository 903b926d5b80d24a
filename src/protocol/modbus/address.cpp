/*
 * Turns the text of a device address and of a point address into the fields of one ModbusPoint.
 * parseDeviceAddress creates the record with the node and slave parts, and parseAddress then fills
 * in the rest. parseAddress peels the text from the outside inwards: byte order, hex mark, array
 * size, area digit, then the bit or length part, until only the register number is left. The byte
 * order is checked last, because its fit depends on the value type and register count settled
 * before. Errors come back as results that quote the offending text.
 */
#include "protocol/modbus/address.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace corvane::protocol::modbus {

int valueSize(std::string_view t) {
  // The sizes feed the register count in parseAddress, so a wrong size here makes a point read too
  // few or too many registers.
  if (t == "int16" || t == "uint16" || t == "bcd16" || t == "wchar" || t == "wstring") return 2;
  if (t == "int32" || t == "uint32" || t == "float32" || t == "bcd32" || t == "M10000") return 4;
  if (t == "bcd48") return 6;
  if (t == "int64" || t == "uint64" || t == "float64") return 8;
  return 1;
}

namespace {

// Unsigned number in the given base, digits only, at most 65536 (larger numbers mean nothing in
// an address and would overflow the extent arithmetic).
std::optional<int64_t> Number(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // from_chars takes no plus sign, blank or 0x prefix, and for an unsigned target no minus sign.
  // Comparing end with the end of the text also refuses trailing characters such as "12a" in base
  // 10.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65536) return std::nullopt;
  return static_cast<int64_t>(v);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Go-style integer conversion error text.
std::string AtoiError(std::string_view s, bool range) {
  return fmt::format("strconv.Atoi: parsing \"{}\": {}", s, range ? "value out of range" : "invalid syntax");
}

Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(Error(AtoiError(s, false)));
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Checked before the range, so a number that is too long and also has trailing letters is
  // reported as invalid syntax.
  if (end != digits.data() + digits.size()) return Fail(Error(AtoiError(s, false)));
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  if (ec == std::errc::result_out_of_range || v > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1))
    return Fail(Error(AtoiError(s, true)));
  if (ec != std::errc()) return Fail(Error(AtoiError(s, false)));
  // Negating in unsigned arithmetic keeps the smallest int64 value free of signed overflow.
  return neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

// Bytes a byte order is applied to when the value is decoded: 0 where no order applies (bits,
// one-byte array elements, text).
int OrderWidth(std::string_view vt, bool array, int reg_len) {
  if (vt == "int16" || vt == "uint16" || vt == "bcd16") return 2;
  if (!array && (vt == "int8" || vt == "uint8")) return 2;  // a single value reads its whole register
  if (vt == "int32" || vt == "uint32" || vt == "float32" || vt == "bcd32" || vt == "M10000") return 4;
  if (vt == "int64" || vt == "uint64" || vt == "float64") return 8;
  if (vt == "bcd" && !array) return 2 * reg_len;
  return 0;
}

}  // namespace

Result<ModbusPoint> parseDeviceAddress(std::string_view device_address, std::string_view device_id, bool lora) {
  if (device_address.empty()) return Failf("device address is empty: deviceID={}", device_id);
  ModbusPoint mp;
  std::string_view slave = device_address;
  auto colon = device_address.find(':');
  // With a colon in front, as in ":5", nothing is split off and the number parse then fails.
  // "A1:5" gives node "A1" and slave 5.
  if (colon != std::string_view::npos && colon > 0) {
    mp.NodeID = std::string(device_address.substr(0, colon));
    slave = device_address.substr(colon + 1);
  }
  if (lora && mp.NodeID.empty()) return Failf("lora node id is required in device address: {}", device_id);
  auto n = Atoi(slave);
  if (!n) return Failf("invalid device address: {}, deviceID={}", n.error().What(), device_id);
  mp.SlaverAddr = *n;
  return mp;
}

// On failure mp keeps what was filled before the error, and ValueType may already be rewritten, so
// use neither after an error. addr is a view into point.Addr, which must stay unchanged during the
// parse.
Result<> parseAddress(PointSpec& point, ModbusPoint& mp) {
  const std::string& whole = point.Addr;
  auto invalid = [&](std::string_view what = {}) {
    if (what.empty()) return Failf("invalid address: {}", whole);
    return Failf("invalid address: {}: {}", what, whole);
  };
  if (whole.empty()) return Failf("address is empty, pointID={}", point.PointID);

  std::string_view addr = whole;
  // Byte order: everything after the first blank, or a suffix.
  mp.ByteOrder.clear();
  auto blank = addr.find(' ');
  if (blank != std::string_view::npos && blank > 0) {
    mp.ByteOrder = std::string(addr.substr(blank + 1));
    addr = addr.substr(0, blank);
  } else if (EndsWith(addr, "XZ") || EndsWith(addr, "ZX")) {
    // Both spellings are stored as "XZ", the one form applyByteOrder knows.
    mp.ByteOrder = std::string(2, 'X');
    mp.ByteOrder[1] = 'Z';
    addr.remove_suffix(2);
  } else if (EndsWith(addr, "X") || EndsWith(addr, "Z")) {
    mp.ByteOrder = std::string(1, addr.back());
    addr.remove_suffix(1);
  }

  int base = 10;
  if (!addr.empty() && addr.front() == 'H') {
    // Only the register number is read as hex; bit index, text length and array size stay decimal.
    // "H4001F" is area 4, number 0x1F, so Addr becomes 30.
    base = 16;
    addr.remove_prefix(1);
  }

  mp.ArraySize = 0;
  if (point.IsArray) {
    bool shaped = EndsWith(addr, "]");
    // Walks back from the closing bracket over the digits to the opening one. The byte order is
    // already gone here, so it has to follow the bracket, as in "40001[10]X".
    size_t i = addr.size() >= 1 ? addr.size() - 1 : 0;
    size_t digits = 0;
    while (shaped && i > 0 && addr[i - 1] >= '0' && addr[i - 1] <= '9') {
      --i;
      ++digits;
    }
    shaped = shaped && digits > 0 && i > 0 && addr[i - 1] == '[';
    if (!shaped) return invalid("array size is required");
    // This finds the first bracket, not the one reached above; with two opening brackets the text
    // between is no number and is refused.
    auto open = addr.find('[');
    auto size = Number(addr.substr(open + 1, addr.size() - open - 2), 10);
    if (!size || *size < 1) return invalid("array size is invalid");
    mp.ArraySize = static_cast<int>(*size);
    addr = addr.substr(0, open);
  }

  if (addr.empty()) return invalid();
  const bool write_only = point.AccessMode == "w";
  // The area digit is not the function code: area 3 is read with code 4 and area 4 with code 3.
  // Write-only access changes just areas 0 and 4.
  switch (addr.front()) {
    case '0': mp.FC = write_only ? 5 : 1; break;
    case '1': mp.FC = 2; break;
    case '3': mp.FC = 4; break;
    case '4': mp.FC = write_only ? 6 : 3; break;
    default: return invalid();
  }

  mp.BitOffset = 0;
  mp.StrOrder.clear();
  mp.RegLen = 0;
  if (mp.FC == 3 || mp.FC == 4 || mp.FC == 6) {
    if (point.Type == "bool") {
      point.ValueType = "bool";
      auto dot = addr.find('.');
      if (dot == std::string_view::npos) return invalid("bit index is required");
      auto bit = Number(addr.substr(dot + 1), 10);
      if (!bit || *bit > 15) return invalid();
      mp.BitOffset = static_cast<int>(*bit);
      // Sixteen bits fit one register, rounded up: 17 bits need (17 + 15) / 16 = 2 registers.
      mp.RegLen = point.IsArray ? (mp.ArraySize + 15) / 16 : 1;
      addr = addr.substr(0, dot);
    } else if (point.Type == "string") {
      auto dot = addr.find('.');
      if (dot == std::string_view::npos) return invalid("string size is required");
      if (!EndsWith(addr, "H") && !EndsWith(addr, "L")) return invalid("string order is required");
      mp.StrOrder = std::string(1, addr.back());
      auto n = Number(addr.substr(dot + 1, addr.size() - dot - 2), 10);
      if (!n) return invalid();
      if (point.ValueType == "wchar") {
        mp.RegLen = static_cast<int>(*n);
      } else if (point.ValueType == "wstring") {
        // Two extra registers hold the maximum and actual length in front of the text.
        mp.RegLen = static_cast<int>(*n) + 2;
      } else {
        // Two characters share a register, so 5 characters take 3.
        mp.RegLen = static_cast<int>((*n + 1) / 2);
      }
      addr = addr.substr(0, dot);
    } else if (point.ValueType == "bcd") {
      if (point.IsArray) return invalid("bcd arrays are not supported");
      auto dot = addr.find('.');
      if (dot != std::string_view::npos) {
        auto n = Number(addr.substr(dot + 1), 10);
        if (!n) return invalid();
        mp.RegLen = static_cast<int>((*n + 1) / 2);
        addr = addr.substr(0, dot);
      }
    } else {
      int64_t s = valueSize(point.ValueType);
      // Array bytes are rounded up to whole registers: five one-byte elements take (5 + 1) / 2 =
      // 3.
      mp.RegLen = static_cast<int>(point.IsArray ? (mp.ArraySize * s + 1) / 2 : s / 2);
    }
  } else {
    mp.RegLen = point.IsArray ? mp.ArraySize : 1;
  }

  auto number = Number(addr.substr(1), base);
  if (!number || *number < 1 || *number > 65536) return invalid();
  // Numbers start at 1 and protocol addresses at 0, so 1..65536 maps onto 0..65535 and just fits
  // 16 bits.
  mp.Addr = static_cast<uint16_t>(*number - 1);

  // A byte order meant for values of another size would give no meaningful value.
  const size_t letters = mp.ByteOrder.size();
  if ((mp.FC == 3 || mp.FC == 4 || mp.FC == 6) && mp.ByteOrder != "X" && mp.ByteOrder != "Z" &&
      mp.ByteOrder != "XZ" && (letters == 2 || letters == 4 || letters == 8)) {
    // "CDAB" has four letters, so it suits float32 but is refused for int16. Width 0 means no
    // order applies, and then any order is accepted.
    int width = OrderWidth(point.ValueType, point.IsArray, mp.RegLen);
    if (width != 0 && static_cast<size_t>(width) != letters)
      return Failf("invalid address: byte order '{}' does not fit value type '{}': {}", mp.ByteOrder, point.ValueType,
                   whole);
  }
  return {};
}

}  // namespace corvane::protocol::modbus
