// The MQTT settings routes driving the process-wide northbound forwarding against the test
// broker (CORVANE_MQTT_ADDR, and its TLS listener CORVANE_MQTT_TLS_*): a family switch moves the
// link and stops the former family, so the broker never sees the gateway's client ID twice; stop
// and restart; a TLS link from uploaded files.
#include "settings_fixture.h"
#include "transpond/helpers.h"
#include "transpond/transpond.h"

namespace corvane::web::settingstest {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Broker : public SettingsTest {
 protected:
  void Register() override {
    SettingsTest::Register();
    ctl::mqtt::Register();  // the process-wide families
  }
  config::Config BaseConfig() override {
    auto c = SettingsTest::BaseConfig();
    c.GatewayID = "gw-api-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                  std::to_string(::getpid());
    gw_ = c.GatewayID;
    return c;
  }
  void SetUp() override {
    addr_ = nbtest::Env("CORVANE_MQTT_ADDR");
    if (addr_.empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
    SettingsTest::SetUp();
  }
  void TearDown() override {
    transpond::transpond_v1::Stop();
    transpond::StopV3();
    SettingsTest::TearDown();
  }
  Fields Settings(const std::string& version, const std::string& addr, bool tls = false) {
    auto [host, port] = nbtest::SplitAddr(addr);
    return {{"enabled", "true"}, {"version", version}, {"host", host}, {"port", std::to_string(port)},
            {"keepAlive", "30"}, {"tls", tls ? "true" : "false"}};
  }
  bool Connected() { return Call("GET", "/api/v1/mqtt/info", user_).json()["data"]["connected"] == true; }
  std::string Lwt() const { return "api/v1/lwt/" + gw_; }
  std::string GwState() const { return "api/v3/event/gw_state/" + gw_; }
  static int State(const nbtest::Msg& m) { return Json::parse(m.payload, nullptr, false).value("state", -1); }

  std::string addr_, gw_;
};

TEST_F(Broker, AFamilySwitchMovesTheLinkAndStopsTheFormerFamily) {
  nbtest::Observer obs("tcp://" + addr_, {Lwt(), GwState()});
  ASSERT_EQ(FormCall("/api/v1/mqtt/settings", admin_, Settings("", addr_)).status, 200);
  ASSERT_TRUE(Eventually([&] { return Connected(); }, 15s));
  auto m = obs.Take(GwState(), 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(State(*m), 1);

  ASSERT_EQ(FormCall("/api/v1/mqtt/settings", admin_, Settings("CorvaneV1", addr_)).status, 200);
  m = obs.Take(GwState(), 10s);
  ASSERT_TRUE(m) << "the v3 link says goodbye";
  EXPECT_EQ(State(*m), 0);
  m = obs.Take(Lwt(), 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "online");
  ASSERT_TRUE(Eventually([&] { return Connected(); }, 15s));
  EXPECT_EQ(transpond::transpond_v3::Default().Current(), nullptr);
  // Both families use the gateway ID as client ID: were the former still running, the broker
  // would hand the ID back and forth between them.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(transpond::transpond_v1::Connected()) << "the v1 link dropped after " << i * 50 << " ms";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(obs.Take([](const std::string&) { return true; }, 500ms)) << "no further state changes";

  ASSERT_EQ(Call("POST", "/api/v1/mqtt/stop", admin_).status, 200);
  m = obs.Take(Lwt(), 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "offline");
  EXPECT_FALSE(Connected());
  EXPECT_TRUE(config::Get()->MQTT.Enabled);
  ASSERT_EQ(Call("POST", "/api/v1/mqtt/restart", admin_).status, 200);
  m = obs.Take(Lwt(), 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "online");
  ASSERT_TRUE(Eventually([&] { return Connected(); }, 15s));

  // And back: the v1 link goes offline, the v3 one comes up.
  ASSERT_EQ(FormCall("/api/v1/mqtt/settings", admin_, Settings("v3", addr_)).status, 200);
  m = obs.Take(Lwt(), 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "offline");
  m = obs.Take(GwState(), 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(State(*m), 1);
  ASSERT_TRUE(Eventually([&] { return Connected(); }, 15s));
  EXPECT_FALSE(transpond::transpond_v1::Connected());
}

TEST_F(Broker, ATlsLinkFromUploadedFiles) {
  const std::string tls = nbtest::Env("CORVANE_MQTT_TLS_ADDR");
  if (tls.empty()) GTEST_SKIP() << "CORVANE_MQTT_TLS_ADDR is not set";
  nbtest::Observer obs("tcp://" + addr_, {GwState()});
  // The listener wants a client certificate: without the files the link does not come up.
  ASSERT_EQ(FormCall("/api/v1/mqtt/settings", admin_, Settings("", tls, true)).status, 200);
  EXPECT_FALSE(Eventually([&] { return Connected(); }, 2s));

  auto r = FormCall("/api/v1/mqtt/settings", admin_, Settings("", tls, true),
                    {{"caFile", "ca.crt", nbtest::ReadFile(nbtest::Env("CORVANE_MQTT_TLS_CA"))},
                     {"certFile", "client.crt", nbtest::ReadFile(nbtest::Env("CORVANE_MQTT_TLS_CERT"))},
                     {"keyFile", "client.key", nbtest::ReadFile(nbtest::Env("CORVANE_MQTT_TLS_KEY"))}});
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* f : {"ca.crt", "client.crt", "client.key"}) EXPECT_EQ(Mode(work_ / "mqtt" / f), 0600u) << f;
  ASSERT_TRUE(Eventually([&] { return Connected(); }, 15s));
  std::optional<nbtest::Msg> m;
  ASSERT_TRUE(Eventually([&] { return (m = obs.Take(GwState(), 1s)) && State(*m) == 1; }, 10s));
}

}  // namespace
}  // namespace corvane::web::settingstest
