// The "Custom" family against the test mosquitto: the receive script maps messages to points,
// bad payloads and scripts are logged and change nothing, the write script makes one compact
// message per write, and a batch stops at its first failing write.
#include "driver/mqtt/custom_handler.h"
#include "fixture.h"

namespace corvane::driver::mqtt::test {
namespace {

// Keeps the lines sent to the channel console, so a test can wait for a logged error as well as
// for a value. A test fills rows_, starts the collector with Run, waits for the connected state
// and then publishes or writes.
class MqttCustomTest : public MqttChannelTest {
 protected:
  void SetUp() override {
    MqttChannelTest::SetUp();
    // Has to follow the base SetUp, which installs a console that drops its lines. The lock pairs
    // with Logged, which scans the list from the test thread.
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(log_mu_);
      lines_.emplace_back(line);
    });
  }
  // Polls for up to 8 s for a line containing the text. Lines are never removed, so one logged
  // before the call counts too.
  bool Logged(const std::string& text) {
    return Eventually([&] {
      std::lock_guard lk(log_mu_);
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  MQTTChannel Custom(std::string sub, std::string input, std::string set = "") {
    MQTTChannel o;
    o.Address = "tcp://" + Env("CORVANE_MQTT_ADDR");
    o.DataSpec = "Custom";
    o.SubTopic = std::move(sub);
    o.ConverterScript = std::move(input);
    o.SetValueScript = std::move(set);
    return o;
  }
  Result<> Write(const std::string& device, const std::string& point, const std::string& value) {
    iot::SetValueRequest w;
    w.DeviceID = device;
    w.PointID = point;
    w.Value = value;
    return collector_->SetValue(w);
  }
  std::mutex log_mu_;
  std::vector<std::string> lines_;
};

TEST_F(MqttCustomTest, ReceiveScriptUpdatesPointsAndLogsBadMessages) {
  if (Env("CORVANE_MQTT_ADDR").empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  const std::string base = "custom-" + random::UUID().substr(0, 8);
  Point("d1", "temp", "float");
  // The script must return an address equal to DevAddr and Addr joined: topic base/boiler with key
  // temp gives "boiler" + "." + "temp", the same as "boiler." + "temp" here.
  rows_.back().DevAddr = "boiler.";
  rows_.back().Addr = "temp";
  Point("d1", "run", "bool");
  rows_.back().DevAddr = "boiler.";
  rows_.back().Addr = "run";
  Peer peer(Env("CORVANE_MQTT_ADDR"));
  ASSERT_TRUE(peer.Ok());
  Run(Custom(base + "/#",
             "if (payload === null || typeof payload !== 'object') return null;\n"
             "var out = [];\n"
             "for (var k in payload) out.push({addr: topic.split('/')[1] + '.' + k, value: payload[k]});\n"
             "return out;"));
  ASSERT_TRUE(WaitState(true));
  // The connected state can be reported before the subscription is in place, and the broker does
  // not keep an unretained message for a later subscriber.
  std::this_thread::sleep_for(300ms);

  peer.Publish(base + "/boiler", R"({"temp": 71.5, "run": true, "unknown": 3})");
  EXPECT_TRUE(WaitValue("d1/temp", [](const iot::PointData& p) { return p.Value.ToText() == "71.5" && p.Quality == 0; }));
  EXPECT_TRUE(WaitValue("d1/run", [](const iot::PointData& p) { return p.Value.ToText() == "true"; }));

  peer.Publish(base + "/boiler", "not json at all");
  EXPECT_TRUE(Logged("execute converter error: SyntaxError"));
  // A topic holding script text is only ever a string value.
  peer.Publish(base + "/boiler\"); temp = (1", R"({"temp": 5})");
  // The topic before this one yields an address that matches no point, so its 5 is dropped. Seeing
  // 72 shows that neither it nor the syntax error stopped the handler.
  peer.Publish(base + "/boiler", R"({"temp": 72})");
  EXPECT_TRUE(WaitValue("d1/temp", [](const iot::PointData& p) { return p.Value.ToText() == "72"; }));
  EXPECT_EQ(Last("d1/temp")->Value.ToText(), "72");
}

TEST_F(MqttCustomTest, BrokenScriptsAreLoggedAndWritesRefused) {
  if (Env("CORVANE_MQTT_ADDR").empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  Point("d1", "a", "int");
  rows_.back().Addr = "a";
  // Only the receive script is cut short. The write script is complete, yet the write below is
  // refused as well.
  Run(Custom("custom-broken-" + random::UUID().substr(0, 8), "return [ {addr: ", "return {topic:'x', payload:'1'};"));
  ASSERT_TRUE(WaitState(true));
  EXPECT_TRUE(Logged("complie converter script error: SyntaxError"));
  auto w = Write("d1", "a", "1");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "set value is not supported");
}

TEST_F(MqttCustomTest, WriteScriptPublishesCompactPayloads) {
  if (Env("CORVANE_MQTT_ADDR").empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  const std::string base = "customw-" + random::UUID().substr(0, 8);
  for (const char* id : {"a", "b", "c"}) {
    Point("d1", id, "int");
    rows_.back().DevAddr = "plc1";
    rows_.back().Addr = id;
  }
  Peer peer(Env("CORVANE_MQTT_ADDR"));
  ASSERT_TRUE(peer.Ok());
  peer.Subscribe(base + "/#");
  // The receive script ignores its input, so only writes matter here. In the write script special
  // values pick one failure each, and other values are joined in unquoted: "12" becomes the number
  // 12.
  Run(Custom(base + "/in", "return null;",
             "if (value === 'notopic') return {payload: '{}'};\n"
             "if (value === 'nopayload') return {topic: '" + base + "/set'};\n"
             "if (value === 'badjson') return {topic: '" + base + "/set', payload: '{\"v\": '};\n"
             "if (value === 'undef') return undefined;\n"
             "if (value === 'throw') throw new TypeError('no way');\n"
             "return {topic: '" + base + "/set/' + deviceAddr, payload: '{\\n  \"point\" : \"' + pointAddr + '\",\\n  \"v\": ' + value + ' }'};"));
  ASSERT_TRUE(WaitState(true));
  ASSERT_TRUE(Write("d1", "a", "12"));
  auto sent = peer.WaitMessage(base + "/set/plc1");
  ASSERT_TRUE(sent);
  // The script's payload has line breaks and spaces around its members; the text compared here has
  // none, so the payload was compacted before sending.
  EXPECT_EQ(sent->second, R"({"point":"a","v":12})");

  const std::pair<const char*, const char*> errors[] = {
      {"notopic", "set value topic is empty"},
      {"nopayload", "set value payload is empty"},
      {"undef", "set value converter result is undefined"},
      {"throw", "TypeError: no way"},
  };
  for (const auto& [value, text] : errors) {
    auto r = Write("d1", "a", value);
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().What(), text);
  }
  // Only the start of the message is compared, because the rest is the JSON parser's own wording.
  auto bad = Write("d1", "a", "badjson");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("marshal set value payload error: ")) << bad.error().What();

  // The batch stops at the failing point: "a" is written, "c" is never tried.
  iot::BatchSetValueRequest b;
  b.Devices["d1"]["a"] = "1";
  b.Devices["d1"]["b"] = "notopic";
  b.Devices["d1"]["c"] = "3";
  auto batch = collector_->BatchSetValue(b);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().What(), "set value topic is empty");
  // The points share DevAddr "plc1" and so one topic. The count is 2 from the earlier write of 12
  // and the batch's "a"; a write of "c" would make it 3.
  EXPECT_TRUE(Eventually([&] { return peer.Count(base + "/set/plc1") == 2; }));
  // Eventually returns as soon as the count is 2, so this pause gives a wrongly sent third message
  // time to arrive.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.Count(base + "/set/plc1"), 2u);
  b.Devices["d1"].clear();
  b.Devices["d1"]["zz"] = "1";
  auto missing = collector_->BatchSetValue(b);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "point not found: d1.zz");
}

}  // namespace
}  // namespace corvane::driver::mqtt::test
