// The collector and its Corvane-V3 and -V1 handlers against the test mosquitto: values of every
// message kind reach the hand-off, writes wait for their acknowledgement (or time out), presence
// messages of the channel's own gateway only mark its devices offline, a broken broker marks
// the channel disconnected and recovers, and a TLS broker is verified.
#include <fcntl.h>

#include <fstream>

#include "driver/mqtt/corvane_handler.h"
#include "fixture.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "transpond/common/compress.h"
#include "util/json.h"

namespace corvane::driver::mqtt::test {
namespace {

MQTTChannel Options(const std::string& spec, const std::string& gw) {
  MQTTChannel o;
  o.Address = "tcp://" + Env("CORVANE_MQTT_ADDR");
  o.DataSpec = spec;
  o.GatewayID = gw;
  return o;
}

// Spec names are compared with their case, so "corvane-v3" is as unknown as an empty one. Start
// returns these errors itself, so the test needs no broker.
TEST_F(MqttChannelTest, StartRefusesUnknownSpecsAndBadAddresses) {
  struct Case {
    const char* spec;
    const char* address;
    const char* error;
  } cases[] = {
      {"corvane-v3", "tcp://127.0.0.1:1", "mqtt data spec not supported"},
      {"", "tcp://127.0.0.1:1", "mqtt data spec not supported"},
      {"Corvane-V3", "tcp://127.0.0.1:port", "invalid port"},
  };
  for (const auto& c : cases) {
    MQTTChannel o;
    o.Address = c.address;
    o.DataSpec = c.spec;
    Collector col(Row(o));
    auto r = col.Start();
    ASSERT_FALSE(r) << c.spec;
    // Searches for part of the message, so any text around the reason may change without breaking
    // the test.
    EXPECT_NE(r.error().What().find(c.error), std::string::npos) << r.error().What();
  }
  // Without options the start fails too.
  auto row = Row(MQTTChannel{});
  row->Options.reset();
  Collector bare(row);
  auto r = bare.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "channel communication option not set");
}

// Runs one collector through the life of a V3 channel: incoming values, writes out, presence,
// stop. The steps build on each other, for the presence part needs the values stored earlier to
// see them go offline.
TEST_F(MqttChannelTest, V3ValuesWritesAndPresence) {
  if (Env("CORVANE_MQTT_ADDR").empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  // A random id gives each run its own topics, so messages of other runs on the same broker are
  // not picked up.
  const std::string gw = "gwA-" + random::UUID().substr(0, 8);
  Peer peer(Env("CORVANE_MQTT_ADDR"));
  ASSERT_TRUE(peer.Ok());
  // The "+" covers single writes, batch writes and acknowledgements, so the peer also receives the
  // acknowledgements it publishes itself.
  peer.Subscribe("api/v3/service/+/" + gw);
  Point("d1", "t", "float");
  Point("d1", "n", "int");
  Point("d1", "v", "int", true);
  Point("d2", "s", "string");
  Run(Options("Corvane-V3", gw));
  ASSERT_TRUE(WaitState(true));
  const auto& o = *collector_->GetDataChannel()->Options->Get<MQTTChannel>();
  EXPECT_EQ(o.KeepAlive, 60);  // defaults written back
  EXPECT_EQ(o.ClientID.size(), 32u);
  // Being connected does not prove that the broker has taken the subscriptions yet, and a message
  // published before that would be lost.
  std::this_thread::sleep_for(300ms);

  // Real-time lists, plain and compressed; unknown devices and points are ignored.
  peer.Publish("api/v3/event/real/" + gw,
               R"([{"deviceID":"d1","pointID":"t","value":21.5},{"deviceID":"zz","pointID":"t","value":1},)"
               R"({"deviceID":"d1","pointID":"nope","value":1}])");
  EXPECT_TRUE(WaitValue("d1/t", [](const iot::PointData& p) { return p.Value.ToText() == "21.5"; }));
  std::string big = "[";
  // Twenty values for the same point. The wait below looks for 19, the last of them, so it passes
  // only if the list was unpacked and applied to its end.
  for (int i = 0; i < 20; ++i) big += R"({"deviceID":"d1","pointID":"n","value":)" + std::to_string(i) + "},";
  big.back() = ']';
  ASSERT_GT(big.size(), 200u);
  peer.Publish("api/v3/event/real_gz/" + gw, *transpond::common::Gzip(big));
  EXPECT_TRUE(WaitValue("d1/n", [](const iot::PointData& p) { return p.Value.ToText() == "19"; }));
  peer.Publish("api/v3/event/real_snappy/" + gw,
               transpond::common::SnappyFrame(R"([{"deviceID":"d2","pointID":"s","value":"snap"}])"));
  EXPECT_TRUE(WaitValue("d2/s", [](const iot::PointData& p) { return p.Value.ToText() == "snap"; }));
  // Values of another gateway are not this channel's.
  peer.Publish("api/v3/event/real/other-" + gw, R"([{"deviceID":"d1","pointID":"t","value":99}])");

  // Device records carry their own time.
  peer.Publish("api/v3/event/data/" + gw, R"([{"deviceID":"d1","fields":{"t":7.25},"timestamp":1714521600000}])");
  auto rec = WaitValue("d1/t", [](const iot::PointData& p) { return p.Value.ToText() == "7.25"; });
  ASSERT_TRUE(rec);
  // The payload's time is midnight UTC on 1 May 2024, so a record stamped on arrival would not
  // pass.
  EXPECT_EQ(rec->Timestamp.UnixMilli(), 1714521600000);

  // A write is answered by the peer's acknowledgement, success or failure.
  peer.OnMessage([&](const std::string& topic, const std::string& payload) {
    // Lets only the two write topics through; otherwise the peer would answer its own
    // acknowledgements, which reach it through the same subscription.
    if (topic != "api/v3/service/set_value/" + gw && topic != "api/v3/service/batch_set_value/" + gw) return;
    auto j = ParseJson(payload);
    if (!j) return;
    iot::RPCResponse ack;
    // The acknowledgement repeats the id of the request, which ties the answer to the write that
    // is waiting for it.
    ack.ID = (*j)["id"].get<std::string>();
    // The outcome is chosen by the written value: any payload that contains the quoted word "fail"
    // is answered with an error.
    if (payload.find("\"fail\"") != std::string::npos) {
      ack.ErrCode = 500;
      ack.ErrMsg = "device refused";
    }
    peer.PublishAsync("api/v3/service/ack/" + gw, ack.Encode());
  });
  // Gateway and id are left empty on purpose: the checks on the decoded request show that the
  // collector fills them in, the id with 32 characters.
  iot::SetValueRequest w;
  w.DeviceID = "d1";
  w.PointID = "n";
  w.Value = "42";
  ASSERT_TRUE(collector_->SetValue(w));
  auto sent = peer.WaitMessage("api/v3/service/set_value/" + gw);
  ASSERT_TRUE(sent);
  auto req = iot::SetValueRequest::Decode(sent->second);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->GatewayID, gw);
  EXPECT_EQ(req->DeviceID, "d1");
  EXPECT_EQ(req->Value, "42");
  EXPECT_EQ(req->ID.size(), 32u);
  w.Value = "fail";
  auto refused = collector_->SetValue(w);
  ASSERT_FALSE(refused);
  // The peer's error text is handed to the caller as it is, without the code or a prefix.
  EXPECT_EQ(refused.error().What(), "device refused");
  iot::BatchSetValueRequest b;
  b.Devices["d1"]["n"] = "1";
  b.Devices["elsewhere"]["x"] = "1";  // not this channel's: skipped
  ASSERT_TRUE(collector_->BatchSetValue(b));
  // One batch call makes one message, however many points it names.
  EXPECT_EQ(peer.Count("api/v3/service/batch_set_value/" + gw), 1u);
  // Writes to virtual points stay local; unknown points are refused.
  const size_t set_sent = peer.Count("api/v3/service/set_value/" + gw);
  w.PointID = "v";
  w.Value = "5";
  ASSERT_TRUE(collector_->SetValue(w));
  w.PointID = "missing";
  auto missing = collector_->SetValue(w);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "point not found:missing");
  // The count is the same as before the two calls, so neither the virtual write nor the refused
  // one was published.
  EXPECT_EQ(peer.Count("api/v3/service/set_value/" + gw), set_sent);

  // Presence of another gateway leaves the channel's values alone; its own gateway's marks them offline.
  peer.Publish("api/v3/event/gw_state/other-" + gw, R"({"gatewayID":"other","state":0})");
  peer.Publish("api/v3/event/lwt/other-" + gw, "offline");
  peer.Publish("api/v3/event/gw_state/" + gw, R"({"gatewayID":"x","state":1})");
  // Nothing is supposed to happen here, so there is no event to wait for; the pause gives a wrong
  // reaction time to show.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Last("d1/t")->Quality, 0);
  peer.Publish("api/v3/event/gw_state/" + gw, R"({"gatewayID":")" + gw + R"(","state":0})");
  // The message names no devices, yet points of both d1 and d2 must turn offline, since the whole
  // gateway is gone.
  EXPECT_TRUE(WaitValue("d1/t", [](const iot::PointData& p) { return p.Quality == iot::kQualityOffline; }));
  EXPECT_TRUE(WaitValue("d2/s", [](const iot::PointData& p) { return p.Quality == iot::kQualityOffline; }));

  // After a stop, writes are refused with the row's address.
  StopCollector();
  Collector stopped(Row(Options("Corvane-V3", gw)));
  (void)stopped.Stop();
  // The request still names the missing point from above; with a known one, the error can only
  // come from the collector not running.
  w.PointID = "n";
  auto after = stopped.SetValue(w);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().What(), "mqtt collector not running: mqtt-row-address");
}

// Covers what differs in V1: its own topics, and writes that carry the same id under two keys so
// that a peer may echo either. Takes about ten seconds because it waits out a real timeout.
TEST_F(MqttChannelTest, V1WritesCarryBothIdsAndTimeOut) {
  if (Env("CORVANE_MQTT_ADDR").empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  const std::string gw = "gwV1-" + random::UUID().substr(0, 8);
  Peer peer(Env("CORVANE_MQTT_ADDR"));
  ASSERT_TRUE(peer.Ok());
  peer.Subscribe("api/v1/+/" + gw);
  Point("d1", "n", "int");
  auto o = Options("Corvane-V1", gw);
  o.ShareTopic = true;  // shared subscriptions still reach the handlers
  Run(o);
  ASSERT_TRUE(WaitState(true));
  std::this_thread::sleep_for(300ms);
  peer.Publish("api/v1/data/" + gw, R"([{"deviceID":"d1","fields":{"n":3}}])");
  EXPECT_TRUE(WaitValue("d1/n", [](const iot::PointData& p) { return p.Value.ToText() == "3"; }));
  peer.Publish("api/v1/real/" + gw, R"([{"deviceID":"d1","pointID":"n","value":4}])");
  EXPECT_TRUE(WaitValue("d1/n", [](const iot::PointData& p) { return p.Value.ToText() == "4"; }));

  // The v1 forwarding echoes "messageID" only.
  std::atomic<bool> answer{true};
  peer.OnMessage([&](const std::string& topic, const std::string& payload) {
    // The flag is atomic because the test changes it while the message callback may be reading it.
    if (topic != "api/v1/set/" + gw || !answer) return;
    auto j = ParseJson(payload);
    // Without a messageID no answer is sent, and the write would fail with a timeout.
    if (!j || !j->contains("messageID")) return;
    OrderedJson ack = {{"messageID", (*j)["messageID"]}, {"errCode", 0}};
    peer.PublishAsync("api/v1/ack/" + gw, Dump(ack));
  });
  iot::SetValueRequest w;
  w.DeviceID = "d1";
  w.PointID = "n";
  w.Value = "8";
  auto ok = collector_->SetValue(w);
  ASSERT_TRUE(ok) << ok.error().What();
  auto sent = peer.WaitMessage("api/v1/set/" + gw);
  ASSERT_TRUE(sent);
  auto j = ParseJson(sent->second);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["id"], (*j)["messageID"]);

  // From here on the peer still receives writes but stays silent, so the next one can only end by
  // timeout.
  answer = false;
  auto t0 = std::chrono::steady_clock::now();
  auto late = collector_->SetValue(w);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), "timeout");
  // A lower bound only: the write must really have waited, and a slow machine cannot fail the
  // test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9500ms);
}

// A mosquitto of the test's own, so it can be killed and started again.
class OwnBroker {
 public:
  // The stream is a temporary and closes at the end of the statement, so the configuration is
  // complete on disk before Start. With per-listener settings an option belongs to the listener
  // above it; a listener passed in as extra text must therefore bring its own allow_anonymous
  // line.
  OwnBroker(const corvane::testing::TempDir& dir, int port, const std::string& listener_extra)
      : conf_((dir / "mosquitto.conf").string()), port_(port) {
    std::ofstream(conf_) << "per_listener_settings true\nuser root\npersistence false\nlog_dest stdout\n"
                         << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                         << listener_extra;
  }
  // A started process is not yet a listening one, so this waits up to 5 s for the port to open.
  // Only the first listener is polled. It can be called again after Kill, since the configuration
  // and the port stay the same.
  bool Start() {
    if (!proc_.Start({"/usr/sbin/mosquitto", "-c", conf_})) return false;
    return Eventually([&] { return corvane::testing::PortOpen(port_); }, 5s);
  }
  void Kill() { proc_.Stop(); }

 private:
  std::string conf_;
  int port_;
  corvane::testing::ChildProcess proc_;
};

// The collector is started once and not touched again; going to disconnected and back has to be
// its own doing.
TEST_F(MqttChannelTest, BrokenConnectionMarksDisconnectedAndRecovers) {
  corvane::testing::TempDir dir("mqttc");
  // The port is picked once and used for both runs of the broker, because the collector keeps
  // trying the address it was given.
  const int port = corvane::testing::FreePort();
  OwnBroker broker(dir, port, "");
  ASSERT_TRUE(broker.Start());
  Point("d1", "n", "int");
  MQTTChannel o;
  o.Address = "mqtt://127.0.0.1:" + std::to_string(port);
  o.DataSpec = "Corvane-V3";
  o.GatewayID = "gwK";
  Run(o);
  ASSERT_TRUE(WaitState(true));
  broker.Kill();
  EXPECT_TRUE(WaitState(false, 15s));
  ASSERT_TRUE(broker.Start());
  EXPECT_TRUE(WaitState(true, 20s));
  // Subscriptions were made again on the new connection.
  std::this_thread::sleep_for(300ms);
  Peer peer("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(peer.Ok());
  // A value that arrives after the restart needs a live subscription, which the connected state
  // alone would not show.
  peer.Publish("api/v3/event/real/gwK", R"([{"deviceID":"d1","pointID":"n","value":11}])");
  EXPECT_TRUE(WaitValue("d1/n", [](const iot::PointData& p) { return p.Value.ToText() == "11"; }));
}

// Starts the same channel twice against one broker, first with roots that cannot verify its
// certificate and then with the right one, so the trust file is what makes the difference.
TEST_F(MqttChannelTest, TlsBrokerIsVerified) {
  const std::string ca = Env("CORVANE_MQTT_TLS_CA");
  if (ca.empty()) GTEST_SKIP() << "CORVANE_MQTT_TLS_CA is not set";
  // The server's certificate and key, and the client certificate used as the wrong root, are
  // expected in the directory of the CA file.
  const auto pki = std::filesystem::path(ca).parent_path();
  corvane::testing::TempDir dir("mqttc-tls");
  const int plain = corvane::testing::FreePort();
  const int tls = corvane::testing::FreePort();
  // The broker gets two listeners: a plain one for the peer and a TLS one for the collector.
  OwnBroker broker(dir, plain,
                   "listener " + std::to_string(tls) + " 127.0.0.1\nallow_anonymous true\ncafile " + ca +
                       "\ncertfile " + (pki / "server.crt").string() + "\nkeyfile " + (pki / "server.key").string() +
                       "\n");
  ASSERT_TRUE(broker.Start());
  // Start waited for the plain port only, so the TLS port is checked separately.
  ASSERT_TRUE(Eventually([&] { return corvane::testing::PortOpen(tls); }, 5s));
  Point("d1", "n", "int");
  MQTTChannel o;
  o.Address = "ssl://127.0.0.1:" + std::to_string(tls);
  o.DataSpec = "Corvane-V3";
  o.GatewayID = "gwT";

  // A broker whose certificate the trusted roots do not vouch for is never connected.
  ::setenv("SSL_CERT_FILE", (pki / "client.crt").string().c_str(), 1);
  Run(o);
  // Refusal shows only as a connection that does not come up, so the test has to sit out a fixed
  // time.
  std::this_thread::sleep_for(4s);
  {
    // The fixture's list of states is shared with the collector's callbacks, hence the lock.
    // Either no state was reported or the latest one is disconnected.
    std::lock_guard lk(mu_);
    EXPECT_TRUE(states_.empty() || !states_.back());
  }
  // The first collector must be gone before the trust file is changed and a second one is run.
  StopCollector();

  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  // The second run uses the other spelling of the TLS scheme, so both are tried against a real
  // listener.
  o.Address = "mqtts://127.0.0.1:" + std::to_string(tls);
  Run(o);
  ASSERT_TRUE(WaitState(true));
  std::this_thread::sleep_for(300ms);
  // The peer publishes on the plain port and the broker passes the message on, so the value
  // reaches the collector over TLS.
  Peer peer("127.0.0.1:" + std::to_string(plain));
  ASSERT_TRUE(peer.Ok());
  peer.Publish("api/v3/event/real/gwT", R"([{"deviceID":"d1","pointID":"n","value":5}])");
  EXPECT_TRUE(WaitValue("d1/n", [](const iot::PointData& p) { return p.Value.ToText() == "5"; }));
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace corvane::driver::mqtt::test
