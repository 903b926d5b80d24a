// Seeded mutation runs for decoders of outside bytes: each seed, then `runs` inputs made from the
// seeds by bit flips, byte changes, cuts, repeats, insertions and splices. The decoder under test
// aborts (or trips a sanitizer) on a broken invariant; these runs only have to reach it.
#pragma once
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace corvane::testing {

inline void FuzzSeeds(const std::vector<std::string>& seeds, int runs, uint32_t seed,
                      const std::function<void(const std::string&)>& feed) {
  for (const auto& s : seeds) feed(s);
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : size_t{0}; };
  for (int i = 0; i < runs; ++i) {
    std::string in = seeds.empty() ? std::string() : seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
      switch (pick(7)) {
        case 0:
          if (!in.empty()) in[pick(in.size())] ^= static_cast<char>(1u << pick(8));
          break;
        case 1:
          if (!in.empty()) in[pick(in.size())] = static_cast<char>(pick(256));
          break;
        case 2:
          if (!in.empty()) in.resize(pick(in.size()));
          break;
        case 3:
          if (!in.empty() && in.size() < 65536) {
            size_t at = pick(in.size()), len = 1 + pick(std::min<size_t>(16, in.size() - at));
            in.insert(at, in.substr(at, len));
          }
          break;
        case 4: {
          std::string extra(1 + pick(8), '\0');
          for (auto& c : extra) c = static_cast<char>(pick(256));
          in.insert(pick(in.size() + 1), extra);
          break;
        }
        case 5:
          if (!seeds.empty()) {
            const auto& other = seeds[pick(seeds.size())];
            in = in.substr(0, pick(in.size() + 1)) + other.substr(pick(other.size() + 1));
          }
          break;
        default:
          // Interesting numbers in place: lengths and counts are where decoders go wrong.
          if (!in.empty()) {
            static const unsigned char kEdges[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
            in[pick(in.size())] = static_cast<char>(kEdges[pick(sizeof kEdges)]);
          }
          break;
      }
    }
    feed(in);
  }
}

}  // namespace corvane::testing
