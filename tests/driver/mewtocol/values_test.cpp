// MEWTOCOL data-area values: words low byte first and values of several words low word first,
// in both directions, so a written value reads back as written; the value types a write takes.
#include <gtest/gtest.h>

#include "driver/mewtocol/values.h"

using namespace corvane;
using namespace corvane::driver::mewtocol;

namespace {

// Checks decodePointValue and encodeValue on byte vectors held in memory, with no PLC or channel
// behind them. The record built here says which word, byte count, bit and string order are meant,
// and the wrapper after it adds the point's types and decodes from a buffer that starts at word
// 10. Each accepted encode result goes back through the decoder, so both directions are held to
// the same byte order. Bit writes take the current word from a callback, which also counts how
// often it is asked.
MewtocolPoint Rec(uint16_t addr, int len = 2, int bit = 0, std::string order = "") {
  MewtocolPoint r;
  r.RegType = "DT";
  r.Addr = addr;
  r.ByteLen = len;
  r.BitOffset = bit;
  r.StrOrder = std::move(order);
  return r;
}

// The 10 is the word address of data[0], so a record at address a starts at byte (a - 10) * 2:
// Rec(14) reads bytes 8 and 9.
Decoded Decode(std::string_view type, std::string_view vt, const MewtocolPoint& rec, std::vector<uint8_t> data,
               bool array = false) {
  PointInfo info{.DeviceID = "d", .PointID = "p", .Type = type, .ValueType = vt, .IsArray = array};
  return decodePointValue(10, info, rec, data);
}

}  // namespace

TEST(MewtocolValues, DecodeLowByteFirst) {
  // DT10.. as the PLC sends them: 0x0001, 0xFFFE, 0x86A0 0x0001, 0x1234 (BCD), "AB".
  const std::vector<uint8_t> data = {0x01, 0x00, 0xFE, 0xFF, 0xA0, 0x86, 0x01, 0x00, 0x34, 0x12, 'A', 'B',
                                     0x00, 0x00, 0xC0, 0x3F, 0xD2, 0x04, 0x0C, 0x00};
  struct Case {
    std::string type, vt;
    MewtocolPoint rec;
    Value want;
  };
  // Traced for M10000: word 18 starts at byte 16, D2 04 0C 00, so the low word is 0x04D2 = 1234
  // and the high word 0x000C = 12. For float32, word 16 gives 00 00 C0 3F, which is 0x3FC00000, or
  // 1.5.
  const Case cases[] = {
      {"int", "int16", Rec(10), Value(int16_t{1})},
      {"int", "uint16", Rec(11), Value(uint16_t{65534})},
      {"int", "int16", Rec(11), Value(int16_t{-2})},
      {"int", "int32", Rec(12, 4), Value(int32_t{100000})},
      {"int", "bcd16", Rec(14), Value(int64_t{1234})},
      {"string", "char", Rec(15, 2, 0, "L"), Value("AB")},
      {"float", "float32", Rec(16, 4), Value(1.5f)},
      {"int", "M10000", Rec(18, 4), Value(int64_t{12 * 10000 + 1234})},
      {"bool", "bit", Rec(11, 1, 0), Value(int64_t{0})},   // 0xFFFE: bit 0 off
      {"bool", "bit", Rec(11, 1, 15), Value(int64_t{1})},  // the high byte's top bit
      {"bool", "bit", Rec(12, 1, 5), Value(int64_t{1})},   // 0x86A0: bit 5 on
  };
  for (const auto& c : cases) {
    auto d = Decode(c.type, c.vt, c.rec, data);
    ASSERT_EQ(d.shape, Decoded::Shape::Value) << c.vt << " @" << c.rec.Addr;
    EXPECT_EQ(d.value, c.want) << c.vt << " @" << c.rec.Addr;
  }
  // Arrays: each element low byte first; what lies beyond the data is not decoded.
  MewtocolPoint arr = Rec(10, 6);
  // Six bytes and three elements make two bytes each: words 10, 11 and 12, the middle one being
  // 0xFFFE.
  arr.ArraySize = 3;
  auto d = Decode("int", "int16", arr, data, true);
  ASSERT_EQ(d.shape, Decoded::Shape::Items);
  ASSERT_EQ(d.items.size(), 3u);
  EXPECT_EQ(d.items[1].second, Value(int16_t{-2}));
  // Word 19 starts at byte 18 of 20, so only two of the four bytes are there and no value comes
  // out, not even a half one.
  EXPECT_EQ(Decode("int", "int32", Rec(19, 4), data).shape, Decoded::Shape::None);
  EXPECT_FALSE(Decode("int", "date", Rec(10), data).unsupported.empty());
}

TEST(MewtocolValues, EncodeByValueType) {
  // Whole-word values must encode without asking the PLC first: if the encoder relied on this
  // reader, its error would fail the accepted cases.
  auto no_read = []() -> Result<std::vector<uint8_t>> { return Fail("no read expected"); };
  struct Case {
    std::string text, vt;
    std::vector<uint8_t> want;
    std::string error;  // empty: accepted
  };
  // Traced for uint32: 4000000000 is 0xEE6B2800, so the low word goes first as 00 28, then the
  // high word as 6B EE.
  const Case cases[] = {
      {"1", "int16", {0x01, 0x00}, ""},
      {"-1", "int16", {0xFF, 0xFF}, ""},
      {"40000", "uint16", {0x40, 0x9C}, ""},  // unsigned values take their full range
      {"-1", "uint16", {}, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"70000", "int16", {}, "strconv.ParseInt: parsing \"70000\": value out of range"},
      {"100000", "int32", {0xA0, 0x86, 0x01, 0x00}, ""},
      {"4000000000", "uint32", {0x00, 0x28, 0x6B, 0xEE}, ""},
      {"-2", "int64", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {"1.5", "float32", {0x00, 0x00, 0xC0, 0x3F}, ""},
      {"1.5", "float64", {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, ""},
      {"x", "float32", {}, "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"1", "int8", {}, "point value type not supported: int8"},
      {"1", "uint64", {}, "point value type not supported: uint64"},
      {"1", "bcd16", {}, "point value type not supported: bcd16"},
  };
  for (const auto& c : cases) {
    auto r = encodeValue(c.text, c.vt, Rec(10), no_read);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.vt << " " << c.text << ": " << r.error().What();
      EXPECT_EQ(*r, c.want) << c.vt << " " << c.text;
      // What is written decodes to what was written.
      std::string type = c.vt.starts_with("float") ? "float" : "int";
      auto d = Decode(type, c.vt, Rec(10, static_cast<int>(r->size())), *r);
      ASSERT_EQ(d.shape, Decoded::Shape::Value) << c.vt;
      // No case uses -12345, so a decoded value that has no number fails here and cannot match by
      // chance.
      EXPECT_EQ(d.value.ToDouble().value_or(-12345), std::stod(c.text)) << c.vt << " " << c.text;
    } else {
      ASSERT_FALSE(r) << c.vt << " " << c.text;
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
}

TEST(MewtocolValues, BitWriteReadsItsWordAndKeepsTheOtherBits) {
  int reads = 0;
  auto word = [&]() -> Result<std::vector<uint8_t>> {
    ++reads;
    return std::vector<uint8_t>{0x01, 0x80};  // 0x8001
  };
  struct Case {
    std::string text;
    int bit;
    std::vector<uint8_t> want;
  };
  // The word arrives as 01 80. Setting bit 3 turns the first byte into 09; bit 8 is the lowest bit
  // of the second byte, so 80 becomes 81. Clearing bit 15 leaves 0x0001 and clearing bit 0 leaves
  // 0x8000.
  const Case cases[] = {
      {"true", 3, {0x09, 0x80}}, {"1", 8, {0x01, 0x81}}, {"false", 15, {0x01, 0x00}}, {"0", 0, {0x00, 0x80}}};
  for (const auto& c : cases) {
    auto r = encodeValue(c.text, "bit", Rec(10, 1, c.bit), word);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, c.want) << c.text << " bit " << c.bit;
  }
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(encodeValue("2", "bit", Rec(10, 1, 3), word).error().What(),
            "strconv.ParseBool: parsing \"2\": invalid syntax");
  EXPECT_EQ(reads, 4);  // a refused text reads nothing
}
