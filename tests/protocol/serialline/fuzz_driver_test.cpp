// Runs the serial-line reply fuzz entry over malformed byte streams and seeded mutations of good
// ones (the compiler here has no libFuzzer; a clang build also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include "support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The control byte: reply form (0 ETX, 1 CR, 2 DL/T 645 frames) and pieces of `chunk` bytes.
std::string In(int form, int chunk, std::string bytes) { return std::string(1, static_cast<char>(form | chunk << 2)) + bytes; }

// A DL/T 645 frame: 0x68, address, 0x68, control, L, data, check sum, 0x16.
std::string Meter(std::string body) {
  std::string f = "\x68" "\x11\x11\x11\x11\x11\x11" "\x68" "\x91";
  f.push_back(static_cast<char>(body.size()));
  f += body;
  unsigned sum = 0;
  for (unsigned char c : f) sum += c;
  f.push_back(static_cast<char>(sum));
  f.push_back('\x16');
  return f;
}

}  // namespace

TEST(SerialLineFuzz, MalformedStreams) {
  const std::vector<std::string> cases = {
      "",
      "0G",
      "abc",
      In(0, 0, std::string(5000, 'x')),                   // no ETX within the limit
      In(1, 1, std::string(5000, '\r')),
      In(2, 0, "\xFE\xFE\xFE\xFE"),                       // wake-up bytes only
      In(2, 3, "\x68\x11\x11"),                           // header cut off
      In(2, 0, "\x68" + std::string(8, '\x68') + "\xFF"),  // L = 255, no body
      In(2, 5, Meter("\x33\x34").substr(0, 12)),
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0);
}

TEST(SerialLineFuzz, SeededMutations) {
  const std::vector<std::string> seeds = {
      In(0, 0, "\x02" "01440" "1011" "5A\x03" "\x02" "01450" "00\x03"),
      In(1, 2, "@00RD0000002A*\r" ">OK\r"),
      In(2, 0, "\xFE\xFE" + Meter("\x33\x33\x34\x33\x45\x67\x89\x12") + Meter("")),
      In(2, 7, Meter(std::string(20, '\x35'))),
      "0123456789abcdefABCDEF",
  };
  corvane::testing::FuzzSeeds(seeds, 20000, 20261223, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}
