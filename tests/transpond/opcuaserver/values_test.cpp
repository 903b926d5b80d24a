// Point values on the OPC UA side: the status of a quality, the node text split, the variant of a
// point value and the text a client's write is routed with.
#include <gtest/gtest.h>

#include "transpond/opcuaserver/opcuaserver.h"

namespace {

namespace ous = corvane::transpond::opcuaserver;
namespace ua = corvane::opcua::ua;
using corvane::Value;
using corvane::ValueList;

// The status is the quality shifted left by 16 bits with the lower half left zero: 0x8031 becomes
// 0x80310000, whose name is BadNoCommunication, and quality 0 stays 0, which is good.
TEST(OpcUaServerValues, QualityBecomesTheUpperHalfOfTheStatus) {
  const std::pair<uint16_t, uint32_t> cases[] = {
      {0, 0}, {0x8031, 0x80310000}, {0x8000, 0x80000000}, {0x4000, 0x40000000}, {0xFFFF, 0xFFFF0000}};
  for (auto [q, status] : cases) EXPECT_EQ(ous::StatusOfQuality(q), status) << std::hex << q;
  EXPECT_TRUE(ua::StatusCode(ous::StatusOfQuality(0)).IsGood());
  EXPECT_EQ(ua::StatusCode(ous::StatusOfQuality(0x8031)).Name(), "BadNoCommunication");
}

// A split needs a dot with at least one character before it. "dev." therefore gives device "dev"
// and an empty point, while ".temp", "temp" and the empty text give no result.
TEST(OpcUaServerValues, NodeTextSplitsAtTheLastDot) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string_view, std::string_view>> ids;
  };
  const Case cases[] = {
      {"boiler.temp", std::pair{"boiler", "temp"}},
      {"plant.a.temp", std::pair{"plant.a", "temp"}},  // a device ID with dots
      {"dev.x.y", std::pair{"dev.x", "y"}},            // so a point ID with a dot is misread
      {"dev.", std::pair{"dev", ""}},
      {".temp", std::nullopt},
      {"temp", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing the optionals covers both outcomes: a refused text equals nullopt, and a split text
  // must match in both halves. The views in the table point into string literals, so they stay
  // valid through the loop.
  for (const auto& c : cases) EXPECT_EQ(ous::SplitNodeText(c.text), c.ids) << c.text;
  EXPECT_EQ(ous::NodeText("boiler", "temp"), "boiler.temp");
}

TEST(OpcUaServerValues, PointValuesBecomeVariants) {
  struct Case {
    Value v;
    ua::Variant want;
  };
  auto t = corvane::Time::FromUnixMilli(1700000000123);
  // Integer widths and signedness are kept, so an int8_t must not arrive as a wider type. Number
  // text picks its type from its content: "42" fits int64_t, "18446744073709551615" is 2^64-1 and
  // needs uint64_t, and "2.5e3" becomes the double 2500. A list whose elements share one kind
  // becomes a typed array.
  const Case cases[] = {
      {Value(true), ua::Variant(true)},
      {Value(int8_t{-3}), ua::Variant(int8_t{-3})},
      {Value(int16_t{-300}), ua::Variant(int16_t{-300})},
      {Value(int32_t{-70000}), ua::Variant(int32_t{-70000})},
      {Value(-5000000000LL), ua::Variant(int64_t{-5000000000LL})},
      {Value(uint8_t{200}), ua::Variant(uint8_t{200})},
      {Value(uint16_t{60000}), ua::Variant(uint16_t{60000})},
      {Value(uint32_t{4000000000u}), ua::Variant(uint32_t{4000000000u})},
      {Value(18000000000000000000ULL), ua::Variant(uint64_t{18000000000000000000ULL})},
      {Value(1.5f), ua::Variant(1.5f)},
      {Value(21.5), ua::Variant(21.5)},
      {Value("text"), ua::Variant(std::string("text"))},
      {Value::NumberText("42"), ua::Variant(int64_t{42})},
      {Value::NumberText("18446744073709551615"), ua::Variant(uint64_t{18446744073709551615ULL})},
      {Value::NumberText("2.5e3"), ua::Variant(2500.0)},
      {Value::Bytes(std::string("\x01\x02", 2)), ua::Variant(ua::ByteString(std::string("\x01\x02", 2)))},
      {Value(t), ua::Variant(ua::DateTime::FromUnixMilli(1700000000123))},
      {Value(ValueList{Value(1LL), Value(2LL)}), ua::Variant::Array(std::vector<int64_t>{1, 2})},
  };
  for (const auto& c : cases) {
    auto v = ous::ToVariant(c.v);
    ASSERT_TRUE(v) << c.v.ToText() << ": " << v.error().What();
    EXPECT_EQ(*v, c.want) << c.v.ToText();
  }
  // Elements of different kinds become an array of variants.
  auto mixed = ous::ToVariant(Value(ValueList{Value(1LL), Value("a")}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->Type(), ua::BuiltinType::Variant);
  // The size is asserted before element 1 is read, as an access past the end would be undefined
  // behaviour.
  ASSERT_EQ(mixed->array.size(), 2u);
  EXPECT_EQ(*std::get<ua::Box<ua::Variant>>(mixed->array[1]), ua::Variant(std::string("a")));
  // An empty value, a map, an empty list and number text that does not parse as a whole, such as
  // "12abc", give an error instead of a null variant.
  for (const Value& none : {Value(), Value(corvane::ValueMap{{"a", Value(1LL)}}), Value(ValueList{}),
                            Value::NumberText("12abc")})
    EXPECT_FALSE(ous::ToVariant(none)) << none.ToText();
}

TEST(OpcUaServerValues, WrittenValuesAreRoutedInTheirDefaultTextForm) {
  struct Case {
    ua::Variant v;
    const char* text;
  };
  // A float widened to double would print as 0.10000000149011612, so its text has to be made at
  // float precision. Localized text gives its text without the locale, and arrays are written in
  // brackets with spaces between the elements.
  const Case cases[] = {
      {ua::Variant(21.5), "21.5"},
      {ua::Variant(0.1), "0.1"},
      {ua::Variant(0.1f), "0.1"},  // the shortest text of the float, not of its double
      {ua::Variant(1e21), "1e+21"},
      {ua::Variant(true), "true"},
      {ua::Variant(false), "false"},
      {ua::Variant(int64_t{-42}), "-42"},
      {ua::Variant(uint16_t{65535}), "65535"},
      {ua::Variant(int8_t{-1}), "-1"},
      {ua::Variant(std::string("on 1")), "on 1"},
      {ua::Variant(ua::LocalizedText("en", "hi")), "hi"},
      {ua::Variant::Array(std::vector<int32_t>{1, 2, 3}), "[1 2 3]"},
  };
  for (const auto& c : cases) {
    auto t = ous::WriteText(c.v);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.text);
  }
  // A null variant, a node ID and a byte string have no text form here, so such a write ends in an
  // error before there is anything to route.
  EXPECT_FALSE(ous::WriteText(ua::Variant()));
  EXPECT_FALSE(ous::WriteText(ua::Variant(ua::NodeId(0, 85))));
  EXPECT_FALSE(ous::WriteText(ua::Variant(ua::ByteString("raw"))));
}

}  // namespace
