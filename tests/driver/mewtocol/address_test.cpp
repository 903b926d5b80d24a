// MEWTOCOL point addresses: data areas before the single letters, contacts in Panasonic's
// notation, bits, strings, arrays and the errors of each part of the syntax.
#include <gtest/gtest.h>

#include "driver/mewtocol/address.h"

using namespace corvane;
using namespace corvane::driver::mewtocol;

namespace {

// What one parse leaves behind. value_type is kept beside the record because parsing can rewrite
// it, as "ascii" becomes "char".
struct Parsed {
  Result<> result;
  MewtocolPoint rec;
  std::string value_type;
};

// The spec is given p.value_type rather than vt, so a rewrite by the parser shows up in the
// returned struct. Nothing is asserted here, so the same helper serves good and bad addresses.
Parsed Parse(std::string addr, std::string type = "int", std::string vt = "int16", bool array = false) {
  Parsed p;
  p.value_type = vt;
  PointSpec spec{.PointID = "p1", .Addr = addr, .Type = type, .ValueType = p.value_type, .IsArray = array};
  p.result = driver::mewtocol::parseAddress(spec, p.rec);
  return p;
}

}  // namespace

TEST(MewtocolAddress, AreasAndNumbers) {
  struct Case {
    std::string addr, type, vt, area;
    uint16_t number;
    int len;
  };
  // A contact's number is word * 16 + bit: C12 is 1 * 16 + 2 = 18, and R4095F is 4095 * 16 + 15 =
  // 65535, the most a uint16_t holds. X5 as an int16 is word 5 instead, with a length of 2 bytes.
  // LD5 must match LD before L is tried.
  const Case cases[] = {
      {"DT100", "int", "int16", "DT", 100, 2},  {"LD5", "int", "int16", "LD", 5, 2},
      {"FL0", "float", "float32", "FL", 0, 4},  {"DT32765", "int", "int16", "DT", 32765, 2},
      // Contacts: the word in decimal, the bit as one hex digit.
      {"L5", "bool", "bool", "L", 5, 0},        {"Y3", "bool", "bool", "Y", 3, 0},
      {"X10", "bool", "bool", "X", 16, 0},      {"Y1F", "bool", "bool", "Y", 31, 0},
      {"RA", "bool", "bool", "R", 10, 0},       {"R4095F", "bool", "bool", "R", 65535, 0},
      {"T0", "bool", "bool", "T", 0, 0},        {"C12", "bool", "bool", "C", 18, 0},
      {"X5", "int", "int16", "X", 5, 2},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.addr, c.type, c.vt);
    ASSERT_TRUE(p.result) << c.addr << ": " << p.result.error().What();
    EXPECT_EQ(p.rec.RegType, c.area) << c.addr;
    EXPECT_EQ(p.rec.Addr, c.number) << c.addr;
    EXPECT_EQ(p.rec.ByteLen, c.len) << c.addr;
    // An area is either a contact area or has a data code, never both and never neither.
    EXPECT_TRUE(IsContactArea(c.area) == DataCode(c.area).empty()) << c.addr;
  }
  EXPECT_EQ(DataCode("DT"), "D");
  EXPECT_EQ(DataCode("LD"), "L");
  EXPECT_EQ(DataCode("FL"), "F");
  // Lower-case letters are refused in the area and in the bit digit alike. R40960 would be 4096 *
  // 16 + 0 = 65536, one past the last contact that fits.
  for (std::string bad : {"x10", "D10", "WR5", "Z1", "DT", "DTx", "DT-1", "DT65536", "X1G", "Xa", "X", "R40960"}) {
    auto p = Parse(bad, "bool", "bool");
    ASSERT_FALSE(p.result) << bad;
    EXPECT_EQ(p.result.error().What(), "invalid address: " + bad);
  }
  EXPECT_EQ(Parse("").result.error().What(), "address is empty, pointID=p1");
}

TEST(MewtocolAddress, ByPointType) {
  // size is the expected ArraySize, 0 for a point that is no array, and vt_after the value type
  // once the parser is done with it.
  struct Case {
    std::string addr, type, vt;
    bool array;
    uint16_t number;
    int bit, len, size;
    std::string order, vt_after;
  };
  // ByteLen covers all that has to be read: four int16 take 8 bytes, and 20 bits from bit 1 end at
  // bit 20, so 21 bits need 3 bytes. A string size of 10 gives 10 bytes with order H but 20 with
  // D. Contact arrays keep length 0 and carry only their size.
  const Case cases[] = {
      {"DT10.3", "bool", "bit", false, 10, 3, 1, 0, "", "bit"},
      {"X5.0", "bool", "bit", false, 5, 0, 1, 0, "", "bit"},
      {"DT100.10H", "string", "ascii", false, 100, 0, 10, 0, "H", "char"},
      {"DT100.10D", "string", "ascii", false, 100, 0, 20, 0, "D", "char"},
      {"DT0[4]", "int", "int16", true, 0, 0, 8, 4, "", "int16"},
      {"X0[16]", "bool", "bool", true, 0, 0, 0, 16, "", "bool"},
      {"DT0.1[20]", "bool", "bit", true, 0, 1, 3, 20, "", "bit"},
      {"DT4", "int", "M10000", false, 4, 0, 4, 0, "", "M10000"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.addr, c.type, c.vt, c.array);
    ASSERT_TRUE(p.result) << c.addr << ": " << p.result.error().What();
    EXPECT_EQ(p.rec.Addr, c.number) << c.addr;
    EXPECT_EQ(p.rec.BitOffset, c.bit) << c.addr;
    EXPECT_EQ(p.rec.ByteLen, c.len) << c.addr;
    EXPECT_EQ(p.rec.ArraySize, c.size) << c.addr;
    EXPECT_EQ(p.rec.StrOrder, c.order) << c.addr;
    EXPECT_EQ(p.value_type, c.vt_after) << c.addr;
  }
}

TEST(MewtocolAddress, ErrorsOfEachPart) {
  struct Case {
    std::string addr, type, vt;
    bool array;
    std::string error;
  };
  // Bits run from 0 to 15, so 16 is refused. A string needs its size first and then its order,
  // which is why DT100.10 gets as far as the second message. The unsupported type names only the
  // parsed number, 100, not the whole address.
  const Case cases[] = {
      {"DT10.3", "int", "int16", false, "invalid address: DT10.3"},
      {"X5", "bool", "bit", false, "invalid address: bit index is required: X5"},
      {"DT10.16", "bool", "bit", false, "invalid address: DT10.16"},
      {"DT100", "string", "ascii", false, "invalid address: string size is required: DT100"},
      {"DT100.10", "string", "ascii", false, "invalid address: string order is required: DT100.10"},
      {"DT0", "int", "int16", true, "invalid address: array size is required: DT0"},
      {"DT0[0]", "int", "int16", true, "invalid address: array size is invalid: DT0[0]"},
      {"DT100", "date", "int16", false, "point type not supported this address: 100"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.addr, c.type, c.vt, c.array);
    ASSERT_FALSE(p.result) << c.addr;
    // The whole text is compared, so changing the wording of a message breaks this test.
    EXPECT_EQ(p.result.error().What(), c.error);
  }
}
