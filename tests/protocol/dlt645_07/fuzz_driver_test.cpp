// Runs the reply-parsing fuzz entry over malformed frames and seeded mutations of good ones (the
// compiler here has no libFuzzer; a clang build also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include <random>

#include "protocol/dlt645_07/dlt645_07.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using corvane::protocol::dlt645_07::buildMessage;
using corvane::protocol::dlt645_07::Bytes;

namespace {
int Feed(const Bytes& b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); }

// The seed corpus: good replies of both editions.
std::vector<Bytes> Seeds() {
  const corvane::protocol::dlt645_07::Address a{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  return {
      buildMessage(a, 0x91, Bytes{0x00, 0x00, 0x01, 0x00, 0x25, 0x07, 0x19, 0x00}),
      buildMessage(a, 0xB1, Bytes{0x01, 0x01, 0x00, 0x1D, 0x30, 0x59, 0x23, 0x31, 0x12, 0x24}),
      buildMessage(a, 0xD1, Bytes{0x02}),
      buildMessage(a, 0x81, Bytes{0x10, 0x90, 0x25, 0x07, 0x19, 0x00}),
      buildMessage(a, 0x94, Bytes{}),
  };
}
}  // namespace

TEST(Dlt645Fuzz, MalformedFrames) {
  const std::vector<Bytes> frames = {
      {},
      {0x68},
      {0x68, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x68, 0x91, 0x08},
      {0x68, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x68, 0x91, 0xFF, 0x00, 0x16},  // length beyond the frame
      {0x68, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x68, 0x91, 0x00, 0xCF, 0x16},  // no data
      Bytes(300, 0x68),
      Bytes(12, 0xFF),
  };
  for (const auto& f : frames) EXPECT_EQ(Feed(f), 0);
}

TEST(Dlt645Fuzz, SeededMutations) {
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<int> byte(0, 255);
  const auto seeds = Seeds();
  for (int i = 0; i < 4000; ++i) {
    Bytes b = seeds[static_cast<size_t>(i) % seeds.size()];
    const int edits = 1 + i % 4;
    for (int e = 0; e < edits; ++e) {
      const size_t at = static_cast<size_t>(byte(rng)) % (b.size() + 1);
      switch (byte(rng) % 3) {
        case 0:
          if (at < b.size()) b[at] = static_cast<uint8_t>(byte(rng));
          break;
        case 1: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(byte(rng))); break;
        default:
          if (at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
      }
    }
    // Every other input gets its check sum mended so that the checks behind it are reached.
    if (i % 2 == 0 && b.size() >= 2) {
      uint8_t sum = 0;
      for (size_t k = 0; k + 2 < b.size(); ++k) sum = static_cast<uint8_t>(sum + b[k]);
      b[b.size() - 2] = sum;
    }
    ASSERT_EQ(Feed(b), 0);
  }
}
