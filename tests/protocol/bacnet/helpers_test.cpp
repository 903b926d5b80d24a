// IP text checks, station addresses of devices, the unsigned reply value and object maps in JSON.
#include "protocol/bacnet/helpers/helpers.h"

#include <gtest/gtest.h>

#include "protocol/bacnet/btypes/btypes.h"
#include "protocol/bacnet/testing/hex.h"

namespace corvane::protocol::bacnet {
namespace {

using namespace btypes;
using testing::ToHex;

TEST(BacnetHelpers, IPTextChecks) {
  using namespace helpers::validation;
  const std::pair<const char*, const char*> normalised[] = {
      {"192.168.1.1/32", "192.168.1.1"}, {"fe80::1/128", "fe80::1"}, {"10.0.0.0/24", "10.0.0.0/24"},
      {"fe80::1/32", "fe80::1/32"},      {"1.2.3.4/128", "1.2.3.4/128"}};
  for (const auto& [in, out] : normalised) EXPECT_EQ(NormaliseIPAddr(in), out) << in;
  // A single-host suffix still counts as an address, but /24 names a network and is refused.
  const std::pair<const char*, bool> ips[] = {{"192.168.1.1/32", true}, {"fe80::1/128", true}, {"10.0.0.0/24", false},
                                              {"::ffff:10.0.0.1", true}, {"300.0.0.1", false}, {"", false}};
  for (const auto& [ip, ok] : ips) EXPECT_EQ(ValidIP(ip), ok) << ip;
  // The prefix limit follows the family of the address, 32 or 128, and text that is no address
  // fails whatever the prefix.
  EXPECT_TRUE(ValidCIDR("10.0.0.5", 24));
  EXPECT_TRUE(ValidCIDR("fe80::1", 64));
  EXPECT_FALSE(ValidCIDR("10.0.0.5", 33));
  EXPECT_FALSE(ValidCIDR("fe80::1", 129));
  EXPECT_FALSE(ValidCIDR("host", 8));
  // Both ends of the range are valid, including port 0.
  for (int64_t p : {0, 47808, 65535}) EXPECT_TRUE(ValidPort(p)) << p;
  for (int64_t p : {-1, 65536}) EXPECT_FALSE(ValidPort(p)) << p;
}

TEST(BacnetHelpers, StationAddressOctets) {
  using namespace helpers::ipbytes;
  EXPECT_EQ(ToHex(*New("192.168.1.20", 47808)), "C0 A8 01 14 BA C0");
  EXPECT_EQ(ToHex(*New("::ffff:10.0.0.1", 47809)), "0A 00 00 01 BA C1");
  EXPECT_EQ(ToHex(*New("fe80::1", 1)), "00 00 00 00 00 01");
  const uint8_t v4[] = {10, 0, 0, 5};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 5};
  const uint8_t v6[] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Four octets and the 16-octet mapped form give the same number, first octet highest. Other IPv6
  // addresses give 0, the same result as 0.0.0.0.
  EXPECT_EQ(ip4toInt(v4), 0x0A000005u);
  EXPECT_EQ(ip4toInt(mapped), 0x0A000005u);
  EXPECT_EQ(ip4toInt(v6), 0u);
}

TEST(BacnetDevice, NewDeviceBuildsTheStationAddress) {
  Device in;
  in.Ip = "10.0.0.5";
  in.ID.Instance = 77;
  // The input has no port and no object type: NewDevice fills in 47808 and kDeviceType and keeps
  // the instance.
  auto d = NewDevice(in);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(ToHex(d->Addr.Mac), "0A 00 00 05 BA C0");
  EXPECT_EQ(ToHex(d->Addr.Adr), "00");
  EXPECT_EQ(d->Addr.Len, 0);
  // MacLen stays 0 although Mac holds six octets, so the size of Mac has to be taken from Mac
  // itself.
  EXPECT_EQ(d->Addr.MacLen, 0);
  EXPECT_EQ(d->Addr.Net, 0);
  EXPECT_EQ(d->Port, 47808);
  EXPECT_EQ(d->ID, (ObjectID{kDeviceType, 77}));
  auto ep = d->Addr.UDPAddr();
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->Port, 47808);
  // No maximum APDU size was given, and 0 is refused until one is set.
  EXPECT_FALSE(d->CheckADPU().has_value());
  EXPECT_EQ(d->CheckADPU().error().What(), "device.CheckADPU() incorrect ADPU size: 0");
  d->MaxApdu = 480;
  EXPECT_TRUE(d->CheckADPU().has_value());

  // An IP that is no IPv4 address would become 0.0.0.0, this host itself: refused.
  for (const char* bad : {"not-an-ip", "fe80::1", "10.0.0.300", ""}) {
    Device b;
    b.Ip = bad;
    EXPECT_FALSE(NewDevice(b).has_value()) << bad;
  }
  Device port;
  port.Ip = "10.0.0.5";
  // 70000 is above 65535 and would not fit in the two port octets of the station address.
  port.Port = 70000;
  EXPECT_FALSE(NewDevice(port).has_value());
}

TEST(BacnetDevice, UnsignedReplyValue) {
  PropertyData d;
  // The result is a pair of success and value, and the value is 0 on failure. An empty property
  // list is a plain failure, so callers need not check the list first.
  EXPECT_EQ(helpers::data::ToUint32(d), std::make_pair(false, 0u));
  Property p;
  p.Data = uint32_t{1476};
  d.Object.Properties.push_back(p);
  EXPECT_EQ(helpers::data::ToUint32(d), std::make_pair(true, 1476u));
  // There is no conversion: the text "1476" and an Enumerated are refused although both could be
  // read as numbers.
  d.Object.Properties[0].Data = std::string("1476");
  EXPECT_EQ(helpers::data::ToUint32(d), std::make_pair(false, 0u));
  d.Object.Properties[0].Data = Enumerated{5};
  EXPECT_EQ(helpers::data::ToUint32(d), std::make_pair(false, 0u));
}

TEST(BacnetDevice, ObjectMapJSON) {
  ObjectMap m;
  Object av{"Room temp", "zone 1", {kAnalogValue, 1}, {}};
  Property pv;
  pv.Type = kPresentValue;
  pv.Data = 21.5;
  av.Properties.push_back(pv);
  m.Types[kAnalogValue][1] = av;
  m.Types[kBinaryInput][7] = Object{"Door", "", {kBinaryInput, 7}, {}};
  m.Types[kBinaryInput][8] = Object{"Window", "", {kBinaryInput, 8}, {}};
  EXPECT_EQ(m.Len(), 3u);
  const std::string json = m.MarshalJSON();
  // The outer key is the name of the object type, the inner key the instance number as text.
  EXPECT_NE(json.find(R"("AnalogValue":{"1":{)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("BinaryInput":{"7":{)"), std::string::npos) << json;
  // The search starts at BinaryInput because the analog value does have properties. It relies on
  // AnalogValue being written first.
  EXPECT_EQ(json.find(R"("Properties")", json.find("BinaryInput")), std::string::npos) << "empty lists are left out";

  ObjectMap back;
  back.Types[kAnalogValue][1] = Object{"old", "", {kAnalogValue, 1}, {}};
  back.Types[kAnalogValue][2] = Object{"kept", "", {kAnalogValue, 2}, {}};
  ASSERT_TRUE(back.UnmarshalJSON(json).has_value());
  EXPECT_EQ(back.Len(), 4u);  // merged: AV1 replaced, AV2 kept
  // Full equality also checks that the 21.5 comes back as a double, the type it was stored with.
  EXPECT_EQ(back.Types[kAnalogValue][1], av);
  EXPECT_EQ(back.Types[kAnalogValue][2].Name, "kept");
  EXPECT_EQ(back.Types[kBinaryInput][8].Name, "Window");

  ObjectMap unknown;
  ASSERT_TRUE(unknown.UnmarshalJSON(R"({"Loop":{"3":{"Name":"pid"}}})").has_value());
  EXPECT_EQ(unknown.Types[0][3].Name, "pid");  // a type text outside the table is type 0
  EXPECT_FALSE(unknown.UnmarshalJSON("{").has_value());
  // The instance key must be a number, so "x" fails the whole read.
  EXPECT_FALSE(unknown.UnmarshalJSON(R"({"AnalogValue":{"x":{}}})").has_value());
}

}  // namespace
}  // namespace corvane::protocol::bacnet
