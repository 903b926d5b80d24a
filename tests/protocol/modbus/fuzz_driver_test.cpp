// Runs the reply-parsing fuzz entry over malformed frames and seeded random byte strings (the
// compiler here has no libFuzzer; a clang build also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include <random>

#include "protocol/modbus/packager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using corvane::protocol::modbus::Bytes;
using corvane::protocol::modbus::crc16;

namespace {
int Feed(const Bytes& b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); }

Bytes WithCrc(Bytes b) {
  uint16_t c = crc16(b);
  b.push_back(static_cast<uint8_t>(c));
  b.push_back(static_cast<uint8_t>(c >> 8));
  return b;
}
}  // namespace

TEST(ModbusFuzz, MalformedFrames) {
  const std::vector<Bytes> frames = {
      {},
      {0x01},
      {0x01, 0x03},
      {0x01, 0x03, 0x02},
      WithCrc({0x01, 0x03}),                          // function code only
      WithCrc({0x01, 0x03, 0xff, 0x00}),              // byte count far beyond the data
      WithCrc({0x01, 0x83}),                          // exception without code
      WithCrc({0x01, 0x18, 0x00, 0x00}),              // FIFO shorter than its header
      WithCrc({0x01, 0x18, 0xff, 0xff, 0x00, 0x1f}),  // FIFO count field past the data
      {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01},     // TCP length 0
      {0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0x01, 0x03},
      {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03},
      {0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x03, 0x05},
      Bytes(300, 0xff),
      Bytes(260, 0x00),
  };
  for (const auto& f : frames) EXPECT_EQ(Feed(f), 0);
}

TEST(ModbusFuzz, SeededRandomStrings) {
  std::mt19937 rng(20240518);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 300);
  for (int i = 0; i < 3000; ++i) {
    Bytes b(static_cast<size_t>(len(rng)));
    for (auto& x : b) x = static_cast<uint8_t>(byte(rng));
    // Every fourth input gets a valid RTU CRC so that the checks behind it are reached.
    if (i % 4 == 0 && b.size() >= 2) {
      b.resize(b.size() - 2);
      b = WithCrc(b);
    }
    ASSERT_EQ(Feed(b), 0);
  }
}
