// Runs the MQTT collector payload fuzz entry over malformed payloads and seeded mutations of good
// ones, plain and compressed (the compiler here has no libFuzzer; a clang build also gets the
// fuzzer binary itself).
#include <gtest/gtest.h>

#include "support/fuzz.h"
#include "transpond/common/compress.h"

// The fuzz target's entry point, called here as an ordinary function so that the same decoding
// runs under gtest. Both tests pass input through Feed and expect 0; a crash or an escaping
// exception fails them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
// Passes the size explicitly, so zero bytes inside the input are kept.
int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
}  // namespace

TEST(MqttPayloadFuzz, MalformedPayloads) {
  using corvane::transpond::common::SnappyFrame;
  const std::string big = *corvane::transpond::common::Gzip(std::string(3 << 20, 'a'));  // inflates past the limit
  std::string bad_crc = SnappyFrame("values");
  // Flips a single bit and leaves the length alone, so the damage shows only when the contents are
  // checked.
  bad_crc[bad_crc.size() - 7] ^= 0x01;
  // Strings with zero bytes are built with an explicit length, since a plain literal would end at
  // the first one. The half of big is a valid start that breaks off midway.
  const std::vector<std::string> cases = {
      "",
      "\x1f\x8b",
      big,
      big.substr(0, big.size() / 2),
      SnappyFrame(std::string(3 << 20, 'b')),
      bad_crc,
      std::string("\xff\x06\x00\x00sNaPpY", 10) + std::string("\x00\xff\xff\xff", 4),  // a chunk past the stream
      std::string("\xff\x06\x00\x00sNaPpY", 10) + std::string("\x00\x08\x00\x00\x00\x00\x00\x00\xff\xff\xff\x7f", 12),
      R"({"data":{"m1":[{"id":"t1","value":{"deep":[[[[1]]]]}}]}})",
      R"({"timestamp":-1,"values":[{"id":"a","v":1e999}]})",
      R"({"time":"9999-99-99T99:99:99Z","name":"x","value":null})",
      "api/v2/real/gw",
      "a/b/c/d/e",
      "//",
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0);
}

TEST(MqttPayloadFuzz, SeededMutations) {
  const std::string real = R"([{"deviceID":"d","pointID":"p","value":1.5,"quality":0,"timestamp":1714521600000}])";
  // Each seed is well formed or close to it, so small changes reach deeper into the decoders than
  // random bytes would.
  const std::vector<std::string> seeds = {
      R"({"type":"real","sn":"G","time":"2024-05-01 08:00:00","DATA":{"m1":[{"id":"t1","value":1.5},{"id":"t2","value":"x"}]}})",
      R"({"timestamp":1714521600000,"values":[{"id":"a.b","v":true,"q":true,"t":1714521600000}]})",
      R"({"time":"2024-05-01T08:00:00Z","name":"M.S","value":3,"qualityCode":192})",
      R"({"gatewayID":"GW","state":1,"timestamp":"2024-05-01T08:00:00Z"})",
      *corvane::transpond::common::Gzip(real),
      corvane::transpond::common::SnappyFrame(real + real + real),
      "api/v2/real/GW",
      "GW/real",
      R"([{"addr":"d1.t","value":2.5,"time":1714521600000},{"addr":"d1.s","value":"on"},{"addr":"d2.b","value":true}])",
      " {\n  \"a b\" : [ 1e3 , \"x \\\" y\" ],\r\n\t\"c\": \"\\u00e9 \" } ",
  };
  // A failed ASSERT leaves only the lambda, not the test body.
  corvane::testing::FuzzSeeds(seeds, 3000, 20261232, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}
