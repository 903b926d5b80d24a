// Point and device addresses, value conversion of writes, and values read into points.
#include <gtest/gtest.h>

#include "driver/bacnet/collector.h"

namespace corvane::driver::bacnet {
namespace {

// The device and point IDs matter to one check: the error for an empty value type names the point
// as ahu.p.
models::DevicePoint Point(std::string addr, std::string type = "float", std::string value_type = "float32") {
  models::DevicePoint p;
  p.DeviceID = "ahu";
  p.PointID = "p";
  p.Addr = std::move(addr);
  p.Type = std::move(type);
  p.ValueType = std::move(value_type);
  return p;
}

TEST(BacnetAddress, PointAddresses) {
  // The four numbers in want are the object type, the instance, the property and the bit index.
  // Property 85 is Present_Value, which is used when the address names no property.
  struct Case {
    const char* addr;
    const char* type;
    const char* vt;
    BacnetPoint want;
  };
  // Instances are written in hex, so AV1F is 31, BO10 is 16 and DEVDescription.4D2 is 1234. 3FFFFF
  // is the largest instance that fits the 22 bits BACnet gives it. A last part after a dot is a
  // bit index when the value type is bit, as in BI1.3; after a property name the instance comes
  // first, so BIPresentValue.1.119 is instance 1, bit 119.
  const Case ok[] = {
      {"AI1", "float", "float32", {0, 1, 85, 0}},
      {"AV1F", "float", "float32", {2, 31, 85, 0}},
      {"AIUnits.2", "int", "uint32", {0, 2, 117, 0}},
      {"AOObjectName.A", "string", "string", {1, 10, 77, 0}},
      {"BO10", "bool", "uint32", {4, 16, 85, 0}},
      {"BV3", "bool", "bool", {5, 3, 85, 0}},
      {"MSI1", "int", "uint32", {13, 1, 85, 0}},
      {"MSO2", "int", "uint32", {14, 2, 85, 0}},
      {"MSV3FFFFF", "int", "uint32", {19, 0x3FFFFF, 85, 0}},
      {"DEVDescription.4D2", "string", "string", {8, 1234, 28, 0}},
      {"BI1.3", "bool", "bit", {3, 1, 85, 3}},
      {"BIPresentValue.1.119", "bool", "bit", {3, 1, 85, 119}},
  };
  for (const auto& c : ok) {
    auto a = parseAddress(Point(c.addr, c.type, c.vt));
    ASSERT_TRUE(a.has_value()) << c.addr << ": " << a.error().What();
    EXPECT_EQ(*a, c.want) << c.addr;
  }
  // Area and property names are case-sensitive, so ai1 and presentValue are refused. G is not a
  // hex digit, and 100000000 in hex needs 33 bits. A point of value type bit must name its bit.
  const std::pair<models::DevicePoint, const char*> bad[] = {
      {Point("ai1"), "area not supported: ai1"},
      {Point("XY1"), "area not supported: XY1"},
      {Point("AIFoo.1"), "invalid property address: Foo.1 Foo is not a valid property."},
      {Point("AIpresentValue.1"), "invalid property address: presentValue.1 presentValue is not a valid property."},
      {Point("AIG"), "parse address error: G"},
      {Point("AI"), "parse address error: "},
      {Point("AI100000000"), "parse address error: 100000000"},
      {Point("BI1", "bool", "bit"), "invalid address: bit index is required: BI1"},
      {Point("BI1.x", "bool", "bit"), "invalid address: BI1.x"},
  };
  for (const auto& [p, text] : bad) {
    auto a = parseAddress(p);
    ASSERT_FALSE(a.has_value()) << p.Addr;
    EXPECT_EQ(a.error().What(), text);
  }
  // AI1 parses in the table above, so it is the array flag alone that causes the refusal.
  auto array = Point("AI1");
  array.IsArray = true;
  EXPECT_EQ(parseAddress(array).error().What(), "array point not supported: AI1");
}

TEST(BacnetAddress, DeviceAddresses) {
  // Leading and trailing blanks and tabs are dropped before the three parts, IP, port and device
  // instance, are split at the colons.
  auto d = ParseDeviceAddress("  192.168.1.20:47808:1001 \t");
  ASSERT_TRUE(d.has_value()) << d.error().What();
  EXPECT_EQ(d->Ip, "192.168.1.20");
  EXPECT_EQ(d->Port, 47808);
  EXPECT_EQ(d->ID.Instance, 1001u);
  EXPECT_EQ(d->ID.Type, btypes::kDeviceType);
  // The MAC of a BACnet/IP device is its four address bytes followed by the port, high byte first:
  // 47808 is 0xBAC0.
  EXPECT_EQ(d->Addr.Mac, (std::vector<uint8_t>{192, 168, 1, 20, 0xBA, 0xC0}));
  // Exactly three parts are required, and the first must be a numeric IPv4 address, as a host name
  // is refused. The port must fit 16 bits and the instance 32, so 70000 and 4294967296 fail.
  for (const char* bad : {"192.168.1.20:47808", "192.168.1.20:47808:1001:1", "192.168.1.20:x:1",
                          "192.168.1.20:47808:-1", "192.168.1.20:47808:4294967296", "host:47808:1",
                          "192.168.1.20:70000:1", ":47808:1"}) {
    auto r = ParseDeviceAddress(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().What(), std::string("invalid device address: ") + bad);
  }
}

TEST(BacnetAddress, WrittenValues) {
  using btypes::PropertyValue;
  // The value type alone decides what is sent: every point here has type float, yet uint8 and
  // uint32 both become uint32_t, float32 becomes a float and float64 a double.
  const std::tuple<const char*, const char*, PropertyValue> ok[] = {
      {"bool", "1", true},           {"bool", "True", true},           {"bool", "F", false},
      {"uint8", "255", uint32_t{255}}, {"uint32", "300", uint32_t{300}}, {"uint32", "4294967295", uint32_t{4294967295}},
      {"string", "hello", std::string("hello")},                        {"float32", "21.5", 21.5f},
      {"float64", "-0.125", -0.125},
  };
  for (const auto& [vt, text, want] : ok) {
    auto v = convertValue(Point("AV1", "float", vt), text);
    ASSERT_TRUE(v.has_value()) << vt << " " << text << ": " << v.error().What();
    EXPECT_EQ(*v, want) << vt << " " << text;
  }
  // The limits are those of the value type, not of the carrier, so 256 fails for uint8 although it
  // travels as uint32_t. The whole text must be a finite number, which rules out 12abc, nan and
  // inf, and 1e39 is beyond the range of a float.
  const std::tuple<const char*, const char*, const char*> bad[] = {
      {"bool", "2", "parse value error: "},          {"bool", "yes", "parse value error: "},
      {"uint8", "256", "parse value error: "},       {"uint8", "-1", "parse value error: "},
      {"uint32", "4294967296", "parse value error: "}, {"float32", "1e39", "parse value error: "},
      {"float64", "nan", "parse value error: "},     {"float64", "inf", "parse value error: "},
      {"float32", "12abc", "parse value error: "},   {"int16", "1", "value type not supported: int16"},
      {"", "1", "point value type is empty: ahu.p"},
  };
  for (const auto& [vt, text, prefix] : bad) {
    auto v = convertValue(Point("AV1", "float", vt), text);
    ASSERT_FALSE(v.has_value()) << vt << " " << text;
    // Only the beginning is compared, so the detail after the prefix may change without breaking
    // the test.
    EXPECT_TRUE(v.error().What().starts_with(prefix)) << vt << " " << text << ": " << v.error().What();
  }
}

TEST(BacnetAddress, ValuesReadIntoPoints) {
  btypes::BitString bits;
  // Bits count from the lowest of each byte: 0x08 in the first byte is bit 3, and 0x80 in the
  // third is 2 * 8 + 7 = 23.
  bits.Value = {0x08, 0x00, 0x80};  // bits 3 and 23
  bits.BitUsed = 24;
  // The last number is the bit to pick. 120 and 255 lie beyond the 24 bits in use and must read
  // false.
  const BacnetPoint b3{3, 1, 85, 3}, b4{3, 1, 85, 4}, b23{3, 1, 85, 23}, b120{3, 1, 85, 120}, b255{3, 1, 85, 255};
  const btypes::PropertyValue bv = std::optional<btypes::BitString>(bits);
  EXPECT_EQ(ReadValue(bv, b3), Value(true));
  EXPECT_EQ(ReadValue(bv, b4), Value(false));
  EXPECT_EQ(ReadValue(bv, b23), Value(true));
  EXPECT_EQ(ReadValue(bv, b120), Value(false));
  EXPECT_EQ(ReadValue(bv, b255), Value(false));  // never wraps to bit 255 mod 256
  // Other values pass on as decoded; the bit number does not apply to them.
  EXPECT_EQ(ReadValue(btypes::PropertyValue(uint32_t{9}), b3), Value(uint32_t{9}));
  // An enumerated value reaches the point as its plain number in a uint32.
  EXPECT_EQ(ReadValue(btypes::PropertyValue(btypes::Enumerated{1}), b3), Value(uint32_t{1}));
  EXPECT_EQ(ReadValue(btypes::PropertyValue(21.5f), b3), Value(21.5f));
  EXPECT_EQ(ReadValue(btypes::PropertyValue(std::string("degC")), b3), Value("degC"));
  // Dates and times do not update the point.
  EXPECT_FALSE(ReadValue(btypes::PropertyValue(btypes::Date{}), b3).has_value());
  // An empty result tells the caller that there is no value to store, which is not the same as a
  // value of zero or false.
  EXPECT_FALSE(ReadValue(btypes::PropertyValue(btypes::DataTime{}), b3).has_value());
}

}  // namespace
}  // namespace corvane::driver::bacnet
