// The collector's address form, quality mapping, receive table and command encoding.
#include <gtest/gtest.h>

#include <map>

#include "driver/iec104/points.h"

namespace corvane::driver::iec104 {
namespace {

using B = std::vector<uint8_t>;

// Follows a point from its configured text to the octets of a unit and back. ParseAddress turns
// the text into a record, and PointKey forms the type-and-address key under which Decode looks a
// point up. The receive test builds units with Unit and decodes them against an in-memory map. The
// command test passes parsed addresses to WriteCommand and compares what a capturing connection
// stored. The schedule test passes in its own time points, so nothing there sleeps.
TEST(Iec104Points, AddressForms) {
  struct Case {
    std::string addr, type;
    PointAddress want;
    std::string err;
  } cases[] = {
      {"C_SC.24577.SELECT.SHORTPULSE.TIMESTAMP", "bool", {45, 24577, 0, "SELECT", "SHORTPULSE", true}, ""},
      {"c_sc.24577.directvalue.longpulse", "bool", {45, 24577, 0, "DIRECTVALUE", "LONGPULSE", false}, ""},
      {"M_ME_FV.16385.X", "float", {13, 16385, 0, "X", "", false}, ""},
      {"M_IT.300.SQ", "int", {15, 300, 0, "SQ", "", false}, ""},
      {"M_BO.2001.X.5", "bool", {7, 2001, 5, "X", "", false}, ""},
      {"M_BO.2001.X.5", "int", {7, 2001, 0, "X", "", false}, ""},
      {"M_BO.2001.X.-3", "bool", {7, 2001, -3, "X", "", false}, ""},  // kept; it reads false
      {"M_ST.7.X", "int", {5, 7, 0, "X", "", false}, ""},
      {"C_SE_FV.5.SELECTEXECUTEVALUE.X.TIMESTAMP", "float", {50, 5, 0, "SELECTEXECUTEVALUE", "X", true}, ""},
      {"M_SP.100", "bool", {}, ""},  // two parts: zero record, no error
      {"M_XX.1.X", "bool", {}, "typeID not supported: M_XX"},
      {"M_SP.abc.X", "bool", {}, "parse \"ABC\": invalid syntax"},
      {"M_BO.1.X.9x", "bool", {}, "parse \"9X\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseAddress(c.addr, c.type);
    // An empty err means the parse must succeed, even for M_SP.100, whose expected record is all
    // zero. A case with an error text leaves want unused.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.addr << ": " << r.error().What();
      EXPECT_EQ(*r, c.want) << c.addr;
    } else {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
  // The key is the numeric type and the object address joined by a dot, the same form as the map
  // keys in ReceiveTable.
  EXPECT_EQ(PointKey(13, 16385), "13.16385");
}

TEST(Iec104Points, QualityMapping) {
  // The order of the tests matters. Bit 0x80 wins over everything, so 0x90 gives 0x8000. Next
  // comes any of 0x10, 0x20 and 0x40, which give 0x4000 even with bit 0x01 set, as in 0x11. Bit
  // 0x01 gives 0x8000 only when it stands alone.
  const std::pair<uint8_t, uint16_t> cases[] = {{0x00, 0},      {0x80, 0x8000}, {0x81, 0x8000}, {0x90, 0x8000},
                                                {0xF1, 0x8000}, {0x01, 0x8000}, {0x10, 0x4000}, {0x40, 0x4000},
                                                {0x11, 0x4000}, {0x20, 0x4000}};
  for (auto [qds, q] : cases) EXPECT_EQ(QualityOf(qds), q) << int(qds);
}

asdu::ASDU Unit(uint8_t type, uint8_t vsq, const B& body) {
  // The header has two octets each for cause and common address, low octet first: cause 3, address
  // 1. This layout must match WideParams, or the body would be read from the wrong offset.
  B u = {type, vsq, 0x03, 0x00, 0x01, 0x00};
  u.insert(u.end(), body.begin(), body.end());
  asdu::ASDU a(asdu::WideParams);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
  // and the unit is still returned.
  EXPECT_TRUE(a.UnmarshalBinary(u));
  return a;
}

struct Points {
  std::map<std::string, PointView> by_key;
  FindPoint Find() {
    // The function captures this, so the Points object must outlive it. Points added to the map
    // later are found too.
    return [this](const std::string& k) -> std::optional<PointView> {
      auto it = by_key.find(k);
      if (it == by_key.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Seven-octet time with the milliseconds of the minute first, low octet first: 0x1C52 is 7250, so
// 7.25 s. Minute 5, hour 8, day 10, month 3 and year 24 follow, which gives the time checked
// below.
const B kTag = {0x52, 0x1C, 0x05, 0x08, 0x0A, 0x03, 0x18};

TEST(Iec104Points, ReceiveTable) {
  Points pts;
  pts.by_key["1.100"] = {PointType::Bool, "X", 0};
  pts.by_key["1.101"] = {PointType::Int, "X", 0};
  pts.by_key["1.102"] = {PointType::DateTime, "X", 0};
  pts.by_key["7.2001"] = {PointType::Bool, "X", 5};
  // Offset 40 lies outside the 32 bits of the value, to show that such a point still gets an
  // update.
  pts.by_key["7.2002"] = {PointType::Bool, "X", 40};
  pts.by_key["7.2003"] = {PointType::Int, "X", 0};
  pts.by_key["9.10"] = {PointType::Double, "X", 0};
  pts.by_key["13.1"] = {PointType::DateTime, "X", 0};
  pts.by_key["15.300"] = {PointType::Int, "SQ", 0};
  pts.by_key["15.301"] = {PointType::Int, "X", 0};

  // Time-tagged single point (type 30) finds the point of key 1.100.
  B sp = {100, 0, 0, 0x81};
  sp.insert(sp.end(), kTag.begin(), kTag.end());
  B sp2 = {101, 0, 0, 0x11};
  sp2.insert(sp2.end(), kTag.begin(), kTag.end());
  B sp3 = {102, 0, 0, 0x00};
  sp3.insert(sp3.end(), kTag.begin(), kTag.end());
  B sp4 = {109, 0, 0, 0x00};
  sp4.insert(sp4.end(), kTag.begin(), kTag.end());
  B all = sp;
  for (auto* x : {&sp2, &sp3, &sp4}) all.insert(all.end(), x->begin(), x->end());
  // The count of 4 has its top bit clear, so each object carries its own three-octet address.
  auto a = Unit(asdu::M_SP_TB_1, 4, all);
  auto r = Decode(a, pts.Find());
  EXPECT_TRUE(r.Supported);
  EXPECT_EQ(r.FamilyLine, "解析单点信息");
  // Four objects give three updates. Address 109 has no point, so its key goes to Missing and the
  // rest of the unit is still decoded.
  ASSERT_EQ(r.Updates.size(), 3u);
  EXPECT_EQ(r.Updates[0].Key, "1.100");
  EXPECT_EQ(r.Updates[0].Bool, true);
  EXPECT_EQ(r.Updates[0].Quality, 0x8000);
  EXPECT_FALSE(r.Updates[1].Bool);  // an int point: quality only
  EXPECT_FALSE(r.Updates[1].Val);
  EXPECT_EQ(r.Updates[1].Quality, 0x4000);
  // A datetime point takes the object's time tag as its value, not the on/off state.
  EXPECT_EQ(r.Updates[2].Val->AsTime(), Time::Utc(2024, 3, 10, 8, 5, 7, 250'000'000));
  EXPECT_EQ(r.Missing, std::vector<std::string>{"1.109"});

  // Each object is a three-octet address, four value octets and a quality octet, low octet first:
  // D1 07 00 is 0x07D1, which is 2001.
  auto bo = Unit(asdu::M_BO_NA_1, 3, {0xD1, 0x07, 0, 0x20, 0, 0, 0, 0x00, 0xD2, 0x07, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                                      0xD3, 0x07, 0, 1, 0, 0, 0, 0x00});
  r = Decode(bo, pts.Find());
  ASSERT_EQ(r.Updates.size(), 3u);
  EXPECT_EQ(r.Updates[0].Bool, true);    // bit 5 of 0x20
  EXPECT_EQ(r.Updates[1].Bool, false);   // offset 40 reads false
  EXPECT_FALSE(r.Updates[2].Val);        // an int point: neither value nor quality
  EXPECT_FALSE(r.Updates[2].Quality);

  // The normalized value is a signed 16-bit number divided by 32768: 0x4000 is 16384, so 0.5.
  auto nv = Unit(asdu::M_ME_NA_1, 1, {10, 0, 0, 0x00, 0x40, 0x00});
  r = Decode(nv, pts.Find());
  EXPECT_EQ(r.Updates[0].Val->AsDouble(), 0.5);
  // This type has no quality octet, yet the update still carries quality 0. It shares key 9.10
  // with the type above, and 0x8000 is -32768, so -1.0.
  auto nv2 = Unit(asdu::M_ME_ND_1, 1, {10, 0, 0, 0x00, 0x80});
  r = Decode(nv2, pts.Find());
  EXPECT_EQ(r.Updates[0].Val->AsDouble(), -1.0);
  EXPECT_EQ(r.Updates[0].Quality, 0);

  // A datetime point fed by an untimed float: the zero time, bad quality.
  auto fv = Unit(asdu::M_ME_NC_1, 1, {1, 0, 0, 0, 0, 0x80, 0x3F, 0x00});
  r = Decode(fv, pts.Find());
  EXPECT_TRUE(r.Updates[0].Val->AsTime().IsZero());
  EXPECT_EQ(r.Updates[0].Quality, 0x8000);

  // The octet after the counter holds the sequence number in its low five bits and the invalid
  // flag on top: 0x85 is number 5, invalid. Point 300 asks for SQ and gets 5 rather than the
  // counter 7; point 301 gets the counter itself.
  auto it = Unit(asdu::M_IT_NA_1, 2, {0x2C, 0x01, 0, 0x07, 0, 0, 0, 0x85, 0x2D, 0x01, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
  r = Decode(it, pts.Find());
  ASSERT_EQ(r.Updates.size(), 2u);
  EXPECT_EQ(r.Updates[0].Val->kind(), Kind::Uint8);
  EXPECT_EQ(r.Updates[0].Val->AsUint(), 5u);
  EXPECT_EQ(r.Updates[0].Quality, 0x8000);  // invalid counter, value still given
  EXPECT_EQ(r.Updates[1].Val->AsInt(), -1);
  EXPECT_EQ(r.Updates[1].Quality, 0);

  auto ei = Unit(asdu::M_EI_NA_1, 1, {0, 0, 0, 0});
  EXPECT_FALSE(Decode(ei, pts.Find()).Supported);
}

// Keeps the octets of every unit handed to Send; refuses with a set error.
class Capture final : public asdu::Connect {
 public:
  const asdu::Params& Params() const override { return asdu::WideParams; }
  Result<> Send(asdu::ASDU& a) override {
    // The refusal comes before encoding, so a refused unit leaves nothing in sent.
    if (refuse) return Fail(Error("server is not active"));
    auto m = a.MarshalBinary();
    if (!m) return Fail(m.error());
    sent.emplace_back(m->begin(), m->end());
    return {};
  }
  std::shared_ptr<net::Conn> UnderlyingConn() const override { return nullptr; }
  std::vector<B> sent;
  bool refuse = false;
};

TEST(Iec104Points, CommandWrites) {
  Capture c;
  Time now = Time::Utc(2024, 3, 10, 8, 5, 7, 250'000'000);
  // The result is dereferenced unchecked, so this helper may only be given addresses that parse.
  auto addr = [](std::string a, std::string t = "bool") { return *ParseAddress(a, t); };

  ASSERT_TRUE(WriteCommand(c, addr("C_SC.24577.SELECT"), "1", 1, now));
  // 24577 is 0x6001, sent as 01 60 00. The last octet is the select bit 0x80 plus the value 1.
  EXPECT_EQ(c.sent.back(), (B{45, 1, 6, 0, 1, 0, 0x01, 0x60, 0x00, 0x81}));
  ASSERT_TRUE(WriteCommand(c, addr("C_SC.24577.DIRECTVALUE.LONGPULSE.TIMESTAMP"), "false", 1, now));
  // TIMESTAMP turns type 45 into 58. LONGPULSE is qualifier 2 shifted left by two bits, so 0x08,
  // with the value and select bits clear.
  EXPECT_EQ(B(c.sent.back().begin(), c.sent.back().begin() + 10), (B{58, 1, 6, 0, 1, 0, 0x01, 0x60, 0x00, 0x08}));
  EXPECT_EQ(B(c.sent.back().end() - 7, c.sent.back().end()), (B{0x52, 0x1C, 0x05, 0x08, 0x0A, 0x03, 0x18}));
  ASSERT_TRUE(WriteCommand(c, addr("C_SC.24577.DESELECT"), "T", 0xFFFF, now));
  // DESELECT changes the cause from 6, activation, to 8, deactivation.
  EXPECT_EQ(c.sent.back()[2], 8);
  EXPECT_EQ(B(c.sent.back().begin() + 4, c.sent.back().begin() + 6), (B{0xFF, 0xFF}));
  ASSERT_TRUE(WriteCommand(c, addr("C_BO.9.DIRECTVALUE", "int"), "-1", 1, now));
  // A negative text is accepted for the 32-bit string and becomes its two's complement, while
  // 4294967296 is refused below.
  EXPECT_EQ(B(c.sent.back().end() - 4, c.sent.back().end()), (B{0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(WriteCommand(c, addr("C_SE_FV.16385.SELECTEXECUTEVALUE", "float"), "12.5", 1, now));
  // 12.5 is 0x41480000 as a float, low octet first. The closing qualifier is 0, because
  // SELECTEXECUTEVALUE does not set the select bit.
  EXPECT_EQ(B(c.sent.back().end() - 5, c.sent.back().end()), (B{0x00, 0x00, 0x48, 0x41, 0x00}));
  ASSERT_TRUE(WriteCommand(c, addr("C_SE_NV.3.SELECT", "int"), "-32768", 1, now));
  EXPECT_EQ(B(c.sent.back().end() - 3, c.sent.back().end()), (B{0x00, 0x80, 0x80}));
  ASSERT_TRUE(WriteCommand(c, addr("C_DC.4.DIRECTVALUE.PERSISTENT", "int"), "2", 1, now));
  // PERSISTENT is qualifier 3, shifted left by two bits to 12; with the value 2 this makes 14, or
  // 0x0E.
  EXPECT_EQ(c.sent.back().back(), 0x0E);
  size_t n = c.sent.size();
  ASSERT_TRUE(WriteCommand(c, addr("M_ME_FV.1.X", "float"), "1.5", 1, now));  // monitor point: nothing sent
  EXPECT_EQ(c.sent.size(), n);

  struct Bad {
    std::string addr, type, value, err;
  } bad[] = {
      {"C_SC.1.SELECT", "bool", "yes", "parse bool value error: parse \"yes\": invalid syntax"},
      {"C_SE_NV.1.SELECT", "int", "40000", "parse int value error: parse \"40000\": value out of range"},
      {"C_SE_SV.1.SELECT", "int", "1.5", "parse int value error: parse \"1.5\": invalid syntax"},
      {"C_DC.1.SELECT", "int", "258", "parse int value error: parse \"258\": value out of range"},
      {"C_BO.1.SELECT", "int", "4294967296", "parse uint32 value error: parse \"4294967296\": value out of range"},
      {"C_SE_FV.1.SELECT", "float", "NaN", "parse float32 value error: parse \"NaN\": value out of range"},
      {"C_SE_FV.1.SELECT", "float", "1e39", "parse float32 value error: parse \"1e39\": value out of range"},
      {"C_SC.1.X", "bool", "1", "execute single cmd error: asdu: cause of transmission for command not standard requirement"},
  };
  // Values are checked before they are narrowed: 258 cut to one octet would be a valid 2. C_SC.1.X
  // parses and its value is good, so it fails only when the command is built.
  for (const auto& b : bad) {
    auto r = WriteCommand(c, addr(b.addr, b.type), b.value, 1, now);
    ASSERT_FALSE(r) << b.addr;
    EXPECT_EQ(r.error().What(), b.err);
  }
  EXPECT_EQ(c.sent.size(), n);
  c.refuse = true;
  auto r = WriteCommand(c, addr("C_SE_FV.1.SELECT", "float"), "1", 1, now);
  EXPECT_EQ(r.error().What(), "execute set point cmd float error: server is not active");
}

TEST(Iec104Points, PeriodicSchedule) {
  using namespace std::chrono_literals;
  using R = Schedule::Request;
  // The intervals are in seconds, for interrogation, counter interrogation and clock
  // synchronisation in that order; 0 switches a request off.
  Schedule s(60, 60, 0);
  auto t = Schedule::Clock::now();
  // Both requests are due at the start, but Due names one at a time and the interrogation goes
  // first.
  EXPECT_EQ(s.Due(t), R::Interrogation);
  s.Sent(R::Interrogation, t, false);  // not sent: tried again on the next tick
  EXPECT_EQ(s.Due(t + 1s), R::Interrogation);
  s.Sent(R::Interrogation, t + 1s, true);
  EXPECT_EQ(s.Due(t + 2s), R::CounterInterrogation);  // the next second
  s.Sent(R::CounterInterrogation, t + 2s, false);       // counts as sent
  EXPECT_EQ(s.Due(t + 3s), R::None);
  // The interrogation went out at 1 s, so its 60 s have just run out; the counters, sent at 2 s,
  // are not due before 62 s.
  EXPECT_EQ(s.Due(t + 61s), R::Interrogation);
  EXPECT_EQ(Schedule(0, 0, 0).Due(t), R::None);
  // A negative interval disables a request just as 0 does.
  Schedule sync(0, -5, 10);
  EXPECT_EQ(sync.Due(t), R::ClockSync);
}

}  // namespace
}  // namespace corvane::driver::iec104
