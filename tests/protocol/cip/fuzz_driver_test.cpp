// Runs the reply-parsing fuzz entry over the seed corpus (replies of the tag services), seeded
// mutations of it and random byte strings (the compiler here has no libFuzzer; a clang build
// also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

int Feed(const Bytes& b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); }

std::vector<Bytes> Corpus() {
  std::vector<Bytes> out;
  for (const auto& e : std::filesystem::directory_iterator(std::string(CORVANE_SOURCE_DIR) + "/tests/protocol/cip/corpus")) {
    std::ifstream f(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace

TEST(CipFuzz, SeedsAndTheirMutations) {
  const auto seeds = Corpus();
  ASSERT_GE(seeds.size(), 4u);
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const auto& s : seeds) ASSERT_EQ(Feed(s), 0);
  for (int i = 0; i < 20000; ++i) {
    Bytes b = seeds[static_cast<size_t>(i) % seeds.size()];
    const int edits = 1 + i % 4;
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const size_t at = std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng);
      switch (byte(rng) % 4) {
        case 0: b[at] = static_cast<uint8_t>(byte(rng)); break;
        case 1: b.resize(at); break;                                            // truncated
        case 2: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(byte(rng))); break;
        default: b[at] ^= static_cast<uint8_t>(1 << (byte(rng) % 8)); break;
      }
    }
    ASSERT_EQ(Feed(b), 0);
  }
}

TEST(CipFuzz, RandomStrings) {
  std::mt19937 rng(44818);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 200);
  for (int i = 0; i < 3000; ++i) {
    Bytes b(static_cast<size_t>(len(rng)));
    for (auto& x : b) x = static_cast<uint8_t>(byte(rng));
    ASSERT_EQ(Feed(b), 0);
  }
}
