/*
 * Converts between packet text and ProtocolDataUnit, and masks passwords in such text. encode
 * joins the header fields and the CP pairs into a segment and puts "##", the length and the CRC
 * around it. verify and decode cut out that segment the same way, 6 characters off the front and 4
 * off the back, so both take a line without its CR LF. decode does not look at the CRC; a caller
 * that wants it checked runs verify as well.
 */
#include <fmt/format.h>

#include "protocol/hj212/hj212.h"

namespace corvane::protocol::hj212 {

namespace {

constexpr std::string_view kCPMark = ";CP=&&";

// Splits at every occurrence of sep (an empty text gives one empty part).
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The parts are views and stay valid only as long as the text behind s.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The next code point of UTF-8 text; an invalid or truncated sequence yields U+FFFD for one byte.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  // Plain char may be signed, which would make bytes from 0x80 up negative in the comparisons
  // below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = 0;
  char32_t cp = 0, min = 0;
  // C0 and C1 could only begin overlong forms, and F5 and up would pass U+10FFFF. Those and stray
  // continuation bytes match no branch and keep len at 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below the minimum of 0x800 for
  // three bytes. Surrogates and values past U+10FFFF are rejected too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Accepts an optional sign and then decimal digits to the very end; spaces, or a sign alone, fail.
Result<int64_t> ParseFlag(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Failf("invalid integer \"{}\"", s);
  uint64_t v = 0;
  // The negative range reaches one further, so -9223372036854775808 is accepted while the same
  // digits without the sign are out of range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    if (c < '0' || c > '9') return Failf("invalid integer \"{}\"", s);
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return Failf("integer out of range \"{}\"", s);
    v = v * 10 + d;
  }
  // Negated while still unsigned, because 2^63 has no positive int64_t to negate.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

Result<> CommandPairs::Decode(std::string_view text) {
  std::vector<Group> parsed;
  for (std::string_view group : Split(text, ';')) {
    Group g;
    for (std::string_view pair : Split(group, ',')) {
      auto kv = Split(pair, '=');
      // Exactly one "=" is required: "a" and "a=1=2" both fail. So do an empty text and a trailing
      // ";", since Split returns an empty part for them.
      if (kv.size() != 2) return Fail("invalid CP segment");
      g.push_back({std::string(kv[0]), std::string(kv[1])});
    }
    if (!g.empty()) parsed.push_back(std::move(g));
  }
  // Groups is touched only after the whole text has parsed, so a failure leaves it unchanged. New
  // groups are added after those already there.
  for (auto& g : parsed) Groups.push_back(std::move(g));
  return {};
}

// The grouping is lost, and a name that occurs again takes its last value.
std::map<std::string, std::string> CommandPairs::ToMap() const {
  std::map<std::string, std::string> out;
  for (const auto& g : Groups)
    for (const auto& p : g) out.insert_or_assign(p.Name, p.Value);
  return out;
}

std::string CommandPairs::toString() const {
  auto groups = Map(Groups, [](const Group& g) {
    return fmt::format("{}", fmt::join(Map(g, [](const CommandPair& p) { return fmt::format("{}={}", p.Name, p.Value); }),
                                        ","));
  });
  // Without groups the result is "&&&&", which decode accepts as an empty CP.
  return fmt::format("&&{}&&", fmt::join(groups, ";"));
}

// The sum runs over code points cut to 16 bits, not over bytes: a three-byte character enters
// once. For ASCII text the two are the same. Empty text gives 0xFFFF.
uint16_t crcCheckout(std::string_view data) {
  uint16_t reg = 0xFFFF;
  for (size_t i = 0; i < data.size();) {
    const auto c = static_cast<uint16_t>(NextCodePoint(data, i) & 0xFFFF);
    reg = static_cast<uint16_t>((reg >> 8) ^ c);
    for (int k = 0; k < 8; ++k) {
      // The lowest bit is saved first because the shift discards it, and it decides whether the
      // polynomial is applied.
      const bool low = reg & 1;
      reg = static_cast<uint16_t>(reg >> 1);
      if (low) reg ^= 0xA001;
    }
  }
  return reg;
}

Result<> verify(std::string_view line) {
  // Ten characters are "##", four length digits and four CRC digits. Anything shorter would make
  // the size() - 10 below wrap.
  if (line.size() < 10) return Failf("packet too short: {} bytes", line.size());
  const std::string_view received = line.substr(line.size() - 4);
  const std::string expected = fmt::format("{:04X}", crcCheckout(line.substr(6, line.size() - 10)));
  // Compared as text with upper-case digits, so the same CRC in lower case does not match.
  if (received != expected) return Failf("response crc '{}' does not match expected '{}'", received, expected);
  return {};
}

Result<ProtocolDataUnit> decode(std::string_view line) {
  if (line.size() < 10) return Failf("packet too short: {} bytes", line.size());
  const std::string_view seg = line.substr(6, line.size() - 10);
  const size_t at = seg.find(kCPMark);
  if (at == std::string_view::npos) return Fail("CP not found");
  ProtocolDataUnit p;
  // Only the part before the CP mark is split here. An unknown key is ignored but must still have
  // the form key=value, and a repeated key takes its last value.
  for (std::string_view field : Split(seg.substr(0, at), ';')) {
    auto kv = Split(field, '=');
    if (kv.size() != 2) return Fail("invalid data segment");
    const std::string_view key = kv[0], value = kv[1];
    if (key == "QN") p.QN = value;
    else if (key == "ST") p.ST = value;
    else if (key == "CN") p.CN = value;
    else if (key == "PW") p.PW = value;
    else if (key == "MN") p.MN = value;
    else if (key == "PNO") p.PNO = value;
    else if (key == "PNUM") p.PNUM = value;
    else if (key == "Flag") {
      auto f = ParseFlag(value);
      if (!f) return Failf("convert flag value error: {}", f.error().What());
      p.Flag = *f;
    }
  }
  // The closing "&&" is taken as the last two characters without a check.
  const size_t cp_start = at + kCPMark.size();
  // Keeps the subtraction in the next line from wrapping when the closing "&&" is cut short.
  if (seg.size() - cp_start < 2) return Fail("invalid CP segment");
  const std::string_view cp = seg.substr(cp_start, seg.size() - cp_start - 2);
  // Decode rejects empty text, so a packet without CP pairs must skip it.
  if (!cp.empty()) {
    if (auto r = p.CP.Decode(cp); !r) return Fail(r.error());
  }
  return p;
}

std::string encode(const ProtocolDataUnit& p) {
  const std::string seg = fmt::format("QN={};ST={};CN={};PW={};MN={};Flag={};CP={}", p.QN, p.ST, p.CN, p.PW, p.MN,
                                      p.Flag, p.CP.toString());
  // The length and the CRC cover seg alone, the same range verify recomputes. The length is in
  // bytes, padded to four digits: 85 is written as 0085.
  return fmt::format("##{:04d}{}{:04X}\r\n", seg.size(), seg, crcCheckout(seg));
}

std::string MaskPassword(std::string_view text) {
  constexpr std::string_view key = "PW=";
  // A header field ends only at ";" or the line's end (a password may hold "&", "," or a lone CR);
  // a CP pair also ends at "," and at the closing "&&".
  const size_t cp = text.find(kCPMark);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t at = text.find(key, pos);
    if (at == std::string_view::npos) break;
    at += key.size();
    out.append(text.substr(pos, at - pos));
    size_t end;
    // Without a CP mark, cp is npos, the largest size_t, so the header rule applies to the whole
    // text.
    if (at < cp) {
      end = text.find_first_of(";\n", at);
      // A CR directly before the LF belongs to the line ending and stays outside the mask.
      if (end != std::string_view::npos && text[end] == '\n' && end > at && text[end - 1] == '\r') --end;
    } else {
      end = text.find_first_of(";&,\r\n", at);
    }
    if (end == std::string_view::npos) end = text.size();
    // The mask has a fixed width, so it does not show the password's length: "PW=abc;" becomes
    // "PW=******;". An empty value stays empty.
    if (end > at) out.append("******");
    // The search goes on after the value, so a "PW=" inside a password is not taken for another
    // key.
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace corvane::protocol::hj212
