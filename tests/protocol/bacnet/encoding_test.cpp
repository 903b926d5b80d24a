// Tags, application values, NPDU and APDU headers against the standard's encoding rules.
#include "protocol/bacnet/encoding/encoding.h"

#include <gtest/gtest.h>

#include "protocol/bacnet/btypes/btypes.h"
#include "protocol/bacnet/testing/hex.h"

namespace corvane::protocol::bacnet::encoding {
namespace {

using namespace btypes;
using testing::Hex;
using testing::ToHex;

// Encodes one value on a fresh encoder, so a sticky error from one case cannot leak into the next.
// A refusal is recorded without stopping the test; the hex comparison of the caller then fails as
// well.
std::string Encoded(const PropertyValue& v, bool enumerated = false) {
  Encoder e;
  auto r = e.AppData(v, enumerated);
  EXPECT_TRUE(r.has_value()) << r.error().What();
  return ToHex(e.Bytes());
}

TEST(BacnetEncoding, AppDataGoldenBytes) {
  // The first octet holds the tag number in its high four bits and the content length in its low
  // three. 300 is 0x012C, two octets, so tag 2 gives 22. Booleans have no content: the low bits
  // are the value, 11 or 10. 200 needs 00 C8 because C8 alone would read as -56, and -8388609 is
  // one below the 24-bit minimum, so it takes four octets. An object ID is the type shifted left
  // by 22 bits plus the instance: type 8 gives 02 00 00 00, and 1234 adds 04 D2.
  const std::pair<PropertyValue, const char*> cases[] = {
      {uint32_t{300}, "22 01 2C"},
      {uint32_t{0}, "21 00"},
      {uint32_t{0x10000}, "23 01 00 00"},
      {uint32_t{0x1000000}, "24 01 00 00 00"},
      {Enumerated{1}, "91 01"},
      {Null{}, "00"},
      {true, "11"},
      {false, "10"},
      {int32_t{-1}, "31 FF"},
      {int32_t{200}, "32 00 C8"},
      {int32_t{-200}, "32 FF 38"},
      {int32_t{-8388609}, "34 FF 7F FF FF"},
      {1.0f, "44 3F 80 00 00"},
      {1.0, "55 08 3F F0 00 00 00 00 00 00"},
      {std::string("ab"), "73 00 61 62"},
      {std::string(), "71 00"},
      {ObjectID{0, 1}, "C4 00 00 00 01"},
      {ObjectID{8, 1234}, "C4 02 00 04 D2"},
  };
  for (const auto& [v, hex] : cases) EXPECT_EQ(Encoded(v), hex) << KindName(v);
  // The flag moves an unsigned value from tag 2 to tag 9: 1 would be 21 01 without it. Writes to
  // binary objects depend on this.
  EXPECT_EQ(Encoded(uint32_t{1}, true), "91 01");
  // A text longer than 4 octets takes the extended length octet.
  EXPECT_EQ(Encoded(std::string("hello")), "75 06 00 68 65 6C 6C 6F");
}

TEST(BacnetEncoding, AppDataErrorIsSticky) {
  Encoder e;
  auto r = e.AppData(OctetString{{1, 2}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "Unknown type OctetString");
  // A fresh encoder accepts this value, so the refusal comes from the error stored by the octet
  // string above. Nothing may be written after it, or a half-built message could look complete.
  EXPECT_FALSE(e.AppData(uint32_t{1}).has_value());
  EXPECT_TRUE(e.Bytes().empty());
  ASSERT_TRUE(e.Error().has_value());

  Encoder f;
  // Without the flag, true is written as 11. A bool is not turned into an enumerated 1; the caller
  // has to pass a number.
  auto flagged = f.AppData(true, true);
  ASSERT_FALSE(flagged.has_value());
  EXPECT_EQ(flagged.error().What(), "Unknown type bool");
  // An absent value, a bare date and a list have no application encoding here. The encoder is
  // created inside the loop because a stored error would make the later cases fail for the wrong
  // reason.
  for (const PropertyValue& v : {PropertyValue(), PropertyValue(Date{}), PropertyValue(ValueList{})}) {
    Encoder g;
    EXPECT_FALSE(g.AppData(v).has_value()) << KindName(v);
  }
}

TEST(BacnetEncoding, Tags) {
  Encoder e;
  // Context tags set bit 3: number 1 with length 1 is 10 + 08 + 01 = 19, then 85 as 55. Opening
  // and closing tags put 6 and 7 in the length bits, giving 3E and 3F. Number 20 does not fit in
  // four bits, so the high half becomes F and the number follows as 14.
  e.ContextUnsigned(1, 85);
  e.OpeningTag(3);
  e.ClosingTag(3);
  e.OpeningTag(20);
  EXPECT_EQ(ToHex(e.Bytes()), "19 55 3E 3F FE 14");

  // Extended lengths: one octet up to 253, then 254 + 16 bits, then 255 + 32 bits.
  const std::pair<uint32_t, const char*> lengths[] = {
      {253, "65 FD"}, {254, "65 FE 00 FE"}, {65535, "65 FE FF FF"}, {65536, "65 FF 00 01 00 00"}};
  for (const auto& [len, hex] : lengths) {
    Encoder t;
    t.Tag(6, false, len);
    EXPECT_EQ(ToHex(t.Bytes()), hex);
    // The buffer holds just the tag, although it announces up to 65536 content octets.
    // TagNumberAndValue reports the length without asking for the content, so the bounds check
    // belongs to whoever reads the content.
    Decoder d(t.Bytes());
    auto info = d.TagNumberAndValue();
    EXPECT_EQ(info.Number, 6);
    EXPECT_EQ(info.Length, len);
  }

  // F in the high half says that the number is in the next octet, 0x20 = 32. The 9 is the context
  // bit plus length 1.
  auto ext = Hex("F9 20");
  Decoder d(ext);
  auto info = d.TagNumberAndValue();
  EXPECT_EQ(info.Number, 32);
  EXPECT_TRUE(info.Meta.IsContextSpecific());
  EXPECT_EQ(info.Length, 1u);

  auto ext_len = Hex("FE 01 00");
  Decoder v(ext_len);
  // The tag octet is passed in by hand: low bits 5 mean an extended length, so Value starts at FE
  // and reads the 16 bits 01 00 as 256.
  EXPECT_EQ(v.Value(TagMeta{0x05}), 256u);
}

TEST(BacnetEncoding, Headers) {
  // The high half is the segment code and the low half the size code: 64 segments give 6 and 480
  // octets give 3. A size without a code of its own, such as 2000, falls to code 0; the mask
  // leaves the segment half unchecked.
  EXPECT_EQ(EncodeMaxSegsMaxApdu(64, 480), 0x63);
  EXPECT_EQ(EncodeMaxSegsMaxApdu(0, 2000) & 0x0F, 0);
  EXPECT_EQ(EncodeMaxSegsMaxApdu(65, 1476), 0x75);
  // 65 stands for "more than 64", code 7, in both directions. It is a marker, not a segment count
  // to allocate by.
  EXPECT_EQ(DecodeMaxSegs(0x75), 65);
  EXPECT_EQ(DecodeMaxApdu(0x75), 1476);
  // Segment code 0 decodes to 1 rather than 0, while an unassigned size code such as F decodes to
  // 0. Callers have to expect a size of 0.
  EXPECT_EQ(DecodeMaxSegs(0x05), 1);
  EXPECT_EQ(DecodeMaxApdu(0x05), 1476);
  EXPECT_EQ(DecodeMaxApdu(0x0F), 0);

  Encoder e;
  APDU a;
  a.DataType = kConfirmedServiceRequest;
  a.MaxApdu = 1476;
  a.InvokeID = 7;
  a.ServiceChoice = kReadProperty;
  ASSERT_TRUE(e.APDU(a).has_value());
  // Type 0 without flags, then the segment and size octet (code 5 for 1476), invoke ID 7 and
  // service 12. The service parameters are appended by the service encoders.
  EXPECT_EQ(ToHex(e.Bytes()), "00 05 07 0C");

  // These types are refused for sending, four of them with a text of their own. A simple ack takes
  // the fallback text, whose 32 is its type octet 0x20 in decimal.
  const std::pair<PDUType, const char*> refused[] = {{kSegmentAck, "decoded Segmented"},
                                                     {kErrorPDU, "decoded Error"},
                                                     {kRejectPDU, "decoded Rejected"},
                                                     {kAbortPDU, "decoded Aborted"},
                                                     {kSimpleAck, "unknown PDU type: 32"}};
  for (const auto& [type, text] : refused) {
    Encoder r;
    APDU b;
    b.DataType = type;
    auto res = r.APDU(b);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().What(), text);
    EXPECT_FALSE(r.Error().has_value());  // returned, not sticky
  }

  // 01 is the protocol version and 04 the expecting-reply bit of the control octet.
  NPDU n;
  n.ExpectingReply = true;
  Encoder plain;
  plain.NPDU(n);
  EXPECT_EQ(ToHex(plain.Bytes()), "01 04");
  n.Destination = Address{};
  Encoder local;
  local.NPDU(n);
  EXPECT_EQ(ToHex(local.Bytes()), "01 04");  // network 0 is never written
  // With a real network number the control octet becomes 20 (destination present) + 04 = 24.
  // Network 00 05, address length 01, address 03 and hop count FF follow. The hop count goes with
  // the destination: the unrouted headers above end without one.
  n.Destination->Net = 5;
  n.Destination->Len = 1;
  n.Destination->Adr = {3};
  n.HopCount = 255;
  Encoder routed;
  routed.NPDU(n);
  EXPECT_EQ(ToHex(routed.Bytes()), "01 24 00 05 01 03 FF");

  NPDU back;
  Decoder d(routed.Bytes());
  auto [nets, res] = d.NPDU(back);
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(back.ExpectingReply);
  ASSERT_TRUE(back.Destination.has_value());
  EXPECT_EQ(back.Destination->Net, 5);
  EXPECT_EQ(back.Destination->Adr, Octets{3});
  EXPECT_EQ(back.HopCount, 255);
  EXPECT_FALSE(back.Source.has_value());
}

TEST(BacnetEncoding, NetworkLayerMessages) {
  auto router = Hex("01 80 01 00 05 00 07 00 05");  // I-Am-Router-To-Network 5, 7, 5
  NPDU n;
  Decoder d(router);
  auto [nets, res] = d.NPDU(n);
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(n.IsNetworkLayerMessage);
  // The third entry repeats network 5 and is dropped, while the order of first appearance is kept.
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].Net, 5);
  EXPECT_EQ(nets[1].Net, 7);

  auto is = Hex("01 80 13 00 2A 01");  // Network-Number-Is 42
  NPDU m;
  Decoder e(is);
  auto [none, ok] = e.NPDU(m);
  ASSERT_TRUE(ok.has_value());
  // This message reports its number through Source.Net and leaves the returned list empty, so a
  // caller must look in a different place for each message type.
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(m.Source.has_value());
  EXPECT_EQ(m.Source->Net, 42);
}

TEST(BacnetDecoding, APDUHeaders) {
  // 30 is the complex ack type, 05 the invoke ID and the first 0C the service. The second 0C is
  // already the first tag of the service data.
  auto ack = Hex("30 05 0C 0C");
  Decoder d(ack);
  APDU a;
  ASSERT_TRUE(d.APDU(a).has_value());
  EXPECT_EQ(a.DataType, kComplexAck);
  EXPECT_EQ(a.InvokeID, 5);
  EXPECT_EQ(a.ServiceChoice, kReadProperty);
  EXPECT_EQ(d.Len(), 1u);  // the service data stays for the service decoder

  // Unlike an ack, an error PDU is read to its end here: class 91 02 and code 91 20, where 0x20 is
  // 32.
  auto err = Hex("50 01 0F 91 02 91 20");
  Decoder e(err);
  APDU b;
  ASSERT_TRUE(e.APDU(b).has_value());
  EXPECT_EQ(b.DataType, kErrorPDU);
  EXPECT_EQ(b.Error.Class, 2);
  EXPECT_EQ(b.Error.Code, 32u);

  // The same class and code may come wrapped in opening tag 0E and closing tag 0F. Once the
  // wrapper is open, its closing tag is required: the next input has 91 in that place, whose low
  // bits are 1 instead of 7.
  auto wrapped = Hex("50 01 0F 0E 91 02 91 20 0F");
  Decoder w(wrapped);
  APDU c;
  ASSERT_TRUE(w.APDU(c).has_value());
  EXPECT_EQ(c.Error.Code, 32u);
  auto unclosed = Hex("50 01 0F 0E 91 02 91 20 91");
  Decoder u(unclosed);
  APDU c2;
  auto ur = u.APDU(c2);
  ASSERT_FALSE(ur.has_value());
  EXPECT_EQ(ur.error().What(), "Tag should be a closing tag");

  // 02 is the flag for accepting a segmented answer. 75 splits into segment code 7, read as 65,
  // and size code 5, read as 1476. Invoke ID 9 and service 12 follow, and the remaining octets are
  // handed over in ServiceData.
  auto req = Hex("02 75 09 0C 0C 00 00 00 01 19 55");
  Decoder r(req);
  APDU q;
  ASSERT_TRUE(r.APDU(q).has_value());
  EXPECT_TRUE(q.SegmentedAccepted);
  EXPECT_EQ(q.MaxSegments, 65);
  EXPECT_EQ(q.MaxApdu, 1476);
  EXPECT_EQ(q.InvokeID, 9);
  EXPECT_EQ(q.ServiceChoice, kReadProperty);
  EXPECT_EQ(ToHex(q.ServiceData), "0C 00 00 00 01 19 55");

  // Segment ack, reject and abort are reported as errors by name, so a caller sees them as a
  // failed decode. 0x80 is no known type and is printed in decimal.
  const std::pair<const char*, const char*> failing[] = {
      {"40 01 00", "Segmented"}, {"60 01 02", "Rejected"}, {"70 01 02", "Aborted"}, {"80", "Unknown PDU type:128"}};
  for (const auto& [hex, text] : failing) {
    auto bytes = Hex(hex);
    Decoder f(bytes);
    APDU x;
    auto res = f.APDU(x);
    ASSERT_FALSE(res.has_value()) << hex;
    EXPECT_EQ(res.error().What(), text);
  }
}

TEST(BacnetDecoding, Primitives) {
  // The year octet counts from 1900: 0x7C is 124, so 2024.
  auto date = Hex("7C 0C 19 03");
  Decoder d(date);
  auto dt = d.Date(4);
  EXPECT_EQ(dt.Year, 2024);
  EXPECT_EQ(dt.Month, 12);
  EXPECT_EQ(dt.Day, 25);
  EXPECT_EQ(dt.DayOfWeek, 3);
  // FF means unspecified and stays 255; adding 1900 would turn it into the year 2155.
  auto unspecified = Hex("FF 0C 19 FF");
  Decoder u(unspecified);
  auto ud = u.Date(4);
  EXPECT_EQ(ud.Year, 255);
  EXPECT_EQ(ud.DayOfWeek, 255);

  // The last octet counts hundredths of a second: 0x32 is 50, so 500 milliseconds.
  auto time = Hex("0E 1E 2D 32");
  Decoder t(time);
  auto tm = t.Time(4);
  EXPECT_EQ(tm.Hour, 14);
  EXPECT_EQ(tm.Minute, 30);
  EXPECT_EQ(tm.Second, 45);
  EXPECT_EQ(tm.Millisecond, 500);
  auto short_time = Hex("0E 1E AA");
  Decoder st(short_time);
  // Any length but a full time gives the default value rather than a partial 14:30.
  EXPECT_EQ(st.Time(2), Time{});
  EXPECT_EQ(st.Len(), 1u);  // a short time reads only its own octets

  // The first octet is the number of unused bits in the last one: 8 - 3 leaves 5. A0 is 1010 0000,
  // read from the high bit. The length 2 includes that first octet, so a length of 0 cannot be
  // valid and fails without reading anything.
  auto bits = Hex("03 A0");
  Decoder b(bits);
  auto bs = b.BitString(2);
  ASSERT_TRUE(bs.has_value());
  EXPECT_EQ(bs->BitUsed, 5);
  EXPECT_EQ(bs->GetValue(), (std::vector<bool>{true, false, true, false, false}));
  Decoder none(bits);
  EXPECT_FALSE(none.BitString(0).has_value());
  EXPECT_EQ(none.Len(), 2u);

  // The length passed to String leaves out the character set octet: five octets here, length 4.
  // Set 4 holds two octets per unit, high octet first, so 00 41 00 42 is "AB".
  auto ucs2 = Hex("04 00 41 00 42");
  Decoder s(ucs2);
  auto text = s.String(4);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "AB");
  auto other = Hex("03 41");
  Decoder o(other);
  auto bad = o.String(1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "unsupported string format 3");
  // D800 is the first half of a surrogate pair with no second half, so it stands for no character
  // and the text is refused.
  auto lone_surrogate = Hex("04 D8 00");
  Decoder l(lone_surrogate);
  auto ls = l.String(2);
  ASSERT_FALSE(ls.has_value());
  EXPECT_EQ(ls.error().What(), "unable to decode string format characterUCS24");

  auto neg = Hex("FF 38");
  // The sign is extended from the 16 bits that were read: FF38 is -200, not 65336.
  Decoder n(neg);
  EXPECT_EQ(n.Signed(2), -200);
  auto big = Hex("01 02 03 04 05");
  Decoder g(big);
  EXPECT_EQ(g.Unsigned(5), 0u);  // longer than 4 octets: 0, nothing read
  EXPECT_EQ(g.Len(), 5u);

  auto tag13 = Hex("D1 00");
  Decoder x(tag13);
  auto unsupported = x.AppData();
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().What(), "Unsupported tag: 13");
}

// Application values read back as written; Enumerated reads as an unsigned number.
TEST(BacnetDecoding, AppDataRoundTrip) {
  // 70000 and -70000 need three octets, 0x3FFFFF is the largest 22-bit instance, and the text
  // takes an extended length. 21.5f and -2.25 are a float and a double, which use different tags.
  const PropertyValue values[] = {Null{}, true, uint32_t{70000}, int32_t{-70000}, 21.5f, -2.25,
                                  std::string("Zone 4 supply"), ObjectID{19, 0x3FFFFF}};
  for (const auto& v : values) {
    Encoder e;
    ASSERT_TRUE(e.AppData(v).has_value());
    Decoder d(e.Bytes());
    auto back = d.AppData();
    ASSERT_TRUE(back.has_value()) << KindName(v);
    EXPECT_EQ(*back, v) << KindName(v);
    EXPECT_EQ(d.Len(), 0u);
  }
  Encoder e;
  ASSERT_TRUE(e.AppData(Enumerated{3}).has_value());
  Decoder d(e.Bytes());
  // The enumerated type is lost on reading, so writing such a value back with tag 9 needs the
  // encoder's flag.
  EXPECT_EQ(*d.AppData(), PropertyValue(uint32_t{3}));
}

// Truncated and over-long inputs end in the end-of-data errors and never read past the buffer.
TEST(BacnetDecoding, BoundsAreKept) {
  // Two errors are told apart. A missing tag or length octet is kErrEndOfData; content shorter
  // than the announced length is kErrUnexpectedEndOfData, as in 22 01, which promises two octets
  // and has one.
  const std::pair<const char*, std::string_view> cases[] = {
      {"", kErrEndOfData},
      {"44 3F 80", kErrUnexpectedEndOfData},       // real cut short
      {"55 08 3F F0 00 00 00", kErrUnexpectedEndOfData},  // double cut short
      {"65 FF FF FF FF FF 01", kErrUnexpectedEndOfData},  // octet string of 4 GiB
      {"75 FE 01 00 00 61 62", kErrUnexpectedEndOfData},  // text longer than the datagram
      {"85 10 00 FF", kErrUnexpectedEndOfData},     // bit string longer than the datagram
      {"C4 02 00", kErrUnexpectedEndOfData},
      {"A4 7C 0C", kErrUnexpectedEndOfData},
      {"22 01", kErrUnexpectedEndOfData},
      {"F5", kErrEndOfData},                        // extended tag number missing
      {"65", kErrEndOfData},                        // extended length missing
  };
  for (const auto& [hex, text] : cases) {
    auto bytes = Hex(hex);
    Decoder d(bytes);
    auto v = d.AppData();
    ASSERT_FALSE(v.has_value()) << hex;
    EXPECT_EQ(v.error().What(), text) << hex;
    ASSERT_TRUE(d.Error().has_value());
    EXPECT_EQ(d.ReadByte(), 0);  // reads after the error give zero
    // The failed read must not replace the first error, which names the real cause.
    EXPECT_EQ(d.Error()->What(), text);
  }
}

}  // namespace
}  // namespace corvane::protocol::bacnet::encoding
