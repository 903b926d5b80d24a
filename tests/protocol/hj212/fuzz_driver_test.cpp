// Runs the HJ 212 line fuzz entry over malformed lines and seeded mutations of good ones (the
// compiler here has no libFuzzer; a clang build also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include "protocol/hj212/hj212.h"
#include "support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace corvane::protocol::hj212;

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string Line(std::string_view seg) { return fmt::format("##{:04d}{}{:04X}", seg.size(), seg, crcCheckout(seg)); }

}  // namespace

TEST(Hj212Fuzz, MalformedLines) {
  const std::vector<std::string> cases = {
      "",
      "##",
      "##0000FFFF",
      Line(""),
      Line(";CP=&&"),                                      // CP mark first, no fields
      Line("QN=1;CP=&"),                                   // CP cut inside its marks
      Line("QN=1;CP=&&&"),
      Line("QN=1;Flag=99999999999999999999;CP=&&&&"),      // flag out of range
      Line("QN=1;Flag=-;CP=&&&&"),
      Line("QN==1;CP=&&a=1&&"),                             // two '=' in a field
      Line("QN=1;CP=&&a=1;;b=2&&"),                         // an empty group
      Line("QN=1;CP=&&a=1,,b=2&&"),
      Line("QN=1;CP=&&a&&"),
      Line("QN=1;CP=&&\xff\xfe\xc3=\xe2\x82&&"),            // invalid UTF-8 in the CRC
      Line("QN=1;CP=&&" + std::string(5000, ';') + "&&"),
      "##0010" + std::string(4000, '\xf0') + "1234",
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0) << c;
}

TEST(Hj212Fuzz, SeededMutations) {
  const std::vector<std::string> seeds = {
      Line("QN=20160801085857223;ST=32;CN=1062;PW=100000;MN=010000A8900016F000169DC0;Flag=5;CP=&&RtdInterval=30&&"),
      Line("QN=20240101000000000;ST=22;CN=2011;PW=123456;MN=M7;Flag=4;CP=&&DataTime=20240101000000;"
           "a01001-Rtd=23.5,a01001-Flag=N;a01002-Rtd=61,a01002-Flag=N&&"),
      Line("ST=91;CN=9014;PW=123456;MN=M7;Flag=4;CP=&&&&"),
      Line("QN=1;ST=21;CN=1013;PW=p;MN=\xe6\xb5\x8b\xe7\x82\xb9;PNUM=2;PNO=1;Flag=5;CP=&&&&"),
  };
  corvane::testing::FuzzSeeds(seeds, 20000, 20261220, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}
