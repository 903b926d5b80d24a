// Runs the command payload fuzz entry over malformed JSON and seeded mutations of good commands
// (the compiler here has no libFuzzer; a clang build also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include "support/fuzz.h"
#include "transpond/transpond_v1/connector.h"
#include "transpond/transpond_v3/messages.h"

extern "C" int FuzzCommandPayloads(const uint8_t* data, size_t size);

namespace {
int Feed(const std::string& s) { return FuzzCommandPayloads(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
}  // namespace

TEST(TranspondFuzz, MalformedPayloads) {
  const std::vector<std::string> cases = {
      "",
      "{",
      "null",
      "[]",
      "\"text\"",
      std::string(2000, '['),                                          // deep nesting
      std::string(2000, '{'),
      R"({"time":"2024-13-45T99:99:99Z","value":"1"})",                // impossible time
      R"({"time":99999999999999999999999,"value":"1"})",
      R"({"time":-9223372036854775808,"value":"1"})",
      R"({"since":1e400,"until":-1e400})",
      R"({"deviceSendTime":9223372036854775807,"serverSendTime":-9223372036854775808})",
      R"({"devices":{"d":{"p":"1"},"d":{"q":"2"}},"Devices":{}})",     // the same member twice, in two cases
      R"({"id":"\ud800","value":"\u0000"})",                            // lone surrogate, NUL
      "{\"id\":\"\xff\xfe\"}",                                         // invalid UTF-8
      R"({"state":1,"timestamp":"2024-01-01T00:00:00.123456789123Z"})",
      R"({"gatewayID":null,"state":null,"timestamp":null})",
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0) << c;
}

TEST(TranspondFuzz, SeededMutations) {
  const std::vector<std::string> seeds = {
      R"({"id":"r1","gatewayID":"GW","deviceID":"d","pointID":"p","value":"5","time":"2024-03-01T08:00:00+08:00"})",
      R"({"ID":"r1","GatewayId":"GW","DEVICEID":"d","pointId":"p","Value":"5","extra":[1]})",
      R"({"Id":"b1","DEVICES":{"d1":{"p1":"1","p2":"2"},"d2":{}},"time":"2024-03-01T08:00:00Z"})",
      R"({"id":"x","gatewayID":"GW","DataChannelId":"ch1"})",
      R"({"SINCE":1000,"Until":2000})",
      R"({"id":"n1","deviceSendTime":1700000000000,"serverSendTime":1700000000100,"serverRecvTime":1700000000050})",
      R"({"gatewayID":"GW","state":1,"timestamp":"2024-01-01T00:00:00.5Z"})",
      R"({"MessageId":"m1","gatewayID":"GW","deviceID":"d","PointID":"p","value":"3"})",
      R"({"messageID":"b","Devices":{"d":{"p":"1"}}})",
  };
  // Each seed decodes as the command it is, so mutations start past the decoding.
  using namespace corvane::transpond;
  EXPECT_TRUE(transpond_v3::DecodeSetValue(seeds[0]));
  EXPECT_TRUE(transpond_v3::DecodeSetValue(seeds[1]));
  EXPECT_TRUE(transpond_v3::DecodeBatchSetValue(seeds[2]));
  EXPECT_TRUE(transpond_v3::DecodeChannelRestart(seeds[3]));
  EXPECT_TRUE(transpond_v3::DecodeCallHis(seeds[4]));
  EXPECT_TRUE(transpond_v3::DecodeNtp(seeds[5]));
  EXPECT_TRUE(transpond_v3::GatewayState::Decode(seeds[6]));
  EXPECT_TRUE(transpond_v1::RemoteControlMessage::Decode(seeds[7]));
  EXPECT_TRUE(transpond_v1::BatchRemoteControlMessage::Decode(seeds[8]));
  corvane::testing::FuzzSeeds(seeds, 3000, 20261224, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}
