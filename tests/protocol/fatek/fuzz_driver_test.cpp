// Runs the FATEK reply fuzz entry over malformed replies and seeded mutations of good ones (the
// compiler here has no libFuzzer; a clang build also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include "protocol/fatek/fatek.h"
#include "support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace corvane::protocol::fatek;

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A reply of station 01: body after STX and station, with its check sum and ETX.
std::string Reply(std::string_view body) {
  std::string f = std::string(1, kSTX) + "01";
  f += body;
  f += checksum(f);
  f.push_back(kETX);
  return f;
}

}  // namespace

TEST(FatekFuzz, MalformedReplies) {
  const std::vector<std::string> cases = {
      "",
      std::string(1, kSTX),
      std::string(1, kSTX) + "0144",                 // cut before the error code
      std::string(1, kSTX) + "01440",                // error code without check sum
      std::string(1, kSTX) + "014400" + "\x03",     // a check sum of one character
      Reply("44"),                                   // no error code, check sum right
      Reply("444"),                                  // an error code other than '0'
      Reply("440") + "trailing",
      std::string(300, kSTX),
      std::string(300, kETX),
      std::string(1, kSTX) + "01460" + std::string(2000, 'F') + "ZZ\x03",  // long, bad hex, bad sum
      Reply("460" + std::string(7, 'A')),            // a register reply cut inside a word
      Reply("460GHIJ"),                              // data that is not hex
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0) << c;
}

TEST(FatekFuzz, SeededMutations) {
  const std::vector<std::string> seeds = {
      Reply("440" "1011"),                           // four discretes
      Reply("460" "00FF1234"),                       // two registers
      Reply("460" "0001000200030004"),               // two double words or four registers
      Reply("450"),                                  // a write acknowledged
      Reply("444"),                                  // a station error
  };
  corvane::testing::FuzzSeeds(seeds, 10000, 20261219, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}
