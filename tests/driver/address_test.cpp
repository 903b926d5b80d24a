/*
 * Checks two helpers for raw driver data: ParseBCD, which reads each half byte as one decimal
 * digit and returns an int64, and Bitmap, which reads single bits by position. ParseBCD reports
 * bad input as an error with an exact text. Bitmap has no error path, so a position outside its
 * range simply reads false.
 */
#include <gtest/gtest.h>

#include <vector>

#include "driver/address.h"

using namespace corvane::driver;

TEST(Address, ParseBCD) {
  struct Case {
    std::vector<uint8_t> in;
    int64_t want;
  };
  // Leading zeros are digits like any other: twelve bytes of them still read 1.
  for (const Case& c : {Case{{0x12, 0x34}, 1234}, Case{{0x00, 0x05}, 5}, Case{{0x99}, 99},
                        Case{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 1}}) {
    auto r = ParseBCD(c.in);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, c.want);
  }
  // The largest value that fits, and one past it.
  auto max = ParseBCD(std::vector<uint8_t>{0x09, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x07});
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, 9223372036854775807);
  auto over = ParseBCD(std::vector<uint8_t>{0x09, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x08});
  ASSERT_FALSE(over);
  // The text quotes all twenty digits, including the leading zero.
  EXPECT_EQ(over.error().What(), "strconv.ParseInt: parsing \"09223372036854775808\": value out of range");

  auto hex = ParseBCD(std::vector<uint8_t>{0x1A});
  ASSERT_FALSE(hex);
  // Digits are spelled in lowercase hex before parsing, so 0x1A is quoted as 1a.
  EXPECT_EQ(hex.error().What(), "strconv.ParseInt: parsing \"1a\": invalid syntax");
  EXPECT_FALSE(ParseBCD(std::vector<uint8_t>{0xF0}));
  auto empty = ParseBCD({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "strconv.ParseInt: parsing \"\": invalid syntax");
}

TEST(Address, BitmapReadsWithinTheRealData) {
  const std::vector<uint8_t> data{0x05, 0x80};
  Bitmap bm(data);
  // Bits count from the lowest of each byte: 0x05 sets 0 and 2, and 0x80 in the second byte sets 8
  // + 7 = 15.
  EXPECT_EQ(bm.BitSize(), 16u);
  EXPECT_EQ(bm.MaxPos(), 15);
  struct Case {
    int64_t pos;
    bool want;
  };
  for (const Case& c : {Case{0, true}, Case{1, false}, Case{2, true}, Case{7, false}, Case{15, true}, Case{16, false},
                        Case{65535, false}, Case{-1, false}}) {
    EXPECT_EQ(bm.Bit(c.pos), c.want) << c.pos;
  }
  // No data: nothing readable (a size of 65536 bits here would read past the buffer).
  Bitmap none(std::vector<uint8_t>{});
  EXPECT_EQ(none.BitSize(), 0u);
  EXPECT_EQ(none.MaxPos(), -1);
  EXPECT_FALSE(none.Bit(0));
  EXPECT_FALSE(none.Bit(65535));
  // More than 65536 bits: capped.
  Bitmap big(std::vector<uint8_t>(9000, 0xFF));
  // 9000 bytes hold 72000 bits, so position 65536 has data behind it and still reads false.
  EXPECT_EQ(big.BitSize(), 65536u);
  EXPECT_TRUE(big.Bit(65535));
  EXPECT_FALSE(big.Bit(65536));
}
