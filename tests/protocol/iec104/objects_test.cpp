// Monitor-direction getters over received units, and the command builders with their golden
// units.
#include <gtest/gtest.h>

#include "protocol/iec104/asdu/asdu.h"

namespace corvane::protocol::iec104::asdu {
namespace {

using B = std::vector<uint8_t>;

// A received unit with WideParams: type, VSQ, cause 3, originator 0, common address 1, body.
ASDU Received(uint8_t type, uint8_t vsq, const B& body, const Params& p = WideParams) {
  B u = {type, vsq, 0x03};
  if (p.CauseSize == 2) u.push_back(0);
  u.push_back(1);
  if (p.CommonAddrSize == 2) u.push_back(0);
  u.insert(u.end(), body.begin(), body.end());
  ASDU a(p);
  auto r = a.UnmarshalBinary(u);
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  return a;
}

const B kTag = {0x52, 0x1C, 0x05, 0x08, 0x0A, 0x03, 0x18};  // 2024-03-10 08:05:07.250 UTC
const Time kTagTime = Time::Utc(2024, 3, 10, 8, 5, 7, 250'000'000);

TEST(Monitor, SingleAndDoublePoints) {
  auto a = Received(M_SP_NA_1, 0x02, {10, 0, 0, 0x01, 20, 0, 0, 0x90});
  auto sp = GetSinglePoint(a);
  ASSERT_EQ(sp.size(), 2u);
  EXPECT_EQ(sp[0], (SinglePointInfo{10, true, 0, Time()}));
  EXPECT_EQ(sp[1], (SinglePointInfo{20, false, 0x90, Time()}));

  B body = {1, 0, 0, 0x81};
  body.insert(body.end(), kTag.begin(), kTag.end());
  auto t = Received(M_SP_TB_1, 0x01, body);
  EXPECT_EQ(GetSinglePoint(t)[0], (SinglePointInfo{1, true, 0x80, kTagTime}));

  B inv = {1, 0, 0, 0x01, 0x52, 0x1C, 0x85, 0x08, 0x0A, 0x03, 0x18};
  auto iv = Received(M_SP_TB_1, 0x01, inv);
  auto ivs = GetSinglePoint(iv);
  EXPECT_TRUE(ivs[0].Time.IsZero());
  EXPECT_TRUE(ivs[0].Value);

  auto d = Received(M_DP_NA_1, 0x01, {5, 0, 0, 0x42});
  EXPECT_EQ(GetDoublePoint(d)[0], (DoublePointInfo{5, 2, 0x40, Time()}));
  auto wrong = Received(M_DP_NA_1, 0x01, {5, 0, 0, 0x42});
  try {
    GetSinglePoint(wrong);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "asdu: type identifier doesn't match call or time tag");
  }
}

TEST(Monitor, MeasuredValues) {
  // Sequence form: first address 100, three scaled values.
  auto s = Received(M_ME_NB_1, 0x83, {100, 0, 0, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x10, 0x00, 0x80, 0x8F});
  auto sv = GetMeasuredValueScaled(s);
  ASSERT_EQ(sv.size(), 3u);
  EXPECT_EQ(sv[0], (MeasuredValueScaledInfo{100, 1, 0, Time()}));
  EXPECT_EQ(sv[1], (MeasuredValueScaledInfo{101, -1, 0x10, Time()}));
  EXPECT_EQ(sv[2], (MeasuredValueScaledInfo{102, -32768, 0x8F, Time()}));

  auto nd = Received(M_ME_ND_1, 0x01, {7, 0, 0, 0x00, 0x40});
  EXPECT_EQ(GetMeasuredValueNormal(nd)[0], (MeasuredValueNormalInfo{7, Normalize{16384}, 0, Time()}));
  auto na = Received(M_ME_NA_1, 0x01, {7, 0, 0, 0x00, 0x80, 0x8F});
  EXPECT_EQ(GetMeasuredValueNormal(na)[0].Qds, 0x8F);
  EXPECT_THROW(GetMeasuredValueNormal(na), Fault);  // consumed: a unit is read once

  auto nc = Received(M_ME_NC_1, 0x01, {1, 0x40, 0, 0x00, 0x00, 0xC0, 0x3F, 0x8F});
  EXPECT_EQ(GetMeasuredValueFloat(nc)[0], (MeasuredValueFloatInfo{0x4001, 1.5f, 0x81, Time()}));

  B tf = {2, 0, 0, 0x00, 0x00, 0x20, 0xC1, 0x00};
  tf.insert(tf.end(), kTag.begin(), kTag.end());
  auto f = Received(M_ME_TF_1, 0x01, tf);
  EXPECT_EQ(GetMeasuredValueFloat(f)[0], (MeasuredValueFloatInfo{2, -10.0f, 0, kTagTime}));
}

TEST(Monitor, CountersStepsBitsAndProtection) {
  auto it = Received(M_IT_NA_1, 0x01, {9, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xA5});
  EXPECT_EQ(GetIntegratedTotals(it)[0].Value, (BinaryCounterReading{-1, 5, true, false, true}));

  auto st = Received(M_ST_NA_1, 0x02, {1, 0, 0, 0xC1, 0x00, 2, 0, 0, 0x3F, 0x10});
  auto sp = GetStepPosition(st);
  EXPECT_EQ(sp[0].Value, (StepPosition{-63, true}));
  EXPECT_EQ(sp[1].Value, (StepPosition{63, false}));
  EXPECT_EQ(sp[1].Qds, 0x10);

  auto bo = Received(M_BO_NA_1, 0x01, {3, 0, 0, 0x20, 0x00, 0x00, 0x80, 0x01});
  EXPECT_EQ(GetBitString32(bo)[0], (BitString32Info{3, 0x80000020u, 0x01, Time()}));

  auto ep = Received(M_EP_TA_1, 0x01, {4, 0, 0, 0x8A, 0x10, 0x27, 0x52, 0x1C, 0x05});
  auto epi = GetEventOfProtectionEquipment(ep);
  EXPECT_EQ(epi[0].Event, 2);
  EXPECT_EQ(epi[0].Qdp, 0x88);
  EXPECT_EQ(epi[0].Msec, 10000);

  auto oc = Received(M_EP_TC_1, 0x02, {4, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(GetPackedOutputCircuitInfo(oc).Ioa, 0u);
  EXPECT_TRUE(GetPackedOutputCircuitInfo(oc).Time.IsZero());
  auto oc1 = Received(M_EP_TC_1, 0x01, {4, 0, 0, 0x0F, 0x89, 0x01, 0x00, 0x52, 0x1C, 0x05});
  auto oci = GetPackedOutputCircuitInfo(oc1);
  EXPECT_EQ(oci.Oci, 0x0F);
  EXPECT_EQ(oci.Qdp, 0x88);
  EXPECT_EQ(oci.Msec, 1);

  auto ei = Received(M_EI_NA_1, 0x01, {0, 0, 0, 0x82});
  auto [ioa, coi] = GetEndOfInitialization(ei);
  EXPECT_EQ(ioa, 0u);
  EXPECT_EQ(coi, (CauseOfInitial{2, true}));
}

// A connection that keeps the octets of every unit handed to Send.
class Capture final : public Connect {
 public:
  explicit Capture(const asdu::Params& p) : p_(p) {}
  const asdu::Params& Params() const override { return p_; }
  Result<> Send(ASDU& a) override {
    auto m = a.MarshalBinary();
    if (!m) return Fail(m.error());
    sent.emplace_back(m->begin(), m->end());
    return {};
  }
  std::shared_ptr<net::Conn> UnderlyingConn() const override { return nullptr; }
  std::vector<B> sent;

 private:
  asdu::Params p_;
};

constexpr CauseOfTransmission kAct{false, false, Activation};

TEST(Commands, SingleCommandGolden) {
  Capture c(WideParams);
  SingleCommandInfo cmd{0x1234, true, QualifierOfCommand{1, true}, Time()};
  ASSERT_TRUE(SingleCmd(c, C_SC_NA_1, kAct, 1, cmd));
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0], (B{0x2D, 0x01, 0x06, 0x00, 0x01, 0x00, 0x34, 0x12, 0x00, 0x85}));

  EXPECT_EQ(SingleCmd(c, C_SC_NA_1, CauseOfTransmission{false, false, ActivationCon}, 1, cmd).error().What(),
            "asdu: cause of transmission for command not standard requirement");
  EXPECT_EQ(SingleCmd(c, C_DC_NA_1, kAct, 1, cmd).error().What(), "asdu: type identifier doesn't match call or time tag");
  EXPECT_EQ(c.sent.size(), 1u);

  cmd.Time = Time::Utc(2024, 3, 10, 8, 5, 7, 250'000'000);
  ASSERT_TRUE(SingleCmd(c, C_SC_TA_1, kAct, 1, cmd));
  ASSERT_EQ(c.sent.back().size(), 17u);
  EXPECT_EQ(B(c.sent.back().end() - 7, c.sent.back().end()), (B{0x52, 0x1C, 0x05, 0x08, 0x0A, 0x03, 0x18}));

  Capture n(NarrowParams);
  EXPECT_EQ(SingleCmd(n, C_SC_NA_1, kAct, 1, SingleCommandInfo{300, true, {}, Time()}).error().What(),
            "asdu: information object address exceeds size system parameter");
  EXPECT_TRUE(n.sent.empty());
}

TEST(Commands, ProcessCommandElements) {
  Capture c(WideParams);
  ASSERT_TRUE(SetpointCmdScaled(c, C_SE_NB_1, kAct, 1, SetpointCommandScaledInfo{1, -2, {0, false}, Time()}));
  EXPECT_EQ(B(c.sent.back().end() - 3, c.sent.back().end()), (B{0xFE, 0xFF, 0x00}));
  ASSERT_TRUE(SetpointCmdScaled(c, C_SE_NB_1, kAct, 1, SetpointCommandScaledInfo{1, -2, {0, true}, Time()}));
  EXPECT_EQ(c.sent.back().back(), 0x80);
  ASSERT_TRUE(BitsString32Cmd(c, C_BO_NA_1, kAct, 1, BitsString32CommandInfo{1, 258, Time()}));
  EXPECT_EQ(c.sent.back(), (B{51, 1, 6, 0, 1, 0, 1, 0, 0, 0x02, 0x01, 0x00, 0x00}));
  ASSERT_TRUE(SetpointCmdFloat(c, C_SE_NC_1, CauseOfTransmission{false, false, Deactivation}, 0xFFFF,
                               SetpointCommandFloatInfo{7, 1.5f, {0, false}, Time()}));
  EXPECT_EQ(c.sent.back(), (B{50, 1, 8, 0, 0xFF, 0xFF, 7, 0, 0, 0x00, 0x00, 0xC0, 0x3F, 0x00}));
  ASSERT_TRUE(DoubleCmd(c, C_DC_NA_1, kAct, 1, DoubleCommandInfo{1, 2, {QOCLongPulseDuration, false}, Time()}));
  EXPECT_EQ(c.sent.back().back(), 0x0A);
  ASSERT_TRUE(StepCmd(c, C_RC_NA_1, kAct, 1, StepCommandInfo{1, 1, {QOCPersistentOutput, true}, Time()}));
  EXPECT_EQ(c.sent.back().back(), 0x8D);
  ASSERT_TRUE(SetpointCmdNormal(c, C_SE_NA_1, kAct, 1, SetpointCommandNormalInfo{1, Normalize{-32768}, {0, false}, Time()}));
  EXPECT_EQ(B(c.sent.back().end() - 3, c.sent.back().end()), (B{0x00, 0x80, 0x00}));
}

TEST(Commands, SystemCommands) {
  Capture c(WideParams);
  ASSERT_TRUE(InterrogationCmd(c, kAct, 1, QOIStation));
  EXPECT_EQ(c.sent.back(), (B{100, 1, 6, 0, 1, 0, 0, 0, 0, 20}));
  EXPECT_FALSE(InterrogationCmd(c, CauseOfTransmission{false, false, Spontaneous}, 1, QOIStation));
  ASSERT_TRUE(CounterInterrogationCmd(c, CauseOfTransmission{true, false, Deactivation}, 1, {QCCTotal, QCCFrzRead}));
  EXPECT_EQ(c.sent.back(), (B{101, 1, 0x86, 0, 1, 0, 0, 0, 0, 5}));
  ASSERT_TRUE(ReadCmd(c, kAct, 1, 0x010203));
  EXPECT_EQ(c.sent.back(), (B{102, 1, 5, 0, 1, 0, 3, 2, 1}));
  ASSERT_TRUE(TestCommand(c, kAct, 1));
  EXPECT_EQ(B(c.sent.back().end() - 2, c.sent.back().end()), (B{0xAA, 0x55}));
  ASSERT_TRUE(ClockSynchronizationCmd(c, kAct, 1, Time::Utc(2024, 3, 10, 8, 5, 7, 250'000'000)));
  EXPECT_EQ(c.sent.back(), (B{103, 1, 6, 0, 1, 0, 0, 0, 0, 0x52, 0x1C, 0x05, 0x08, 0x0A, 0x03, 0x18}));
  ASSERT_TRUE(DelayAcquireCommand(c, CauseOfTransmission{false, false, Spontaneous}, 1, 500));
  EXPECT_EQ(c.sent.back(), (B{106, 1, 3, 0, 1, 0, 0, 0, 0, 0xF4, 0x01}));
  EXPECT_EQ(DelayAcquireCommand(c, CauseOfTransmission{false, false, Deactivation}, 1, 5).error().What(),
            "asdu: cause of transmission for command not standard requirement");

  Params bad = WideParams;
  bad.CauseSize = 3;
  Capture b(bad);
  EXPECT_EQ(InterrogationCmd(b, kAct, 1, QOIStation).error().What(), "asdu: system parameter out of range");
  EXPECT_EQ(CounterInterrogationCmd(b, kAct, 1, {}).error().What(), "asdu: system parameter out of range");
  EXPECT_EQ(SingleCmd(b, C_SC_NA_1, kAct, 1, {}).error().What(), "asdu: system parameter out of range");
  EXPECT_EQ(SingleCmd(b, C_SC_NA_1, CauseOfTransmission{false, false, 7}, 1, {}).error().What(),
            "asdu: cause of transmission for command not standard requirement");
  EXPECT_TRUE(b.sent.empty());
}

TEST(Commands, GettersReadBackWhatBuildersWrote) {
  Capture c(WideParams);
  Time t = Time::Utc(2024, 3, 10, 8, 5, 7, 250'000'000);
  ASSERT_TRUE(SingleCmd(c, C_SC_TA_1, kAct, 1, SingleCommandInfo{77, true, {2, false}, t}));
  ASSERT_TRUE(SetpointCmdFloat(c, C_SE_NC_1, kAct, 1, SetpointCommandFloatInfo{78, 2.5f, {3, true}, Time()}));
  ASSERT_TRUE(TestCommand(c, kAct, 1));
  ASSERT_TRUE(CounterInterrogationCmd(c, kAct, 1, {QCCGroup1, QCCFrzFreezeReset}));
  auto read = [&](size_t i) {
    ASDU a(WideParams);
    // Types with time tag are not in the size table: parse the header only for those.
    EXPECT_TRUE(a.UnmarshalBinary(c.sent[i]) || c.sent[i][0] == C_SC_TA_1);
    return a;
  };
  ASDU u0(WideParams, Identifier{C_SC_TA_1, {1, false}, kAct, 0, 1});
  u0.AppendBytes(std::span<const uint8_t>(c.sent[0]).subspan(6));
  EXPECT_EQ(GetSingleCmd(u0), (SingleCommandInfo{77, true, {2, false}, t}));
  ASDU u1 = read(1);
  EXPECT_EQ(GetSetpointFloatCmd(u1), (SetpointCommandFloatInfo{78, 2.5f, {3, true}, Time()}));
  ASDU u2 = read(2);
  EXPECT_EQ(GetTestCommand(u2), (std::pair<InfoObjAddr, bool>{0, true}));
  ASDU u3 = read(3);
  EXPECT_EQ(GetCounterInterrogationCmd(u3).second, (QualifierCountCall{1, 0x80}));
  ASDU wrong = read(2);
  EXPECT_THROW(GetSingleCmd(wrong), Fault);
}

}  // namespace
}  // namespace corvane::protocol::iec104::asdu
