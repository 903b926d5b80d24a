/*
 * Pins down the texts, numbers and bit arithmetic of the basic BACnet types, mainly at the edges:
 * values without a name, absent optionals, bits beyond the capacity and addresses that are too
 * short. The tests call plain functions on local values, so they share no state and can run in any
 * order. Exact texts are compared, so a changed wording fails here.
 */
#include "protocol/bacnet/btypes/btypes.h"

#include <gtest/gtest.h>

namespace corvane::protocol::bacnet::btypes {
namespace {

TEST(BacnetBtypes, NameTables) {
  EXPECT_EQ(ObjectTypeString(0), "AnalogInput");
  EXPECT_EQ(ObjectTypeString(40), "CharacterString");
  EXPECT_EQ(ObjectTypeString(9), "Unknown (9)");
  EXPECT_EQ(GetType("MultiStateValue"), 19);
  // An unknown name gives 0, which is also the number of AnalogInput, so the result alone does not
  // tell the two apart.
  EXPECT_EQ(GetType("NoSuchType"), 0);

  ASSERT_TRUE(Get("PresentValue").has_value());
  EXPECT_EQ(*Get("PresentValue"), 85u);
  EXPECT_EQ(*Get("Units"), 117u);
  // Property names are matched with their case: only the first letter differs from the name found
  // above.
  auto lower = Get("presentValue");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().What(), "presentValue is not a valid property.");

  EXPECT_EQ(String(PropertyType{117}), "PropUnits (117)");
  EXPECT_EQ(String(PropertyType{85}), "Present Value (85)");
  EXPECT_EQ(String(PropertyType{86}), "Unknown");
  EXPECT_EQ(String(ObjectID{8, 1234}), "Instance: 1234 Type: Device");
}

TEST(BacnetBtypes, ErrorAndMessageTexts) {
  const std::pair<bacerr::ErrorCode, const char*> codes[] = {
      {0, "Other"},           {21, "NoVtSessionsAvailable"}, {31, "UnknownObject"},     {32, "UnknownProperty"},
      {33, "ErrorCode(33)"},  {42, "InvalidArrayIndex"},    {43, "CovSubscriptionFailed"},
      {49, "DuplicateObjectID"}, {110, "NotRouterToDnet"},  {114, "SecurityErrorCode"}, {116, "WriteBdtFailed"},
      {119, "ReadFdtFailed"}, {123, "AbortApduTooLong"},    {126, "AbortTsmTimeout"},   {136, "AbortSecurityError"},
      {137, "ErrorCode(137)"}};
  // 33 lies in a gap between named codes and 137 follows the last one listed here; both fall back
  // to the number.
  for (const auto& [code, text] : codes) EXPECT_EQ(bacerr::CodeString(code), text) << code;
  EXPECT_EQ(bacerr::String(2), "PropertyError");
  EXPECT_EQ(bacerr::String(6), "VTError");
  EXPECT_EQ(bacerr::String(8), "ErrorClass(8)");
  EXPECT_EQ(ndpu::String(19), "NetworkIs");
  EXPECT_EQ(ndpu::String(2), "NetworkMessageType(2)");
  EXPECT_EQ(null::String(Null{}), "<null>");
}

TEST(BacnetBtypes, BitString) {
  BitString b;
  b.Value.assign(15, 0);
  // Bit 119 is in octet 119 / 8 = 14 at position 119 % 8 = 7, counted from the least significant
  // bit, hence 0x80. Setting it raises BitUsed to 119 + 1 = 120.
  b.SetBit(119, true);
  EXPECT_EQ(b.Value[14], 0x80);
  EXPECT_EQ(b.BitUsed, 120);
  b.SetBit(120, true);  // beyond the capacity: nothing
  EXPECT_EQ(b.BitUsed, 120);
  EXPECT_FALSE(b.Bit(120));
  b.SetBit(119, false);
  EXPECT_FALSE(b.Bit(119));

  std::optional<BitString> absent;
  EXPECT_EQ(BytesUsed(absent), 0);
  EXPECT_EQ(Byte(absent, 0), 0);
  EXPECT_FALSE(SetByte(absent, 0, 1));
  EXPECT_FALSE(SetBitsUsed(absent, 1, 0));
  EXPECT_EQ(BitsCapacity(absent), 0);
  std::optional<BitString> some = b;
  EXPECT_EQ(BytesUsed(some), 15);
  EXPECT_FALSE(SetByte(some, 15, 1));
  // Two octets with three unused bits leave 2 * 8 - 3 = 13 bits in use. The capacity stays at 15 *
  // 8 = 120 because the storage is not shrunk.
  EXPECT_TRUE(SetBitsUsed(some, 2, 3));
  EXPECT_EQ(some->BitUsed, 13);
  EXPECT_EQ(BytesUsed(some), 2);
  EXPECT_EQ(BitsCapacity(some), 120);
}

TEST(BacnetBtypes, Address) {
  Address a;
  // Four octets of IP address are followed by the port, high octet first: 0xBA * 256 + 0xC0 =
  // 47808.
  a.Mac = {10, 0, 0, 5, 0xBA, 0xC0};
  a.SetBroadcast(false);
  EXPECT_TRUE(a.IsUnicast());
  EXPECT_FALSE(a.IsBroadcast());
  auto ep = a.UDPAddr();
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->IP, (std::array<uint8_t, 4>{10, 0, 0, 5}));
  EXPECT_EQ(ep->Port, 47808);
  a.SetBroadcast(true);
  EXPECT_TRUE(a.IsBroadcast());

  Address remote;
  // A network number without a station address means a broadcast on that network; once Adr and its
  // length are filled in, it names one station.
  remote.Net = 5;
  EXPECT_TRUE(remote.IsSubBroadcast());
  remote.Adr = {3};
  remote.SetLength();
  EXPECT_EQ(remote.Len, 1);
  EXPECT_FALSE(remote.IsSubBroadcast());

  Address short_mac;
  short_mac.Mac = {1, 2, 3, 4};
  auto bad = short_mac.UDPAddr();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "mac is too short at 4");
}

}  // namespace
}  // namespace corvane::protocol::bacnet::btypes
