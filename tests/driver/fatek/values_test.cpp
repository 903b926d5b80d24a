// FATEK values: register bytes of a frame into point values (bits, integers, floats, BCD, the
// base-10000 pair, strings in their four orders, arrays), values outside the frame left alone,
// and written texts into register bytes (ranges checked, one bit set into its register).
#include <gtest/gtest.h>

#include "driver/fatek/values.h"

using namespace corvane;
using namespace corvane::driver::fatek;

namespace {

// The defaults describe one plain 16-bit register: two bytes, bit 0, no string order, not an
// array. ByteLen is the length of the whole point, so an array of four int16 is given as 8 bytes
// with ArraySize 4.
Record Rec(uint16_t addr, int byte_len = 2, int bit = 0, std::string order = "", int array = 0) {
  return Record{.RegType = "D", .Addr = addr, .BitOffset = bit, .ArraySize = array, .ByteLen = byte_len,
                .StrOrder = std::move(order), .StationNum = 1};
}

// Type stays "int" even for the string and float cases, so the different results in these tests
// come from ValueType, IsArray and the Record. DeviceID and PointID matter only in the text for an
// unsupported type.
PointInfo Info(std::string_view vt, bool array = false) {
  return PointInfo{.DeviceID = "dev", .PointID = "pt", .Type = "int", .ValueType = vt, .Virtual = false, .IsArray = array};
}

using B = std::vector<uint8_t>;

}  // namespace

TEST(FatekDecode, ScalarsFromTheirRegisters) {
  struct Case {
    std::string vt;
    Record rec;
    B data;
    Value want;
  };
  // Each frame starts at register 10, so a point begins at byte (Addr - 10) * 2: register 11 is
  // read from byte 2, past the two zero bytes. Numbers are big-endian across registers, except
  // M10000: 0x04D2 is 1234 and 0x000C is 12, which gives 12 * 10000 + 1234 = 121234. Bit 12 is bit
  // 4 of the high byte 0x12 and set; bit 11 is bit 3 of it and clear.
  const Case cases[] = {
      // R10 holds 0x1208: bits 0-7 in the low byte, 8-15 in the high byte.
      {"bit", Rec(10, 1, 3), {0x12, 0x08}, Value(int64_t{1})},
      {"bit", Rec(10, 1, 11), {0x12, 0x08}, Value(int64_t{0})},
      {"bit", Rec(10, 1, 12), {0x12, 0x08}, Value(int64_t{1})},
      {"int8", Rec(10, 1), {0xFE, 0x01}, Value(int8_t{-2})},
      {"uint8", Rec(10, 1), {0xFE, 0x01}, Value(uint8_t{0xFE})},
      {"int16", Rec(11), {0x00, 0x00, 0xFF, 0xFF}, Value(int16_t{-1})},
      {"uint16", Rec(11), {0x00, 0x00, 0xFF, 0xFF}, Value(uint16_t{0xFFFF})},
      {"int32", Rec(10, 4), {0xFF, 0xFF, 0xFF, 0xFE}, Value(int32_t{-2})},
      {"uint32", Rec(10, 4), {0x00, 0x01, 0x86, 0xA0}, Value(uint32_t{100000})},
      {"int64", Rec(10, 8), {0x80, 0, 0, 0, 0, 0, 0, 0}, Value(INT64_MIN)},
      {"float32", Rec(10, 4), {0x41, 0x20, 0x00, 0x00}, Value(10.0f)},
      {"float64", Rec(10, 8), {0x40, 0x24, 0, 0, 0, 0, 0, 0}, Value(10.0)},
      {"bcd16", Rec(10), {0x12, 0x34}, Value(int64_t{1234})},
      {"bcd32", Rec(10, 4), {0x00, 0x12, 0x34, 0x56}, Value(int64_t{123456})},
      // Registers 1234 and 12: the value is kept in base 10000, the low part in the lower register.
      {"M10000", Rec(10, 4), {0x04, 0xD2, 0x00, 0x0C}, Value(int64_t{121234})},
  };
  for (const auto& c : cases) {
    Decoded d = decodePointValue(10, Info(c.vt), c.rec, c.data);
    ASSERT_EQ(d.shape, Decoded::Shape::Value) << c.vt;
    EXPECT_EQ(d.value, c.want) << c.vt;
  }
}

TEST(FatekDecode, StringsInEachOrder) {
  const B data = {'A', 'B', 'C', 'D', 0, 'E'};
  struct Case {
    std::string order;
    // Counts the bytes of the registers read, not characters: orders E and D take one character
    // per register, so 6 bytes give three characters.
    int len;
    std::string want;
  };
  // H reverses the whole range, giving "DCBA", and does not swap the bytes within each register,
  // which would give "BADC". The expected text of E is built with an explicit length because a
  // plain literal would end at its zero byte.
  const Case cases[] = {
      {"L", 4, "ABCD"}, {"", 4, "ABCD"}, {"H", 4, "DCBA"},
      {"E", 6, std::string("AC\0", 3)},  // the high bytes, zero bytes kept
      {"D", 6, "BDE"},                   // the low bytes
  };
  for (const auto& c : cases) {
    Decoded d = decodePointValue(0, Info("char"), Rec(0, c.len, 0, c.order), data);
    ASSERT_EQ(d.shape, Decoded::Shape::Value) << c.order;
    EXPECT_EQ(d.value, Value(c.want)) << c.order;
  }
  // The frame data is shared by every point's task: the reversal works on a copy.
  EXPECT_EQ(data[0], 'A');
}

TEST(FatekDecode, NothingOutsideTheFrameOrUndecodable) {
  // One register of data. At frame start 10, an int32 needs two bytes more than there are,
  // register 11 starts right at the end, and register 9 would start at byte -2.
  const B data = {0x12, 0x34};
  EXPECT_EQ(decodePointValue(10, Info("int32"), Rec(10, 4), data).shape, Decoded::Shape::None);
  EXPECT_EQ(decodePointValue(10, Info("int16"), Rec(11), data).shape, Decoded::Shape::None);
  EXPECT_EQ(decodePointValue(10, Info("int16"), Rec(9), data).shape, Decoded::Shape::None);
  // Every half byte of a BCD value must be a decimal digit; the A in 0x1A makes the point yield no
  // value instead of a wrong number.
  EXPECT_EQ(decodePointValue(10, Info("bcd16"), Rec(10), B{0x1A, 0x00}).shape, Decoded::Shape::None);
  // An unknown value type also ends in None, but leaves a message naming the type, device and
  // point.
  Decoded d = decodePointValue(10, Info("weird"), Rec(10), data);
  EXPECT_EQ(d.shape, Decoded::Shape::None);
  EXPECT_EQ(d.unsupported, "ValueType not supported:weird, deviceID:dev, pointID:pt");
}

TEST(FatekDecode, Arrays) {
  // Items are cut from the frame two bytes at a time, so the third one comes from bytes 4 and 5,
  // 0xFF 0xFF, and is -1.
  Decoded d = decodePointValue(100, Info("int16", true), Rec(100, 8, 0, "", 4), B{0, 1, 0, 2, 0xFF, 0xFF, 0, 4});
  ASSERT_EQ(d.shape, Decoded::Shape::Items);
  EXPECT_EQ(d.count, 4u);
  ASSERT_EQ(d.items.size(), 4u);
  EXPECT_EQ(d.items[2].second, Value(int16_t{-1}));
  // As far as the frame reaches.
  d = decodePointValue(100, Info("int16", true), Rec(100, 8, 0, "", 4), B{0, 1, 0, 2});
  EXPECT_EQ(d.items.size(), 2u);
  // Bits: least significant first, the first byte being the high byte of the first register.
  d = decodePointValue(0, Info("bit", true), Rec(0, 2, 0, "", 10), B{0x05, 0x02});
  // Items 0-7 come from 0x05, with bits 0 and 2 set, and item 9 is bit 1 of 0x02. This numbering
  // starts in the first byte, while a single bit point finds its bits 0-7 in the register's second
  // byte.
  ASSERT_EQ(d.items.size(), 10u);
  EXPECT_EQ(d.items[0].second, Value(int64_t{1}));
  EXPECT_EQ(d.items[1].second, Value(int64_t{0}));
  EXPECT_EQ(d.items[2].second, Value(int64_t{1}));
  EXPECT_EQ(d.items[9].second, Value(int64_t{1}));
  // BCD is decoded for single points only: an array of it gives no items and fills the unsupported
  // message.
  d = decodePointValue(0, Info("bcd16", true), Rec(0, 4, 0, "", 2), B{0, 1, 0, 2});
  EXPECT_TRUE(d.items.empty());
  EXPECT_FALSE(d.unsupported.empty());
}

TEST(FatekEncode, TextsIntoRegisterBytes) {
  // Stands in for the read of the current register, which only a bit write needs. Since it fails,
  // a numeric type that came to depend on it would fail these cases with "not read".
  auto no_read = []() -> Result<std::vector<uint8_t>> { return Fail("not read"); };
  struct Case {
    std::string text, vt;
    B want;
  };
  const Case cases[] = {
      {"1", "int16", {0x00, 0x01}},         {"-1", "int16", {0xFF, 0xFF}},
      {"65535", "uint16", {0xFF, 0xFF}},    {"-2", "int8", {0xFE}},
      {"100000", "int32", {0x00, 0x01, 0x86, 0xA0}},
      {"10", "float32", {0x41, 0x20, 0x00, 0x00}},
      {"-1", "int64", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    auto r = getValueData(c.text, c.vt, Rec(0), no_read);
    ASSERT_TRUE(r) << c.text << " " << c.vt << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.text << " " << c.vt;
  }
  // The error texts follow the wording of Go's strconv package and are compared whole. 70000 is a
  // valid number above the int16 limit of 32767, so it is told apart from text that is no integer
  // at all.
  const std::pair<std::string, std::string> refused[] = {
      {"70000", "strconv.ParseInt: parsing \"70000\": value out of range"},
      {"1.5", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(getValueData(text, "int16", Rec(0), no_read).error().What(), error);
  EXPECT_FALSE(getValueData("-1", "uint16", Rec(0), no_read));
  // 1e40 parses as a number but exceeds the largest float32, about 3.4e38, so it is refused and
  // not written as infinity.
  EXPECT_FALSE(getValueData("1e40", "float32", Rec(0), no_read));
  EXPECT_EQ(getValueData("1", "bcd16", Rec(0), no_read).error().What(), "unknown type");
}

TEST(FatekEncode, ABitIsSetIntoItsRegister) {
  // Makes a reader that returns fixed register bytes. The result of a bit write is both bytes of
  // the register: setting bit 12 in 0x0000 gives 0x10 0x00, and clearing bit 3 in 0xFFFF gives
  // 0xFF 0xF7.
  auto holding = [](B reg) { return [reg]() -> Result<std::vector<uint8_t>> { return reg; }; };
  EXPECT_EQ(getValueData("true", "bit", Rec(10, 1, 3), holding({0x12, 0x00})).value(), (B{0x12, 0x08}));
  EXPECT_EQ(getValueData("1", "bit", Rec(10, 1, 12), holding({0x00, 0x00})).value(), (B{0x10, 0x00}));
  EXPECT_EQ(getValueData("False", "bit", Rec(10, 1, 3), holding({0xFF, 0xFF})).value(), (B{0xFF, 0xF7}));
  // The text must be a boolean that the parser knows; "yes" is an error and is not taken as false.
  EXPECT_EQ(getValueData("yes", "bit", Rec(10, 1, 3), holding({0, 0})).error().What(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
  // The register read's failure is the write's.
  auto failing = []() -> Result<std::vector<uint8_t>> { return Fail("read failed"); };
  EXPECT_EQ(getValueData("1", "bit", Rec(10, 1, 3), failing).error().What(), "read failed");
}
