/*
 * Turns the raw bytes of a reply into single bits, through a Bitmap that keeps its own copy cut to
 * kMaxBits / 8 bytes, and into decimal numbers read from packed BCD.
 */
#include "driver/address.h"

#include <algorithm>
#include <limits>

namespace corvane::driver {

Bitmap::Bitmap(std::span<const uint8_t> data)
    : data_(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), kMaxBits / 8))),
      bitsize_(data_.size() * 8) {}

bool Bitmap::Bit(int64_t pos) const {
  if (pos < 0 || pos > MaxPos()) return false;
  auto p = static_cast<size_t>(pos);
  return (data_[p / 8] >> (p % 8)) & 1;
}

Result<int64_t> ParseBCD(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(data.size() * 2);
  for (uint8_t b : data) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  if (text.empty()) return Fail("strconv.ParseInt: parsing \"\": invalid syntax");
  for (char c : text) {
    if (c > '9') return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
  }
  uint64_t v = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : text) {
    auto d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so v * 10 + d cannot pass the signed 64-bit maximum. The bytes
    // 0x12 0x34 run through 1, 12, 123 and 1234.
    if (v > (kMax - d) / 10) return Failf("strconv.ParseInt: parsing \"{}\": value out of range", text);
    v = v * 10 + d;
  }
  return static_cast<int64_t>(v);
}

}  // namespace corvane::driver
