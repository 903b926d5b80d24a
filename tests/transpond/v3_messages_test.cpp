// The v3 message family: member order, omission rules, times, command decoding, compression rules.
#include <gtest/gtest.h>

#include "helpers.h"
#include "transpond/transpond_v3/messages.h"

namespace corvane::transpond::transpond_v3 {
namespace {

// Encoded times carry the local offset, so the expected texts hold only with the zone fixed here
// to +08:00.
class TranspondV3Messages : public ::testing::Test {
 protected:
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};

// The 120000000 nanoseconds are written as ".12": the fraction loses its trailing zeros.
iot::PointData Point(std::string dev, std::string id, Value v) {
  iot::PointData p;
  p.DeviceID = std::move(dev);
  p.PointID = std::move(id);
  p.Value = std::move(v);
  p.Timestamp = Time::Local(2024, 3, 1, 8, 30, 0, 120000000);
  return p;
}

// A channel or device ID follows the gateway ID as one more level. An empty gateway ID is not
// replaced and leaves the topic ending in a slash.
TEST_F(TranspondV3Messages, TopicsEndWithTheGatewayID) {
  EXPECT_EQ(topic::Real("GW"), "api/v3/event/real/GW");
  EXPECT_EQ(topic::HisSnappy("GW"), "api/v3/event/his_snappy/GW");
  EXPECT_EQ(topic::ChanState("GW", "CH"), "api/v3/event/chan_state/GW/CH");
  EXPECT_EQ(topic::DevState("GW", "D1"), "api/v3/event/dev_state/GW/D1");
  EXPECT_EQ(topic::GwState("GW"), "api/v3/event/gw_state/GW");
  EXPECT_EQ(topic::Ack("GW"), "api/v3/service/ack/GW");
  EXPECT_EQ(topic::UploadRequestV4("GW"), "api/v4/service/upload/request/GW");
  EXPECT_EQ(topic::MonitorResponse("GW"), "api/v3/service/monitor/response/GW");
  EXPECT_EQ(topic::NtpResponse(""), "api/v3/service/ntp/response/");
}

TEST_F(TranspondV3Messages, RecordsKeepMemberOrderAndLocalOffset) {
  std::vector<iot::PointData> pts = {Point("d", "a", Value(1.5)), Point("d", "b", Value("on")),
                                     Point("d", "c", Value(true))};
  // An empty compression name gives plain JSON, so the payload can be compared as text. The three
  // values show that a number, a text and a boolean keep their JSON types.
  auto out = EncodePoints(PointTopic::Real, "GW", pts, "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->payload,
            R"([{"deviceID":"d","pointID":"a","value":1.5,"quality":0,"timestamp":"2024-03-01T08:30:00.12+08:00"},)"
            R"({"deviceID":"d","pointID":"b","value":"on","quality":0,"timestamp":"2024-03-01T08:30:00.12+08:00"},)"
            R"({"deviceID":"d","pointID":"c","value":true,"quality":0,"timestamp":"2024-03-01T08:30:00.12+08:00"}])");

  GatewayState on{"GW", 1, Time::Local(2024, 3, 1, 8, 0, 0)};
  EXPECT_EQ(on.Encode(), R"({"gatewayID":"GW","state":1,"timestamp":"2024-03-01T08:00:00+08:00"})");
  // An empty gateway ID is left out, while state 0 is written, since it means offline. An unset
  // time is written as year 1 in UTC, not with the local offset.
  GatewayState unset;
  EXPECT_EQ(unset.Encode(), R"({"state":0,"timestamp":"0001-01-01T00:00:00Z"})");
  // The will names the gateway and state 0 but has no timestamp, unlike an encoded GatewayState.
  EXPECT_EQ(WillPayload("GW"), R"({"gatewayID":"GW","state":0})");

  // The same omission rule for devices: the empty ID disappears, while isGateway is written even
  // when false.
  iot::DeviceState ds;
  ds.State = 1;
  EXPECT_EQ(ds.Encode(), R"({"state":1,"timestamp":"0001-01-01T00:00:00Z","isGateway":false})");

  // A success carries neither errCode nor errMsg, but payload is present even when empty. The two
  // error members are left out independently, as the next response shows with a message and no
  // code.
  iot::RPCResponse ok;
  ok.ID = "r1";
  EXPECT_EQ(ok.Encode(), R"({"id":"r1","payload":""})");
  iot::RPCResponse batch_fail;
  batch_fail.ID = "r2";
  batch_fail.ErrMsg = "data channel not start";
  EXPECT_EQ(batch_fail.Encode(), R"({"id":"r2","errMsg":"data channel not start","payload":""})");
}

TEST_F(TranspondV3Messages, RegisterInfoFallsBackToTheGatewayID) {
  config::Config c;
  c.ProjectID = "P";
  c.GatewayID = "GW";
  c.SN = "SN1";
  c.Type = "T";
  c.FirmVersion = "F";
  // Without a name the gateway ID is used in its place, so the register message has one either
  // way. A configured name takes precedence, as checked below.
  EXPECT_EQ(GatewayRegisterInfo::FromConfig(c).Encode(),
            R"({"projectID":"P","gatewayID":"GW","name":"GW","sn":"SN1","type":"T","firmVersion":"F",)"
            R"("softVersion":"5.3.6","version":"Corvane-V3"})");
  c.Name = "Line 3";
  EXPECT_EQ(GatewayRegisterInfo::FromConfig(c).Name, "Line 3");
}

// Only member names ignore letter case; the values are kept as sent. An unknown member such as
// "extra" is skipped whatever its type.
TEST_F(TranspondV3Messages, CommandsReadNamesWithoutLetterCase) {
  auto sv = DecodeSetValue(R"({"ID":"r1","GatewayId":"GW","DEVICEID":"d","pointId":"p","Value":"5","extra":[1]})");
  ASSERT_TRUE(sv) << sv.error().What();
  EXPECT_EQ(sv->ID, "r1");
  EXPECT_EQ(sv->GatewayID, "GW");
  EXPECT_EQ(sv->DeviceID, "d");
  EXPECT_EQ(sv->PointID, "p");
  EXPECT_EQ(sv->Value, "5");

  auto b = DecodeBatchSetValue(R"({"Id":"b1","DEVICES":{"d1":{"p1":"1","p2":"2"}}})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Devices.at("d1").at("p2"), "2");

  auto r = DecodeChannelRestart(R"({"id":"x","DataChannelId":"ch1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DataChannelID, "ch1");

  auto h = DecodeCallHis(R"({"SINCE":1000,"Until":2000})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Since, 1000);
  EXPECT_EQ(h->Until, 2000);
}

TEST_F(TranspondV3Messages, BadCommandPayloadsAreInvalid) {
  // Each payload is wrong in one way, so a decoder that misses that one rule fails on its own
  // line. Values are not converted: the number 5 is refused where the text "5" is expected.
  const char* bad_set[] = {
      R"({"id":"r","deviceID":"d","pointID":"p","value":5})",        // value is a number
      R"({"id":7,"deviceID":"d","pointID":"p","value":"5"})",        // id is a number
      R"({"id":"r","value":"5","time":"yesterday"})",                // time is not RFC 3339
      R"({"id":"r","value":"5","time":1700000000000})",              // time is not text
      R"({"id":"r","value":"5")",                                    // not JSON
      R"(["id"])",                                                   // not an object
  };
  for (const char* p : bad_set) EXPECT_FALSE(DecodeSetValue(p)) << p;
  EXPECT_FALSE(DecodeBatchSetValue(R"({"id":"b","devices":{"d":{"p":1}}})"));
  EXPECT_FALSE(DecodeBatchSetValue(R"({"id":"b","devices":["d"]})"));
  EXPECT_FALSE(DecodeChannelRestart(R"({"dataChannelID":12})"));
  // The bounds must be whole JSON numbers, so neither the text "1000" nor 1.5 is rounded or
  // converted.
  EXPECT_FALSE(DecodeCallHis(R"({"since":"1000","until":2000})"));
  EXPECT_FALSE(DecodeCallHis(R"({"since":1.5,"until":2000})"));
  // Members in any order, unknown ones ignored, a valid time accepted.
  EXPECT_TRUE(DecodeSetValue(R"({"time":"2024-03-01T08:00:00+08:00","value":"1","zzz":{}})"));
}

// A list of one point whose JSON text has exactly `size` bytes.
std::vector<iot::PointData> PointsOfSize(size_t size) {
  // Measures the list with an empty device ID, then pads the ID, as each 'x' adds one byte. The
  // base is 96 bytes, so size 200 takes 104 of them. The size must not be below the base, because
  // the unsigned difference would wrap around.
  auto p = Point("", "p", Value(1));
  size_t base = iot::EncodeList({p}).size();
  p.DeviceID = std::string(size - base, 'x');
  std::vector<iot::PointData> v{p};
  // Guards the calculation itself, since the compression cases depend on hitting the limit to the
  // byte.
  EXPECT_EQ(iot::EncodeList(v).size(), size);
  return v;
}

TEST_F(TranspondV3Messages, CompressionOnlyAbove200BytesAndForExactNames) {
  nbtest::TempDir tmp("v3msg");
  // One byte apart on either side of the limit: 200 bytes stay plain and 201 are compressed. Both
  // lists must outlive the cases, which hold pointers to them.
  auto at200 = PointsOfSize(200);
  auto at201 = PointsOfSize(201);
  struct Case {
    PointTopic kind;
    const std::vector<iot::PointData>* points;
    std::string compression;
    std::string topic;
  };
  // A compression name counts only in its exact lower-case spelling. "GZIP", "Snappy", "none" and
  // an empty name all fall back to the plain topic without an error.
  std::vector<Case> cases = {
      {PointTopic::Real, &at200, "gzip", "api/v3/event/real/GW"},
      {PointTopic::Real, &at201, "gzip", "api/v3/event/real_gz/GW"},
      {PointTopic::Real, &at201, "snappy", "api/v3/event/real_snappy/GW"},
      {PointTopic::His, &at201, "gzip", "api/v3/event/his_gz/GW"},
      {PointTopic::His, &at201, "snappy", "api/v3/event/his_snappy/GW"},
      {PointTopic::His, &at200, "snappy", "api/v3/event/his/GW"},
      {PointTopic::Real, &at201, "GZIP", "api/v3/event/real/GW"},
      {PointTopic::Real, &at201, "Snappy", "api/v3/event/real/GW"},
      {PointTopic::Real, &at201, "none", "api/v3/event/real/GW"},
      {PointTopic::Real, &at201, "", "api/v3/event/real/GW"},
  };
  for (const auto& c : cases) {
    auto out = EncodePoints(c.kind, "GW", *c.points, c.compression);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->topic, c.topic) << c.compression << " " << c.points->front().DeviceID.size();
    std::string text = iot::EncodeList(*c.points);
    // The topic's ending picks the decoder, just as a receiver would have to do it. Whichever way
    // the list travelled, the result must be the same JSON text.
    if (out->topic.ends_with("_gz/GW")) {
      nbtest::WriteFile(tmp.path() / "p", out->payload);
      EXPECT_EQ(nbtest::Shell("gunzip -c < '" + (tmp.path() / "p").string() + "'").out, text);
    } else if (out->topic.ends_with("_snappy/GW")) {
      nbtest::WriteFile(tmp.path() / "p", out->payload);
      auto r = nbtest::Shell(std::string("/usr/bin/python3 ") + TRANSPOND_TEST_DIR + "/snappy_frame_decode.py '" +
                             (tmp.path() / "p").string() + "'");
      EXPECT_EQ(r.out, text);
    } else {
      EXPECT_EQ(out->payload, text);
    }
  }
}

}  // namespace
}  // namespace corvane::transpond::transpond_v3
