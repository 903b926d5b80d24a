// Runs the framing fuzz entry over malformed byte streams and seeded mutations of good ones (the
// compiler here has no libFuzzer; a clang build also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include "support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The control byte: framing kind (0 length field, 1 expected length, 2 terminator, 3 heartbeats,
// 4 LoRa header) and pieces of `chunk` bytes (0: as much as asked).
std::string In(int kind, int chunk, std::string bytes) { return std::string(1, static_cast<char>(kind | chunk << 3)) + bytes; }

std::string Lora(std::string reply) {
  std::string h(27, 'g');
  h[25] = static_cast<char>(reply.size() >> 8);
  h[26] = static_cast<char>(reply.size());
  return h + reply;
}

}  // namespace

TEST(LinkFuzz, MalformedStreams) {
  const std::vector<std::string> cases = {
      "",
      In(0, 0, "\x01"),
      In(0, 1, std::string("\x01\xFF", 2) + std::string(80, 'x')),  // announces past the frame's limit
      In(0, 0, std::string("\xFF\x01z", 3)),                          // refused header
      In(1, 0, std::string(1, '\0')),                                 // less than the bytes read first
      In(1, 3, std::string("\xFF\x01", 2) + std::string(100, 'x')),   // wants more than the maximum
      In(2, 0, std::string(200, 'a')),                                // no terminator within the limit
      In(2, 7, std::string(63, 'a') + "\x03"),
      In(3, 2, "###"),                                                // a heartbeat cut off
      In(3, 0, "########"),
      In(4, 0, std::string(26, 'g')),                                 // LoRa header cut off
      In(4, 5, Lora(std::string(10, 'x')).substr(0, 30)),             // reply shorter than announced
      In(4, 0, std::string(27, '\xFF')),
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0);
}

TEST(LinkFuzz, SeededMutations) {
  const std::vector<std::string> seeds = {
      In(0, 0, std::string("\x01\x03" "abc" "\x01\x00" "\x02\x01k", 10)),
      In(0, 1, std::string("\x01\x08" "12345678", 10)),
      In(1, 0, std::string("\x05" "abcd" "\x02" "x", 7)),
      In(1, 2, std::string("\x10", 1) + std::string(20, 'y')),
      In(2, 0, "ok\x03" "second\x03" "tail"),
      In(2, 3, "\x02" "01440" "1011" "5A\x03"),
      In(3, 1, "########reply\x03" "####\x03"),
      In(4, 0, Lora("one\x03") + Lora("two\x03")),
      In(4, 4, Lora("")),
  };
  corvane::testing::FuzzSeeds(seeds, 20000, 20261222, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}
