// Runs the receive-side fuzz entry over malformed datagrams and seeded mutations of valid ones
// (the compiler here has no libFuzzer; a clang build also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocol/bacnet/testing/hex.h"
#include "protocol/bacnet/testing/mutate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
using B = std::vector<uint8_t>;
using corvane::protocol::bacnet::testing::Hex;
int Feed(const B& b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); }

// Valid datagrams: RP ack, RPM ack with an access error, error PDU, I-Am, Who-Is, forwarded I-Am.
const char* const kSeeds[] = {
    "81 0A 00 17 01 00 30 01 0C 0C 00 00 00 01 19 55 3E 44 42 28 00 00 3F",
    "81 0A 00 21 01 00 30 02 0E 0C 00 00 00 01 1E 29 55 4E 44 42 28 00 00 4F 29 1C 5E 91 02 91 20 5F 1F",
    "81 0A 00 0D 01 00 50 04 0F 91 02 91 25",
    "81 0B 00 19 01 00 10 00 C4 02 00 04 D2 22 05 C4 91 03 22 01 04",
    "81 0B 00 0C 01 00 10 08 09 00 19 64",
    "81 04 00 1F 0A 00 00 05 BA C0 01 00 10 00 C4 02 00 04 D2 22 05 C4 91 03 22 01 04",
    "81 0A 00 1C 01 28 00 05 01 03 00 07 01 09 30 01 0C 0C 00 00 00 01 19 55 3E 2E A4 7C 0C 19 03 2F 3F",
};

TEST(BacnetFuzz, MalformedDatagrams) {
  const std::vector<B> cases = {
      {},
      {0x81},
      Hex("81 0A 00 04"),
      Hex("81 0A 00 06 01 20 FF FF"),                    // destination cut off
      Hex("81 0A 00 09 01 20 00 05 FF 01 02"),           // DLEN 255, two octets
      Hex("81 0A 00 0A 01 00 30 01 0E 0C 00 00 00 01 1E 29 55 4E FF"),
      Hex("81 0A 00 0A 01 00 30 01 0E 0C 00 00 00 01 1E 29 55 4E 65 FF FF FF FF FF"),
      Hex("81 0A 00 0A 01 00 30 01 0E 0C 00 00 00 01 1E 29 55 4E 0E 0E 0E 0E 0E"),  // opening tags, no end
      Hex("81 0A 00 0A 01 00 30 01 0C 0C 00 00 00 01 19 55 3E 75 00 3F"),        // string without charset
      Hex("81 0A 00 0A 01 00 50 01 0F 0E 91"),
      B(1500, 0x0E),
      B(1500, 0xFF),
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0);
  for (const char* s : kSeeds) EXPECT_EQ(Feed(Hex(s)), 0);
}

TEST(BacnetFuzz, SeededMutations) {
  std::mt19937 rng(20241219);
  std::vector<B> seeds;
  for (const char* s : kSeeds) seeds.push_back(Hex(s));
  for (int i = 0; i < 30000; ++i) {
    B b = seeds[static_cast<size_t>(i) % seeds.size()];
    corvane::protocol::bacnet::testing::Mutate(b, rng);
    ASSERT_EQ(Feed(b), 0);
  }
}
}  // namespace
