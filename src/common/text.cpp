/*
 * Trims Unicode white space from UTF-8 text and changes ASCII case, independent of the locale. The
 * trim takes one white-space character at a time off the front, then off the back, trying the one,
 * two and three byte forms. Its result is a view into the caller's text and is valid only as long
 * as that text.
 */
#include "common/text.h"

namespace corvane::common {
namespace {

// The range from \t to \r is bytes 9 to 13.
bool AsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the bytes are one UTF-8 encoded white-space rune of two or three bytes.
bool WideSpace(std::string_view r) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(r[i]); };
  if (r.size() == 2) return b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0);
  if (r.size() != 3) return false;
  if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80;                 // U+1680
  if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80;                 // U+3000
  if (b(0) != 0xE2) return false;
  // U+2000 to U+200A end in the bytes 80 to 8A; A8, A9 and AF are U+2028, U+2029 and U+202F.
  if (b(1) == 0x80) return (b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF;
  return b(1) == 0x81 && b(2) == 0x9F;                                   // U+205F
}

size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  if (AsciiSpace(static_cast<unsigned char>(s[0]))) return 1;
  for (size_t n : {2, 3})
    if (s.size() >= n && WideSpace(s.substr(0, n))) return n;
  return 0;
}

size_t SpaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (AsciiSpace(static_cast<unsigned char>(s.back()))) return 1;
  // A match cannot start inside a longer character: C2, E1, E2 and E3 are lead bytes, which valid
  // UTF-8 does not use as continuation bytes.
  for (size_t n : {2, 3})
    if (s.size() >= n && WideSpace(s.substr(s.size() - n))) return n;
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace corvane::common
