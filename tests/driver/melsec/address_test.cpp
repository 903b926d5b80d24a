// MC point addresses, the decoders and the bytes of writes.
#include <gtest/gtest.h>

#include "driver/melsec/address.h"

using namespace corvane;
using namespace corvane::driver::melsec;

namespace {

// A refused address is recorded as a test failure with its error text, yet the caller still gets
// an empty MCPoint, so the remaining checks of a table run instead of stopping at the first bad
// row.
MCPoint Parse(std::string_view addr, std::string_view type = "int", std::string_view vt = "int16",
              std::string_view series = "") {
  auto r = parsePointAddress({addr, type, vt}, series);
  EXPECT_TRUE(r) << addr << ": " << (r ? "" : r.error().What());
  return r ? *r : MCPoint{};
}

// Gives the error text, or the word "accepted" when the address parses, so a case that should fail
// shows up as a plain string mismatch. The value type is fixed at int16, which leaves address,
// point type and series as the possible causes of a refusal.
std::string Refused(std::string_view addr, std::string_view type = "int", std::string_view series = "") {
  auto r = parsePointAddress({addr, type, "int16"}, series);
  return r ? std::string("accepted") : r.error().What();
}

// The decoder's result has two layers: the outer one fails on an error, the inner one is empty
// when the point is not to be updated. An error fails the test here, while an empty inner result
// comes back as a null Value.
Value Decode(const MCPoint& a, uint32_t start, const Bytes& data, std::string_view type = "int") {
  auto r = decodePointValue(a, type, start, data);
  EXPECT_TRUE(r);
  return r && *r ? **r : Value();
}

}  // namespace

TEST(MelsecAddress, DeviceNumbersLengthsAndBits) {
  struct Case {
    std::string addr, type, vt, series, code;
    uint32_t number;
    // Length is counted in 16-bit words, not in bytes or elements; array is the element count and
    // stays 0 for a point that is no array.
    int64_t len, bit, array;
  };
  // The device decides the number base: ZR1000 is hexadecimal, 0x1000 = 4096, while D1000 is
  // decimal. X17 is octal on the FX series, 1*8+7 = 15, and hexadecimal without a series, 16+7 =
  // 23. Lengths round up to whole words: 20 bits need 2 words, 5 characters need 3, and four int32
  // elements need 4*2 = 8.
  const Case cases[] = {
      {"D100", "int", "int16", "", "D", 100, 1, 0, 0},
      {"D1000", "int", "int32", "", "D", 1000, 2, 0, 0},
      {"D0", "double", "float64", "", "D", 0, 4, 0, 0},
      {"ZR1000", "int", "int16", "", "ZR", 4096, 1, 0, 0},
      {"X17", "bool", "", "FX", "X", 15, 1, 0, 0},
      {"X17", "bool", "", "", "X", 23, 1, 0, 0},
      {"Y17", "bool", "", "FX5U", "Y", 15, 1, 0, 0},
      {"X1F", "bool", "", "", "X", 31, 1, 0, 0},
      {"W1F", "int", "uint16", "", "W", 31, 1, 0, 0},
      {"B10", "bool", "", "", "B", 16, 1, 0, 0},
      {"SB1F", "bool", "", "", "SB", 31, 1, 0, 0},
      {"SM400", "bool", "", "", "SM", 400, 1, 0, 0},
      {"M10", "bool", "", "", "M", 10, 1, 0, 0},
      {"D101.9", "bool", "", "", "D", 101, 1, 9, 0},
      {"D100.15", "bool", "", "", "D", 100, 1, 15, 0},
      {"D100[4]", "int", "int32", "", "D", 100, 8, 0, 4},
      {"D100.0[20]", "bool", "", "", "D", 100, 2, 0, 20},
      {"D200.10H", "string", "char", "", "D", 200, 5, 0, 0},
      {"D200:10L", "string", "char", "", "D", 200, 5, 0, 0},
      {"D200.5L", "string", "char", "", "D", 200, 3, 0, 0},  // odd lengths keep their last character
  };
  for (const auto& c : cases) {
    MCPoint a = Parse(c.addr, c.type, c.vt, c.series);
    EXPECT_EQ(a.RegType, c.code) << c.addr;
    // X17 stands in the table under several series, so the series is printed too to tell those
    // rows apart.
    EXPECT_EQ(a.Addr, c.number) << c.addr << " " << c.series;
    EXPECT_EQ(a.RegLen, c.len) << c.addr;
    EXPECT_EQ(a.BitOffset, c.bit) << c.addr;
    EXPECT_EQ(a.ArraySize, c.array) << c.addr;
  }
  // A bit picked out of a word gets the value type "bit" from the parser, even though none was
  // given; a bit device such as M keeps the empty type it came with.
  EXPECT_EQ(Parse("D101.9", "bool", "").ValueType, "bit");
  EXPECT_EQ(Parse("M10", "bool", "").ValueType, "");
  EXPECT_EQ(Parse("D200.10H", "string", "char").StrOrder, "H");
}

TEST(MelsecAddress, RefusedAddresses) {
  struct Case {
    std::string addr, type, series, error;
  };
  // The texts are compared whole, so they also fix which check refuses an address. For the "date"
  // type the message holds just the number 100, without the device letter.
  const Case cases[] = {
      {"X1F", "bool", "FX", "invalid address: X1F"},  // no 8 or 9 in octal, nor F
      {"X18", "bool", "F", "invalid address: X18"},
      {"D100[0]", "int", "", "invalid address: array size is invalid: D100[0]"},
      {"D200H", "string", "", "invalid address format of string point: D200H"},
      {"D200.10", "string", "", "invalid address: string order is required: D200.10"},
      {"D200.xH", "string", "", "invalid address: D200.xH"},
      {"D100.16", "bool", "", "invalid address: D100.16"},  // a word has bits 0 to 15
      {"D100.a", "bool", "", "invalid address: D100.a"},
      {"Q100", "int", "", "invalid address: Q100"},
      {"D", "int", "", "invalid address: D"},
      {"D1A", "int", "", "invalid address: D1A"},
      {"D99999999999", "int", "", "invalid address: D99999999999"},
      {"D100", "date", "", "point type not supported this address: 100"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refused(c.addr, c.type, c.series), c.error) << c.addr;
  EXPECT_TRUE(IsBitDevice("M"));
  EXPECT_TRUE(IsBitDevice("SB"));
  EXPECT_FALSE(IsBitDevice("D"));
  EXPECT_FALSE(IsBitDevice("SM"));  // read as words by the MC collector
}

// Each word takes two bytes, low byte first, so a point starts at byte (address - frame start) *
// 2. D100 in a frame from D98 is at (100-98)*2 = 4.
TEST(MelsecDecode, ScalarsFromTheFrameData) {
  // D98..D103 with distinct bytes.
  const Bytes data{0x00, 0x01, 0x02, 0x03, 0xFE, 0xFF, 0x34, 0x12, 0x78, 0x56, 0x00, 0x02};
  EXPECT_EQ(Decode(Parse("D100"), 98, data), Value(int16_t{-2}));  // bytes 4 and 5
  EXPECT_EQ(Decode(Parse("D100", "int", "uint16"), 98, data), Value(uint16_t{0xFFFE}));
  // An 8-bit value is the low byte of its word: D101 is bytes 6 and 7, 0x34 and 0x12, and 0x34 is
  // taken.
  EXPECT_EQ(Decode(Parse("D101", "int", "int8"), 98, data), Value(int8_t{0x34}));
  // Two-word values have the low word first: D101 = 0x1234 and D102 = 0x5678 give 0x56781234.
  EXPECT_EQ(Decode(Parse("D101", "int", "uint32"), 98, data), Value(uint32_t{0x56781234}));
  // BCD reads each hex digit as a decimal one, so the word 0x1234 becomes the number 1234 and not
  // 4660.
  EXPECT_EQ(Decode(Parse("D101", "int", "bcd16"), 98, data), Value(1234ll));
  EXPECT_EQ(Decode(Parse("D101", "int", "bcd32"), 98, data), Value(56781234ll));
  // D101.9 in a frame from D100: byte 3, bit 1.
  const Bytes bits{0x00, 0x00, 0x00, 0x02};
  EXPECT_EQ(Decode(Parse("D101.9", "bool", ""), 100, bits, "bool"), Value(int64_t{1}));
  // Bit 8 is bit 0 of the same byte, next to the set one, so this fails if the whole byte is
  // tested instead of a single bit.
  EXPECT_EQ(Decode(Parse("D101.8", "bool", ""), 100, bits, "bool"), Value(int64_t{0}));
  // Strings: bytes in order, or the whole sequence reversed.
  const Bytes text{'A', 'B', 'C', 'D'};
  EXPECT_EQ(Decode(Parse("D0.4L", "string", "char"), 0, text, "string"), Value("ABCD"));
  EXPECT_EQ(Decode(Parse("D0.4H", "string", "char"), 0, text, "string"), Value("DCBA"));
  float f = 1.5f;
  uint32_t fu;
  std::memcpy(&fu, &f, 4);
  // The shifts put the low byte first whatever the byte order of the host, which copying the float
  // straight into the buffer would not.
  const Bytes fb{static_cast<uint8_t>(fu), static_cast<uint8_t>(fu >> 8), static_cast<uint8_t>(fu >> 16),
                 static_cast<uint8_t>(fu >> 24)};
  EXPECT_EQ(Decode(Parse("D0", "float", "float32"), 0, fb, "float"), Value(1.5f));

  // Not updated: invalid BCD, missing bytes.
  auto bad_bcd = decodePointValue(Parse("D0", "int", "bcd16"), "int", 0, Bytes{0xAB, 0x12});
  ASSERT_TRUE(bad_bcd);
  EXPECT_FALSE(*bad_bcd);
  auto half = decodePointValue(Parse("D0", "double", "float64"), "double", 0, Bytes{1, 2, 3, 4});
  ASSERT_TRUE(half);
  EXPECT_FALSE(*half);
  // Errors: an unknown value type, a point type the collector does not serve.
  EXPECT_FALSE(decodePointValue(Parse("D0", "int", "int24"), "int", 0, Bytes(8, 0)));
  EXPECT_FALSE(decodePointValue(Parse("D0"), "date", 0, Bytes(8, 0)));
}

TEST(MelsecDecode, Arrays) {
  MCPoint a = Parse("D100[4]", "int", "int32");
  Bytes data;
  for (int32_t v : {1, -2, 3, 70000}) {
    // Shifting the unsigned form gives the two's complement bytes, low byte first: -2 becomes FE
    // FF FF FF.
    for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
  }
  // Both frame bounds are inclusive: 100 to 107 is 8 words, the 16 bytes built above.
  auto items = decodeArray(a, 100, 107, data);
  ASSERT_TRUE(items && *items);
  ASSERT_EQ((*items)->size(), 4u);
  EXPECT_EQ((**items)[1].second, Value(int32_t{-2}));
  EXPECT_EQ((**items)[3].second, Value(int32_t{70000}));
  // Bits: 20 elements from D100 bits 0-15 and D101 bits 0-3.
  MCPoint b = Parse("D100.0[20]", "bool", "");
  // The words are D100 = 0x8001 and D101 = 0x0008. Bits 0 and 15 of the first give elements 0 and
  // 15; bit 3 of the second gives element 16+3 = 19.
  auto bits = decodeArray(b, 100, 101, Bytes{0x01, 0x80, 0x08, 0x00});
  ASSERT_TRUE(bits && *bits);
  ASSERT_EQ((*bits)->size(), 20u);
  EXPECT_EQ((**bits)[0].second, Value(int64_t{1}));
  EXPECT_EQ((**bits)[15].second, Value(int64_t{1}));
  EXPECT_EQ((**bits)[19].second, Value(int64_t{1}));
  EXPECT_EQ((**bits)[18].second, Value(int64_t{0}));
  // A frame that holds only part of the array gives the elements it holds.
  auto part = decodeArray(a, 100, 103, Bytes(data.begin(), data.begin() + 8));
  ASSERT_TRUE(part && *part);
  EXPECT_EQ((*part)->size(), 2u);
  // Outside the frame: nothing; an unsupported element type: an error.
  auto outside = decodeArray(a, 200, 210, data);
  ASSERT_TRUE(outside);
  EXPECT_FALSE(*outside);
  // The 16 bytes cover both int64 elements in full, so the element type alone causes the error.
  EXPECT_FALSE(decodeArray(Parse("D0[2]", "int", "int64"), 0, 7, Bytes(16, 0)));
}

TEST(MelsecEncode, ValueBytes) {
  // Takes the place of the callback that reads the current word. A whole-value write must not need
  // it; one that did would fail with this text.
  auto never = []() -> Result<Bytes> { return Fail("no read expected"); };
  EXPECT_EQ(*getValueData("-2", Parse("D0"), never), (Bytes{0xFE, 0xFF}));
  EXPECT_EQ(*getValueData("-1", Parse("D0", "int", "int8"), never), (Bytes{0xFF}));
  // 70000 is 0x00011170, sent low byte first.
  EXPECT_EQ(*getValueData("70000", Parse("D0", "int", "int32"), never), (Bytes{0x70, 0x11, 0x01, 0x00}));
  EXPECT_EQ(*getValueData("1.5", Parse("D0", "float", "float32"), never), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  EXPECT_EQ(getValueData("1", Parse("D0", "double", "float64"), never)->size(), 8u);
  EXPECT_EQ(*getValueData("18446744073709551615", Parse("D0", "int", "uint64"), never), Bytes(8, 0xFF));

  struct Refusal {
    std::string text, vt, error;
  };
  // Text that parses but does not fit is "out of range", as 300 is for int8 with its limit of 127.
  // A minus sign before an unsigned number is "invalid syntax". Infinity is refused although
  // float64 could hold it. BCD and char can be decoded but have no write form here.
  const Refusal refused[] = {
      {"300", "int8", "strconv.ParseInt: parsing \"300\": value out of range"},
      {"-1", "uint16", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"65536", "uint16", "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"1e40", "float32", "strconv.ParseFloat: parsing \"1e40\": value out of range"},
      {"inf", "float64", "strconv.ParseFloat: parsing \"inf\": value out of range"},
      {"12x", "int16", "strconv.ParseInt: parsing \"12x\": invalid syntax"},
      {"", "int16", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1", "bcd16", "unknown type"},
      {"a", "char", "unknown type"},
  };
  for (const auto& r : refused) {
    auto got = getValueData(r.text, Parse("D0", "int", r.vt), never);
    ASSERT_FALSE(got) << r.text << " " << r.vt;
    EXPECT_EQ(got.error().What(), r.error);
  }

  // A bit inside a word: the word is read, bit 9 (bit 1 of the high byte) set, the word returned.
  int reads = 0;
  // Returns the word 0x800F and counts the calls, so the tests can tell how often the device would
  // be read.
  auto word = [&]() -> Result<Bytes> {
    ++reads;
    return Bytes{0x0F, 0x80};
  };
  // Setting bit 9 turns 0x800F into 0x820F; clearing bit 3 below turns it into 0x8007. The other
  // bits must come back as they were read, because the whole word is written.
  EXPECT_EQ(*getValueData("true", Parse("D101.9", "bool", ""), word), (Bytes{0x0F, 0x82}));
  EXPECT_EQ(*getValueData("0", Parse("D101.3", "bool", ""), word), (Bytes{0x07, 0x80}));
  EXPECT_EQ(reads, 2);
  auto bad = getValueData("2", Parse("D101.9", "bool", ""), word);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "strconv.ParseBool: parsing \"2\": invalid syntax");
  EXPECT_EQ(reads, 2);  // nothing read for a text that is no boolean
  // A failed read ends the write with the read's own error, since the other bits of the word are
  // unknown.
  auto failed = getValueData("1", Parse("D101.9", "bool", ""), never);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "no read expected");
}
