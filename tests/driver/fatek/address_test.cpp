// FATEK point addresses: the area code by register length and prefix, the digits, bits, strings,
// arrays and the value types rewritten for bool and string points; the station of a device
// address.
#include <gtest/gtest.h>

#include "driver/fatek/address.h"

using namespace corvane;
using namespace corvane::driver::fatek;

namespace {

// Outcome of one parse. The value type is kept next to the record because parsing may rewrite it,
// and several tests check the rewritten text.
struct Parsed {
  Result<> result;
  Record rec;
  std::string value_type;
};

Parsed Parse(std::string_view addr, std::string_view type = "int", std::string value_type = "int16",
             bool array = false) {
  // The string is moved into p before the spec is built, since spec.ValueType is tied to
  // p.value_type: for a bool point "int16" goes in and "uint16" comes out of the same string.
  Parsed p{.result = {}, .rec = {}, .value_type = std::move(value_type)};
  PointSpec spec{.PointID = "p1", .Addr = addr, .Type = type, .ValueType = p.value_type, .IsArray = array};
  p.result = parseAddress(spec, p.rec);
  return p;
}

}  // namespace

// The split follows the length and a few known prefixes, not a list of valid areas. "X00010"
// therefore succeeds with area "X0", and "D001000" with area "D00" and number 1000.
TEST(FatekAddress, AreaCodeAndNumberByRegisterLength) {
  struct Case {
    std::string_view addr;
    std::string area;
    uint16_t number;
  };
  const Case cases[] = {
      {"X0005", "X", 5},       {"D0100", "D", 100},       // 5 characters: one letter, 4 digits
      {"D00100", "D", 100},    {"R00010", "R", 10},       {"F01000", "F", 1000},  // 6: R, D, F with 5 digits
      {"RT0012", "RT", 12},    {"RC0003", "RC", 3},                               // 6: RT, RC with 4
      {"WM0008", "WM", 8},     {"WY0016", "WY", 16},      {"X00010", "X0", 10},   // 6: two letters, 4 digits
      {"DD00010", "DD", 10},   {"DR00002", "DR", 2},      {"DF00004", "DF", 4},   // 7: DR, DD, DF with 5
      {"DRT0001", "DRT", 1},   {"DRC0002", "DRC", 2},                             // 7: DRT, DRC with 4
      {"DWM0016", "DWM", 16},  {"D001000", "D00", 1000},  // 7: three characters, 4 digits
  };
  for (const auto& c : cases) {
    auto p = Parse(c.addr);
    ASSERT_TRUE(p.result) << c.addr << ": " << p.result.error().What();
    EXPECT_EQ(p.rec.RegType, c.area) << c.addr;
    EXPECT_EQ(p.rec.Addr, c.number) << c.addr;
  }
}

// Lengths are in bytes and follow from the value type, the string order and the array size. An
// unknown value type such as "abcd" is not refused but counts as 1 byte.
TEST(FatekAddress, ByteLengthsBitsStringsAndArrays) {
  auto p = Parse("D00100", "int", "int32");
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.rec.ByteLen, 4);
  EXPECT_EQ(Parse("D00100", "double", "float64").rec.ByteLen, 8);
  EXPECT_EQ(Parse("D00100", "int", "M10000").rec.ByteLen, 4);
  EXPECT_EQ(Parse("D00100", "int", "abcd").rec.ByteLen, 1);

  // The digits after the dot are the bit number within the register, and a single bit still takes
  // one whole byte.
  p = Parse("R00010.3", "bool", "bit");
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.rec.RegType, "R");
  EXPECT_EQ(p.rec.Addr, 10);
  EXPECT_EQ(p.rec.BitOffset, 3);
  EXPECT_EQ(p.rec.ByteLen, 1);
  EXPECT_EQ(p.value_type, "bit");

  // A bool that is not a bit reads its whole register.
  p = Parse("R00010", "bool", "int16");
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.value_type, "uint16");
  EXPECT_EQ(p.rec.ByteLen, 2);

  // For a string the dot is followed by a character count and an order letter. With H two
  // characters share a register, so 10 characters take 10 bytes; with E each takes a register, so
  // 10 take 20.
  p = Parse("D00200.10H", "string", "ascii");
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.rec.Addr, 200);
  EXPECT_EQ(p.rec.StrOrder, "H");
  EXPECT_EQ(p.rec.ByteLen, 10);
  EXPECT_EQ(p.value_type, "char");
  EXPECT_EQ(Parse("D00200.10E", "string", "ascii").rec.ByteLen, 20);  // one character per register

  // The bracketed count is taken off before the number is read, so the address stays 100 and the
  // length is 4 elements of 2 bytes.
  p = Parse("D00100[4]", "int", "int16", true);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.rec.ArraySize, 4);
  EXPECT_EQ(p.rec.ByteLen, 8);
  EXPECT_EQ(p.rec.Addr, 100);
  EXPECT_EQ(Parse("M0000[20]", "bool", "bit", true).result.error().What(),
            "invalid address: bit index is required: M0000[20]");
  // Bits of an array are packed eight to a byte and rounded up: 20 bits need 3 bytes.
  p = Parse("R00000.0[20]", "bool", "bit", true);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.rec.ByteLen, 3);
}

// The whole message is compared, so a change of wording fails here too. A size of [0] is
// "invalid", while [x] counts as no size at all.
TEST(FatekAddress, Refusals) {
  struct Case {
    std::string_view addr, type, vt;
    bool array;
    std::string error;
  };
  const Case cases[] = {
      {"", "int", "int16", false, "address is empty, pointID=p1"},
      {"D00100", "int", "int16", true, "invalid address: array size is required: D00100"},
      {"D00100[0]", "int", "int16", true, "invalid address: array size is invalid: D00100[0]"},
      {"D00100[x]", "int", "int16", true, "invalid address: array size is required: D00100[x]"},
      {"D0010000", "int", "int16", false, "invalid address length: D0010000"},
      {"D001", "int", "int16", false, "invalid address length: D001"},
      {"R00010", "bool", "bit", false, "invalid address: bit index is required: R00010"},
      {"R00010.x", "bool", "bit", false, "invalid address: R00010.x"},
      // A register has 16 bits: a higher bit number would always read 0.
      {"R00010.16", "bool", "bit", false, "invalid address: R00010.16"},
      {"D00200", "string", "ascii", false, "invalid address: string size is required: D00200"},
      {"D00200.10", "string", "ascii", false, "invalid address: string order is required: D00200.10"},
      {"D00200.xH", "string", "ascii", false, "invalid address: D00200.xH"},
      {"D00200", "date", "int16", false, "point type not supported this address: 00200"},
      {"D0A100", "int", "int16", false, "invalid address: D0A100"},
      // Beyond 16 bits the number would name another register.
      {"D99999", "int", "int16", false, "invalid address: D99999"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.addr, c.type, std::string(c.vt), c.array);
    ASSERT_FALSE(p.result) << c.addr;
    EXPECT_EQ(p.result.error().What(), c.error);
  }
}

// An empty address means station 0 and surrounding blanks are ignored. Only 8 bits are kept, so
// 257 becomes 257 - 256 = 1.
TEST(FatekAddress, StationOfADeviceAddress) {
  EXPECT_EQ(parseStation("").value(), 0);
  EXPECT_EQ(parseStation(" 7 ").value(), 7);
  EXPECT_EQ(parseStation("257").value(), 1);  // the low 8 bits
  EXPECT_EQ(parseStation("x1").error().What(), "invalid device addr: x1");
}
