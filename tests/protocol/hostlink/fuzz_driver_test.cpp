// Runs the response fuzz entry over a seeded mutation of good and broken responses (the compiler
// here has no libFuzzer).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/hostlink/hostlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using corvane::protocol::hostlink::fcs;

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string Framed(const std::string& body) { return body + fcs(body) + "*\r"; }

// The seeds: responses of every shape the parser knows.
std::vector<std::string> Seeds() {
  const std::string first = "@00RD00" + std::string(120, '1');
  return {
      Framed("@00RD0000010002"),
      Framed("@00WD00"),
      Framed("@00RD15"),
      Framed("@00IC"),
      Framed("@01RD00ABCD1234"),
      first + fcs(first) + "\r" + Framed("00FF"),
      "@00RD00*\r",
      "",
      "\r\r\r",
      std::string(300, '@') + "\r",
  };
}

}  // namespace

TEST(HostLinkFuzz, SeedsAndSeededMutations) {
  const auto seeds = Seeds();
  for (const auto& s : seeds) ASSERT_EQ(Feed(s), 0);
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<int> byte(0, 255), op(0, 3);
  const char kAlphabet[] = "@*\r0123456789ABCDEFabcdefRDWXIC";
  for (int i = 0; i < 2000; ++i) {
    std::string s = seeds[static_cast<size_t>(i) % seeds.size()];
    const int edits = 1 + i % 4;
    for (int e = 0; e < edits; ++e) {
      const size_t at = s.empty() ? 0 : static_cast<size_t>(byte(rng)) % s.size();
      const char c = i % 3 ? kAlphabet[static_cast<size_t>(byte(rng)) % (sizeof kAlphabet - 1)]
                           : static_cast<char>(byte(rng));
      switch (op(rng)) {
        case 0: if (!s.empty()) s[at] = c; break;
        case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 2: if (!s.empty()) s.erase(at, 1 + static_cast<size_t>(byte(rng)) % 8); break;
        default: s = s.substr(0, at); break;
      }
    }
    // Every other mutation gets its FCS mended, so the checks behind it are reached.
    if (i % 2 == 0 && s.size() >= 11 && s.ends_with("*\r")) s = Framed(s.substr(0, s.size() - 4));
    ASSERT_EQ(Feed(s), 0) << ::testing::PrintToString(s);
  }
}
