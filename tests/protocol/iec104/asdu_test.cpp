// The ASDU codec: header layout, size checks, element codecs, time tags and text forms, with the
// golden octets of the standard's layouts.
#include <gtest/gtest.h>

#include "protocol/iec104/asdu/asdu.h"

namespace corvane::protocol::iec104::asdu {
namespace {

using B = std::vector<uint8_t>;

// Two-octet cause, two-octet common address and three-octet object address in UTC: a header of six
// octets, with three more for each object address.
Params Wide22() { return Params{2, 0, 2, 3, Zone::Utc()}; }

TEST(Asdu, ParamsChecks) {
  EXPECT_TRUE(WideParams.Valid());
  EXPECT_TRUE(NarrowParams.Valid());
  // Type and variable structure take one octet each, then come cause and common address: 2 + 2 + 2
  // = 6 wide, 2 + 1 + 1 = 4 narrow.
  EXPECT_EQ(WideParams.IdentifierSize(), 6);
  EXPECT_EQ(NarrowParams.IdentifierSize(), 4);
  // Each row breaks one field: cause size 0 and 3, common address size 3, object address size 4
  // and 0, and last a missing time zone, which is refused like a bad size.
  struct Case {
    Params p;
  } bad[] = {{{0, 0, 1, 1, Zone::Utc()}}, {{3, 0, 1, 1, Zone::Utc()}}, {{1, 0, 3, 1, Zone::Utc()}},
             {{1, 0, 1, 4, Zone::Utc()}}, {{1, 0, 1, 0, Zone::Utc()}}, {{1, 0, 1, 1, std::nullopt}}};
  for (const auto& c : bad) {
    auto r = c.p.Valid();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "asdu: system parameter out of range");
  }
  // This check looks only at whether the value fits the octets. 255 passes here, yet MarshalBinary
  // refuses it in narrow form, where octet 0xFF stands for the global address.
  EXPECT_TRUE(NarrowParams.ValidCommonAddr(255));
  EXPECT_EQ(NarrowParams.ValidCommonAddr(256).error().What(), "asdu: common address exceeds size system parameter");
  EXPECT_TRUE(WideParams.ValidCommonAddr(0xFFFF));
  EXPECT_TRUE(NarrowParams.ValidCommonAddr(0));
}

TEST(Asdu, SizeTableAndTypeNames) {
  int known = 0;
  for (int t = 0; t < 256; ++t)
    if (GetInfoObjSize(TypeID(t))) ++known;
  // The sweep over every possible type octet pins the table's size, so adding or dropping an entry
  // fails here even if no other test uses that type.
  EXPECT_EQ(known, 57);
  EXPECT_EQ(*GetInfoObjSize(M_ME_TF_1), 12);
  // Size 0 is a valid answer: a read command carries an object address and no element. Callers
  // must tell it apart from the error for an unknown type.
  EXPECT_EQ(*GetInfoObjSize(C_RD_NA_1), 0);
  EXPECT_EQ(*GetInfoObjSize(F_DR_TA_1), 13);
  for (int t : {58, 64, 107, 125, 127, 41, 81, 95, 0, 22, 200}) {
    auto r = GetInfoObjSize(TypeID(t));
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().What(), "asdu: type identification unknown");
  }
  EXPECT_EQ(String(M_SP_NA_1), "TID<M_SP_NA_1>");
  // A name does not imply a size. C_TS_TA_1 is type 107, which the size lookup above refuses, but
  // it still prints by name; types without a name print as their number.
  EXPECT_EQ(String(S_IT_TC_1), "TID<S_IT_TC_1>");
  EXPECT_EQ(String(S_ER_NA_1), "TID<S_ER_NA_1>");
  EXPECT_EQ(String(S_UC_NA_1), "TID<S_UC_NA_1>");
  EXPECT_EQ(String(C_TS_TA_1), "TID<C_TS_TA_1>");
  EXPECT_EQ(String(TypeID(22)), "TID<22>");
  EXPECT_EQ(String(TypeID(200)), "TID<200>");
}

TEST(Asdu, TextForms) {
  EXPECT_EQ(String(VariableStruct{3, true}), "VSQ<sq,3>");
  EXPECT_EQ(String(VariableStruct{3, false}), "VSQ<3>");
  EXPECT_EQ(String(CauseOfTransmission{false, false, Spontaneous}), "COT<Spontaneous>");
  // The struct holds the test flag before the negative flag, while the text puts "neg" before
  // "test". The single-flag cases below tell the two apart.
  EXPECT_EQ(String(CauseOfTransmission{true, true, ActivationCon}), "COT<ActivationCon,neg,test>");
  EXPECT_EQ(String(CauseOfTransmission{false, true, 7}), "COT<ActivationCon,neg>");
  EXPECT_EQ(String(CauseOfTransmission{true, false, 0}), "COT<Unused0,test>");
  EXPECT_EQ(CauseName(18), "Reserved18");
  // Group causes are numbered from a base: 20 + 16 = 36 for interrogation, 37 + 4 = 41 for
  // counters.
  EXPECT_EQ(CauseName(36), "InterrogatedByGroup16");
  EXPECT_EQ(CauseName(41), "RequestByGroup4Counter");
  EXPECT_EQ(CauseName(43), "Reserved43");
  EXPECT_EQ(CauseName(47), "UnknownIOA");
  EXPECT_EQ(CauseName(63), "Special63");
  Identifier id{M_SP_NA_1, {1, false}, {false, false, Spontaneous}, 0, 1};
  EXPECT_EQ(String(id), "TID<M_SP_NA_1> COT<Spontaneous> @1");
  // A zero originator is left out of the text. A nonzero one goes before the "@", and that form
  // ends in a space which is part of the expected string.
  id.OrigAddr = 5;
  EXPECT_EQ(String(id), "TID<M_SP_NA_1> COT<Spontaneous> 5@1 ");
}

TEST(Asdu, CompoundOctets) {
  EXPECT_EQ((VariableStruct{5, true}).Value(), 0x85);
  EXPECT_EQ(ParseVariableStruct(0x85), (VariableStruct{5, true}));
  // The test flag is 0x80, the negative flag 0x40 and the cause the low six bits: 0x80 + 0x40 + 7
  // = 0xC7.
  EXPECT_EQ((CauseOfTransmission{true, true, 7}).Value(), 0xC7);
  EXPECT_EQ(ParseCauseOfTransmission(0xC7), (CauseOfTransmission{true, true, 7}));
  // The position is a signed seven-bit number under the flag in bit 7: 0xC1 leaves 0x41 = 65, and
  // 65 - 128 = -63.
  EXPECT_EQ(ParseStepPosition(0xC1), (StepPosition{-63, true}));
  EXPECT_EQ(ParseStepPosition(0x3F), (StepPosition{63, false}));
  EXPECT_EQ((StepPosition{-1, true}).Value(), 0xFF);
  // The qualifier starts at bit 2, so 1 becomes 0x04 beside the select flag 0x80. Parsing 0x85
  // gives the same result, because the two low bits belong to the command state and are dropped.
  EXPECT_EQ((QualifierOfCommand{1, true}).Value(), 0x84);
  EXPECT_EQ(ParseQualifierOfCommand(0x85), (QualifierOfCommand{1, true}));
  EXPECT_EQ((QualifierOfSetpointCmd{0, true}).Value(), 0x80);
  EXPECT_EQ((QualifierCountCall{QCCTotal, QCCFrzReset}).Value(), 0xC5);
  // The freeze part keeps its place in the top two bits, so it reads back as 0xC0 and not as 3.
  EXPECT_EQ(ParseQualifierCountCall(0xC5), (QualifierCountCall{5, 0xC0}));
  EXPECT_EQ((QualifierOfParameterMV{3, true, true}).Value(), 0xC3);
  EXPECT_EQ(ParseCauseOfInitial(0x82), (CauseOfInitial{2, true}));
  // The value is divided by 32768, so -1 can be reached but +1 cannot: the largest is 32767 /
  // 32768.
  EXPECT_DOUBLE_EQ(Normalize{-32768}.Float64(), -1.0);
  EXPECT_DOUBLE_EQ(Normalize{0}.Float64(), 0.0);
  EXPECT_DOUBLE_EQ(Normalize{16384}.Float64(), 0.5);
  EXPECT_DOUBLE_EQ(Normalize{32767}.Float64(), 0.999969482421875);
}

TEST(Asdu, UnmarshalLengthRules) {
  Params p = Wide22();
  // Type 1, two objects, cause 3, originator 0, common address 1.
  B hdr = {0x01, 0x02, 0x03, 0x00, 0x01, 0x00};
  B body(2 * (3 + 1), 0x00);
  B exact = hdr;
  exact.insert(exact.end(), body.begin(), body.end());
  ASDU a(p);
  ASSERT_TRUE(a.UnmarshalBinary(exact));
  EXPECT_EQ(a.InfoObj().size(), 8u);

  // One octet less than the two objects need is refused as a whole; no partial unit is accepted.
  B shorter(exact.begin(), exact.end() - 1);
  ASDU b(p);
  EXPECT_EQ(b.UnmarshalBinary(shorter).error().What(), "EOF");

  // Octets beyond what type and number call for are cut off, so the payload stays at 8.
  B longer = exact;
  longer.insert(longer.end(), {0xAA, 0xBB, 0xCC});
  ASDU c(p);
  ASSERT_TRUE(c.UnmarshalBinary(longer));
  EXPECT_EQ(c.InfoObj().size(), 8u);

  ASDU d(p);
  EXPECT_EQ(d.UnmarshalBinary(B{0x01, 0x02, 0x03}).error().What(), "EOF");

  // The header is complete here, but without a known element size the payload length cannot be
  // worked out, so the unit is refused.
  for (uint8_t t : {58, 107}) {
    B u = {t, 0x01, 0x06, 0x00, 0x01, 0x00, 0, 0, 0, 0};
    ASDU e(p);
    EXPECT_EQ(e.UnmarshalBinary(u).error().What(), "asdu: type identification unknown");
  }
  // Number 0: refused in non-sequence form, the address kept in sequence form.
  ASDU f(p);
  EXPECT_EQ(f.UnmarshalBinary(B{0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 1, 2, 3}).error().What(),
            "asdu: information object index not in [1, 127]");
  ASDU g(p);
  // The sequence form has one address followed by the elements: 3 + 0 × 1 = 3 octets, and the
  // fourth is cut off.
  ASSERT_TRUE(g.UnmarshalBinary(B{0x01, 0x80, 0x03, 0x00, 0x01, 0x00, 1, 2, 3, 4}));
  EXPECT_EQ(g.InfoObj().size(), 3u);

  Params bad = p;
  // The constructor takes bad parameters without complaint; they are reported when the unit is
  // decoded.
  bad.CauseSize = 3;
  ASDU h(bad);
  EXPECT_EQ(h.UnmarshalBinary(exact).error().What(), "asdu: system parameter out of range");
}

TEST(Asdu, MarshalHeaderAndChecks) {
  // Narrow: received common address octet 255 is the global address; written back as 0xFF.
  ASDU a(NarrowParams);
  ASSERT_TRUE(a.UnmarshalBinary(B{0x01, 0x01, 0x03, 0xFF, 0x07, 0x01}));
  EXPECT_EQ(a.CommonAddr, GlobalCommonAddr);
  auto m = a.MarshalBinary();
  ASSERT_TRUE(m);
  EXPECT_EQ(B(m->begin(), m->end()), (B{0x01, 0x01, 0x03, 0xFF, 0x07, 0x01}));

  Identifier id{M_ME_NC_1, {1, true}, {true, true, ActivationCon}, 9, 0x0102};
  ASDU w(WideParams, id);
  w.AppendBytes({0xAA});
  m = w.MarshalBinary();
  ASSERT_TRUE(m);
  // The common address 0x0102 goes out low octet first. The single payload octet is carried as it
  // is: marshaling does not compare it with the size the type calls for.
  EXPECT_EQ(B(m->begin(), m->end()), (B{13, 0x81, 0xC7, 9, 0x02, 0x01, 0xAA}));

  struct Case {
    const Params* p;
    Identifier id;
    std::string err;
  } cases[] = {
      {&NarrowParams, {M_SP_NA_1, {1, false}, {false, false, 0}, 1, 300}, "asdu: cause of transmission 0 is not used"},
      {&NarrowParams, {M_SP_NA_1, {1, false}, {false, false, 3}, 1, 1},
       "asdu: originator address not allowed with cause size 1 system parameter"},
      {&NarrowParams, {M_SP_NA_1, {1, false}, {false, false, 3}, 0, 300}, "asdu: system parameter out of range"},
      {&NarrowParams, {M_SP_NA_1, {1, false}, {false, false, 3}, 0, 255}, "asdu: system parameter out of range"},
  };
  for (const auto& c : cases) {
    ASDU u(*c.p, c.id);
    auto r = u.MarshalBinary();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.err);
  }
  ASDU big(WideParams, Identifier{M_SP_NA_1, {1, false}, {false, false, 3}, 0, 1});
  // The limit counts the header: 6 + 244 = 250 is one too many, 6 + 243 = 249 just fits. Appending
  // does not report the excess; only marshaling does.
  B fill(244, 0);
  big.AppendBytes(fill);
  EXPECT_EQ(big.MarshalBinary().error().What(), "asdu: asdu filed length large than max 249");
  ASDU fits(WideParams, Identifier{M_SP_NA_1, {1, false}, {false, false, 3}, 0, 1});
  fits.AppendBytes(B(243, 0));
  EXPECT_EQ(fits.MarshalBinary()->size(), 249u);
}

TEST(Asdu, AddressesAndNumbers) {
  ASDU n(NarrowParams);
  EXPECT_EQ(n.AppendInfoObjAddr(256).error().What(), "asdu: information object address exceeds size system parameter");
  // A refused address must leave nothing behind, or the elements after it would be read at the
  // wrong offset.
  EXPECT_TRUE(n.InfoObj().empty());
  ASDU w(WideParams);
  ASSERT_TRUE(w.AppendInfoObjAddr(0x123456));
  EXPECT_EQ(B(w.InfoObj().begin(), w.InfoObj().end()), (B{0x56, 0x34, 0x12}));
  // Decoding takes octets off the front of the payload, so w is empty from here on; the last check
  // of this test relies on that.
  EXPECT_EQ(w.DecodeInfoObjAddr(), 0x123456u);
  Params bad{1, 0, 1, 4, Zone::Utc()};
  ASDU b(bad);
  EXPECT_EQ(b.AppendInfoObjAddr(1).error().What(), "asdu: system parameter out of range");
  // The same bad size is a returned error when appending but a thrown Fault when decoding, whose
  // result has no room for an error.
  EXPECT_THROW(b.DecodeInfoObjAddr(), Fault);

  EXPECT_EQ(w.SetVariableNumber(0).error().What(), "asdu: information object index not in [1, 127]");
  // The number has seven bits; 128 would spill into the sequence flag.
  EXPECT_FALSE(w.SetVariableNumber(128));
  EXPECT_TRUE(w.SetVariableNumber(127));
  EXPECT_EQ(w.Variable.Number, 127);
  // Decoding past the end is a fault, not a read outside the unit.
  EXPECT_THROW(w.DecodeByte(), Fault);
}

TEST(Asdu, ElementRoundTrips) {
  ASDU a(WideParams);
  a.AppendNormalize(Normalize{-2})
      .AppendScaled(-300)
      .AppendFloat32(1.5f)
      .AppendBinaryCounterReading(BinaryCounterReading{-1, 5, true, false, true})
      .AppendBitsString32(0x01020304)
      .AppendCP16Time2a(60000);
  // Multi-octet values are low octet first: -300 is 0xFED4, 1.5 is 0x3FC00000, 60000 is 0xEA60.
  // The counter's last octet 0xA5 is sequence 5 with flags 0x20 and 0x80.
  B want = {0xFE, 0xFF, 0xD4, 0xFE, 0x00, 0x00, 0xC0, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xA5, 0x04, 0x03, 0x02, 0x01, 0x60, 0xEA};
  EXPECT_EQ(B(a.InfoObj().begin(), a.InfoObj().end()), want);
  // The decode calls must follow the append order, since each consumes its octets and nothing in
  // the payload marks the element types.
  EXPECT_EQ(a.DecodeNormalize(), Normalize{-2});
  EXPECT_EQ(a.DecodeScaled(), -300);
  EXPECT_EQ(a.DecodeFloat32(), 1.5f);
  EXPECT_EQ(a.DecodeBinaryCounterReading(), (BinaryCounterReading{-1, 5, true, false, true}));
  EXPECT_EQ(a.DecodeBitsString32(), 0x01020304u);
  EXPECT_EQ(a.DecodeCP16Time2a(), 60000);
  EXPECT_TRUE(a.InfoObj().empty());
}

TEST(Asdu, CopiesAndReplies) {
  ASDU a(WideParams, Identifier{C_SC_NA_1, {1, false}, {true, false, Activation}, 3, 7});
  ASSERT_TRUE(a.AppendInfoObjAddr(10));
  a.AppendBytes({0x81});
  ASDU c = a.Clone();
  EXPECT_EQ(B(c.InfoObj().begin(), c.InfoObj().end()), (B{10, 0, 0, 0x81}));
  // Reply changes the unit it is called on too: the 7 in a is replaced by 9. Test flag, originator
  // and payload carry over, and only the cause is new.
  ASDU r = a.Reply(ActivationCon, 9);
  EXPECT_EQ(a.CommonAddr, 9);
  EXPECT_EQ(r.CommonAddr, 9);
  EXPECT_EQ(r.Coa, (CauseOfTransmission{true, false, ActivationCon}));
  EXPECT_EQ(r.OrigAddr, 3);
  auto m = r.MarshalBinary();
  ASSERT_TRUE(m);
  EXPECT_EQ(B(m->begin(), m->end()), (B{45, 1, 0x87, 3, 9, 0, 10, 0, 0, 0x81}));
}

TEST(Asdu, CP56Time2a) {
  Time t = Time::Utc(2024, 3, 10, 8, 5, 7, 250'000'000);
  auto b = CP56Time2a(t, Zone::Utc());
  // Seconds and milliseconds share one count: 7250 = 0x1C52, low octet first. The year is 24 =
  // 0x18, and the day octet has no day of week in its upper bits.
  EXPECT_EQ(B(b.begin(), b.end()), (B{0x52, 0x1C, 0x05, 0x08, 0x0A, 0x03, 0x18}));
  EXPECT_EQ(ParseCP56Time2a(b, Zone::Utc()), t);
  EXPECT_EQ(ParseCP56Time2a(b), t);  // absent zone: UTC
  // The same wall clock read in a zone 8 hours east is 8 hours earlier.
  EXPECT_EQ(ParseCP56Time2a(b, Zone::Fixed(8 * 3600)), Time::Utc(2024, 3, 10, 0, 5, 7, 250'000'000));
  EXPECT_EQ(CP56Time2a(Time::Utc(2024, 3, 10, 0, 5, 7, 250'000'000), Zone::Fixed(8 * 3600)), b);

  // Bit 7 of the minute octet marks the time as invalid. That and a tag that is too short both
  // give the zero time, so callers must test IsZero() instead of expecting an error.
  B invalid = {0x52, 0x1C, 0x85, 0x08, 0x0A, 0x03, 0x18};
  EXPECT_TRUE(ParseCP56Time2a(invalid).IsZero());
  EXPECT_TRUE(ParseCP56Time2a(B{1, 2, 3}).IsZero());
  // Out-of-range fields carry: month 0 is December before, day 0 the last day before, 61 s.
  EXPECT_EQ(ParseCP56Time2a(B{0x00, 0x00, 0, 0, 0x01, 0x00, 24}), Time::Utc(2023, 12, 1));
  EXPECT_EQ(ParseCP56Time2a(B{0x00, 0x00, 0, 0, 0x00, 0x03, 24}), Time::Utc(2024, 2, 29));
  // 0xEE48 is 61000 ms; added to 23:59 on 31 December it carries through every field into the next
  // year.
  EXPECT_EQ(ParseCP56Time2a(B{0x48, 0xEE, 59, 23, 31, 12, 24}), Time::Utc(2025, 1, 1, 0, 0, 1));
  // Summer-time bit and day of week are ignored; year bit 7 is reserved.
  EXPECT_EQ(ParseCP56Time2a(B{0x52, 0x1C, 0x45, 0x88, 0xEA, 0x03, 0x98}), t);
}

TEST(Asdu, CP24AndCP16) {
  Time t = Time::Utc(2024, 3, 10, 8, 5, 7, 250'000'000);
  auto b = CP24Time2a(t, Zone::Utc());
  EXPECT_EQ(B(b.begin(), b.end()), (B{0x52, 0x1C, 0x05}));
  // The tag has no date or hour, so the parser takes them from the clock. Reading the clock before
  // and after lets the test pass when the hour changes in between.
  Time before = Time::Now();
  Time p = ParseCP24Time2a(b, Zone::Local());
  Time after = Time::Now();
  // Date and hour from the local clock, minute to millisecond from the tag.
  Time lp = p.InLocal();
  EXPECT_EQ(lp.Format("%M:%S.%L"), "05:07.250");
  std::string hour = lp.Format("%Y-%m-%d %H");
  EXPECT_TRUE(hour == before.InLocal().Format("%Y-%m-%d %H") || hour == after.InLocal().Format("%Y-%m-%d %H")) << hour;
  EXPECT_TRUE(ParseCP24Time2a(B{0, 0, 0x80}).IsZero());
  auto c = CP16Time2a(0x1234);
  EXPECT_EQ(B(c.begin(), c.end()), (B{0x34, 0x12}));
  EXPECT_EQ(ParseCP16Time2a(c), 0x1234);
}

}  // namespace
}  // namespace corvane::protocol::iec104::asdu
