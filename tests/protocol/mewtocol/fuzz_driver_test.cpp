// Runs the reply fuzz entry over a seeded mutation of good and broken replies (the compiler here
// has no libFuzzer).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/mewtocol/mewtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using corvane::protocol::mewtocol::bcc;

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string Framed(const std::string& body) { return body + bcc(body) + "\r"; }

// The seeds: replies of every shape the parser knows.
std::vector<std::string> Seeds() {
  return {
      Framed("%01$RD63000000"), Framed("%01$WD"), Framed("%01$RC630001000000"), Framed("%01$WC"),
      "%01!4200\r",             "%01$RD1\r",      Framed("%FF$RDABCD"),          "",
      "\r\r",                   std::string(300, '%') + "\r",
  };
}

}  // namespace

TEST(MewtocolFuzz, SeedsAndSeededMutations) {
  const auto seeds = Seeds();
  for (const auto& s : seeds) ASSERT_EQ(Feed(s), 0);
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<int> byte(0, 255), op(0, 3);
  const char kAlphabet[] = "%$!#\r0123456789ABCDEFabcdefRDWC";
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
    // Every other mutation gets its BCC mended, so the checks behind it are reached.
    if (i % 2 == 0 && s.size() >= 9 && s.back() == '\r') s = Framed(s.substr(0, s.size() - 3));
    ASSERT_EQ(Feed(s), 0) << ::testing::PrintToString(s);
  }
}
