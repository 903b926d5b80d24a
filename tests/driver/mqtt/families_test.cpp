// The Corvane-V2, Kepware, WinCC and Alink handlers against the test mosquitto, fed by
// mosquitto_pub: their decoding, their write commands (acknowledged for V2 and Alink,
// unacknowledged for Kepware, refused for WinCC), the Kepware presence topic and the Alink
// session replies.
#include <atomic>
#include <cstdlib>

#include "driver/mqtt/family_handlers.h"
#include "fixture.h"
#include "util/json.h"

namespace corvane::driver::mqtt::test {
namespace {

// mosquitto_pub of one message at QoS 1; the payload goes through a file, so any text is safe.
void Pub(const std::string& topic, const std::string& payload) {
  const std::string addr = Env("CORVANE_MQTT_ADDR");
  const std::string file = ::testing::TempDir() + "/mqttc-pub-" + random::UUID();
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    // A failed ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_NE(f, nullptr);
    std::fwrite(payload.data(), 1, payload.size(), f);
    // Closing flushes the payload to disk, which must happen before mosquitto_pub opens the file.
    std::fclose(f);
  }
  // Splits at the last colon, so "broker:1883" gives host "broker" and port "1883". The topic
  // stands in single quotes on the command line and must not contain one itself.
  const std::string cmd = "mosquitto_pub -h " + addr.substr(0, addr.rfind(':')) + " -p " +
                          addr.substr(addr.rfind(':') + 1) + " -q 1 -t '" + topic + "' -f '" + file + "'";
  // Blocks until mosquitto_pub has exited, so messages from successive calls are published in call
  // order.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::remove(file.c_str());
}

// Sets only what the families share. Each test adds the field its family needs: GatewayID, Agent,
// SubTopic or ProductKey.
MQTTChannel Options(const std::string& spec) {
  MQTTChannel o;
  o.Address = "tcp://" + Env("CORVANE_MQTT_ADDR");
  o.DataSpec = spec;
  return o;
}

// Four segments give the last one and two give the first. An empty gateway segment is still a
// result, an empty string, while three or five segments give nullopt.
TEST(MqttFamilies, V2TopicGateway) {
  EXPECT_EQ(V2TopicGateway("api/v2/real/GW"), "GW");
  EXPECT_EQ(V2TopicGateway("GW/x"), "GW");
  EXPECT_EQ(V2TopicGateway("api/v2/real/"), "");
  EXPECT_EQ(V2TopicGateway("api/v2/real"), std::nullopt);
  EXPECT_EQ(V2TopicGateway("a/b/c/d/e"), std::nullopt);
}

TEST(MqttFamilies, RecordDecoding) {
  // The member name is accepted in capitals, and an empty time is no error. A numeric time, or a
  // single object where a meter's list belongs, fails the whole record.
  auto tn = DecodeTNData(R"({"type":"real","sn":"G","time":"","DATA":{"m1":[{"id":"t1","value":1.5,"quality":"good"}]}})");
  ASSERT_TRUE(tn) << tn.error().What();
  ASSERT_EQ(tn->Data["m1"].size(), 1u);
  EXPECT_EQ(tn->Data["m1"][0].first, "t1");
  EXPECT_FALSE(DecodeTNData(R"({"time":5})"));
  EXPECT_FALSE(DecodeTNData(R"({"data":{"m1":{"id":"t1"}}})"));

  auto kep = DecodeKepwareData(R"({"timestamp":1714521600000,"values":[{"id":"a.b","v":true,"q":true,"t":1714521600000}]})");
  ASSERT_TRUE(kep) << kep.error().What();
  EXPECT_EQ(kep->Timestamp, 1714521600000);
  ASSERT_EQ(kep->Values.size(), 1u);
  // Both the message timestamp and the per-value "t" must be whole numbers; a fraction in either
  // one fails the decode.
  EXPECT_FALSE(DecodeKepwareData(R"({"timestamp":1.5,"values":[]})"));
  EXPECT_FALSE(DecodeKepwareData(R"({"values":[{"id":"a","v":1,"t":2.5}]})"));

  auto w = DecodeWinccValue(R"({"time":"2024-05-01T08:00:00Z","name":"M.S","value":3,"qualityCode":192})");
  ASSERT_TRUE(w) << w.error().What();
  EXPECT_EQ(w->Name, "M.S");
  // WinCC times need the "T" and the zone. The form with a space, which the V2 messages below use,
  // is refused here.
  EXPECT_FALSE(DecodeWinccValue(R"({"time":"2024-05-01 08:00:00","name":"M.S"})"));
  EXPECT_FALSE(DecodeWinccValue(R"({"name":"M.S","qualityCode":1.5})"));
}

TEST_F(MqttChannelTest, V2ValuesAndAcknowledgedWrites) {
  if (Env("CORVANE_MQTT_ADDR").empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  const std::string gw = "gwV2-" + random::UUID().substr(0, 8);
  Peer peer(Env("CORVANE_MQTT_ADDR"));
  ASSERT_TRUE(peer.Ok());
  peer.Subscribe("api/v2/SetValue/" + gw);
  // Plays the gateway: it sends the command back with a result added, so the acknowledgement keeps
  // the members of the command it answers. The written value selects the result.
  peer.OnMessage([&](const std::string& topic, const std::string& payload) {
    if (topic != "api/v2/SetValue/" + gw) return;
    auto j = ParseJson(payload);
    if (!j) return;
    OrderedJson ack = *j;
    const std::string v = (*j)["value"];
    ack["result"] = v == "bad" ? "fail" : (v == "shout" ? "FAIL" : "ok");
    peer.PublishAsync("api/v2/setack/" + gw, Dump(ack));
  });
  // These points have no address, so V2 values are matched by device and point ID: meter "m1" with
  // id "a" reaches m1/a.
  Point("m1", "a", "int");
  Point("m1", "b", "int");
  auto o = Options("Corvane-V2");
  o.GatewayID = gw;
  Run(o);
  ASSERT_TRUE(WaitState(true));
  std::this_thread::sleep_for(300ms);

  // The id "x" has no point and is skipped, without holding back "a" from the same message.
  Pub("api/v2/real/" + gw, R"({"type":"real","sn":")" + gw +
                               R"(","time":"2024-05-01 08:00:00","data":{"m1":[{"id":"a","value":5},{"id":"x","value":1}]}})");
  auto a = WaitValue("m1/a", [](const iot::PointData& p) { return p.Value.ToText() == "5"; });
  ASSERT_TRUE(a);
  // The value carries the time given in the message, not the time of its arrival.
  EXPECT_EQ(a->Timestamp, *Time::ParseDateTime("2024-05-01 08:00:00", true));
  // An unreadable time drops that record only.
  Pub("api/v2/change/" + gw, R"({"time":"2024/05/01","data":{"m1":[{"id":"a","value":6}]}})");
  // An empty time is accepted. This message also serves as a marker: once b is 7, the unreadable
  // record sent before it has been passed over, and a must still be 5.
  Pub("api/v2/change/" + gw, R"({"time":"","data":{"m1":[{"id":"b","value":7}]}})");
  EXPECT_TRUE(WaitValue("m1/b", [](const iot::PointData& p) { return p.Value.ToText() == "7"; }));
  EXPECT_EQ(Last("m1/a")->Value.ToText(), "5");

  iot::SetValueRequest w;
  w.DeviceID = "m1";
  w.PointID = "a";
  w.Value = "11";
  auto ok = collector_->SetValue(w);
  ASSERT_TRUE(ok) << ok.error().What();
  auto sent = peer.WaitMessage("api/v2/SetValue/" + gw);
  ASSERT_TRUE(sent);
  auto j = ParseJson(sent->second);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // Member order is part of the check, so reordering the command's fields fails this test.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "sn", "time", "meterid", "tagid", "value"}));
  EXPECT_EQ((*j)["type"], "SetValue");
  EXPECT_EQ((*j)["sn"], gw);
  // The time changes from run to run, so only its length of 14 characters is checked.
  EXPECT_EQ((*j)["time"].get<std::string>().size(), 14u);
  EXPECT_EQ((*j)["tagid"], "a");
  w.Value = "bad";
  auto failed = collector_->SetValue(w);
  ASSERT_FALSE(failed);
  // The error text is the result string from the acknowledgement.
  EXPECT_EQ(failed.error().What(), "fail");
  w.Value = "shout";  // only "fail" exactly is a failure
  EXPECT_TRUE(collector_->SetValue(w));

  // A batch goes as one set command per value.
  const size_t before = peer.Count("api/v2/SetValue/" + gw);
  iot::BatchSetValueRequest b;
  b.Devices["m1"]["a"] = "1";
  b.Devices["m1"]["b"] = "2";
  ASSERT_TRUE(collector_->BatchSetValue(b));
  // No wait is needed: Peer records a message before it answers, and the batch returns after its
  // acknowledgements, so both commands are already in the list.
  EXPECT_EQ(peer.Count("api/v2/SetValue/" + gw), before + 2);
}

TEST_F(MqttChannelTest, KepwareValuesWritesAndPresence) {
  if (Env("CORVANE_MQTT_ADDR").empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  const std::string agent = "ag-" + random::UUID().substr(0, 8);
  Peer peer(Env("CORVANE_MQTT_ADDR"));
  ASSERT_TRUE(peer.Ok());
  peer.Subscribe("kep/v1/write/" + agent);
  Point("k1", "speed", "int");
  // Ids are matched against DevAddr and Addr joined, here "Channel1.Device1.Speed". The temp point
  // has no DevAddr and matches plain "Temp"; noaddr has neither, so it cannot be written.
  rows_.back().DevAddr = "Channel1.Device1.";
  rows_.back().Addr = "Speed";
  Point("k1", "temp", "float");
  rows_.back().Addr = "Temp";
  Point("k1", "noaddr", "int");
  auto o = Options("KEPServer");
  o.Agent = agent;
  Run(o);
  ASSERT_TRUE(WaitState(true));
  std::this_thread::sleep_for(300ms);

  // An unknown tag is skipped and the values after it still count. The Temp entry has neither "q"
  // nor "t" and is taken all the same.
  Pub("kep/v1/real/" + agent, R"({"timestamp":0,"values":[{"id":"Channel1.Device1.Speed","v":1200,"q":true,"t":1},)"
                              R"({"id":"Unknown.Tag","v":1},{"id":"Temp","v":21.5}]})");
  EXPECT_TRUE(WaitValue("k1/speed", [](const iot::PointData& p) { return p.Value.ToText() == "1200"; }));
  EXPECT_TRUE(WaitValue("k1/temp", [](const iot::PointData& p) { return p.Value.ToText() == "21.5"; }));
  // A fraction in an integer member drops the whole message.
  Pub("kep/v1/real/" + agent, R"({"timestamp":1.5,"values":[{"id":"Temp","v":99}]})");

  iot::SetValueRequest w;
  w.DeviceID = "k1";
  w.PointID = "speed";
  w.Value = "900";
  // Nobody answers on the write topic, so success means the command was sent, not that a device
  // applied it.
  ASSERT_TRUE(collector_->SetValue(w));
  auto sent = peer.WaitMessage("kep/v1/write/" + agent);
  ASSERT_TRUE(sent);
  // The value goes out as text, "900" in quotes, although the point is an int.
  EXPECT_EQ(sent->second, R"([{"id":"Channel1.Device1.Speed","v":"900"}])");
  w.PointID = "noaddr";
  auto refused = collector_->SetValue(w);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "point address(tag) is empty k1.noaddr");
  // A batch naming one point without an address sends nothing.
  iot::BatchSetValueRequest b;
  b.Devices["k1"]["speed"] = "1";
  b.Devices["k1"]["noaddr"] = "1";
  auto batch = collector_->BatchSetValue(b);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().What(), "point address(tag) is empty k1.noaddr");
  b.Devices["k1"].erase("noaddr");
  b.Devices["k1"]["temp"] = "20";
  ASSERT_TRUE(collector_->BatchSetValue(b));
  // Two messages in all: the single write of 900 and one message holding both points of this
  // batch. The refused batch added none.
  EXPECT_TRUE(Eventually([&] { return peer.Count("kep/v1/write/" + agent) == 2; }));
  // Neither the 99 from the dropped message nor the written 20 shows up as a value; a write does
  // not change the point until the other side reports it.
  EXPECT_EQ(Last("k1/temp")->Value.ToText(), "21.5");

  Pub("kep/v1/lwt/" + agent, "online");
  // Nothing is expected to change after "online", so there is no condition to wait for and a fixed
  // pause has to do.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Last("k1/speed")->Quality, 0);
  Pub("kep/v1/lwt/" + agent, "offline");
  // On "offline" the point is published again with the offline quality, without any new value
  // message.
  EXPECT_TRUE(WaitValue("k1/speed", [](const iot::PointData& p) { return p.Quality == iot::kQualityOffline; }));
}

TEST_F(MqttChannelTest, WinCCValuesAndNoWrites) {
  if (Env("CORVANE_MQTT_ADDR").empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  const std::string base = "wincc-" + random::UUID().substr(0, 8);
  Point("w1", "speed", "float");
  // The point is found by the "name" in the payload. The last topic segment plays no part, as
  // line1 and line2 both feed the same point.
  rows_.back().Addr = "Motor.Speed";
  auto o = Options("WinCC");
  o.SubTopic = base + "/#";
  Run(o);
  ASSERT_TRUE(WaitState(true));
  std::this_thread::sleep_for(300ms);
  Pub(base + "/line1", R"({"time":"2024-05-01T08:00:00Z","name":"Motor.Speed","value":12.5,"qualityCode":192})");
  EXPECT_TRUE(WaitValue("w1/speed", [](const iot::PointData& p) { return p.Value.ToText() == "12.5"; }));
  Pub(base + "/line1", R"({"name":"Motor.Speed","value":99,"qualityCode":1.5})");
  // Sent without time or qualityCode, which are optional. Its arrival also shows that the
  // undecodable message before it did not stop the handler.
  Pub(base + "/line2", R"({"name":"Motor.Speed","value":13})");
  EXPECT_TRUE(WaitValue("w1/speed", [](const iot::PointData& p) { return p.Value.ToText() == "13"; }));

  iot::SetValueRequest w;
  w.DeviceID = "w1";
  w.PointID = "speed";
  w.Value = "1";
  auto r = collector_->SetValue(w);
  ASSERT_FALSE(r);
  // WinCC refuses the write itself, even though the point's access mode is "rw".
  EXPECT_EQ(r.error().What(), "not supported");
}

TEST_F(MqttChannelTest, AlinkSessionsPostsAndMatchedSetReplies) {
  if (Env("CORVANE_MQTT_ADDR").empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  const std::string pk = "pk" + random::UUID().substr(0, 8);
  Peer peer(Env("CORVANE_MQTT_ADDR"));
  ASSERT_TRUE(peer.Ok());
  // The last "+" matches the requests sent by Pub as well as the collector's replies, so the
  // checks below name the full topic to tell them apart.
  peer.Subscribe("/ext/session/" + pk + "/+/combine/+");
  peer.Subscribe("/sys/" + pk + "/+/thing/event/+/+");
  peer.Subscribe("/sys/" + pk + "/+/thing/service/property/set");
  // Atomic because the test thread sets it while the callback reads it in the client's task.
  std::atomic<int> answer{0};  // 0: code 200, 1: code 400, 2: a reply for another id
  peer.OnMessage([&](const std::string& topic, const std::string& payload) {
    // Event messages pass through this callback too, and only set commands may be answered.
    if (!topic.ends_with("/thing/service/property/set")) return;
    auto j = ParseJson(payload);
    if (!j) return;
    OrderedJson r = {{"id", (*j)["id"]}, {"code", 200}, {"message", ""}};
    if (answer == 1) r = {{"id", (*j)["id"]}, {"code", 400}, {"message", "bad value"}};
    // The code stays 200, so the id is the one thing that keeps this reply from completing the
    // write.
    if (answer == 2) r["id"] = "someone-else";
    peer.PublishAsync(topic + "_reply", Dump(r));
  });
  Point("d1", "temp", "float");
  rows_.back().DevAddr = "dev1";
  rows_.back().Addr = "temp";
  Point("d1", "sw", "bool");
  rows_.back().DevAddr = "dev1";
  rows_.back().Addr = "switch";
  // d2 sits behind the address "sub1". It has no session of its own here and gets its value
  // through a message from dev1.
  Point("d2", "hum", "int");
  rows_.back().DevAddr = "sub1";
  rows_.back().Addr = "hum";
  auto o = Options("Alink");
  o.ProductKey = pk;
  Run(o);
  ASSERT_TRUE(WaitState(true));
  std::this_thread::sleep_for(300ms);

  Pub("/ext/session/" + pk + "/dev1/combine/login", R"({"id":"7","params":{"productKey":")" + pk + R"(","deviceName":"dev1"}})");
  auto login = peer.WaitMessage("/ext/session/" + pk + "/dev1/combine/login_reply");
  ASSERT_TRUE(login);
  // The reply repeats the request's id and its product key and device name. The whole text is
  // compared, so member order counts.
  EXPECT_EQ(login->second, R"({"id":"7","code":200,"message":"","data":{"productKey":")" + pk + R"(","deviceName":"dev1"}})");
  Pub("/ext/session/" + pk + "/dev1/combine/batch_login", R"({"id":"8"})");

  const std::string post = "/sys/" + pk + "/dev1/thing/event/property/post";
  // "ack":1 under "sys" asks for a reply, which comes on the same topic with "_reply" added and
  // repeats the id, method and version.
  Pub(post, R"({"id":"9","version":"1.0","method":"thing.event.property.post","sys":{"ack":1},)"
            R"("params":{"temp":{"value":21.5,"time":1714521600000}}})");
  EXPECT_TRUE(WaitValue("d1/temp", [](const iot::PointData& p) { return p.Value.ToText() == "21.5"; }));
  auto ack = peer.WaitMessage(post + "_reply");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->second, R"({"id":"9","code":200,"message":"","method":"thing.event.property.post","version":"1.0","data":{}})");
  // An event post nests its values in one object under params.value, with a single time for all of
  // them. "switch" is the point's Addr; its ID is "sw".
  Pub("/sys/" + pk + "/dev1/thing/event/alarm/post", R"({"id":"10","params":{"value":{"switch":true},"time":0}})");
  EXPECT_TRUE(WaitValue("d1/sw", [](const iot::PointData& p) { return p.Value.ToText() == "true"; }));
  // One pack updates the sender and its sub-devices: temp goes to d1 through dev1, hum to d2
  // through "sub1". The sub-device's product key "x" differs from the channel's and the value
  // still lands.
  Pub("/sys/" + pk + "/dev1/thing/event/property/pack/post",
      R"({"id":"11","params":{"properties":{"temp":{"value":22,"time":0}},"subDevices":[)"
      R"({"identity":{"productKey":"x","deviceName":"sub1"},"properties":{"hum":{"value":40,"time":0}}}]}})");
  EXPECT_TRUE(WaitValue("d2/hum", [](const iot::PointData& p) { return p.Value.ToText() == "40"; }));
  EXPECT_TRUE(WaitValue("d1/temp", [](const iot::PointData& p) { return p.Value.ToText() == "22"; }));
  EXPECT_EQ(peer.Count("/sys/" + pk + "/dev1/thing/event/property/pack/post_reply"), 0u);  // no ack asked
  // By now several later messages have been handled, so a reply to the batch_login would have had
  // time to arrive.
  EXPECT_EQ(peer.Count("/ext/session/" + pk + "/dev1/combine/batch_login_reply"), 0u);

  iot::SetValueRequest w;
  w.DeviceID = "d1";
  w.PointID = "temp";
  w.Value = "25";
  auto ok = collector_->SetValue(w);
  ASSERT_TRUE(ok) << ok.error().What();
  auto cmd = peer.WaitMessage("/sys/" + pk + "/dev1/thing/service/property/set");
  ASSERT_TRUE(cmd);
  auto j = ParseJson(cmd->second);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["method"], "thing.service.property.set");
  // Parameters are keyed by the point's Addr, and the value is sent as text.
  EXPECT_EQ((*j)["params"], OrderedJson({{"temp", "25"}}));
  answer = 1;
  auto refused = collector_->SetValue(w);
  ASSERT_FALSE(refused);
  // A code other than 200 fails the write, with the reply's message as the error text.
  EXPECT_EQ(refused.error().What(), "bad value");
  // A reply for another write does not answer this one.
  answer = 2;
  // Blocks for the collector's full reply timeout, because the mismatched reply is ignored rather
  // than reported.
  auto late = collector_->SetValue(w);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), "timeout");
}

}  // namespace
}  // namespace corvane::driver::mqtt::test
