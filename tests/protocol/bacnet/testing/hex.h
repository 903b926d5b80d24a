// Hex text ("0C 00 00 00 01") to octets and back, for golden-byte cases.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::protocol::bacnet::testing {

// Takes digits in pairs and skips anything that is not a hex digit, so "0C 00", "0c00" and "0C,00"
// give the same two octets. A last digit without a partner is dropped.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const std::vector<uint8_t>& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // Room for the space, two digits and the closing NUL.
    char s[4];
    std::snprintf(s, sizeof s, "%s%02X", i ? " " : "", b[i]);
    out += s;
  }
  return out;
}

}  // namespace corvane::protocol::bacnet::testing
