// Runs the receive-side fuzz entry over malformed units and seeded random byte strings (the
// compiler here has no libFuzzer; a clang build also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
using B = std::vector<uint8_t>;
int Feed(const B& b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); }

TEST(Iec104Fuzz, MalformedUnits) {
  const std::vector<B> units = {
      {},
      {0x01},
      {0x01, 0x01, 0x03, 0x00},
      {0x01, 0x7F, 0x03, 0x00, 0x01, 0x00},              // 127 objects, no octets
      {0x0D, 0xFF, 0x03, 0x00, 0x01, 0x00, 1, 2, 3},     // sequence of 127 floats, one address
      {0x01, 0x80, 0x03, 0x00, 0x01, 0x00, 1, 2, 3},     // sequence of none
      {0x46, 0x01, 0x04, 0x01, 0x00},                    // end of initialization, narrow
      {0x24, 0x01, 0x03, 0x01, 0x01, 1, 0, 0, 0x80, 0x3F, 0, 0x52, 0x1C, 0x05, 0x08, 0x0A, 0x03},
      {0x3A, 0x01, 0x06, 0x00, 0x01, 0x00, 1, 0, 0, 0x81},  // time-tagged command: unknown type
      {0x68, 0x04, 0x07, 0x00, 0x00, 0x00},
      B(249, 0xFF),
      B(300, 0x01),
  };
  for (const auto& u : units) EXPECT_EQ(Feed(u), 0);
}

TEST(Iec104Fuzz, SeededRandomUnits) {
  std::mt19937 rng(20240310);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 260);
  // Known type identifications, so that most units get past the size table to the getters.
  const uint8_t types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                           30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 45, 50, 70, 100, 103, 104, 110};
  for (int i = 0; i < 20000; ++i) {
    B b(static_cast<size_t>(len(rng)));
    for (auto& x : b) x = static_cast<uint8_t>(byte(rng));
    if (!b.empty() && i % 2 == 0) b[0] = types[static_cast<size_t>(byte(rng)) % sizeof types];
    ASSERT_EQ(Feed(b), 0);
  }
}
}  // namespace
