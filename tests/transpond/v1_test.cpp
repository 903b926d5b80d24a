// The v1 family: records, presence text, set and batch set with their replies, bus feeds, the will.
#include <gtest/gtest.h>

#include <mutex>

#include "helpers.h"
#include "transpond/transpond_v1/connector.h"

namespace corvane::transpond::transpond_v1 {
namespace {

using namespace std::chrono_literals;
using nbtest::Observer;
using nbtest::WaitUntil;

TEST(TranspondV1Records, CommandsRepliesAndDeviceStates) {
  // Keys are matched without regard to case, so "MessageId" fills MessageID, and the unknown key
  // "id" is ignored.
  auto m = RemoteControlMessage::Decode(R"({"MessageId":"m1","gatewayID":"GW","deviceID":"d","PointID":"p","value":"3","id":"x"})");
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->MessageID, "m1");
  EXPECT_EQ(m->GatewayID, "GW");
  EXPECT_EQ(m->PointID, "p");
  EXPECT_EQ(m->Value, "3");
  // Types are strict: a number where a string is expected fails the whole decode instead of being
  // turned into text.
  EXPECT_FALSE(RemoteControlMessage::Decode(R"({"messageID":"m","value":3})"));
  EXPECT_FALSE(RemoteControlMessage::Decode(R"({"messageID":1})"));
  EXPECT_FALSE(RemoteControlMessage::Decode("{"));

  auto b = BatchRemoteControlMessage::Decode(R"({"messageID":"b","Devices":{"d":{"p":"1"}}})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Devices.at("d").at("p"), "1");
  EXPECT_FALSE(BatchRemoteControlMessage::Decode(R"({"messageID":"b","devices":{"d":{"p":true}}})"));

  // errCode and errMsg are left out when they are zero or empty, while messageID and payload are
  // written even when empty.
  RPCResponse ok;
  EXPECT_EQ(ok.Encode(), R"({"messageID":"","payload":""})");
  RPCResponse fail{"m", 500, "bad", ""};
  EXPECT_EQ(fail.Encode(), R"({"messageID":"m","errCode":500,"errMsg":"bad","payload":""})");

  // The zone is fixed because the expected timestamp carries the offset +08:00 and would otherwise
  // depend on the machine.
  SetLocalZone("Asia/Shanghai");
  iot::DeviceState on;
  on.DeviceID = "dev";
  // State 2 gives an Online point with the value true, and state 0 gives false.
  on.State = 2;
  on.Timestamp = Time::Local(2024, 1, 2, 3, 4, 5);
  EXPECT_EQ(iot::EncodeList({DeviceStatePoint(on)}),
            R"([{"deviceID":"dev","pointID":"Online","value":true,"quality":0,"timestamp":"2024-01-02T03:04:05+08:00"}])");
  on.State = 0;
  EXPECT_EQ(DeviceStatePoint(on).Value, Value(false));
}

class TranspondV1Link : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = nbtest::Env("CORVANE_MQTT_ADDR");
    if (addr_.empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
    SetLocalZone("Asia/Shanghai");
    // The test name and the process ID make the gateway ID unique, so retained texts of other
    // tests or runs on the same broker are not picked up.
    gw_ = std::string("nbv1-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
          std::to_string(getpid());
    auto [host, port] = nbtest::SplitAddr(addr_);
    cfg_.GatewayID = gw_;
    cfg_.MQTT.Enabled = true;
    cfg_.MQTT.Version = "CorvaneV1";
    cfg_.MQTT.Host = host;
    cfg_.MQTT.Port = port;
    cfg_.MQTT.KeepAlive = 30;
    cfg_.MQTT.ClientID = "ignored-client-id";
  }
  // Hands out a copy made under the lock. A configuration already handed out does not change, and
  // an edit of cfg_ is seen at the next call.
  std::shared_ptr<const config::Config> Cfg() {
    std::lock_guard lk(mu_);
    return std::make_shared<const config::Config>(cfg_);
  }
  std::unique_ptr<Forwarder> Make(common::Services s) {
    ForwarderOptions o;
    // The forwarder keeps a pointer to the fixture and to its bus, so it has to be destroyed
    // first. The tests hold it in a local variable, which ensures this.
    o.config = [this] { return Cfg(); };
    o.services = std::move(s);
    o.first_retry = 300ms;
    o.bus = &bus_;
    return std::make_unique<Forwarder>(std::move(o));
  }
  // A fresh subscriber gets the retained message at once. It leaves after one message or after 3
  // seconds, so the result is the payload with a newline, or empty when nothing is retained.
  std::string Retained(const std::string& topic) {
    auto [host, port] = nbtest::SplitAddr(addr_);
    return nbtest::Shell("mosquitto_sub -h " + host + " -p " + std::to_string(port) + " -t '" + topic +
                         "' -C 1 -W 3 2>/dev/null")
        .out;
  }

  std::mutex mu_;
  config::Config cfg_;
  std::string addr_, gw_;
  eventbus::Bus bus_;
};

TEST_F(TranspondV1Link, PresenceSetBatchSetAndFeeds) {
  // Guards calls, because the service functions may be called from a thread other than the test's.
  std::mutex rmu;
  std::vector<std::string> calls;
  common::Services s;
  s.SetValue = [&](const std::string& d, const std::string& p, const std::string& v) -> Result<> {
    std::lock_guard lk(rmu);
    calls.push_back("set " + d + "." + p + "=" + v);
    if (d == "missing") return Fail("point not found:missing");
    return {};
  };
  s.BatchSetValue = [&](const iot::BatchSetValueRequest& r) -> Result<> {
    std::lock_guard lk(rmu);
    calls.push_back("batch id=" + r.ID + " gw=" + r.GatewayID + " n=" + std::to_string(r.Devices.size()) +
                    " zero-time=" + (r.Time.IsZero() ? "yes" : "no"));
    if (r.Devices.contains("missing")) return Fail("data channel not found: missing");
    return {};
  };
  // Subscribing before Run ensures that the presence text and the first replies are seen.
  Observer obs("tcp://" + addr_, {topic::Ack(gw_), topic::Real(gw_), topic::Lwt(gw_)});
  auto f = Make(s);
  ASSERT_TRUE(f->Run());
  auto lwt = obs.Take(topic::Lwt(gw_), 15s);
  ASSERT_TRUE(lwt);
  EXPECT_EQ(lwt->payload, "online");
  ASSERT_TRUE(WaitUntil([&] { return f->Connected(); }));
  // The command subscriptions follow the presence text: probe until one is answered.
  ASSERT_TRUE(WaitUntil(
      [&] {
        obs.Publish(topic::Set(gw_), R"({"messageID":"probe","deviceID":"probe","pointID":"p","value":"0"})");
        return obs.Take(topic::Ack(gw_), 300ms).has_value();
      },
      10s));
  // Several probes may have been sent before the first answer came. Their late replies are drained
  // until 300 ms pass in silence, and the calls they caused are cleared, so the lists below start
  // empty.
  while (obs.Take(topic::Ack(gw_), 300ms)) {
  }
  {
    std::lock_guard lk(rmu);
    calls.clear();
  }

  struct Case {
    std::string topic, payload, ack;
  };
  // An empty ack means that neither a reply nor a call is expected: m3 has a numeric value, m4
  // names another gateway and one payload is not JSON. A missing gatewayID is accepted, as m2
  // shows. A failed batch set reports errMsg without errCode, unlike a failed single set.
  std::vector<Case> cases = {
      {topic::Set(gw_), R"({"messageID":"m1","gatewayID":")" + gw_ + R"(","deviceID":"d","pointID":"p","value":"1"})",
       R"({"messageID":"m1","payload":""})"},
      {topic::Set(gw_), R"({"messageID":"m2","deviceID":"missing","pointID":"p","value":"1"})",
       R"({"messageID":"m2","errCode":500,"errMsg":"point not found:missing","payload":""})"},
      {topic::Set(gw_), R"({"messageID":"m3","deviceID":"d","pointID":"p","value":1})", ""},
      {topic::Set(gw_), R"({"messageID":"m4","gatewayID":"another","deviceID":"d","pointID":"p","value":"1"})", ""},
      {topic::BatchSet(gw_), R"({"messageID":"b1","devices":{"d":{"p":"1"}}})", R"({"messageID":"b1","payload":""})"},
      {topic::BatchSet(gw_), R"({"messageID":"b2","devices":{"missing":{"p":"1"}}})",
       R"({"messageID":"b2","errMsg":"data channel not found: missing","payload":""})"},
      {topic::BatchSet(gw_), "not json", ""},
      {topic::Set(gw_), R"({"deviceID":"d","pointID":"q","value":"0"})", R"({"messageID":"","payload":""})"},
  };
  std::vector<std::string> want;
  // The messages go out without waiting for replies, so comparing the lists also checks that they
  // are handled in order. The last case is answered, so a stray reply to a silent case before it
  // would show up as a mismatch.
  for (const auto& c : cases) {
    obs.Publish(c.topic, c.payload);
    if (!c.ack.empty()) want.push_back(c.ack);
  }
  std::vector<std::string> got;
  while (got.size() < want.size()) {
    auto m = obs.Take(topic::Ack(gw_), 10s);
    // A lost reply ends the loop after 10 seconds, and the comparison then shows which ones
    // arrived.
    if (!m) break;
    got.push_back(m->payload);
  }
  EXPECT_EQ(got, want);
  {
    std::lock_guard lk(rmu);
    EXPECT_EQ(calls, (std::vector<std::string>{"set d.p=1", "set missing.p=1", "batch id=b1 gw= n=1 zero-time=yes",
                                               "batch id=b2 gw= n=1 zero-time=yes", "set d.q=0"}));
  }

  // Bus feeds: values and device states on the real topic.
  iot::PointData p;
  p.DeviceID = "dev";
  p.PointID = "t";
  p.Value = Value(21.5);
  p.Timestamp = Time::Local(2024, 1, 1);
  bus_.Publish(eventbus::CloudRealtimeDataEvent(std::vector<iot::PointData>{p}));
  auto r = obs.Take(topic::Real(gw_), 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, iot::EncodeList({p}));
  iot::DeviceState ds;
  ds.DeviceID = "dev";
  ds.State = 0;
  ds.Timestamp = Time::Local(2024, 1, 1);
  bus_.Publish(eventbus::DeviceStateEvent(ds));
  r = obs.Take(topic::Real(gw_), 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, iot::EncodeList({DeviceStatePoint(ds)}));

  f->Stop();
  EXPECT_FALSE(f->Connected());
  EXPECT_TRUE(f->Current());  // the stopped connector stays current
  // A late subscriber must learn that the gateway is gone, so the retained text has to have
  // changed by the time Stop returns.
  EXPECT_EQ(Retained(topic::Lwt(gw_)), "offline\n");
  // After Stop the bus no longer reaches the forwarding.
  EXPECT_EQ(bus_.SubscriptionCount(eventbus::kTopicCloudRealtimeData), 0u);
  EXPECT_EQ(bus_.SubscriptionCount(eventbus::kTopicDeviceState), 0u);

  // Reset runs again: "online" once more.
  ASSERT_TRUE(f->Reset());
  ASSERT_TRUE(WaitUntil([&] { return f->Connected(); }));
  // The connection may be up before the new text has replaced the retained "offline", so this is
  // polled. The count of 1 that follows shows that the restart did not subscribe twice.
  EXPECT_TRUE(WaitUntil([&] { return Retained(topic::Lwt(gw_)) == "online\n"; }, 10s));
  EXPECT_EQ(bus_.SubscriptionCount(eventbus::kTopicCloudRealtimeData), 1u);
}

TEST_F(TranspondV1Link, KilledGatewayLeavesOffline) {
  auto [host, port] = nbtest::SplitAddr(addr_);
  // The child connects with the same gateway ID and is then killed, so it cannot say goodbye
  // itself. The "offline" text must come from the will that the broker publishes when the
  // connection breaks.
  EXPECT_EQ(nbtest::RunThenKill(V3_CHILD, {host, std::to_string(port), gw_, "v1"}), "connected\n");
  EXPECT_TRUE(WaitUntil([&] { return Retained(topic::Lwt(gw_)) == "offline\n"; }, 15s));
}

TEST_F(TranspondV1Link, RunChecksVersionAndGatewayID) {
  // Another version is not an error: Run succeeds but creates no connector and leaves the bus
  // without a subscription.
  cfg_.MQTT.Version = "CorvaneV3";
  auto f = Make({});
  EXPECT_TRUE(f->Run());
  EXPECT_FALSE(f->Current());
  EXPECT_EQ(bus_.SubscriptionCount(eventbus::kTopicDeviceState), 0u);

  // The same forwarder is run again, which works because Run fetches the configuration anew. With
  // the version now matching, the empty gateway ID is reported as an error, and there is still no
  // current connector.
  cfg_.MQTT.Version = "CorvaneV1";
  cfg_.GatewayID.clear();
  auto r = f->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "config gateway id is empty");
  EXPECT_FALSE(f->Current());
}

}  // namespace
}  // namespace corvane::transpond::transpond_v1
