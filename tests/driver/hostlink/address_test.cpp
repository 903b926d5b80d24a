// Host Link point addresses: the area prefixes in their order, bits, strings, arrays and the
// errors of each part of the syntax.
#include <gtest/gtest.h>

#include "driver/hostlink/address.h"

using namespace corvane;
using namespace corvane::driver::hostlink;

namespace {

// value_type is kept beside the record because parsing may replace it, as "bool" becoming "uint16"
// in ByPointType shows.
struct Parsed {
  Result<> result;
  HostLinkPoint rec;
  std::string value_type;
};

// spec has to refer to p.value_type rather than copy it, since the tests read the changed type
// back from p after the call.
Parsed Parse(std::string addr, std::string type = "int", std::string vt = "int16", bool array = false) {
  Parsed p;
  p.value_type = vt;
  PointSpec spec{.PointID = "p1", .Addr = addr, .Type = type, .ValueType = p.value_type, .IsArray = array};
  p.result = driver::hostlink::parseAddress(spec, p.rec);
  return p;
}

}  // namespace

TEST(HostLinkAddress, AreaPrefixesInTheirOrder) {
  struct Case {
    std::string addr, code;
    uint16_t word;
  };
  // Longer prefixes must win over shorter ones: taking "D" first would leave "M100" for DM100,
  // which is no number, and "T" would hide TS, which has a code of its own. A plus sign and
  // leading zeros are accepted in the word number.
  const Case cases[] = {
      {"DM100", "D", 100}, {"D100", "D", 100}, {"CIO10", "R", 10}, {"TC5", "C", 5},  {"TD5", "C", 5},
      {"T5", "C", 5},      {"TS5", "G", 5},    {"AR3", "J", 3},    {"A3", "J", 3},   {"LR2", "L", 2},
      {"HR7", "H", 7},     {"H7", "H", 7},     {"EM9", "E", 9},    {"E9", "E", 9},   {"DM65535", "D", 65535},
      {"D+12", "D", 12},   {"DM0007", "D", 7},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.addr);
    ASSERT_TRUE(p.result) << c.addr << ": " << p.result.error().What();
    EXPECT_EQ(p.rec.RegType, c.code) << c.addr;
    EXPECT_EQ(p.rec.Addr, c.word) << c.addr;
    // Parse defaults to int16, hence two bytes.
    EXPECT_EQ(p.rec.ByteLen, 2) << c.addr;
  }
  // Other starts, lower case, and word numbers that would name another word.
  for (std::string bad : {"L2", "C10", "dm100", "IR5", "X1", "DM", "DMx", "DM-1", "DM65536", "CIO"}) {
    // DM65535 above is the largest word a 16-bit address holds. DM65536 must be refused, as it
    // would otherwise wrap round to word 0.
    auto p = Parse(bad);
    ASSERT_FALSE(p.result) << bad;
    EXPECT_EQ(p.result.error().What(), "invalid address: " + bad);
  }
  EXPECT_EQ(Parse("").result.error().What(), "address is empty, pointID=p1");
}

TEST(HostLinkAddress, ByPointType) {
  // len is the expected size in bytes and size the number of array elements, 0 for a single value.
  // vt_after is the value type once parsing is done.
  struct Case {
    std::string addr, type, vt;
    bool array;
    int bit, len, size;
    std::string order, vt_after;
  };
  // A bool without a bit number is read as a whole word, so DM100[3] needs 3 * 2 = 6 bytes. Ten
  // characters take 10 bytes with order H or L, but 20 with D or E. In DM0.1[20] the 20 bits are
  // rounded up to 3 bytes.
  const Case cases[] = {
      {"DM100.5", "bool", "bit", false, 5, 1, 0, "", "bit"},
      {"DM100.15", "bool", "bit", false, 15, 1, 0, "", "bit"},
      {"DM100", "bool", "bool", false, 0, 2, 0, "", "uint16"},
      {"DM100[3]", "bool", "bool", true, 0, 6, 3, "", "uint16"},
      {"DM100.10H", "string", "ascii", false, 0, 10, 0, "H", "char"},
      {"DM100.10L", "string", "ascii", false, 0, 10, 0, "L", "char"},
      {"DM100.10D", "string", "ascii", false, 0, 20, 0, "D", "char"},
      {"DM100.10E", "string", "ascii", false, 0, 20, 0, "E", "char"},
      {"DM0[4]", "int", "int16", true, 0, 8, 4, "", "int16"},
      {"DM0[2]", "double", "float64", true, 0, 16, 2, "", "float64"},
      {"DM0", "float", "float32", false, 0, 4, 0, "", "float32"},
      {"DM0", "int", "M10000", false, 0, 4, 0, "", "M10000"},
      {"DM0", "int", "int8", false, 0, 1, 0, "", "int8"},
      {"DM0.1[20]", "bool", "bit", true, 1, 3, 20, "", "bit"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.addr, c.type, c.vt, c.array);
    ASSERT_TRUE(p.result) << c.addr << ": " << p.result.error().What();
    EXPECT_EQ(p.rec.BitOffset, c.bit) << c.addr;
    EXPECT_EQ(p.rec.ByteLen, c.len) << c.addr;
    EXPECT_EQ(p.rec.ArraySize, c.size) << c.addr;
    EXPECT_EQ(p.rec.StrOrder, c.order) << c.addr;
    EXPECT_EQ(p.value_type, c.vt_after) << c.addr;
    // The word must come out without the suffix: DM100.10H is still word 100, with the 10 going
    // into the length.
    EXPECT_EQ(p.rec.Addr, c.addr.starts_with("DM100") ? 100 : 0) << c.addr;
  }
}

TEST(HostLinkAddress, ErrorsOfEachPart) {
  struct Case {
    std::string addr, type, vt;
    bool array;
    std::string error;
  };
  // Bit 16 is one past the last bit of a word; bit 15 passes in ByPointType. A string's order is
  // looked at before its size, so DM100.10 lacks an order while DM100.xH has one and fails on the
  // number. The last message shows only 100 because the area prefix has been taken off by then.
  const Case cases[] = {
      {"DM100.5", "int", "int16", false, "invalid address: DM100.5"},
      {"DM100", "bool", "bit", false, "invalid address: bit index is required: DM100"},
      {"DM100.x", "bool", "bit", false, "invalid address: DM100.x"},
      {"DM100.16", "bool", "bit", false, "invalid address: DM100.16"},
      {"DM100", "string", "ascii", false, "invalid address: string size is required: DM100"},
      {"DM100.10", "string", "ascii", false, "invalid address: string order is required: DM100.10"},
      {"DM100.10X", "string", "ascii", false, "invalid address: string order is required: DM100.10X"},
      {"DM100.xH", "string", "ascii", false, "invalid address: DM100.xH"},
      {"DM0", "int", "int16", true, "invalid address: array size is required: DM0"},
      {"DM0[a]", "int", "int16", true, "invalid address: array size is required: DM0[a]"},
      {"DM0[0]", "int", "int16", true, "invalid address: array size is invalid: DM0[0]"},
      {"DM100", "date", "int16", false, "point type not supported this address: 100"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.addr, c.type, c.vt, c.array);
    ASSERT_FALSE(p.result) << c.addr;
    // The whole text is compared, so rewording a message in the parser means changing it here too.
    EXPECT_EQ(p.result.error().What(), c.error);
  }
}
