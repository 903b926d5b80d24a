// The CIP codec on bytes: tag paths (symbolic and element segments), route paths, the Unconnected
// Send and Multiple Service Packet framing, reply parsing with its bounds, and the values of every
// Logix type read as every kind and written back. Expected bytes are written out from the
// EtherNet/IP and CIP layouts, not produced by the codec.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "protocol/cip/codec.h"

using corvane::Value;
using corvane::ValueList;
using namespace corvane::protocol::cip;

namespace {

// Takes ints so that cases can mix hex, decimal and character constants without casts; each is cut
// to its low 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// Only the characters, with no length and no terminator; the cases write length and pad octets
// themselves.
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(CipCodec, TagPaths) {
  // A name segment is 0x91, the length, the characters and a zero pad if the length is odd:
  // "Speed" needs the pad, "Rate" does not. An index takes the smallest form that holds it: 3 is
  // 28 03, 300 (0x012C) is 29 00 2C 01, and 70000 (0x00011170) is 2A 00 70 11 01 00. A dot starts
  // a new segment, while the colon in "Program:Main" stays inside one.
  struct Case {
    std::string tag;
    Bytes want;
  } cases[] = {
      {"Speed", Cat({B({0x91, 5}), Str("Speed"), B({0})})},
      {"Rate", Cat({B({0x91, 4}), Str("Rate")})},
      {"Counts[3]", Cat({B({0x91, 6}), Str("Counts"), B({0x28, 3})})},
      {"Grid[1,300]", Cat({B({0x91, 4}), Str("Grid"), B({0x28, 1, 0x29, 0, 0x2C, 0x01})})},
      {"Big[70000]", Cat({B({0x91, 3}), Str("Big"), B({0}), B({0x2A, 0, 0x70, 0x11, 0x01, 0x00})})},
      {"Program:Main.Motor", Cat({B({0x91, 12}), Str("Program:Main"), B({0x91, 5}), Str("Motor"), B({0})})},
      {"Line[2].Speed", Cat({B({0x91, 4}), Str("Line"), B({0x28, 2}), B({0x91, 5}), Str("Speed"), B({0})})},
  };
  for (const auto& c : cases) {
    auto p = TagPath(c.tag);
    ASSERT_TRUE(p) << c.tag << ": " << p.error().What();
    EXPECT_EQ(*p, c.want) << c.tag;
    // Paths must have an even length because requests state the path size in 16-bit words.
    EXPECT_EQ(p->size() % 2, 0u) << c.tag;
  }
  // Empty parts, unclosed or non-numeric indexes, and text after a bracket are all refused. The
  // error repeats the name exactly as given, even when it contains quotes itself.
  for (const char* bad : {"", ".a", "a.", "a..b", "x[", "x[]", "x[a]", "x[1", "bad-name", "a b", "x[1]y",
                          "x[1,]", "\"quote\""}) {
    auto p = TagPath(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().What(), std::string("invalid tag name: \"") + bad + "\"");
  }
  // The segment length is a single octet, so 255 characters is the longest name that can be
  // encoded.
  EXPECT_FALSE(TagPath(std::string(256, 'a')));
  EXPECT_TRUE(TagPath(std::string(255, 'a')));
}

TEST(CipCodec, RoutePaths) {
  // A route is a list of port and link address pairs, one octet per number; spaces after a comma
  // are accepted.
  EXPECT_EQ(*RoutePath("1,0"), B({1, 0}));
  EXPECT_EQ(*RoutePath("1,3"), B({1, 3}));
  EXPECT_EQ(*RoutePath("1, 2, 2, 1"), B({1, 2, 2, 1}));
  // Refused are an odd count of numbers, ports 0 and 15, and links outside 0 to 255. In a CIP port
  // segment the value 15 announces an extended port number, so it cannot be a plain port.
  for (const char* bad : {"", "1", "1,", "0,1", "15,1", "1,256", "a,b", "1,-1"}) EXPECT_FALSE(RoutePath(bad)) << bad;
}

TEST(CipCodec, UnconnectedSendAndMultipleServiceFraming) {
  const Bytes path = *TagPath("Rate");
  const Bytes read = ReadTagRequest(path, 1);
  // After the service code comes the path size in words: the 6 octets of the "Rate" path give 3.
  // The element count follows, low octet first.
  EXPECT_EQ(read, Cat({B({0x4C, 3, 0x91, 4}), Str("Rate"), B({1, 0})}));
  // The fragmented read adds a four-octet offset after the count: 0x01F4 becomes F4 01 00 00.
  EXPECT_EQ(ReadFragmentedRequest(path, 300, 0x01F4), Cat({B({0x52, 3, 0x91, 4}), Str("Rate"), B({0x2C, 1, 0xF4, 1, 0, 0})}));
  EXPECT_EQ(WriteTagRequest(path, {kTypeDint}, 1, B({1, 2, 3, 4})),
            Cat({B({0x4D, 3, 0x91, 4}), Str("Rate"), B({0xC4, 0, 1, 0, 1, 2, 3, 4})}));
  // A structure's type takes four octets, A0 02 and then the handle, where an elementary type
  // takes two. The element count therefore starts two octets later than in the DINT write above.
  EXPECT_EQ(WriteTagRequest(path, {kTypeStruct, kStringHandle}, 1, B({9})),
            Cat({B({0x4D, 3, 0x91, 4}), Str("Rate"), B({0xA0, 0x02, 0xCE, 0x0F, 1, 0, 9})}));

  // Odd message: one pad byte before the route; route size in words, a reserved byte.
  const Bytes odd = B({0x4C, 0x01, 0x28, 0x00, 0x01});
  // The length field says 5, the message without its pad. Leaving out the pad would shift the
  // route size and the route by one octet; counting it would make the embedded message one octet
  // too long.
  EXPECT_EQ(UnconnectedSend(odd, B({1, 2}), 0x0A, 0x05),
            B({0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x05, 0x05, 0x00, 0x4C, 0x01, 0x28, 0x00, 0x01, 0x00, 0x01, 0x00,
               0x01, 0x02}));

  // Offsets count from the service count.
  const Bytes a = B({0x4C, 1, 0x28, 0, 1, 0}), b = B({0x4C, 1, 0x28, 1, 1, 0, 0xEE});
  // The first offset is 6: two octets of count plus two offsets of two octets each. The second is
  // 6 + 6 = 12, past the six octets of the first request. The last request has an odd length and
  // gets no pad.
  const Bytes msp = MultipleServiceRequest(std::vector<Bytes>{a, b});
  EXPECT_EQ(msp, Cat({B({0x0A, 0x02, 0x20, 0x02, 0x24, 0x01, 2, 0, 6, 0, 12, 0}), a, b}));
  // The overhead for two requests is 12 octets: 6 for the service and its path, 2 for the count
  // and 4 for the offsets.
  EXPECT_EQ(MultipleServiceOverhead(2), msp.size() - a.size() - b.size());

  // Interface handle and timeout are zero, then come two items: an empty null address and the
  // unconnected data with its length of 1.
  EXPECT_EQ(SendRRData(B({0xAA})), B({0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0, 1, 0, 0xAA}));
  // The 24-octet header carries the length of the data only, here 4. Session and sender context
  // are written low octet first, so the context appears as 08 down to 01.
  EXPECT_EQ(Encapsulate(kCmdRegisterSession, 0x11223344, 0x0102030405060708ull, RegisterSessionData()),
            B({0x65, 0, 4, 0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(CipCodec, RepliesAndTheirBounds) {
  // A reply's service is the request's with the top bit set (0x4C gives 0xCC). The fourth octet
  // counts the extended status words, and the data starts after them: 10 - 4 = 6 octets here.
  auto ok = ParseReply(B({0xCC, 0, 0, 0, 0xC4, 0, 1, 0, 0, 0}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 0);
  EXPECT_EQ(ok->data.size(), 6u);
  // One extended word, 07 21, read low octet first as 0x2107.
  auto err = ParseReply(B({0xCC, 0, 0xFF, 1, 0x07, 0x21}));
  ASSERT_TRUE(err);
  EXPECT_EQ(StatusError(*err).What(), "CIP error 0xFF (general error) ext 0x2107");
  EXPECT_TRUE(StatusError(*err).Is(kCodeStatus));
  EXPECT_EQ(StatusError(*ParseReply(B({0xCC, 0, 0x04, 0}))).What(), "CIP error 0x04 (path segment error)");
  // In order: nothing at all, a header one octet short, a service without the reply bit, and two
  // extended words announced where only one is present.
  for (const Bytes& bad : {B({}), B({0xCC, 0, 0}), B({0x4C, 0, 0, 0}), B({0xCC, 0, 0xFF, 2, 0x07, 0x21})}) {
    auto r = ParseReply(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kCodeMalformed));
  }

  // Two embedded replies: a read and an unknown tag.
  const Bytes data = B({2, 0, 6, 0, 16, 0, 0xCC, 0, 0, 0, 0xC3, 0, 0x39, 0x30, 0xFF, 0xFF, 0xCC, 0, 0x04, 0});
  auto two = ParseMultipleServiceReply(data, 2);
  ASSERT_TRUE(two) << two.error().What();
  EXPECT_EQ((*two)[0].data.size(), 6u);
  EXPECT_EQ((*two)[1].status, 0x04);
  EXPECT_FALSE(ParseMultipleServiceReply(data, 3));  // not the count asked
  Bytes backwards = data;
  backwards[4] = 4;  // second offset before the first
  EXPECT_FALSE(ParseMultipleServiceReply(backwards, 2));
  Bytes beyond = data;
  // Offset 200 points past the 20 octets of data.
  beyond[4] = 200;
  EXPECT_FALSE(ParseMultipleServiceReply(beyond, 2));
  // The input ends inside the offset table.
  EXPECT_FALSE(ParseMultipleServiceReply(B({2, 0, 6}), 2));

  // CPF items: the unconnected data item is found behind the null address item; lengths bounded.
  const Bytes rr = B({0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0, 2, 0, 0xCC, 0});
  EXPECT_EQ(ParseSendRRData(rr)->size(), 2u);
  Bytes longItem = rr;
  // Octet 14 is the low half of the data item's length; it now claims 9 octets where 2 remain.
  longItem[14] = 9;
  EXPECT_TRUE(ParseSendRRData(longItem).error().Is(kCodeMalformed));
  // Only the null address item is present, so there is no data to return.
  EXPECT_FALSE(ParseSendRRData(B({0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0})));

  // The structure type with its handle uses four octets and leaves two of data. The two refusals
  // below end inside the handle and inside the type code.
  auto td = SplitTagData(B({0xA0, 0x02, 0xCE, 0x0F, 1, 2}));
  ASSERT_TRUE(td);
  EXPECT_TRUE(td->type.IsString());
  EXPECT_EQ(td->data.size(), 2u);
  EXPECT_FALSE(SplitTagData(B({0xA0, 0x02, 0xCE})));
  EXPECT_FALSE(SplitTagData(B({0xC4})));
}

TEST(CipCodec, ValuesOfEveryTypeAsEveryKind) {
  // Between integers of the same width the bits are kept, so the SINT octet C8 read as Uint8 is
  // 200. Between different widths the number itself must fit: the SINT octet FB is -5, which Int32
  // takes and Uint32 refuses.
  struct Case {
    uint16_t type;
    Bytes data;
    Kind kind;
    Value want;  // null: refused
  } cases[] = {
      {kTypeBool, B({0x01}), Kind::Bool, Value(true)},
      {kTypeBool, B({0xFF}), Kind::Bool, Value(true)},
      {kTypeBool, B({0x00}), Kind::Bool, Value(false)},
      {kTypeSint, B({0xFB}), Kind::Int8, Value(int8_t{-5})},
      {kTypeSint, B({0xC8}), Kind::Uint8, Value(uint8_t{200})},  // same width: by the bits
      {kTypeUsint, B({0xC8}), Kind::Int16, Value(int16_t{200})},
      {kTypeSint, B({0xFB}), Kind::Int32, Value(int32_t{-5})},
      {kTypeSint, B({0xFB}), Kind::Uint32, Value()},  // -5 has no unsigned form
      {kTypeInt, B({0x2E, 0xFB}), Kind::Int16, Value(int16_t{-1234})},
      {kTypeInt, B({0xFF, 0xFF}), Kind::Uint16, Value(uint16_t{65535})},
      {kTypeDint, B({0x40, 0xE2, 0x01, 0x00}), Kind::Int32, Value(int32_t{123456})},
      {kTypeDint, B({0x40, 0xE2, 0x01, 0x00}), Kind::Int16, Value()},  // 123456 does not fit
      {kTypeDint, B({0x40, 0xE2, 0x01, 0x00}), Kind::Int64, Value(123456LL)},
      {kTypeDint, B({0x40, 0xE2, 0x01, 0x00}), Kind::Float64, Value(123456.0)},
      {kTypeLint, B({0x00, 0x1A, 0x71, 0x18, 0x02, 0, 0, 0}), Kind::Int64, Value(9000000000LL)},
      {kTypeUdint, B({0x00, 0x28, 0x6B, 0xEE}), Kind::Uint32, Value(uint32_t{4000000000u})},
      {kTypeUdint, B({0x00, 0x28, 0x6B, 0xEE}), Kind::Int64, Value(4000000000LL)},
      {kTypeUlint, B({0, 0, 0x08, 0xC5, 0xA1, 0xD8, 0xCC, 0xF9}), Kind::Uint64, Value(18000000000000000000ull)},
      {kTypeUlint, B({0, 0, 0x08, 0xC5, 0xA1, 0xD8, 0xCC, 0xF9}), Kind::Int32, Value()},
      {kTypeUint, B({0x60, 0xEA}), Kind::Uint16, Value(uint16_t{60000})},
      {kTypeReal, B({0x00, 0x00, 0xC0, 0x3F}), Kind::Float32, Value(1.5f)},
      {kTypeReal, B({0x00, 0x00, 0xC0, 0x3F}), Kind::Float64, Value(1.5)},
      {kTypeReal, B({0x00, 0x00, 0xC0, 0x3F}), Kind::Int32, Value()},  // a float is not an integer kind
      {kTypeLreal, B({0, 0, 0, 0, 0, 0, 0x02, 0x40}), Kind::Float64, Value(2.25)},
      {kTypeLreal, B({0, 0, 0, 0, 0, 0, 0xF0, 0x7F}), Kind::Float64, Value(std::numeric_limits<double>::infinity())},
      {kTypeLreal, B({0, 0, 0, 0, 0, 0, 0xF0, 0x47}), Kind::Float32, Value()},  // beyond float
      {kTypeDint, B({1, 0, 0, 0}), Kind::String, Value()},
      {kTypeDint, B({1, 0, 0}), Kind::Int32, Value()},  // short data
  };
  for (const auto& c : cases) {
    // A count of 0 asks for a single value and not a list.
    auto v = DecodeValue({c.type}, c.data, c.kind, 0);
    if (c.want.IsNull()) {
      EXPECT_FALSE(v) << TypeName({c.type}) << " as kind " << static_cast<int>(c.kind) << ": " << (v ? v->ToText() : "");
      continue;
    }
    ASSERT_TRUE(v) << TypeName({c.type}) << ": " << v.error().What();
    EXPECT_EQ(*v, c.want) << TypeName({c.type}) << " got " << v->ToText() << " " << v->KindName();
    // The kind is compared on its own so that the right number in the wrong kind is caught.
    EXPECT_EQ(v->kind(), c.want.kind()) << TypeName({c.type});
  }

  // STRING: LEN then 82 bytes and padding; a LEN past the capacity is cut at 82.
  Bytes s(88, 0);
  s[0] = 5;
  std::memcpy(s.data() + 4, "Hello", 5);
  EXPECT_EQ(*DecodeValue({kTypeStruct, kStringHandle}, s, Kind::String, 0), Value("Hello"));
  s[0] = 200;
  EXPECT_EQ(DecodeValue({kTypeStruct, kStringHandle}, s, Kind::String, 0)->AsString().size(), 82u);
  EXPECT_FALSE(DecodeValue({kTypeStruct, 0x1234}, s, Kind::String, 0));  // another structure

  // Arrays: n elements as a list; fewer bytes than n elements is refused.
  auto list = DecodeValue({kTypeInt}, B({1, 0, 2, 0, 3, 0}), Kind::Int16, 3);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, Value(ValueList{Value(int16_t{1}), Value(int16_t{2}), Value(int16_t{3})}));
  // Three INT elements need 6 octets; with 5 the whole read is refused and the two complete
  // elements are not returned.
  EXPECT_FALSE(DecodeValue({kTypeInt}, B({1, 0, 2, 0, 3}), Kind::Int16, 3));
}

TEST(CipCodec, WritesRefuseWhatTheTagCannotHold) {
  // Integers must fit the tag's range, except that an unsigned value of the tag's own width goes
  // by its bits: uint8 200 is accepted for a SINT, and so is a uint64 above the signed maximum for
  // a LINT. An integer may go to a REAL, but a fraction is refused for a DINT, and text is refused
  // for numeric tags even when it reads as a number.
  struct Case {
    uint16_t type;
    Value v;
    Bytes want;  // empty: refused
  } cases[] = {
      {kTypeSint, Value(300LL), {}},                     // 300 is not cut to 44
      {kTypeSint, Value(-128LL), B({0x80})},
      {kTypeSint, Value(uint8_t{200}), B({0xC8})},       // a byte of the tag's width goes by its bits
      {kTypeUsint, Value(-1LL), {}},
      {kTypeUsint, Value(uint8_t{255}), B({0xFF})},
      {kTypeInt, Value(70000LL), {}},
      {kTypeInt, Value(int16_t{-2}), B({0xFE, 0xFF})},
      {kTypeInt, Value(uint16_t{65535}), B({0xFF, 0xFF})},
      {kTypeDint, Value(9000000000LL), {}},
      {kTypeDint, Value(int32_t{-1}), B({0xFF, 0xFF, 0xFF, 0xFF})},
      {kTypeDint, Value(true), B({1, 0, 0, 0})},
      {kTypeLint, Value(9000000000LL), B({0x00, 0x1A, 0x71, 0x18, 0x02, 0, 0, 0})},
      {kTypeUdint, Value(4000000000LL), B({0x00, 0x28, 0x6B, 0xEE})},
      {kTypeUlint, Value(18000000000000000000ull), B({0, 0, 0x08, 0xC5, 0xA1, 0xD8, 0xCC, 0xF9})},
      {kTypeLint, Value(18000000000000000000ull), B({0, 0, 0x08, 0xC5, 0xA1, 0xD8, 0xCC, 0xF9})},
      {kTypeBool, Value(true), B({1})},
      {kTypeBool, Value(false), B({0})},
      {kTypeBool, Value(2LL), {}},
      {kTypeReal, Value(1.5), B({0, 0, 0xC0, 0x3F})},
      {kTypeReal, Value(1e300), {}},
      {kTypeReal, Value(7LL), B({0, 0, 0xE0, 0x40})},
      {kTypeLreal, Value(2.25), B({0, 0, 0, 0, 0, 0, 0x02, 0x40})},
      {kTypeDint, Value(1.5), {}},
      {kTypeDint, Value("12"), {}},
      {kTypeReal, Value("1.5"), {}},
  };
  for (const auto& c : cases) {
    auto b = EncodeValue({c.type}, c.v);
    // An empty `want` can stand for refusal because an encoded value has at least one octet.
    if (c.want.empty()) {
      ASSERT_FALSE(b) << TypeName({c.type}) << " " << c.v.ToText();
      EXPECT_TRUE(b.error().Is(kCodeType));
      continue;
    }
    ASSERT_TRUE(b) << TypeName({c.type}) << " " << c.v.ToText() << ": " << b.error().What();
    EXPECT_EQ(*b, c.want) << TypeName({c.type}) << " " << c.v.ToText();
  }
  const TagType str{kTypeStruct, kStringHandle};
  auto s = EncodeValue(str, Value("Hi"));
  ASSERT_TRUE(s);
  // The full 88 octets are produced even for a two-character text.
  ASSERT_EQ(s->size(), 88u);
  EXPECT_EQ(Bytes(s->begin(), s->begin() + 6), B({2, 0, 0, 0, 'H', 'i'}));
  EXPECT_TRUE(EncodeValue(str, Value(std::string(82, 'x'))));
  // A text of 83 characters is refused on writing, whereas reading cuts an oversized LEN to 82.
  EXPECT_FALSE(EncodeValue(str, Value(std::string(83, 'x'))));
  EXPECT_FALSE(EncodeValue(str, Value(5LL)));
  EXPECT_FALSE(EncodeValue({kTypeStruct, 0x1234}, Value(5LL)));
}
