// Runs the ADS reply fuzz entry over malformed replies and seeded mutations of good ones (the
// compiler here has no libFuzzer; a clang build also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include "protocol/ads/ads.h"
#include "support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The control byte (invoke ID mended), then an AMS/TCP reply: header, AMS header, ADS result and,
// for a read, the data length and the data.
std::string Reply(uint32_t result, const std::string& tail) {
  std::string r(42, '\0');
  Put32(r, 2, static_cast<uint32_t>(r.size() - 6 + tail.size()));
  Put32(r, 38, result);
  return std::string(1, '\x01') + r + tail;
}
std::string ReadTail(const std::string& data) {
  std::string t(4, '\0');
  Put32(t, 0, static_cast<uint32_t>(data.size()));
  return t + data;
}

}  // namespace

TEST(AdsFuzz, MalformedReplies) {
  std::string huge = Reply(0, "");
  Put32(huge, 3, 0xFFFFFFFF);  // a length past the bound
  std::string cut = Reply(0, ReadTail("abcd"));
  const std::vector<std::string> cases = {
      "",
      "\x01",
      std::string("\x01\x00\x00\x02\x00\x00\x00", 7),  // header announcing 2 bytes: no AMS header
      huge,
      cut.substr(0, cut.size() - 2),                    // the stream ends inside the body
      Reply(0x0701, ""),                                 // an ADS error
      Reply(0, ""),                                      // success without a data length
      Reply(0, ReadTail("")).substr(0, 40),
      std::string(1, '\0') + Reply(0, ReadTail("abcd")).substr(1),  // another request's invoke ID
      "5.1.2.3.1.1:851",
      "5.1.2.3.1.1:99999",
      "256.1.2.3.1.1:1",
      "1.2.3.4.5:1",
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0);
}

TEST(AdsFuzz, SeededMutations) {
  const std::vector<std::string> seeds = {
      Reply(0, ReadTail(std::string("\x01\x02\x03\x04", 4))),
      Reply(0, ReadTail("ab")),
      Reply(0, ""),
      Reply(0x0706, ""),
      "192.168.0.10.1.1:851",
  };
  corvane::testing::FuzzSeeds(seeds, 1500, 20261230, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}
