/*
 * Turns a Keyence point address into the record the MC collector works with. parsePointAddress
 * peels the text from the outside in: an array suffix first, then the device name looked up in
 * kNames, then the bit or string part chosen by the point type, and last the device number. Bad
 * text comes back as an error result. Nothing is kept between calls apart from the compiled regex.
 */
#include "driver/keyence/address.h"

#include <array>
#include <charconv>
#include <regex>

#include <fmt/format.h>

namespace corvane::driver::keyence {

namespace {

// radix applies to plain device numbers; relay numbers take their own decimal path and do not use
// it.
struct Name {
  std::string_view name, code;
  int radix;
  bool relay;
};

// Two-letter names are tried before the one-letter ones.
constexpr std::array<Name, 15> kNames{{
    {"MR", "M", 10, true},   {"LR", "L", 10, true},   {"CR", "SM", 10, true},  {"CM", "SD", 10, false},
    {"DM", "D", 10, false},  {"EM", "D", 10, false},  {"FM", "R", 10, false},  {"ZF", "ZR", 10, false},
    {"TS", "TS", 10, false}, {"CS", "CS", 10, false}, {"TN", "TN", 10, false}, {"CN", "CN", 10, false},
    {"R", "X", 10, true},    {"B", "B", 16, false},   {"W", "W", 16, false},
}};

// The text has to be consumed to its last character, so "12x" and empty text give nothing, as does
// a number too large for T.
template <typename T>
std::optional<T> Parse(std::string_view s, int base) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Takes MC codes, not Keyence names: the relay "CR" is asked for as "SM".
bool IsBitDevice(std::string_view code) {
  for (auto b : {"X", "Y", "M", "SM", "L", "B", "TC", "CS"})
    if (code == b) return true;
  return false;
}

Result<melsec::MCPoint> parsePointAddress(const melsec::PointText& point, std::string_view) {
  const std::string whole(point.addr);
  auto invalid = [&] { return Failf("invalid address: {}", whole); };
  melsec::MCPoint a;
  a.ValueType = std::string(point.valueType);
  std::string_view addr = point.addr;

  static const std::regex kArray(R"(.*\[\d+\]$)");
  if (std::regex_match(whole, kArray)) {
    // The first "[" and the last "]" are taken, so "DM0[1][2]" yields "1][2", which is no number
    // and is refused.
    const size_t open = addr.find('['), close = addr.rfind(']');
    auto n = Parse<uint32_t>(addr.substr(open + 1, close - open - 1), 10);
    if (!n || *n < 1) return Failf("invalid address: array size is invalid: {}", whole);
    a.ArraySize = *n;
    addr = addr.substr(0, open);
  }

  const Name* name = nullptr;
  for (const auto& n : kNames) {
    if (n.name.size() == 2 && addr.size() >= 2 && addr.starts_with(n.name)) {
      name = &n;
      break;
    }
  }
  if (!name)
    for (const auto& n : kNames)
      if (n.name.size() == 1 && !addr.empty() && addr.starts_with(n.name)) name = &n;
  if (!name) return invalid();
  a.RegType = std::string(name->code);
  std::string_view body = addr.substr(name->name.size()), number = body;

  if (point.type == "bool") {
    if (const size_t dot = body.find('.'); dot != std::string_view::npos) {
      const std::string_view bit_text = body.substr(dot + 1);
      auto bit = Parse<int64_t>(bit_text, 10);
      if (!bit) return Failf("strconv.Atoi: parsing \"{}\": invalid syntax", bit_text);
      if (*bit < 0 || *bit > 15) return invalid();  // a word has bits 0 to 15
      a.BitOffset = *bit;
      a.ValueType = "bit";
      // Rounds up to whole words: 20 bits take (20 + 15) / 16 = 2.
      if (a.ArraySize > 0) a.RegLen = (a.ArraySize + 15) / 16;
      number = body.substr(0, dot);
    }
  } else if (point.type == "int" || point.type == "float" || point.type == "double") {
    a.RegLen = melsec::WordsOf(point.valueType) * (a.ArraySize > 0 ? a.ArraySize : 1);
  } else if (point.type == "string") {
    if (body.empty() || (body.back() != 'H' && body.back() != 'L'))
      return Failf("invalid address: string order is required: {}", whole);
    a.StrOrder = std::string(1, body.back());
    size_t sep = body.find('.');
    if (sep == std::string_view::npos) sep = body.find(':');
    if (sep == std::string_view::npos) return Failf("invalid address format of string point: {}", whole);
    // For "DM100.20H" this is "20", giving (20 + 1) / 2 = 10 words. The order letter checked above
    // guarantees a character after the separator, so the length cannot wrap below zero.
    auto chars = Parse<uint32_t>(body.substr(sep + 1, body.size() - sep - 2), 10);
    if (!chars) return invalid();
    a.RegLen = (static_cast<int64_t>(*chars) + 1) / 2;
    number = body.substr(0, sep);
  } else {
    return Failf("point type not supported this address: {}", body);
  }

  if (name->relay) {
    if (number.size() < 3) return Failf("invalid address format of word+bit point: {}", whole);
    auto word = Parse<uint32_t>(number.substr(0, number.size() - 2), 10);
    auto bit = Parse<uint32_t>(number.substr(number.size() - 2), 10);
    // The word limit keeps word * 16 + bit within 32 bits. "MR115" splits into word 1 and bit 15,
    // giving 31; "R15" is too short, while "R015" gives 15.
    if (!word || !bit || *bit > 15 || *word > 0x0FFFFFFF) return invalid();
    a.Addr = *word * 16 + *bit;
    return a;
  }
  auto n = Parse<uint32_t>(number, name->radix);
  if (!n) return invalid();
  a.Addr = *n;
  return a;
}

}  // namespace corvane::driver::keyence
