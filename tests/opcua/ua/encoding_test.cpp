// Binary encoding of the built-in types and of service structures: golden bytes from the
// encoding rules, round trips, and refusal of malformed or oversized input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "opcua/ua/services.h"

using namespace corvane::opcua::ua;

namespace {

// Writes each byte as two lowercase digits with one space between bytes, so 0xfe 0x01 becomes "fe
// 01". The golden strings are compared as text and must follow the same layout. Reading the bytes
// as unsigned char keeps the table indexes from going negative.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    if (!o.empty()) o += ' ';
    o += d[c >> 4];
    o += d[c & 15];
  }
  return o;
}

// Pairs up digits and skips characters that yield no value, spaces among them, so "2c 01" gives
// 2*16+12 = 0x2c, then 0x01. Uppercase letters are skipped too, so vectors have to be lowercase.
// An unpaired last digit is dropped.
std::string Unhex(std::string_view h) {
  std::string o;
  int hi = -1;
  for (char c : h) {
    int v = c >= 'a' ? c - 'a' + 10 : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      o += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return o;
}

// The first three groups of the text travel low byte first, so 72962B91 becomes 91 2b 96 72, while
// the last eight bytes keep their written order.
Guid TestGuid() { return *Guid::Parse("72962B91-FA75-4AE6-8D28-B404DC7DAF63"); }

}  // namespace

TEST(UaEncoding, GoldenBytesOfBuiltins) {
  struct Case {
    const char* name;
    Variant v;
    const char* hex;
  };
  DateTime dt{0x01D4A5C6E3B2A000};
  // The first byte is the type number, with 0x80 added for an array: Int32 is 06, an Int32 array
  // 86. Numbers follow low byte first, so -1000000, or 0xFFF0BDC0, gives c0 bd f0 ff. A node ID
  // takes the shortest form that fits: 72 needs one byte, 2258 needs two, and namespace 300 with
  // identifier 70000 needs the full numeric form.
  const Case cases[] = {
      {"Boolean", Variant(true), "01 01"},
      {"SByte", Variant(int8_t{-2}), "02 fe"},
      {"Byte", Variant(uint8_t{200}), "03 c8"},
      {"Int16", Variant(int16_t{-2}), "04 fe ff"},
      {"UInt16", Variant(uint16_t{0x1234}), "05 34 12"},
      {"Int32", Variant(int32_t{-1000000}), "06 c0 bd f0 ff"},
      {"UInt32", Variant(uint32_t{0xDEADBEEF}), "07 ef be ad de"},
      {"Int64", Variant(int64_t{-2}), "08 fe ff ff ff ff ff ff ff"},
      {"UInt64", Variant(uint64_t{1} << 40), "09 00 00 00 00 00 01 00 00"},
      {"Float", Variant(1.5f), "0a 00 00 c0 3f"},
      {"Double", Variant(21.5), "0b 00 00 00 00 00 80 35 40"},
      {"String", Variant(std::string("hé")), "0c 03 00 00 00 68 c3 a9"},
      {"EmptyString", Variant(std::string()), "0c ff ff ff ff"},
      {"DateTime", Variant(dt), "0d 00 a0 b2 e3 c6 a5 d4 01"},
      {"Guid", Variant(TestGuid()), "0e 91 2b 96 72 75 fa e6 4a 8d 28 b4 04 dc 7d af 63"},
      {"ByteString", Variant(ByteString("\x01\x02")), "0f 02 00 00 00 01 02"},
      {"XmlElement", Variant(XmlElement("<a/>")), "10 04 00 00 00 3c 61 2f 3e"},
      {"NodeIdTwoByte", Variant(NodeId(0, 72)), "11 00 48"},
      {"NodeIdFourByte", Variant(NodeId(0, 2258)), "11 01 00 d2 08"},
      {"NodeIdNumeric", Variant(NodeId(300, 70000)), "11 02 2c 01 70 11 01 00"},
      {"NodeIdString", Variant(NodeId::String(2, "x")), "11 03 02 00 01 00 00 00 78"},
      {"NodeIdGuid", Variant(NodeId::FromGuid(1, TestGuid())),
       "11 04 01 00 91 2b 96 72 75 fa e6 4a 8d 28 b4 04 dc 7d af 63"},
      {"NodeIdOpaque", Variant(NodeId::Opaque(1, "\xff")), "11 05 01 00 01 00 00 00 ff"},
      {"StatusCode", Variant(StatusCode(status::BadNodeIdUnknown)), "13 00 00 34 80"},
      {"QualifiedName", Variant(QualifiedName{1, "T"}), "14 01 00 01 00 00 00 54"},
      {"LocalizedText", Variant(LocalizedText("en", "T")), "15 03 02 00 00 00 65 6e 01 00 00 00 54"},
      {"Int32Array", Variant::Array(std::vector<int32_t>{1, 2}), "86 02 00 00 00 01 00 00 00 02 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = Encode(c.v);
    EXPECT_EQ(Hex(bytes), c.hex);
    auto back = Decode<Variant>(bytes);
    // Stops before the dereference below when decoding failed.
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, c.v);
  }
}

TEST(UaEncoding, ExpandedNodeIdDataValueDiagnosticsAndExtensionObject) {
  // The leading c0 is the two-byte node ID form 00 with flag 0x80 for a namespace URI and 0x40 for
  // a server index. Both follow the node ID in that order.
  ExpandedNodeId e;
  e.node = NodeId(0, 5);
  e.namespace_uri = "u";
  e.server_index = 2;
  EXPECT_EQ(Hex(Encode(e)), "c0 05 01 00 00 00 75 02 00 00 00");
  EXPECT_EQ(*Decode<ExpandedNodeId>(Encode(e)), e);

  // Mask 27 is 01 value + 02 status + 04 source timestamp + 20 server picoseconds. Fields that are
  // not set take no bytes, so the default value below is a lone zero mask.
  DataValue dv;
  dv.value = Variant(int16_t{7});
  dv.status = status::BadNoCommunication;
  dv.source_timestamp = DateTime{1};
  dv.server_picoseconds = 3;
  EXPECT_EQ(Hex(Encode(dv)), "27 04 07 00 00 00 31 80 01 00 00 00 00 00 00 00 03 00");
  EXPECT_EQ(*Decode<DataValue>(Encode(dv)), dv);
  EXPECT_EQ(Hex(Encode(DataValue())), "00");

  // Mask 69 is 01 symbolic ID + 08 locale + 20 inner status + 40 inner diagnostics. The inner
  // record follows last, with a mask of its own: 10 for additional info.
  DiagnosticInfo d;
  d.symbolic_id = 1;
  d.locale = 2;
  d.inner_status = StatusCode(status::BadTimeout);
  DiagnosticInfo inner;
  inner.additional_info = "x";
  d.inner = Box<DiagnosticInfo>(inner);
  // Locale travels before the localized text although its mask bit is higher.
  EXPECT_EQ(Hex(Encode(d)), "69 01 00 00 00 02 00 00 00 00 00 0a 80 10 01 00 00 00 78");
  EXPECT_EQ(*Decode<DiagnosticInfo>(Encode(d)), d);

  // The body is preceded by the type's encoding node ID, 01 00 41 01, then 01 for a binary body
  // and its length. That length is 8: four bytes of string length plus the four of "anon".
  AnonymousIdentityToken t{"anon"};
  ExtensionObject eo = Pack(t);
  EXPECT_EQ(Hex(Encode(eo)), "01 00 41 01 01 08 00 00 00 04 00 00 00 61 6e 6f 6e");
  auto back = Unpack<AnonymousIdentityToken>(*Decode<ExtensionObject>(Encode(eo)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->policy_id, "anon");
  // Unpacking checks the type ID first, so a body of another type is refused rather than misread.
  EXPECT_FALSE(Unpack<UserNameIdentityToken>(eo));

  // Variants may hold variants only as array elements; the refusal test below covers the scalar
  // form.
  Variant nested = Variant::Array(std::vector<Box<Variant>>{Box<Variant>(Variant(true)), Box<Variant>(Variant(1.0))});
  EXPECT_EQ(*Decode<Variant>(Encode(nested)), nested);
  // c3 is Byte (03) with the array bit 80 and the dimensions bit 40. The dimensions come after the
  // elements, as an Int32 array of their own, and their product has to equal the element count:
  // 2*3 = 6.
  Variant matrix = Variant::Array(std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
  matrix.dimensions = {2, 3};
  EXPECT_EQ(Hex(Encode(matrix)), "c3 06 00 00 00 01 02 03 04 05 06 02 00 00 00 02 00 00 00 03 00 00 00");
  EXPECT_EQ(*Decode<Variant>(Encode(matrix)), matrix);
}

TEST(UaEncoding, ReadRequestGoldenBytes) {
  ReadRequest r;
  r.request_header.timestamp = DateTime{0x0102030405060708};
  r.request_header.request_handle = 7;
  r.request_header.timeout_hint = 10000;
  r.max_age = 0;
  r.timestamps_to_return = TimestampsToReturn::Both;
  // Attribute 13 is Value, seen as 0d 00 00 00 in the bytes below.
  r.nodes_to_read.push_back(ReadValueId{NodeId::String(2, "x"), 13, "", {}});
  r.nodes_to_read.push_back(ReadValueId{*NodeId::Parse("i=2258"), 13, "", {}});
  // The structure is encoded without a type ID in front. The timeout 10000 is 0x2710, hence 10 27
  // 00 00. Later pieces start with a space so that the joined literal matches the output of Hex.
  const std::string want =
      "00 00 08 07 06 05 04 03 02 01 07 00 00 00 00 00 00 00 ff ff ff ff 10 27 00 00 00 00 00"  // header
      " 00 00 00 00 00 00 00 00 02 00 00 00 02 00 00 00"                                      // maxAge, ttr, n
      " 03 02 00 01 00 00 00 78 0d 00 00 00 ff ff ff ff 00 00 ff ff ff ff"                     // ns=2;s=x
      " 01 00 d2 08 0d 00 00 00 ff ff ff ff 00 00 ff ff ff ff";                                // i=2258
  EXPECT_EQ(Hex(Encode(r)), want);
  // Decodes the golden text rather than the encoder's output, so an error shared by both
  // directions can't hide.
  auto back = Decode<ReadRequest>(Unhex(want));
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->nodes_to_read[1].node_id, NodeId(0, 2258));
  EXPECT_EQ(back->request_header.timeout_hint, 10000u);
}

TEST(UaEncoding, RefusesMalformedAndOversizedInput) {
  // Limits are set low so that short vectors reach them: five characters against 4, four elements
  // against 3, and four nested arrays against a depth of 3.
  DecodeLimits small;
  small.max_string_length = 4;
  small.max_array_length = 3;
  small.max_depth = 3;
  struct Case {
    const char* name;
    std::string hex;
  };
  // Each entry breaks one rule. Length -2 is refused because only -1 stands for null. The array of
  // three Int32 is within the limit but has bytes for one. Two elements can't fill a dimension of
  // 3. The last entry is a complete Boolean plus one byte, so decoding has to use up the whole
  // input.
  const Case cases[] = {
      {"truncated int32", "06 01 02"},
      {"string past the end", "0c 05 00 00 00 61"},
      {"string over the limit", "0c 05 00 00 00 61 62 63 64 65"},
      {"negative string length", "0c fe ff ff ff"},
      {"array over the limit", "86 04 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00"},
      {"array longer than the message", "86 03 00 00 00 01 00 00 00"},
      {"huge array length", "83 ff ff ff 7f"},
      {"array of nulls", "80 02 00 00 00"},
      {"unknown type", "1f 00"},
      {"scalar variant in variant", "18 01 01"},
      {"dimensions do not match", "c3 02 00 00 00 01 02 01 00 00 00 03 00 00 00"},
      {"nesting too deep", "98 01 00 00 00 98 01 00 00 00 98 01 00 00 00 98 01 00 00 00 01 01"},
      {"bad node id encoding", "11 07"},
      {"bad extension object encoding", "16 00 00 03"},
      {"trailing bytes", "01 01 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decode<Variant>(Unhex(c.hex), small));
  }
  // A request whose array length claims more elements than bytes left is refused before allocating.
  std::string r = Encode(ReadRequest());
  // The last four bytes of an empty request are the count of nodes to read. They are replaced by
  // 0x0fffffff, about 268 million, with no element behind it.
  r.resize(r.size() - 4);
  r += Unhex("ff ff ff 0f");
  EXPECT_FALSE(Decode<ReadRequest>(r));
}

TEST(UaTypes, NodeIdTextForms) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // Namespace 0 is left out of the canonical text and GUIDs are written in uppercase. A string
  // identifier runs to the end of the text, so "a;b=c" stays whole.
  const Case ok[] = {
      {"i=2258", "i=2258"},
      {"ns=0;i=2258", "i=2258"},
      {"ns=2;s=Line1.Status", "ns=2;s=Line1.Status"},
      {"ns=2;s=a;b=c", "ns=2;s=a;b=c"},
      {"ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {"ns=3;b=AAEC/w==", "ns=3;b=AAEC/w=="},
      {"s=", "s="},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    auto n = NodeId::Parse(c.text);
    ASSERT_TRUE(n) << n.error().What();
    EXPECT_EQ(n->ToString(), c.canonical);
    EXPECT_EQ(*NodeId::Parse(n->ToString()), *n);
  }
  EXPECT_EQ(*NodeId::Parse("ns=0;i=2258"), *NodeId::Parse("i=2258"));
  // The length is passed explicitly because the first byte is zero and would otherwise end the
  // literal.
  EXPECT_EQ(NodeId::Parse("ns=3;b=AAEC/w==")->text, std::string("\x00\x01\x02\xff", 4));
  // Range is checked as well as form: 99999999999 does not fit 32 bits, and namespace 70000 does
  // not fit 16.
  for (const char* bad : {"", "i=", "i=x", "i=99999999999", "ns=;i=1", "ns=70000;i=1", "x=1", "ns=1", "g=123",
                          "b=!!", "ns=1;q=2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NodeId::Parse(bad));
  }
  // The URI ends at the next semicolon, so the colon inside it is kept.
  auto e = ExpandedNodeId::Parse("svr=1;nsu=urn:x;s=a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->server_index, 1u);
  EXPECT_EQ(e->namespace_uri, "urn:x");
  EXPECT_EQ(e->ToString(), "svr=1;nsu=urn:x;s=a");
}

TEST(UaTypes, StatusNamesAndDateTime) {
  EXPECT_EQ(StatusCode(status::BadNodeIdUnknown).Name(), "BadNodeIdUnknown");
  EXPECT_EQ(StatusCode(status::BadTypeMismatch).Name(), "BadTypeMismatch");
  EXPECT_EQ(StatusCode(0x80310000).Name(), "BadNoCommunication");
  EXPECT_EQ(StatusCode(0x00000000).Name(), "Good");
  EXPECT_EQ(StatusCode(0x803B0400).Name(), "BadNotWritable");  // info bits ignored
  // A code without a known name is printed in hex.
  EXPECT_EQ(StatusCode(0x8FFF0000).Name(), "0x8FFF0000");
  // The top two bits give the severity; 01, as in 0x4..., means uncertain.
  EXPECT_TRUE(StatusCode(0x40920000).IsUncertain());
  EXPECT_EQ(DateTime::FromUnixMilli(0).ticks, DateTime::kUnixEpochTicks);
  // The 123 has to survive, so conversion through ticks may not round to whole seconds.
  EXPECT_EQ(DateTime::FromUnixMilli(1700000000123).UnixMilli(), 1700000000123);
  EXPECT_EQ(DateTime::FromSys(DateTime::FromUnixMilli(5).Sys()).UnixMilli(), 5);
}
