/*
 * Turns bytes into percent-escaped text and back, for URL parts and form bodies. Encoding works
 * byte by byte, so a multi-byte UTF-8 character becomes several escapes. Both public decoders run
 * the same loop and differ only in whether a malformed escape ends it or is copied through.
 */
#include "util/url.h"

namespace corvane {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Decodes s into out. Strict: stops at the first malformed escape and returns its position;
// otherwise such an escape is copied as it stands. npos when all went well.
size_t Decode(std::string_view s, bool plus_is_space, bool strict, std::string& out) {
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s. For "%41" at i = 0, 2 < 3 holds and the digits give 4 * 16
      // + 1 = 65, 'A'; a cut-off "%4" yields -1 and counts as malformed.
      const int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (strict) return i;
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return std::string_view::npos;
}

}  // namespace

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  // Taken as unsigned so that c >> 4 stays a valid index for bytes from 0x80 up: 0xE4 gives 14 and
  // 4, "%E4".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Blanks come out as "%20" and a plus as "%2B", so the result decodes the same with either
// plus_is_space setting.
std::string FormEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += PercentEncode(k);
    out += '=';
    out += PercentEncode(v);
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  if (size_t bad = Decode(s, plus_is_space, true, out); bad != std::string_view::npos) {
    // substr clips at the end of s, so an escape cut short is quoted as far as it goes.
    return Failf("invalid URL escape \"{}\"", s.substr(bad, 3));
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view s, bool plus_is_space) {
  std::string out;
  Decode(s, plus_is_space, false, out);
  return out;
}

}  // namespace corvane
