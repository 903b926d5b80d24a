// Logix point addresses (scalars, "tag{count}" arrays) and the values write texts become, with
// the range checks of every value type.
#include <gtest/gtest.h>

#include "driver/logix/address.h"

using corvane::Value;
using corvane::driver::logix::CIPPoint;
using corvane::driver::logix::parseAddress;
using corvane::driver::logix::ParseWriteValue;
using corvane::driver::logix::ReadKind;
namespace cip = corvane::protocol::cip;

// Checks the three text conversions for Logix points. parseAddress splits a configured address
// into tag and element count, ReadKind maps a value type name to the kind a read expects, and
// ParseWriteValue turns a write text into a typed value or an error. The tables name the wanted
// result or the exact error text, and an empty error text marks a case that must succeed.
TEST(LogixAddress, ScalarsAndArrays) {
  struct Case {
    std::string addr;
    bool isArray;
    CIPPoint want;  // empty Addr: refused
    std::string error;
  } cases[] = {
      {"Speed", false, {"Speed", 0}, ""},
      {"  Level  ", false, {"Level", 0}, ""},
      {"Program:Main.Motor[2]", false, {"Program:Main.Motor[2]", 0}, ""},
      {"Speed{10}", true, {"Speed", 10}, ""},
      {"Counts{5}", true, {"Counts", 5}, ""},
      {" Counts {5} ", true, {"Counts", 5}, ""},
      {"Counts{5)", true, {"Counts", 5}, ""},  // the closing character is not looked at
      {"{5}", true, {}, "parse array size error, pointID=p1"},
      {"Counts5", true, {}, "parse array size error, pointID=p1"},
      {"Counts{x}", true, {}, "parse array size error, pointID=p1"},
      {"Counts{}", true, {}, "parse array size error, pointID=p1"},
      {"Counts{0}", true, {}, "parse array size error, pointID=p1"},
      {"Counts{-3}", true, {}, "parse array size error, pointID=p1"},
      {"Counts{65536}", true, {}, "parse array size error, pointID=p1"},
      {"Counts{", true, {}, "parse array size error, pointID=p1"},
      {"   ", false, {}, "address is empty, pointID=p1"},
      {"", true, {}, "address is empty, pointID=p1"},
  };
  for (const auto& c : cases) {
    // The flag, not the text, decides whether a count is required: Counts5 is refused as an array,
    // and the brackets of Motor[2] simply stay in the tag. A count of 0 in the result marks a
    // scalar, so an array may not ask for 0 elements. 65536 is one more than 16 bits can hold.
    // Blank text is refused before the count is looked at, so an empty array address reports the
    // empty address and not the array size.
    auto a = parseAddress(c.addr, c.isArray, "p1");
    if (c.error.empty()) {
      ASSERT_TRUE(a) << c.addr << ": " << a.error().What();
      EXPECT_EQ(*a, c.want) << c.addr;
    } else {
      ASSERT_FALSE(a) << c.addr;
      EXPECT_EQ(a.error().What(), c.error) << c.addr;
    }
  }
}

TEST(LogixAddress, ReadKinds) {
  EXPECT_EQ(ReadKind("bit"), cip::Kind::Bool);
  EXPECT_EQ(ReadKind("bool"), cip::Kind::Bool);
  EXPECT_EQ(ReadKind("byte"), cip::Kind::Uint8);
  EXPECT_EQ(ReadKind("uint8"), cip::Kind::Uint8);
  EXPECT_EQ(ReadKind("int8"), cip::Kind::Int8);  // a SINT of -5 reads as -5
  EXPECT_EQ(ReadKind("uint64"), cip::Kind::Uint64);
  EXPECT_EQ(ReadKind("float32"), cip::Kind::Float32);
  // The character types read as strings, but only "string" can be written: ParseWriteValue refuses
  // "char" and "cha" below.
  EXPECT_EQ(ReadKind("cha"), cip::Kind::String);
  EXPECT_EQ(ReadKind("char"), cip::Kind::String);
  EXPECT_EQ(ReadKind("string"), cip::Kind::String);
  // An unknown type name gives no kind at all instead of a default, so the caller has to test the
  // result before using it.
  EXPECT_FALSE(ReadKind("bcd16"));
  EXPECT_FALSE(ReadKind(""));
}

// A number that does not fit is refused and never wrapped or clamped. For the unsigned types a
// minus sign counts as out of range, while a fraction or a stray letter is a syntax error. 1e39
// fails for float32, whose largest value is about 3.4e38. Text for "string" is taken unchanged,
// blanks included.
TEST(LogixAddress, WriteTextsAndTheirRanges) {
  struct Case {
    std::string vt, text;
    Value want;  // null: refused with error
    std::string error;
  } cases[] = {
      {"bool", "T", Value(true), ""},
      {"bit", "True", Value(true), ""},
      {"bool", "0", Value(false), ""},
      {"bool", "FALSE", Value(false), ""},
      {"bool", "yes", {}, "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"uint8", "255", Value(uint8_t{255}), ""},
      {"byte", "0", Value(uint8_t{0}), ""},
      {"uint8", "300", {}, "strconv.ParseUint: parsing \"300\": value out of range"},  // not 44
      {"uint8", "-1", {}, "strconv.ParseUint: parsing \"-1\": value out of range"},   // not 255
      {"int8", "-128", Value(int8_t{-128}), ""},
      {"int8", "300", {}, "strconv.ParseInt: parsing \"300\": value out of range"},
      {"int16", "-32768", Value(int16_t{-32768}), ""},
      {"int16", "70000", {}, "strconv.ParseInt: parsing \"70000\": value out of range"},
      {"int32", "9000000000", {}, "strconv.ParseInt: parsing \"9000000000\": value out of range"},
      {"int64", "9000000000", Value(9000000000LL), ""},
      {"int64", "99999999999999999999", {}, "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"uint16", "65535", Value(uint16_t{65535}), ""},
      {"uint16", "65536", {}, "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"uint32", "4294967295", Value(uint32_t{4294967295u}), ""},
      {"uint64", "18446744073709551615", Value(18446744073709551615ull), ""},
      {"uint64", "-5", {}, "strconv.ParseUint: parsing \"-5\": value out of range"},
      {"int32", "12a", {}, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"int32", "", {}, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"int32", "1.5", {}, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"float32", "1.25", Value(1.25f), ""},
      {"float32", "1e39", {}, "strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {"float64", "-2.5e100", Value(-2.5e100), ""},
      {"float64", "nan", {}, "strconv.ParseFloat: parsing \"nan\": invalid syntax"},
      {"float64", "x", {}, "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"string", " as it is ", Value(" as it is "), ""},
      {"char", "A", {}, "unsupported value type, pointID=p1"},
      {"cha", "A", {}, "unsupported value type, pointID=p1"},
      {"bcd16", "1", {}, "unsupported value type, pointID=p1"},
  };
  for (const auto& c : cases) {
    auto v = ParseWriteValue(c.vt, c.text, "p1");
    // The branch depends on the error text, not on want, so a refused case can leave want null.
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.vt << " " << c.text << ": " << v.error().What();
      EXPECT_EQ(*v, c.want) << c.vt << " " << c.text;
      // The kind is checked separately from the value, so a number returned in a wider integer
      // type would fail here even if it compared equal.
      EXPECT_EQ(v->kind(), c.want.kind()) << c.vt << " " << c.text;
    } else {
      // The streamed message is evaluated only when the assertion fails, which is exactly when v
      // holds a value to print.
      ASSERT_FALSE(v) << c.vt << " " << c.text << " gave " << v->ToText();
      EXPECT_EQ(v.error().What(), c.error) << c.vt << " " << c.text;
    }
  }
}
