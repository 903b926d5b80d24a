// Seeded mutations of a datagram for the bounded fuzz runs: 1 to 4 edits, each replacing,
// inserting or cutting at a random place.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

namespace corvane::protocol::bacnet::testing {

inline void Mutate(std::vector<uint8_t>& b, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (int e = 1 + byte(rng) % 4; e > 0; --e) {
    const size_t at = static_cast<size_t>(byte(rng)) % (b.size() + 1);
    switch (byte(rng) % 3) {
      case 0:
        if (at < b.size()) b[at] = static_cast<uint8_t>(byte(rng));
        break;
      case 1: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(byte(rng))); break;
      default: b.resize(at); break;
    }
  }
}

}  // namespace corvane::protocol::bacnet::testing
