// The HJ 212 packet codec: CRC, framing, decoding of received packets, CP pairs, password masking.
#include <gtest/gtest.h>

#include "protocol/hj212/hj212.h"

using namespace corvane;
using namespace corvane::protocol::hj212;

namespace {

// A received line (without CR LF) around a data segment, with the segment's CRC.
std::string Line(std::string_view seg) { return fmt::format("##{:04d}{}{:04X}", seg.size(), seg, crcCheckout(seg)); }

}  // namespace

// Pins the packet codec to exact bytes, field values and error texts, going from the CRC up
// through framing, decoding and CP pairs to password masking. The decode tests hand a bare data
// segment to Line, which adds the "##" mark, a four-digit length and the CRC from crcCheckout, so
// a failure there comes from the segment's content and not from its frame. That makes them depend
// on crcCheckout, which is itself held to fixed values such as 1C80, FD81 and 5DCE. The tests
// share no state and can run in any order.
TEST(Hj212Crc, StandardExampleAndAcknowledgementAreByteExact) {
  // The example packet of the standard (set real-time data interval): length 0101, CRC 1C80.
  const std::string seg =
      "QN=20160801085857223;ST=32;CN=1062;PW=100000;MN=010000A8900016F000169DC0;Flag=5;CP=&&RtdInterval=30&&";
  EXPECT_EQ(Line(seg), "##0101" + seg + "1C80");
  EXPECT_TRUE(verify("##0101" + seg + "1C80"));

  // Flag, PW and CP stay unset: they encode as 0, an empty "PW=" and "&&&&", while unset PNUM and
  // PNO are left out altogether. The segment is 44 characters long, hence "0044".
  ProtocolDataUnit ack;
  ack.QN = "Q1";
  ack.ST = "91";
  ack.CN = "9014";
  ack.MN = "M1";
  EXPECT_EQ(encode(ack), "##0044QN=Q1;ST=91;CN=9014;PW=;MN=M1;Flag=0;CP=&&&&FD81\r\n");
}

TEST(Hj212Crc, FoldsCodePointsNotBytes) {
  // "中" is U+4E2D: one character folded into the register, not its three UTF-8 bytes.
  EXPECT_EQ(crcCheckout("中"), 0x5DCE);
  // E4 is the first of the character's three UTF-8 bytes; alone it is not valid UTF-8, yet it
  // still gets a CRC.
  EXPECT_NE(crcCheckout("中"), crcCheckout("\xE4"));
}

TEST(Hj212Verify, RefusesWrongLowercaseAndShortChecks) {
  const std::string seg = "QN=Q1;ST=91;CN=9014;PW=;MN=M1;Flag=0;CP=&&&&";
  EXPECT_TRUE(verify("##0044" + seg + "FD81"));
  // The check compares text, not the hex value, so "fd81" fails although it is the same number as
  // FD81.
  auto lower = verify("##0044" + seg + "fd81");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().What(), "response crc 'fd81' does not match expected 'FD81'");
  auto wrong = verify("##0044" + seg + "FD80");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What(), "response crc 'FD80' does not match expected 'FD81'");
  // The shortest frame is 2 + 4 + 4 = 10 characters; "##0000FFF" has 9 and must fail without being
  // read past its end.
  for (std::string_view shortLine : {"", "##", "##0000FFF"}) EXPECT_FALSE(verify(shortLine)) << shortLine;
  // The length field is not checked.
  EXPECT_TRUE(verify("##9999" + seg + "FD81"));
}

TEST(Hj212Decode, FieldsInAnyOrderWithSplitFields) {
  // X is a name the packet has no field for; it is skipped and does not fail the decode.
  auto p = decode(Line("MN=M7;PNO=2;Flag=5;PW=123456;PNUM=3;ST=22;CN=2011;QN=20240101000000000;X=y;"
                       "CP=&&DataTime=20240102030405;a01-Rtd=1.5,a01-Flag=N;a02-Rtd=7&&"));
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->QN, "20240101000000000");
  EXPECT_EQ(p->ST, "22");
  EXPECT_EQ(p->CN, "2011");
  EXPECT_EQ(p->PW, "123456");
  EXPECT_EQ(p->MN, "M7");
  EXPECT_EQ(p->Flag, 5);
  EXPECT_EQ(p->PNUM, "3");
  EXPECT_EQ(p->PNO, "2");
  // ";" separates groups and "," the pairs within one, so this CP gives DataTime, the two a01
  // pairs together, and a02-Rtd.
  ASSERT_EQ(p->CP.Groups.size(), 3u);
  EXPECT_EQ(p->CP.Groups[1], (CommandPairs::Group{{"a01-Rtd", "1.5"}, {"a01-Flag", "N"}}));
  auto m = p->CP.ToMap();
  EXPECT_EQ(m.at("DataTime"), "20240102030405");
  EXPECT_EQ(m.at("a02-Rtd"), "7");
}

TEST(Hj212Decode, MalformedSegmentsFailWithTheirErrors) {
  // A header field or CP pair needs exactly one "=", which rules out "ST32", "ST=3=2" and empty
  // fields. "a=1;" fails because the trailing ";" leaves an empty group. "CP=&&&" has just one
  // character after the opening marks, too few for the closing two.
  struct Case {
    const char* seg;
    const char* error;
  } cases[] = {
      {"QN=1;ST=32;CN=2011;PW=;MN=M1;Flag=5", "CP not found"},
      {"QN=1;ST32;CN=2011;MN=M1;CP=&&&&", "invalid data segment"},
      {"QN=1;ST=3=2;CN=2011;MN=M1;CP=&&&&", "invalid data segment"},
      {"QN=1;;CN=2011;CP=&&&&", "invalid data segment"},
      {"QN=1;CN=2011;Flag=x;CP=&&&&", "convert flag value error: invalid integer \"x\""},
      {"QN=1;CN=2011;Flag=;CP=&&&&", "convert flag value error: invalid integer \"\""},
      {"QN=1;CN=2011;Flag=99999999999999999999;CP=&&&&", "convert flag value error: integer out of range \"99999999999999999999\""},
      {"QN=1;CN=2011;CP=&&a=1;&&", "invalid CP segment"},
      {"QN=1;CN=2011;CP=&&a=1,b&&", "invalid CP segment"},
      {"QN=1;CN=2011;CP=&&a=b=c&&", "invalid CP segment"},
      {"QN=1;CN=2011;CP=&&&", "invalid CP segment"},
      {"QN=1;CN=2011;CP=&&", "invalid CP segment"},
  };
  for (const auto& c : cases) {
    auto p = decode(Line(c.seg));
    ASSERT_FALSE(p) << c.seg;
    EXPECT_EQ(p.error().What(), c.error) << c.seg;
  }
}

TEST(Hj212Decode, EmptyCPAndUncheckedClosingMarks) {
  auto empty = decode(Line("QN=1;ST=32;CN=9011;PW=;MN=M1;Flag=-4;CP=&&&&"));
  ASSERT_TRUE(empty);
  // Nothing between the marks means no groups at all, not one empty group, which would be an
  // error.
  EXPECT_TRUE(empty->CP.empty());
  EXPECT_EQ(empty->Flag, -4);
  // The last two characters close the CP whatever they are.
  auto p = decode(Line("QN=1;CN=2011;CP=&&a=1xx"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->CP.ToMap().at("a"), "1");
}

TEST(Hj212CommandPairs, DecodeAppendsGroupsAndEncodesBack) {
  CommandPairs cp;
  ASSERT_TRUE(cp.Decode("a=1;b=2,c=3"));
  ASSERT_EQ(cp.Groups.size(), 2u);
  EXPECT_EQ(cp.Groups[0].size(), 1u);
  EXPECT_EQ(cp.Groups[1].size(), 2u);
  EXPECT_EQ(cp.toString(), "&&a=1;b=2,c=3&&");
  // A failed decode appends nothing; a later one appends to the groups in hand.
  EXPECT_FALSE(cp.Decode("d=4;e"));
  // "d=4" parses, but the bad "e" after it discards the whole call, so the count stays at 2.
  EXPECT_EQ(cp.Groups.size(), 2u);
  ASSERT_TRUE(cp.Decode("a=9"));
  EXPECT_EQ(cp.Groups.size(), 3u);
  EXPECT_EQ(cp.ToMap().at("a"), "9");  // a name given twice keeps its last value
  EXPECT_EQ(CommandPairs{}.toString(), "&&&&");
  // Values may be empty.
  CommandPairs e;
  // The "=" is what counts: "a=" is a pair with an empty value, whereas a bare "a" is refused.
  ASSERT_TRUE(e.Decode("a="));
  EXPECT_EQ(e.ToMap().at("a"), "");
}

TEST(Hj212ListHelpers, MapxStopsAtTheFirstErrorWithAnEmptyResult) {
  const std::vector<int> in{1, 2, 3};
  std::vector<size_t> seen;
  auto ok = Mapx(in, [&](size_t i, const int& v) -> Result<int> {
    seen.push_back(i);
    return v * 10;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2}));
  // Without this the second run's indexes would follow the first's 0, 1, 2.
  seen.clear();
  auto bad = Mapx(in, [&](size_t i, const int& v) -> Result<int> {
    seen.push_back(i);
    if (v == 2) return Fail("two");
    return v;
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "two");
  // The callback fails on value 2 at index 1, so index 2 is never visited.
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(Map(in, [](const int& v) { return std::to_string(v); }), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(Map(std::vector<int>{}, [](const int& v) { return v; }).empty());
}

TEST(Hj212Mask, EveryPasswordValueIsHidden) {
  // The mask is six asterisks whatever the password's length, and an empty password stays empty.
  // Inputs need not be whole packets, and the length and CRC digits around a masked value are left
  // as they were.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"##0050QN=1;ST=32;CN=2011;PW=secret;MN=M1;Flag=5;CP=&&&&ABCD", "##0050QN=1;ST=32;CN=2011;PW=******;MN=M1;Flag=5;CP=&&&&ABCD"},
      {"PW=;MN=M1", "PW=;MN=M1"},
      {"PW=a;PW=b", "PW=******;PW=******"},
      {"CN=1;CP=&&PW=x,y=1&&", "CN=1;CP=&&PW=******,y=1&&"},
      {"MN=M1;PW=tail", "MN=M1;PW=******"},
      // A password holding "&" or "," is hidden whole in the header; CP pairs still end at them.
      {"QN=1;PW=ab&cd,ef;MN=M1;CP=&&PW=x&y,z=1&&", "QN=1;PW=******;MN=M1;CP=&&PW=******&y,z=1&&"},
      {"QN=1;PW=ab\rcd;MN=M1;CP=&&&&", "QN=1;PW=******;MN=M1;CP=&&&&"},
      {"QN=1;PW=abc\r\n", "QN=1;PW=******\r\n"},
      {"no password here", "no password here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPassword(c.in), c.out) << c.in;
}
