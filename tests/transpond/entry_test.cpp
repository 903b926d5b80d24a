// The forwarding entry: family choice, OPC UA slot, the v3 bus feeds; the store-backed services.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "cache/cache.h"
#include "helpers.h"
#include "models/models.h"
#include "service/store.h"
#include "transpond/transpond.h"

namespace corvane::transpond {
namespace {

using namespace std::chrono_literals;
using nbtest::WaitUntil;

// Tests how the Entry chooses between the v1 and v3 forwarders, drives the OPC UA server and
// subscribes to the bus for v3. The fixture wires real forwarders to one configuration, which
// tests alter through Set before calling Run, and counts OPC UA starts and stops with simple
// callbacks. Feeds reports the bus subscriptions. A separate test fills a temporary SQLite
// database and reads it back through StoreServices.
class TranspondEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLocalZone("Asia/Shanghai");
    // Test name and process id make the gateway id distinct, so topics of tests sharing a broker
    // don't mix.
    gw_ = std::string("nbentry-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
          std::to_string(getpid());
    cfg_.GatewayID = gw_;
    cfg_.SN = "SN";
    std::string addr = nbtest::Env("CORVANE_MQTT_ADDR");
    // Without a broker address the forwarders get port 1 on loopback. The tests that run in that
    // case check state and not delivered messages.
    auto [host, port] = addr.empty() ? std::pair<std::string, int>{"127.0.0.1", 1} : nbtest::SplitAddr(addr);
    cfg_.MQTT.Host = host;
    cfg_.MQTT.Port = port;
    cfg_.MQTT.KeepAlive = 30;
    // Hands out a copy made under the lock. A holder keeps a consistent snapshot while Set changes
    // cfg_, and the next request for the configuration sees the change.
    auto src = [this] {
      std::lock_guard lk(mu_);
      return std::make_shared<const config::Config>(cfg_);
    };
    transpond_v3::ForwarderOptions o3;
    o3.config = src;
    o3.first_retry = 300ms;
    transpond_v1::ForwarderOptions o1;
    o1.config = src;
    o1.first_retry = 300ms;
    o1.bus = &bus_;
    v3_ = std::make_unique<transpond_v3::Forwarder>(o3);
    v1_ = std::make_unique<transpond_v1::Forwarder>(o1);
    entry_ = std::make_unique<Entry>(*v3_, *v1_, src, &bus_);
    entry_->SetOpcUaServer(OpcUaServer{[this]() -> Result<> {
                                         ++opcua_runs_;
                                         return {};
                                       },
                                       [this] { ++opcua_stops_; }});
  }
  // The entry goes first because it was built with references to both forwarders. The bus is a
  // member and outlives all three.
  void TearDown() override {
    entry_.reset();
    v1_.reset();
    v3_.reset();
  }
  void Set(const std::function<void(config::Config&)>& f) {
    std::lock_guard lk(mu_);
    f(cfg_);
  }
  // Sums four topics, so the tests can expect 0 when v3 is not fed and 4 when it is.
  size_t Feeds() const {
    return bus_.SubscriptionCount(eventbus::kTopicDeviceState) + bus_.SubscriptionCount(eventbus::kTopicDataChannelState) +
           bus_.SubscriptionCount(eventbus::kTopicCloudRealtimeData) + bus_.SubscriptionCount(eventbus::kTopicSerialData);
  }

  std::mutex mu_;
  config::Config cfg_;
  std::string gw_;
  eventbus::Bus bus_;
  std::unique_ptr<transpond_v3::Forwarder> v3_;
  std::unique_ptr<transpond_v1::Forwarder> v1_;
  std::unique_ptr<Entry> entry_;
  std::atomic<int> opcua_runs_{0}, opcua_stops_{0};
};

TEST_F(TranspondEntry, MqttDisabledStartsOnlyTheOpcUaServer) {
  // emplace creates the optional OPC UA section, which has to exist before its flag can be set.
  Set([](config::Config& c) { c.OPCUA.emplace().Enabled = true; });
  EXPECT_TRUE(entry_->Run());
  EXPECT_EQ(opcua_runs_, 1);
  EXPECT_FALSE(v3_->Current());
  EXPECT_FALSE(v1_->Current());
  EXPECT_EQ(Feeds(), 0u);
  entry_->Stop();  // still stops the OPC UA server
  EXPECT_EQ(opcua_stops_, 1);

  Set([](config::Config& c) { c.OPCUA.emplace().Enabled = false; });
  EXPECT_TRUE(entry_->Run());
  // Still 1 from the first Run: a disabled section doesn't start the server again.
  EXPECT_EQ(opcua_runs_, 1);
}

TEST_F(TranspondEntry, VersionV1RunsTheV1FamilyOnly) {
  Set([](config::Config& c) {
    c.MQTT.Enabled = true;
    c.MQTT.Version = "CorvaneV1";
  });
  EXPECT_TRUE(entry_->Run());
  EXPECT_TRUE(v1_->Current());
  EXPECT_FALSE(v3_->Current());
  EXPECT_FALSE(entry_->V3Subscribed());
  // The v3 entry points succeed without starting anything while the configured version is v1, so a
  // caller needn't check the version first.
  EXPECT_TRUE(entry_->RunV3());  // does nothing for "CorvaneV1"
  EXPECT_FALSE(v3_->Current());
  EXPECT_TRUE(entry_->ResetV3());  // only stops
  EXPECT_FALSE(v3_->Current());
  entry_->Stop();
  EXPECT_EQ(bus_.SubscriptionCount(eventbus::kTopicDeviceState), 0u);

  // An empty gateway id must come back as an error from Run itself and not as a later connection
  // failure.
  Set([](config::Config& c) { c.GatewayID.clear(); });
  auto r = entry_->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "config gateway id is empty");
}

TEST_F(TranspondEntry, V3FeedsFollowRunAndStop) {
  std::string addr = nbtest::Env("CORVANE_MQTT_ADDR");
  // The rest needs a real broker to carry messages from the forwarder to the observer, so the test
  // is skipped without one.
  if (addr.empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  Set([](config::Config& c) {
    c.MQTT.Enabled = true;
    c.MQTT.Version = "";
  });
  // The observer subscribes before Run, so nothing the forwarder publishes can come too early for
  // it.
  nbtest::Observer obs("tcp://" + addr, {transpond_v3::topic::Real(gw_), transpond_v3::topic::Serial(gw_),
                                         transpond_v3::topic::DevState(gw_, "d1"),
                                         transpond_v3::topic::ChanState(gw_, "c1")});
  ASSERT_TRUE(entry_->Run());
  EXPECT_TRUE(entry_->V3Subscribed());
  EXPECT_EQ(Feeds(), 4u);
  // Events are published only after the connection is up, so the result doesn't depend on what
  // happens to data sent before that.
  ASSERT_TRUE(WaitUntil([&] { return v3_->Connected(); }));

  iot::PointData p;
  p.DeviceID = "d1";
  p.PointID = "p";
  p.Value = Value(int64_t{3});
  p.Timestamp = Time::Local(2024, 1, 1);
  // One event goes to each of the four feeds. Feeds() gives only their sum; the four Take calls
  // below show that each one reaches its own topic.
  bus_.Publish(eventbus::CloudRealtimeDataEvent(std::vector<iot::PointData>{p}));
  iot::SerialData sd;
  sd.DeviceID = "d1";
  bus_.Publish(eventbus::SerialDataEvent(std::vector<iot::SerialData>{sd}));
  iot::DeviceState ds;
  ds.DeviceID = "d1";
  bus_.Publish(eventbus::DeviceStateEvent(ds));
  bus_.Publish(eventbus::DataChannelStateEvent(iot::ChannelState{gw_, "c1", true, true, Time::Local(2024, 1, 1)}));
  EXPECT_TRUE(obs.Take(transpond_v3::topic::Real(gw_), 5s));
  EXPECT_TRUE(obs.Take(transpond_v3::topic::Serial(gw_), 5s));
  EXPECT_TRUE(obs.Take(transpond_v3::topic::DevState(gw_, "d1"), 5s));
  EXPECT_TRUE(obs.Take(transpond_v3::topic::ChanState(gw_, "c1"), 5s));

  entry_->StopV3();
  EXPECT_EQ(Feeds(), 0u);
  EXPECT_FALSE(v3_->Current());
  // With v3 configured, ResetV3 stops and starts again, so the four feeds return; under v1 it only
  // stopped.
  ASSERT_TRUE(entry_->ResetV3());
  EXPECT_EQ(Feeds(), 4u);
  ASSERT_TRUE(WaitUntil([&] { return v3_->Connected(); }));
  // The version changed to v1 while v3 ran: Stop still ends the v3 forwarding.
  Set([](config::Config& c) { c.MQTT.Version = "CorvaneV1"; });
  entry_->Stop();
  EXPECT_EQ(Feeds(), 0u);
  EXPECT_FALSE(v3_->Current());
  // One stop in total: StopV3 and ResetV3 left the OPC UA server alone, and only the full Stop
  // reached it.
  EXPECT_EQ(opcua_stops_, 1);
  // Restores v3 so that the next Run takes the path that requires the serial number.
  Set([](config::Config& c) { c.MQTT.Version = ""; });

  Set([](config::Config& c) { c.SN.clear(); });
  auto r = entry_->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "config SN is empty");
}

TEST(TranspondStoreServices, ReadTheConfigurationDatabaseAndCache) {
  SetLocalZone("Asia/Shanghai");
  nbtest::TempDir tmp("store");
  service::StartOptions so;
  so.DatabaseType = "SQLite";
  so.DataBaseName = "nb-transpond";
  so.DataDir = tmp.path().string();
  so.OriginalUsername = "admin";
  so.DefaultAdminPassword = "pw-for-test";
  ASSERT_TRUE(service::Start(so));
  auto db = models::DB();
  ASSERT_TRUE(db);
  const Time t = Time::Local(2024, 4, 1, 10, 0, 0);
  // c2 is inserted first, so the expected order c1, c2, c3 can't come from insertion order. c3 is
  // stored without a change time and must read back as having none, not as a zero time.
  for (auto [id, name, disabled, with_time] : {std::tuple{"c2", "beta", false, true}, std::tuple{"c1", "alpha", true, true},
                                              std::tuple{"c3", "gamma", false, false}}) {
    ASSERT_TRUE(db->Exec("INSERT INTO `data_channels` (`id`,`name`,`protocol`,`running`,`connected`,`state_change_time`,"
                         "`disabled`) VALUES (?,?,?,?,?,?,?)",
                         {id, name, "Modbus TCP", true, false, with_time ? Value(t) : Value(), disabled}));
  }
  // The middle point has the edge flag set and must be missing from the forwarded points, which
  // leaves d.a and e.c.
  for (auto [dev, pt, edge] : {std::tuple{"d", "a", false}, std::tuple{"d", "b", true}, std::tuple{"e", "c", false}}) {
    ASSERT_TRUE(db->Exec("INSERT INTO `device_points` (`device_id`,`point_id`,`name`,`type`,`access_mode`,`edge`) "
                         "VALUES (?,?,?,?,?,?)",
                         {dev, pt, pt, "int", "rw", edge}));
  }
  auto s = StoreServices();
  auto ch = s.ListChannels();
  ASSERT_TRUE(ch) << ch.error().What();
  ASSERT_EQ(ch->size(), 3u);
  EXPECT_EQ((*ch)[0].ID, "c1");  // ordered by name
  EXPECT_TRUE((*ch)[0].Disabled);
  EXPECT_EQ((*ch)[1].ID, "c2");
  EXPECT_TRUE((*ch)[1].Running);
  ASSERT_TRUE((*ch)[1].StateChangeTime);
  EXPECT_EQ((*ch)[1].StateChangeTime->UnixMilli(), t.UnixMilli());
  EXPECT_FALSE((*ch)[2].StateChangeTime);

  auto pts = s.ListForwardedPoints();
  ASSERT_TRUE(pts);
  std::vector<std::string> keys;
  for (const auto& r : *pts) keys.push_back(r->DeviceID + "." + r->PointID);
  // Sorted here because the test makes no claim about the order in which the points are returned.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"d.a", "e.c"}));

  iot::PointData pd;
  pd.DeviceID = "d";
  pd.PointID = "a";
  pd.Value = Value(int64_t{9});
  // Point values come from the cache and not from the database: this value becomes visible through
  // GetPointData without any insert, and an id that was not saved gives an empty result.
  cache::SavePointDatas({pd});
  auto got = s.GetPointData("d", "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, Value(int64_t{9}));
  EXPECT_FALSE(s.GetPointData("d", "zz"));

  s.UpdateActiveTime(t);
  EXPECT_EQ(s.GetLastActiveTime().UnixMilli(), t.UnixMilli());
  EXPECT_FALSE(s.SetValue);  // the write router is start-up's to fill
  service::Stop();
}

}  // namespace
}  // namespace corvane::transpond
