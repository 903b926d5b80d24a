// Service requests and acknowledgements against the standard's message layouts.
#include <gtest/gtest.h>

#include "protocol/bacnet/btypes/btypes.h"
#include "protocol/bacnet/encoding/encoding.h"
#include "protocol/bacnet/testing/hex.h"

namespace corvane::protocol::bacnet::encoding {
namespace {

using namespace btypes;
using testing::Hex;
using testing::ToHex;

// Builds the data for a request on one property. The defaults are the values that leave a field
// out of the message: kArrayAll for the array index and 0 for the priority.
PropertyData One(ObjectType type, ObjectInstance instance, PropertyType property, uint32_t index = kArrayAll,
                 PropertyValue data = {}, NPDUPriority priority = 0) {
  PropertyData d;
  d.Object.ID = {type, instance};
  Property p;
  p.Type = property;
  p.ArrayIndex = index;
  p.Data = std::move(data);
  p.Priority = priority;
  d.Object.Properties.push_back(std::move(p));
  return d;
}

TEST(BacnetServices, ReadPropertyRequest) {
  // After the header with invoke ID 2A and service 0C come the object ID under context tag 0 (0C)
  // and the property under tag 1 (19). Index 0 is a real index and is written as 29 00; kArrayAll
  // writes nothing. Property 62 is 0x3E, the same octet as opening tag 3, and counts as content
  // because the 19 before it announces one octet.
  const std::tuple<PropertyData, const char*> cases[] = {
      {One(kAnalogInput, 1, kPresentValue), "00 05 2A 0C 0C 00 00 00 01 19 55"},
      {One(kDeviceType, 1234, kObjectList, 0), "00 05 2A 0C 0C 02 00 04 D2 19 4C 29 00"},
      {One(kDeviceType, 1234, 62), "00 05 2A 0C 0C 02 00 04 D2 19 3E"},
  };
  for (const auto& [data, hex] : cases) {
    Encoder e;
    ASSERT_TRUE(e.ReadProperty(0x2A, data).has_value());
    EXPECT_EQ(ToHex(e.Bytes()), hex);
  }
}

TEST(BacnetServices, RequestRangeChecks) {
  // An object type has 10 bits, so 1023 is the largest; 1024 would spill out of the object ID. In
  // the second case 4194304 is the property number, not the instance: it is 2 to the power of 22,
  // one more than 22 bits can hold.
  const std::pair<PropertyData, const char*> cases[] = {
      {One(1024, 1, kPresentValue), "Object btypes is 1024 which must be less then 1023"},
      {One(kAnalogInput, 1, 4194304), "Object btypes is 4194304 which must be less then 4194303"},
  };
  for (const auto& [data, text] : cases) {
    Encoder r;
    auto rr = r.ReadProperty(1, data);
    ASSERT_FALSE(rr.has_value());
    EXPECT_EQ(rr.error().What(), text);
    Encoder w;
    auto wr = w.WriteProperty(1, data);
    ASSERT_FALSE(wr.has_value());
    EXPECT_EQ(wr.error().What(), text);
    EXPECT_EQ(w.Bytes().size(), 4u);  // only the header; no parameters written
  }
  // Data without a property must be refused by both requests, as they take the property from the
  // list.
  PropertyData none;
  none.Object.ID = {kAnalogInput, 1};
  Encoder e;
  EXPECT_FALSE(e.ReadProperty(1, none).has_value());
  Encoder w;
  EXPECT_FALSE(w.WriteProperty(1, none).has_value());
}

TEST(BacnetServices, ReadPropertyAck) {
  // The value sits between opening tag 3E and closing tag 3F. 44 is a real of four octets, and 42
  // 28 00 00 is 42.0.
  auto bytes = Hex("0C 00 00 00 01 19 55 3E 44 42 28 00 00 3F");
  Decoder d(bytes);
  PropertyData data;
  ASSERT_TRUE(d.ReadProperty(data).has_value());
  EXPECT_EQ(data.Object.ID, (ObjectID{kAnalogInput, 1}));
  ASSERT_EQ(data.Object.Properties.size(), 1u);
  const auto& p = data.Object.Properties[0];
  EXPECT_EQ(p.Type, kPresentValue);
  EXPECT_EQ(p.ArrayIndex, kArrayAll);
  EXPECT_EQ(p.Data, PropertyValue(42.0f));

  // Priority array: sixteen slots, Null or Real, with an array index absent.
  std::string pa = "0C 00 80 00 03 19 57 3E";
  // Index 7 is priority 8; 41 AC 00 00 is 21.5. The other slots are the single octet 00, Null.
  for (int i = 0; i < 16; ++i) pa += i == 7 ? " 44 41 AC 00 00" : " 00";
  pa += " 3F";
  auto array = Hex(pa);
  Decoder a(array);
  PropertyData arr;
  ASSERT_TRUE(a.ReadProperty(arr).has_value());
  // Several values inside the wrapper become a ValueList, a single one stays bare as above. As
  // gives a null pointer when the value holds a different type, so it is checked before use.
  const auto* list = arr.Object.Properties[0].Data.As<ValueList>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 16u);
  EXPECT_EQ((*list)[7], PropertyValue(21.5f));
  EXPECT_EQ((*list)[0], PropertyValue(Null{}));

  // With an array index.
  auto indexed = Hex("0C 02 00 04 D2 19 4C 29 00 3E 21 05 3F");
  Decoder i(indexed);
  PropertyData ix;
  ASSERT_TRUE(i.ReadProperty(ix).has_value());
  // Index 0 of an array asks for its length, so the 5 is a count of entries, not an entry. It must
  // stay distinct from kArrayAll.
  EXPECT_EQ(ix.Object.Properties[0].ArrayIndex, 0u);
  EXPECT_EQ(ix.Object.Properties[0].Data, PropertyValue(uint32_t{5}));

  // The cases fail in the order in which the fields are read. 04 has the context bit clear, and 29
  // is tag 2 where the property is expected under tag 1. In the last one the real needs four
  // octets and just 42 28 3F remain: the closing tag is counted as content and is still one octet
  // short.
  const std::pair<const char*, const char*> bad[] = {
      {"0C 00 00 00 01 19", "missing parameters"},
      {"1C 00 00 00 01 19 55 3E", "Incorrect tag 1, expected 0."},
      {"04 00 00 00 01 19 55 3E", "tag 0 should be context specific. 4"},
      {"0C 00 00 00 01 29 55 3E", "Incorrect tag 2, expected 1."},
      {"0C 00 00 00 01 19 55 3E 44 42 28 3F", kErrUnexpectedEndOfData.data()},
  };
  for (const auto& [hex, text] : bad) {
    auto b = Hex(hex);
    Decoder x(b);
    PropertyData out;
    auto r = x.ReadProperty(out);
    ASSERT_FALSE(r.has_value()) << hex;
    EXPECT_EQ(r.error().What(), std::string(text)) << hex;
  }
}

TEST(BacnetServices, ReadPropertyMultipleRequest) {
  MultiplePropertyData m;
  for (auto [type, inst] : {std::pair<ObjectType, ObjectInstance>{kAnalogInput, 1}, {kBinaryValue, 2}}) {
    Object o;
    o.ID = {type, inst};
    Property p;
    p.Type = kPresentValue;
    o.Properties.push_back(p);
    m.Objects.push_back(o);
  }
  Encoder e;
  ASSERT_TRUE(e.ReadMultipleProperty(0x11, m).has_value());
  // Each object is its ID followed by a list between 1E and 1F. Inside the list the tag numbers
  // start again, so the property is under tag 0 (09 55), not tag 1 as in ReadProperty. Binary
  // value 2 is 5 shifted left by 22 bits plus 2: 01 40 00 02.
  EXPECT_EQ(ToHex(e.Bytes()), "00 05 11 0E 0C 00 00 00 01 1E 09 55 1F 0C 01 40 00 02 1E 09 55 1F");
}

TEST(BacnetServices, ReadPropertyMultipleAck) {
  // In this ack the property is under tag 2 (29) and the value between 4E and 4F, whereas a
  // ReadProperty ack uses tags 1 and 3.
  auto one = Hex("0C 00 00 00 01 1E 29 55 4E 44 42 28 00 00 4F 1F");
  Decoder d(one);
  MultiplePropertyData m;
  ASSERT_TRUE(d.ReadMultiplePropertyAck(m).has_value());
  ASSERT_EQ(m.Objects.size(), 1u);
  ASSERT_EQ(m.Objects[0].Properties.size(), 1u);
  EXPECT_EQ(m.Objects[0].Properties[0].Type, kPresentValue);
  EXPECT_EQ(m.Objects[0].Properties[0].ArrayIndex, kArrayAll);
  EXPECT_EQ(m.Objects[0].Properties[0].Data, PropertyValue(42.0f));

  // Two objects; the second object's second property answers an access error (PropertyError,
  // UnknownProperty): that property carries the error, every other value is kept.
  auto mixed = Hex(
      "0C 00 00 00 01 1E 29 55 4E 44 42 28 00 00 4F 1F "
      "0C 01 40 00 02 1E 29 55 4E 91 01 4F 29 1C 5E 91 02 91 20 5F 29 4D 4E 75 04 00 46 61 6E 4F 1F");
  Decoder x(mixed);
  MultiplePropertyData mm;
  auto r = x.ReadMultiplePropertyAck(mm);
  // An error on one property is a result, not a failure of the call, so success here does not mean
  // that all values are present. Callers have to look at Error on each property.
  ASSERT_TRUE(r.has_value()) << r.error().What();
  ASSERT_EQ(mm.Objects.size(), 2u);
  const auto& props = mm.Objects[1].Properties;
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[0].Data, PropertyValue(uint32_t{1}));
  EXPECT_FALSE(props[0].Error.has_value());
  EXPECT_EQ(props[1].Type, 28u);
  ASSERT_TRUE(props[1].Error.has_value());
  EXPECT_EQ(props[1].Error->Class, 2);
  EXPECT_EQ(props[1].Error->Code, 32u);
  // Error and data exclude each other: a property with an error keeps its data absent.
  EXPECT_TRUE(props[1].Data.Absent());
  // The value after the error proves that decoding went on at the right octet behind the closing
  // tag 5F.
  EXPECT_EQ(props[2].Data, PropertyValue(std::string("Fan")));

  // Empty list, an array index, a date-time pair and a context-tagged value.
  auto shapes = Hex(
      "0C 00 00 00 01 1E 29 4C 39 02 4E 4F "
      "29 2C 4E 2E A4 7C 0C 19 03 B4 0E 1E 2D 32 2F 4F "
      "29 84 4E 29 05 4F 1F");
  Decoder s(shapes);
  MultiplePropertyData sm;
  auto sr = s.ReadMultiplePropertyAck(sm);
  ASSERT_TRUE(sr.has_value()) << sr.error().What();
  const auto& sp = sm.Objects.at(0).Properties;
  ASSERT_EQ(sp.size(), 3u);
  EXPECT_EQ(sp[0].ArrayIndex, 2u);
  // 4E directly followed by 4F gives an empty list, which is present data and differs from the
  // absent value of a failed property.
  EXPECT_EQ(sp[0].Data, PropertyValue(ValueList{}));
  // The date (A4) and time (B4) between 2E and 2F are joined into one DataTime instead of a list
  // of two values.
  const auto* dt = sp[1].Data.As<DataTime>();
  ASSERT_NE(dt, nullptr);
  EXPECT_EQ(dt->Date.Year, 2024);
  EXPECT_EQ(dt->Time.Millisecond, 500);
  EXPECT_EQ(sp[2].Data, PropertyValue(uint32_t{5}));  // context tag 2 of property 132 is Unsigned

  // Two cases differ by two octets: a real cut short gives the unexpected-end error, while a
  // complete real with no closing tag after it gives the plain end-of-data error. In the last case
  // the error class is a text, 75 02 00 41, and not a number.
  const std::pair<const char*, std::string> bad[] = {
      {"1C 00 00 00 01 1E", "Incorrect tag 1, expected 0."},
      {"04 00 00 00 01 1E", "Tag should be a context tag"},
      {"0C 00 00 00 01 2E", "Incorrect tag 2, expected 1."},
      {"0C 00 00 00 01 19", "Tag should be a opening tag"},
      {"0C 00 00 00 01 1E 39 55", "Incorrect tag 3, expected 2."},
      {"0C 00 00 00 01 1E 29 55 6E", "Incorrect tag 6, expected 4."},
      {"0C 00 00 00 01 1E 29 55 4E 44 42 28", std::string(kErrUnexpectedEndOfData)},
      {"0C 00 00 00 01 1E 29 55 4E 44 42 28 00 00", std::string(kErrEndOfData)},
      {"0C 00 00 00 01 1E 29 55 5E 75 02 00 41 91 20 5F 1F", "receive bacnet error of unknown type"},
  };
  for (const auto& [hex, text] : bad) {
    auto b = Hex(hex);
    Decoder y(b);
    MultiplePropertyData out;
    auto res = y.ReadMultiplePropertyAck(out);
    ASSERT_FALSE(res.has_value()) << hex;
    EXPECT_EQ(res.error().What(), text) << hex;
  }
}

TEST(BacnetServices, WritePropertyRequest) {
  // The priority follows the value under tag 4 (49 08) and is left out when it is 0. The unsigned
  // 1 for a binary output and the 0 for a binary value are written with tag 9 as 91 01 and 91 00,
  // so callers can pass plain numbers for them. The bool for a binary input keeps the boolean form
  // 11.
  const std::tuple<PropertyData, const char*> cases[] = {
      {One(kAnalogValue, 3, kPresentValue, kArrayAll, 21.5f, 8),
       "00 05 07 0F 0C 00 80 00 03 19 55 3E 44 41 AC 00 00 3F 49 08"},
      {One(kAnalogValue, 3, kPresentValue, kArrayAll, 21.5f, 0), "00 05 07 0F 0C 00 80 00 03 19 55 3E 44 41 AC 00 00 3F"},
      {One(kBinaryOutput, 1, kPresentValue, kArrayAll, uint32_t{1}, 0), "00 05 07 0F 0C 01 00 00 01 19 55 3E 91 01 3F"},
      {One(kBinaryInput, 1, kPresentValue, kArrayAll, true, 0), "00 05 07 0F 0C 00 C0 00 01 19 55 3E 11 3F"},
      {One(kBinaryValue, 2, kPresentValue, kArrayAll, uint32_t{0}, 16), "00 05 07 0F 0C 01 40 00 02 19 55 3E 91 00 3F 49 10"},
  };
  for (const auto& [data, hex] : cases) {
    Encoder e;
    auto r = e.WriteProperty(7, data);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(ToHex(e.Bytes()), hex);
  }
  Encoder bo;
  // A binary output is written as enumerated, and the encoder refuses a bool in that mode. Callers
  // must pass 1 or 0 instead of true or false.
  auto r = bo.WriteProperty(7, One(kBinaryOutput, 1, kPresentValue, kArrayAll, true, 8));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "Unknown type bool");
}

TEST(BacnetServices, WritePropertyMultipleRequest) {
  MultiplePropertyData m;
  Object o;
  o.ID = {kAnalogValue, 3};
  Property p;
  p.Type = kPresentValue;
  p.Data = 21.5f;
  p.Priority = 8;
  o.Properties.push_back(p);
  m.Objects.push_back(o);
  Encoder e;
  ASSERT_TRUE(e.WriteMultiProperty(3, m).has_value());
  // Inside the list the tags are lower than in WriteProperty: property 0 (09), value 2 (2E to 2F)
  // and priority 3 (39) instead of 1, 3 and 4. The two layouts cannot share fixed tag numbers.
  EXPECT_EQ(ToHex(e.Bytes()), "00 05 03 10 0C 00 80 00 03 1E 09 55 2E 44 41 AC 00 00 2F 39 08 1F");
}

TEST(BacnetServices, WhoIsAndIAm) {
  // Limits are written under tags 0 and 1, each in as few octets as it needs: 260 takes two (01
  // 04), 70000 three (01 11 70). The pair -1, -1 and the full range 0 to 4194303 both leave the
  // limits out, which addresses all devices.
  const std::tuple<int32_t, int32_t, const char*> whois[] = {
      {0, 100, "10 08 09 00 19 64"}, {-1, -1, "10 08"}, {0, 4194303, "10 08"}, {260, 70000, "10 08 0A 01 04 1B 01 11 70"}};
  for (const auto& [lo, hi, hex] : whois) {
    Encoder e;
    ASSERT_TRUE(e.WhoIs(lo, hi).has_value());
    EXPECT_EQ(ToHex(e.Bytes()), hex);
  }
  // A request without limits must overwrite both outputs with -1, so the zeros set before the call
  // cannot pass for a range of device 0 alone.
  Decoder empty(std::span<const uint8_t>{});
  int32_t lo = 0, hi = 0;
  ASSERT_TRUE(empty.WhoIs(lo, hi).has_value());
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, -1);
  auto range = Hex("0A 01 04 1B 01 11 70");
  Decoder r(range);
  ASSERT_TRUE(r.WhoIs(lo, hi).has_value());
  EXPECT_EQ(lo, 260);
  EXPECT_EQ(hi, 70000);
  // The low limit has to come first; tag 1 at the start is refused rather than sorted into place.
  auto wrong = Hex("19 64 09 00");
  Decoder w(wrong);
  auto wr = w.WhoIs(lo, hi);
  ASSERT_FALSE(wr.has_value());
  EXPECT_EQ(wr.error().What(), "Incorrect tag 1, expected 0.");

  IAm iam;
  iam.ID = {kDeviceType, 1234};
  iam.MaxApdu = 1476;
  iam.Segmentation = Enumerated{3};
  iam.Vendor = 260;
  Encoder e;
  ASSERT_TRUE(e.IAm(iam).has_value());
  // I-Am uses application tags, so the order of the fields alone tells them apart: object ID (C4),
  // maximum APDU 05 C4 = 1476, segmentation 91 03 and vendor 01 04 = 260.
  EXPECT_EQ(ToHex(e.Bytes()), "10 00 C4 02 00 04 D2 22 05 C4 91 03 22 01 04");

  // The first two octets, 10 00, are the APDU header. The service decoder starts behind them, as
  // it does on the ServiceData of a received request.
  Decoder d(std::span(e.Bytes()).subspan(2));
  IAm back;
  ASSERT_TRUE(d.IAm(back).has_value());
  EXPECT_EQ(back.ID, iam.ID);
  EXPECT_EQ(back.MaxApdu, 1476u);
  EXPECT_EQ(back.Segmentation, Enumerated{3});
  EXPECT_EQ(back.Vendor, 260u);

  // The cut falls inside the maximum APDU size: 22 promises two octets and one is there. The
  // object ID before it is complete, so a failed call may leave the result partly filled and it
  // must not be used.
  auto cut = Hex("C4 02 00 04 D2 22 05");
  Decoder c(cut);
  IAm partial;
  EXPECT_FALSE(c.IAm(partial).has_value());
}

}  // namespace
}  // namespace corvane::protocol::bacnet::encoding
