// Helpers every driver's decoding may use: the bit view over a reply and the BCD decoder. The
// records of point addresses belong to the drivers (each in its own folder), not to this header.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace corvane::driver {

// Read-only bit view over the bytes of a reply. Bit p is bit (p mod 8) of byte p / 8, counted
// from the least significant bit. At most 65536 bits are readable, and never more than the
// bytes hold: positions past either bound read as false.
class Bitmap {
 public:
  static constexpr size_t kMaxBits = 65536;

  Bitmap() = default;
  explicit Bitmap(std::span<const uint8_t> data);

  bool Bit(int64_t pos) const;
  size_t BitSize() const { return bitsize_; }
  int64_t MaxPos() const { return static_cast<int64_t>(bitsize_) - 1; }  // -1 when empty

 private:
  std::vector<uint8_t> data_;
  size_t bitsize_ = 0;
};

// Reads packed BCD: two digits per byte, high half first. A half-byte above 9, an empty input
// or a value beyond the signed 64-bit range is an error.
Result<int64_t> ParseBCD(std::span<const uint8_t> data);

}  // namespace corvane::driver
