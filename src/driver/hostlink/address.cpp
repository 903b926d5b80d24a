/*
 * Turns a point's address text into the record used for framing, reading and writing. It cuts the
 * array size off the end, matches the area at the front, lets the point type decide what a dot
 * means and how many bytes are needed, and converts the word number last. The record is filled
 * along the way, so after an error it can be partly set and must not be used.
 */
#include "driver/hostlink/address.h"

#include <charconv>
#include <optional>

namespace corvane::driver::hostlink {

namespace {

// A decimal integer as the whole text ("+" and "-" signs allowed).
std::optional<int64_t> Decimal(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping short of the end counts as failure, so "12x" is not read as 12; a number too large
  // for 64 bits is reported through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

Result<> parseAddress(const PointSpec& point, HostLinkPoint& record) {
  const std::string_view address = point.Addr;
  if (address.empty()) return Failf("address is empty, pointID={}", point.PointID);
  std::string_view text = address;

  if (point.IsArray) {
    // The digit check starts at the last bracket and the size is read from the first. "DM0[1][4]"
    // therefore passes the check but fails below, where the size text is "1][4".
    const auto open = text.find('[');
    const auto last_open = text.rfind('[');
    if (text.size() < 3 || text.back() != ']' || open == std::string_view::npos ||
        !AllDigits(text.substr(last_open + 1, text.size() - last_open - 2)))
      return Failf("invalid address: array size is required: {}", address);
    auto size = Decimal(text.substr(open + 1, text.size() - open - 2));
    if (!size || *size < 1 || *size > INT32_MAX) return Failf("invalid address: array size is invalid: {}", address);
    record.ArraySize = static_cast<int>(*size);
    text = text.substr(0, open);
  }

  const Area* area = nullptr;
  // The first match wins, so the table's order matters: if D came before DM, "DM100" would leave
  // "M100", which is no number.
  for (const Area& a : kAreas)
    if (text.starts_with(a.prefix)) {
      area = &a;
      break;
    }
  if (!area) return Failf("invalid address: {}", address);
  record.RegType = std::string(area->code);
  std::string_view rest = text.substr(area->prefix.size());
  std::string_view number = rest;

  const std::string_view type = point.Type;
  const int count = point.IsArray ? record.ArraySize : 1;
  if (type == "int" || type == "float" || type == "double") {
    record.ByteLen = fatek::ValueBytes(point.ValueType) * count;
  } else if (type == "bool" && point.ValueType == "bit") {
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return Failf("invalid address: bit index is required: {}", address);
    auto bit = Decimal(rest.substr(dot + 1));
    if (!bit || *bit < 0 || *bit > 15) return Failf("invalid address: {}", address);
    record.BitOffset = static_cast<int>(*bit);
    // The array size counts bits here, rounded up to whole bytes: 9 bits give (9 + 7) / 8 = 2.
    record.ByteLen = point.IsArray ? (record.ArraySize + 7) / 8 : 1;
    number = rest.substr(0, dot);
  } else if (type == "bool") {
    record.ByteLen = 2 * count;
    // A bool that is not a bit takes a whole word. ValueType refers to the caller's string, so the
    // new type reaches the caller although the spec is const.
    point.ValueType = "uint16";
  } else if (type == "string") {
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return Failf("invalid address: string size is required: {}", address);
    const std::string_view suffix = rest.substr(dot + 1);
    // An empty suffix, as in "DM100.", becomes a 0 character and is refused below, before size() -
    // 1 could wrap around.
    const char order = suffix.empty() ? '\0' : suffix.back();
    if (order != 'D' && order != 'E' && order != 'H' && order != 'L')
      return Failf("invalid address: string order is required: {}", address);
    auto size = Decimal(suffix.substr(0, suffix.size() - 1));
    if (!size || *size < 1 || *size > 0x7FFF) return Failf("invalid address: {}", address);
    record.StrOrder = std::string(1, order);
    // With H or L the number counts bytes, otherwise pairs of bytes: "10H" takes 10 bytes and
    // "10D" takes 20.
    record.ByteLen = static_cast<int>(order == 'H' || order == 'L' ? *size : 2 * *size);
    point.ValueType = "char";
    number = rest.substr(0, dot);
  } else {
    return Failf("point type not supported this address: {}", rest);
  }

  // Only bits and strings have cut the text at the dot, so an int point with "DM100.5" is refused
  // here. The range test lets the cast to 16 bits keep the full number.
  auto word = Decimal(number);
  if (!word || *word < 0 || *word > 0xFFFF) return Failf("invalid address: {}", address);
  record.Addr = static_cast<uint16_t>(*word);
  return {};
}

}  // namespace corvane::driver::hostlink
