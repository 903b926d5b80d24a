/*
 * Turns the text of a point address into the area, number and byte length that frames are built
 * from. parseAddress peels the text in steps: the array size in brackets, the area prefix, a
 * suffix after the dot whose meaning depends on the point type, and last the number that is left.
 * Contact areas count single contacts and data areas count words, so the area decides which number
 * parser runs.
 */
#include "driver/mewtocol/address.h"

#include <charconv>
#include <optional>

namespace corvane::driver::mewtocol {

namespace {

// A decimal integer as the whole text ("+" and "-" signs allowed).
std::optional<int64_t> Decimal(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A contact in Panasonic's notation: decimal word digits (none for word 0), then one hex digit.
std::optional<int64_t> Contact(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char bit = s.back();
  int b = 0;
  if (bit >= '0' && bit <= '9') {
    b = bit - '0';
  } else if (bit >= 'A' && bit <= 'F') {
    b = bit - 'A' + 10;
  } else {
    return std::nullopt;
  }
  s.remove_suffix(1);
  int64_t word = 0;
  if (!s.empty()) {
    // Decimal alone would accept a sign, so the digit test is what refuses a text such as "-1F".
    if (!AllDigits(s)) return std::nullopt;
    auto w = Decimal(s);
    if (!w) return std::nullopt;
    word = *w;
  }
  // "1F" gives word 1 and bit 15, so 1 * 16 + 15 = 31; "F" alone keeps word 0 and gives 15.
  return word * 16 + b;
}

constexpr std::string_view kDataAreas[] = {"DT", "LD", "FL"};
constexpr std::string_view kContactAreas[] = {"X", "Y", "L", "R", "T", "C"};

}  // namespace

bool IsContactArea(std::string_view r) {
  for (auto a : kContactAreas)
    if (r == a) return true;
  return false;
}

std::string_view DataCode(std::string_view r) {
  if (r == "DT") return "D";
  if (r == "LD") return "L";
  if (r == "FL") return "F";
  return "";
}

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
  // Larger numbers wrap to their low byte: 257 becomes station 1.
  return static_cast<uint8_t>(*v & 0xFF);
}

Result<> parseAddress(const PointSpec& point, MewtocolPoint& record) {
  const std::string_view address = point.Addr;
  if (address.empty()) return Failf("address is empty, pointID={}", point.PointID);
  std::string_view text = address;

  if (point.IsArray) {
    const auto open = text.find('[');
    const auto last_open = text.rfind('[');
    // The digit test looks behind the last bracket, while the size is read from the first one, so
    // "DT0[1][2]" passes here but fails as the number "1][2".
    if (text.size() < 3 || text.back() != ']' || open == std::string_view::npos ||
        !AllDigits(text.substr(last_open + 1, text.size() - last_open - 2)))
      return Failf("invalid address: array size is required: {}", address);
    auto size = Decimal(text.substr(open + 1, text.size() - open - 2));
    if (!size || *size < 1 || *size > INT32_MAX) return Failf("invalid address: array size is invalid: {}", address);
    record.ArraySize = static_cast<int>(*size);
    text = text.substr(0, open);
  }

  std::string_view area;
  // Data areas are tried before contact areas because "LD5" also starts with the contact area "L",
  // which would leave "D5" and be refused as a contact.
  for (auto a : kDataAreas)
    if (text.starts_with(a)) {
      area = a;
      break;
    }
  if (area.empty())
    for (auto a : kContactAreas)
      if (text.starts_with(a)) {
        area = a;
        break;
      }
  if (area.empty()) return Failf("invalid address: {}", address);
  record.RegType = std::string(area);
  const bool contact = IsContactArea(area);
  const std::string_view rest = text.substr(area.size());
  std::string_view number = rest;

  const std::string_view type = point.Type;
  const int count = point.IsArray ? record.ArraySize : 1;
  if (type == "int" || type == "float" || type == "double") {
    record.ByteLen = ValueBytes(point.ValueType) * count;
  } else if (type == "bool" && point.ValueType == "bit") {
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return Failf("invalid address: bit index is required: {}", address);
    auto bit = Decimal(rest.substr(dot + 1));
    if (!bit || *bit < 0 || *bit > 15) return Failf("invalid address: {}", address);
    record.BitOffset = static_cast<int>(*bit);
    record.ByteLen = point.IsArray ? (record.ArraySize + 7) / 8 : 1;
    number = rest.substr(0, dot);
  } else if (type == "bool") {
    // No length is needed here: genFrames raises 0 to a span of one word or contact.
    record.ByteLen = 0;
  } else if (type == "string") {
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return Failf("invalid address: string size is required: {}", address);
    const std::string_view suffix = rest.substr(dot + 1);
    // An empty suffix yields a character that fails the order test, so the size() - 1 below cannot
    // wrap.
    const char order = suffix.empty() ? '\0' : suffix.back();
    if (order != 'D' && order != 'E' && order != 'H' && order != 'L')
      return Failf("invalid address: string order is required: {}", address);
    auto size = Decimal(suffix.substr(0, suffix.size() - 1));
    if (!size || *size < 1 || *size > 0x7FFF) return Failf("invalid address: {}", address);
    record.StrOrder = std::string(1, order);
    // With H or L the size counts bytes, with D or E it counts words: "DT100.10H" takes 10 bytes,
    // "DT100.10D" takes 20.
    record.ByteLen = static_cast<int>(order == 'H' || order == 'L' ? *size : 2 * *size);
    // The reference in the spec carries this change back to the caller's string, even when the
    // number check below fails.
    point.ValueType = "char";
    number = rest.substr(0, dot);
  } else {
    return Failf("point type not supported this address: {}", rest);
  }

  auto n = contact ? Contact(number) : Decimal(number);
  // The limit applies to the combined contact number, so the highest contact is "4095F", 4095 * 16
  // + 15 = 65535.
  if (!n || *n < 0 || *n > 0xFFFF) return Failf("invalid address: {}", address);
  record.Addr = static_cast<uint16_t>(*n);
  return {};
}

}  // namespace corvane::driver::mewtocol
