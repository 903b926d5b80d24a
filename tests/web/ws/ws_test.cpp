// The live-update service over real sockets: a websocket client of our own (ws_client.h) talks
// to the web server on loopback; values, states, lines and messages are published on the buses
// the gateway uses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "driver/channel_logger.h"
#include "eventbus/eventbus.h"
#include "eventbus/logbus.h"
#include "log/log.h"
#include "web/fixture.h"
#include "web/io_fixture.h"
#include "web/web.h"
#include "web/ws/ws_client.h"
#include "web/ws2/ws2.h"
#include "support/fuzz.h"
#include "support/ports.h"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WsClient;

using ::corvane::testing::FreePort;

// Keeps the entries of the process logger for the assertions.
class Captured final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return log::LevelsUpTo(log::Level::Debug); }
  Result<> Fire(const log::Entry& e) override {
    std::lock_guard lk(mu);
    entries.push_back(e);
    return {};
  }
  // Entries with this message.
  std::vector<log::Entry> With(const std::string& msg) {
    std::lock_guard lk(mu);
    std::vector<log::Entry> out;
    for (const auto& e : entries)
      if (e.message == msg) out.push_back(e);
    return out;
  }
  std::mutex mu;
  std::vector<log::Entry> entries;
};

std::shared_ptr<Captured> Capture() {
  static auto hook = [] {
    auto h = std::make_shared<Captured>();
    log::Std().AddHook(h);
    log::Std().SetLevel(log::Level::Debug);
    log::Std().SetOutput([](std::string_view) {});
    return h;
  }();
  return hook;
}

iot::PointData Point(std::string dev, std::string point, Value v, Time ts = Time::Now()) {
  iot::PointData p;
  p.DeviceID = std::move(dev);
  p.PointID = std::move(point);
  p.Value = std::move(v);
  p.Timestamp = ts;
  return p;
}

void PublishPoint(iot::PointData p) { eventbus::Publish(eventbus::DeviceDataEvent(std::move(p))); }

class WsTest : public ::testing::Test {
 protected:
  void Start(ws2::Settings s = {}) {
    log_ = Capture();
    users_ = std::make_shared<testing::FakeUsers>();
    users_->Add("admin", "admin", "pw");
    auto o = testing::TestOptions(users_);
    o.Io = &testing::RunningIo();
    o.ListenHost = "127.0.0.1";
    o.Port = port_ = FreePort();
    o.Websocket = ws2::NewService(s);
    ASSERT_TRUE(web::Run(o));
    auto token = authz::Store()->GenerateToken({"admin", Time::Now(), false, ""});
    ASSERT_TRUE(token);
    token_ = *token;
  }
  void TearDown() override { (void)web::Shutdown(Clock::now() + 5s); }

  std::unique_ptr<WsClient> Connect(int rcvbuf = 0) {
    auto c = std::make_unique<WsClient>(port_, rcvbuf);
    EXPECT_TRUE(c->ok());
    std::string head = c->Upgrade("?page_token=" + token_);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    return c;
  }
  static void Send(WsClient& c, const std::string& type, const std::string& topic) {
    ASSERT_TRUE(c.SendText(Json{{"type", type}, {"topic", topic}, {"payload", nullptr}}.dump()));
  }
  // The items of the next batch frame, checking the frame's shape.
  static std::optional<Json> NextBatch(WsClient& c, std::chrono::milliseconds wait = 2000ms) {
    auto f = c.Next(wait);
    if (!f) return std::nullopt;
    EXPECT_EQ(f->opcode, 0x1);
    EXPECT_TRUE(f->payload.starts_with(R"({"type":"batch","payload":[)")) << f->payload.substr(0, 80);
    Json j = Json::parse(f->payload, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.size() == 2 && j["payload"].is_array()) << f->payload.substr(0, 200);
    return j["payload"];
  }
  // Waits until the service has subscribed (the bus has the topic).
  static void WaitTopic(eventbus::Bus& bus, std::string_view topic, size_t count = 1) {
    auto until = Clock::now() + 3s;
    while (bus.SubscriptionCount(topic) < count && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(bus.SubscriptionCount(topic), count) << topic;
  }
  // Waits until the connections hold this many device subscriptions.
  static void WaitDevices(size_t count) {
    auto until = Clock::now() + 3s;
    while (ws2::DeviceSubscriptionCount() != count && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(ws2::DeviceSubscriptionCount(), count);
  }

  std::shared_ptr<Captured> log_;
  std::shared_ptr<testing::FakeUsers> users_;
  int port_ = 0;
  std::string token_;
};

TEST_F(WsTest, UpgradeWithoutTokenGets401AndNoWebsocket) {
  Start();
  WsClient c(port_);
  std::string head = c.Upgrade("");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 401")) << head;
  EXPECT_NE(c.Rest().find(R"({"code":"login_3","msg":"user not login"})"), std::string::npos);
  WsClient bad(port_);
  EXPECT_TRUE(bad.Upgrade("?page_token=forged").starts_with("HTTP/1.1 401"));
}

TEST_F(WsTest, DeviceValuesCachedFirstThenLive) {
  Start();
  const int64_t ms = 1700000000123;
  cache::SavePointDatas({Point("dev1", "p1", Value(int64_t{11}), Time::FromUnixMilli(ms)),
                         Point("dev1", "p2.x", Value("text"), Time()), Point("dev2", "p1", Value(int64_t{99}))});
  auto c = Connect();
  auto before = Time::Now().UnixMilli();
  Send(*c, "subscribe", "rtdb.dev1.*");
  auto first = NextBatch(*c);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u) << first->dump();
  std::map<std::string, Json> got;
  for (const auto& it : *first) got[it["topic"]] = it["payload"];
  ASSERT_TRUE(got.contains("rtdb.dev1.p1") && got.contains("rtdb.dev1.p2.x")) << first->dump();
  EXPECT_EQ(got["rtdb.dev1.p1"]["value"], 11);
  EXPECT_EQ(got["rtdb.dev1.p1"]["deviceID"], "dev1");
  // A cached value without a time is sent with the time of the subscription.
  auto stamped = Time::ParseRfc3339(got["rtdb.dev1.p2.x"]["timestamp"].get<std::string>());
  ASSERT_TRUE(stamped);
  EXPECT_GE(stamped->UnixMilli(), before - 1000);
  EXPECT_LE(stamped->UnixMilli(), Time::Now().UnixMilli());

  WaitTopic(eventbus::SystemBus(), eventbus::kTopicDeviceData);
  auto t0 = Clock::now();
  PublishPoint(Point("dev2", "p1", Value(int64_t{1})));  // another device: not relayed
  PublishPoint(Point("dev1", "p3", Value(int64_t{7}), Time::FromUnixMilli(ms)));
  auto f = c->Next(2s);
  auto latency = Clock::now() - t0;
  ASSERT_TRUE(f);
  EXPECT_LT(latency, 600ms);
  // The frame byte for byte.
  EXPECT_EQ(f->payload, std::string(R"({"type":"batch","payload":[{"topic":"rtdb.dev1.p3","payload":)") +
                            iot::PointData(Point("dev1", "p3", Value(int64_t{7}), Time::FromUnixMilli(ms))).Encode() +
                            "}]}");
}

TEST_F(WsTest, PointTopicsThatCannotBeServedAndRepeatedSubscriptions) {
  Start();
  cache::SavePointDatas({Point("dev5", "p1", Value(int64_t{5}))});
  auto c = Connect();
  Send(*c, "subscribe", "rtdb.*.p1");
  Send(*c, "subscribe", "rtdb.dev5");
  Send(*c, "subscribe", "rtdb.dev5.p1");
  Send(*c, "subscribe", "rtdb.dev5.p1");
  Send(*c, "subscribe", "rtdb.dev5.none");  // no cached value: nothing first
  // The cached value twice (one frame: both arrive within one flush period, or two frames).
  std::vector<std::string> topics;
  while (topics.size() < 2) {
    auto b = NextBatch(*c);
    ASSERT_TRUE(b);
    for (const auto& it : *b) topics.push_back(it["topic"]);
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"rtdb.dev5.p1", "rtdb.dev5.p1"}));
  EXPECT_EQ(log_->With("不支持订阅所有设备实时数据").size(), 1u);
  // The live subscription exists once per topic: one relay of a new value.
  WaitDevices(2);  // p1, none
  PublishPoint(Point("dev5", "p1", Value(int64_t{6})));
  auto live = NextBatch(*c);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 1u) << live->dump();
  EXPECT_EQ((*live)[0]["payload"]["value"], 6);
  EXPECT_FALSE(c->Next(700ms));
  // Unsubscribing ends the relay; a topic that is not held is no error.
  Send(*c, "unsubscribe", "rtdb.dev5.p1");
  Send(*c, "unsubscribe", "rtdb.never");
  WaitDevices(1);
  PublishPoint(Point("dev5", "p1", Value(int64_t{8})));
  EXPECT_FALSE(c->Next(700ms));
}

TEST_F(WsTest, ValuesAreBatchedEvery500msOrPer200) {
  Start();
  auto c = Connect();
  Send(*c, "subscribe", "rtdb.burst.*");
  WaitTopic(eventbus::SystemBus(), eventbus::kTopicDeviceData);
  for (int i = 0; i < 10; ++i) PublishPoint(Point("burst", "p" + std::to_string(i), Value(int64_t{i})));
  auto ten = NextBatch(*c);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->size(), 10u);

  auto t0 = Clock::now();
  for (int i = 0; i < 250; ++i) PublishPoint(Point("burst", "q", Value(int64_t{i})));
  auto a = NextBatch(*c);
  auto b = NextBatch(*c);
  auto elapsed = Clock::now() - t0;
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 200u);
  ASSERT_EQ(b->size(), 50u);
  EXPECT_LT(elapsed, 600ms);
  // In publication order.
  EXPECT_EQ((*a)[0]["payload"]["value"], 0);
  EXPECT_EQ((*a)[199]["payload"]["value"], 199);
  EXPECT_EQ((*b)[49]["payload"]["value"], 249);
}

TEST_F(WsTest, ChannelStatesLogLinesAndCustomMessages) {
  Start();
  eventbus::logbus::LogBus();
  log::Std().AddHook(eventbus::logbus::NewHook());
  auto c = Connect();
  Send(*c, "subscribe", "datachannel.state");
  Send(*c, "subscribe", "logs");  // begins with "log": the system log under this topic
  Send(*c, "subscribe", "weather");
  Send(*c, "subscribe", "deviceState.dev1");
  Send(*c, "subscribe", "alert");
  WaitTopic(eventbus::SystemBus(), eventbus::CustomTopic("weather"));
  WaitTopic(eventbus::SystemBus(), eventbus::kTopicDataChannelState);
  WaitTopic(eventbus::logbus::LogBus(), eventbus::logbus::kTopicLog);
  EXPECT_FALSE(eventbus::SystemBus().HasTopic(eventbus::CustomTopic("deviceState.dev1")));
  EXPECT_FALSE(eventbus::SystemBus().HasTopic(eventbus::CustomTopic("alert")));

  iot::ChannelState st;
  st.GatewayID = "gw1";
  st.ChannelID = "ch9";
  st.Running = false;
  st.Connected = false;
  st.Timestamp = Time::FromUnixMilli(1700000000000);
  eventbus::Publish(eventbus::DataChannelStateEvent(st));
  eventbus::Publish(eventbus::CustomMsgEvent("weather", Value("rain")));
  log::Module("pump").Info("ws-log-marker {}", 42);

  std::map<std::string, std::vector<Json>> got;
  auto until = Clock::now() + 3s;
  while ((got["datachannel.state"].empty() || got["weather"].empty() || got["logs"].empty()) && Clock::now() < until) {
    auto b = NextBatch(*c, 1000ms);
    if (!b) break;
    for (const auto& it : *b) got[it["topic"]].push_back(it["payload"]);
  }
  ASSERT_EQ(got["datachannel.state"].size(), 1u);
  EXPECT_EQ(got["datachannel.state"][0],
            Json::parse(R"({"gatewayID":"gw1","channelID":"ch9","running":false,"connected":false,"timestamp":")" +
                        st.Timestamp.Rfc3339Nano() + "\"}"));
  ASSERT_EQ(got["weather"].size(), 1u);
  EXPECT_EQ(got["weather"][0], "rain");
  bool marker = false;
  for (const auto& line : got["logs"]) {
    std::string s = line;
    if (s.find("msg=\"ws-log-marker 42\"") != std::string::npos) {
      marker = true;
      EXPECT_NE(s.find("module=pump"), std::string::npos) << s;
      EXPECT_TRUE(s.ends_with("\n"));
    }
  }
  EXPECT_TRUE(marker);
  for (const auto& [topic, items] : got) EXPECT_TRUE(topic == "datachannel.state" || topic == "weather" || topic == "logs") << topic;
}

TEST_F(WsTest, ChannelCommandInspectsTheChannel) {
  Start();
  auto c = Connect();
  auto hook = driver::LoadOrStoreHook("ch1");
  Send(*c, "subscribe", "channelCommand");  // no channel ID: nothing
  Send(*c, "subscribe", "channelCommand.ch1.extra");
  WaitTopic(eventbus::SystemBus(), eventbus::ChannelCmdTopic("ch1"));
  EXPECT_TRUE(hook->Inspect());
  EXPECT_FALSE(driver::LoadOrStoreHook("")->Inspect());
  auto logger = driver::NewChannelLogger("ch1", "Modbus TCP", "line 1");
  logger->entry.Info("pump started");
  auto b = NextBatch(*c);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0]["topic"], "channelCommand.ch1");
  std::string line = (*b)[0]["payload"];
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} pump started)"))) << line;
  // Unsubscribed by the topic as sent: the inspection goes off.
  Send(*c, "unsubscribe", "channelCommand.ch1.extra");
  auto until = Clock::now() + 2s;
  while (hook->Inspect() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(hook->Inspect());
  EXPECT_FALSE(eventbus::SystemBus().HasTopic(eventbus::ChannelCmdTopic("ch1")));
  // Closing the connection ends its inspections too.
  Send(*c, "subscribe", "channelCommand.ch2");
  WaitTopic(eventbus::SystemBus(), eventbus::ChannelCmdTopic("ch2"));
  EXPECT_TRUE(driver::LoadOrStoreHook("ch2")->Inspect());
  c.reset();
  until = Clock::now() + 3s;
  while (driver::LoadOrStoreHook("ch2")->Inspect() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(driver::LoadOrStoreHook("ch2")->Inspect());
  EXPECT_FALSE(eventbus::SystemBus().HasTopic(eventbus::ChannelCmdTopic("ch2")));
}

TEST_F(WsTest, ClientMessagesAreBoundedAndMustBeJson) {
  Start();
  // 1024 bytes are read.
  {
    auto c = Connect();
    std::string msg = Json{{"type", "subscribe"}, {"topic", "limit1024"}}.dump();
    msg.append(1024 - msg.size(), ' ');
    ASSERT_EQ(msg.size(), 1024u);
    ASSERT_TRUE(c->SendText(msg));
    WaitTopic(eventbus::SystemBus(), eventbus::CustomTopic("limit1024"));
    eventbus::Publish(eventbus::CustomMsgEvent("limit1024", Value(int64_t{1})));
    auto b = NextBatch(*c);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)[0]["topic"], "limit1024");
  }
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"1025 bytes", [] {
         std::string m = Json{{"type", "subscribe"}, {"topic", "limit1025"}}.dump();
         m.append(1025 - m.size(), ' ');
         return m;
       }()},
      {"not JSON", "subscribe please"},
      {"not an object", "[1,2]"},
  };
  for (const auto& tc : cases) {
    auto c = Connect();
    ASSERT_TRUE(c->SendText(tc.message)) << tc.name;
    auto f = c->Next(3s);
    EXPECT_FALSE(f) << tc.name;
    EXPECT_TRUE(c->closed()) << tc.name;
  }
  EXPECT_FALSE(eventbus::SystemBus().HasTopic(eventbus::CustomTopic("limit1025")));
  EXPECT_FALSE(log_->With("ws disconnected").empty());
}

TEST_F(WsTest, PongsKeepTheConnectionAndSilenceEndsIt) {
  ws2::Settings s;
  s.ping_period = 150ms;
  s.read_wait = 500ms;
  Start(s);
  auto alive = Connect();
  auto mute = Connect();
  mute->auto_pong = false;
  Send(*alive, "subscribe", "keepalive");
  WaitTopic(eventbus::SystemBus(), eventbus::CustomTopic("keepalive"));
  // The client sends nothing but pongs for three read deadlines.
  std::thread muteReader([&] { (void)mute->Next(3s); });
  EXPECT_FALSE(alive->Next(1600ms));
  EXPECT_FALSE(alive->closed());
  EXPECT_GE(alive->pings, 5);
  eventbus::Publish(eventbus::CustomMsgEvent("keepalive", Value("still here")));
  auto b = NextBatch(*alive);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[0]["payload"], "still here");
  muteReader.join();
  EXPECT_TRUE(mute->closed());
  EXPECT_GE(mute->pings, 1);
}

TEST_F(WsTest, SlowClientIsClosedWithoutDelayingThePublisher) {
  Start();
  auto slow = Connect(2048);
  auto healthy = Connect();
  Send(*slow, "subscribe", "rtdb.slow.*");
  Send(*healthy, "subscribe", "rtdb.slow.*");
  WaitDevices(2);
  constexpr int kValues = 20000;
  std::atomic<int> received{0};
  std::atomic<bool> sawLast{false};
  std::thread reader([&] {
    // Counts items on the raw text: parsing every frame would make this client the slow one.
    auto until = Clock::now() + 30s;
    while (!sawLast && Clock::now() < until) {
      auto f = healthy->Next(2000ms);
      if (!f) continue;
      for (size_t at = f->payload.find(R"({"topic":)"); at != std::string::npos; at = f->payload.find(R"({"topic":)", at + 1))
        ++received;
      if (f->payload.find(R"("value":"last")") != std::string::npos) sawLast = true;
    }
  });
  // About 5,000 values a second of 1 KiB each; the slow client reads nothing.
  const std::string big(1024, 'v');
  Clock::duration worst{};
  auto t0 = Clock::now();
  for (int i = 0; i < kValues; ++i) {
    auto p = Point("slow", "p" + std::to_string(i % 50), Value(i + 1 == kValues ? std::string("last") : big));
    auto s = Clock::now();
    PublishPoint(std::move(p));
    worst = std::max(worst, Clock::now() - s);
    if (i % 50 == 49) std::this_thread::sleep_for(10ms);
  }
  auto total = Clock::now() - t0;
  reader.join();
  EXPECT_LT(worst, 500ms);  // a waiting publisher would stand 10 s per item
  EXPECT_LT(total, 15s);  // about 4 s of it the pauses above
  EXPECT_TRUE(sawLast);
  EXPECT_EQ(received.load(), kValues);
  auto warned = log_->With("maybe blocked in ws write channel");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields["module"].AsString(), "ws");
  EXPECT_TRUE(warned[0].fields.contains("id"));
  // The slow connection was closed: after what the buffers held, the stream ends.
  auto until = Clock::now() + 10s;
  while (slow->Next(2s) && Clock::now() < until) {
  }
  EXPECT_TRUE(slow->closed());
  WaitDevices(1);
}

// A page subscribes to all its devices at once: more cached values than the queue holds. Each
// arrives once, the connection stays, and the live values follow. All device subscriptions of
// all connections share one subscription of the bus.
TEST_F(WsTest, PageSubscribingToManyDevicesAtOnceGetsEveryCachedValue) {
  ws2::Settings s;
  s.queue_limit = 300;
  Start(s);
  constexpr int kDevices = 30, kPoints = 50;
  for (int d = 0; d < kDevices; ++d) {
    std::vector<iot::PointData> list;
    for (int p = 0; p < kPoints; ++p)
      list.push_back(Point("page" + std::to_string(d), "p" + std::to_string(p), Value(int64_t{d * 1000 + p})));
    cache::SavePointDatas(std::move(list));
  }
  auto c = Connect();
  auto other = Connect();
  for (int d = 0; d < kDevices; ++d) Send(*c, "subscribe", "rtdb.page" + std::to_string(d) + ".*");
  Send(*other, "subscribe", "rtdb.page7.p3");
  std::map<std::string, int> seen;
  auto until = Clock::now() + 15s;
  while (seen.size() < kDevices * kPoints && Clock::now() < until) {
    auto b = NextBatch(*c);
    if (!b) break;
    for (const auto& it : *b) {
      std::string topic = it["topic"];
      ++seen[topic];
      EXPECT_EQ(it["payload"]["deviceID"].get<std::string>() + "." + it["payload"]["pointID"].get<std::string>(), topic.substr(5));
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kDevices * kPoints));
  for (const auto& [topic, n] : seen) EXPECT_EQ(n, 1) << topic;
  EXPECT_FALSE(c->closed());
  EXPECT_TRUE(log_->With("maybe blocked in ws write channel").empty());

  WaitDevices(kDevices + 1);
  EXPECT_EQ(eventbus::SystemBus().SubscriptionCount(eventbus::kTopicDeviceData), 1u);
  auto cached = NextBatch(*other);
  ASSERT_TRUE(cached && cached->size() == 1u);
  const int64_t ms = 1700000000456;
  PublishPoint(Point("page7", "p3", Value(int64_t{-1}), Time::FromUnixMilli(ms)));
  const std::string expected = std::string(R"({"type":"batch","payload":[{"topic":"rtdb.page7.p3","payload":)") +
                               Point("page7", "p3", Value(int64_t{-1}), Time::FromUnixMilli(ms)).Encode() + "}]}";
  for (auto* client : {c.get(), other.get()}) {
    auto f = client->Next(2s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, expected);
  }
  c.reset();
  other.reset();
  WaitDevices(0);
  EXPECT_FALSE(eventbus::SystemBus().HasTopic(eventbus::kTopicDeviceData));
}

// A client that subscribes to many devices and reads none of their cached values is closed
// after the write deadline; its subscriptions end.
TEST_F(WsTest, ClientThatReadsNoCachedValuesIsClosed) {
  ws2::Settings s;
  s.queue_limit = 300;
  s.write_wait = 1000ms;
  Start(s);
  // 8 MB: more than the socket buffers take.
  const std::string big(4096, 'c');
  for (int d = 0; d < 40; ++d) {
    std::vector<iot::PointData> list;
    for (int p = 0; p < 50; ++p) list.push_back(Point("mute" + std::to_string(d), "p" + std::to_string(p), Value(big)));
    cache::SavePointDatas(std::move(list));
  }
  auto stalled = Connect(2048);
  for (int d = 0; d < 40; ++d) Send(*stalled, "subscribe", "rtdb.mute" + std::to_string(d) + ".*");
  std::this_thread::sleep_for(4s);  // reads nothing for several write deadlines
  auto until = Clock::now() + 10s;
  while (stalled->Next(2s) && Clock::now() < until) {
  }
  EXPECT_TRUE(stalled->closed());
  WaitDevices(0);
}

// Mutated frame streams from clients (lengths, opcodes, reserved bits, fragments, control frames,
// messages past the limit, client messages that are not what the service reads): the frame reader
// is Beast's; what the service adds is its message limit, the client message decoding and the
// topic dispatch. Each stream goes on a connection of its own, closed after it; afterwards no
// subscription of those connections is left and the service still serves a new one.
TEST_F(WsTest, FuzzedClientStreamsLeaveTheServiceWhole) {
  Start();
  auto frame = [](uint8_t first, std::string_view payload) {
    std::string f(1, static_cast<char>(first));
    const size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
  };
  auto msg = [](const std::string& type, const std::string& topic) {
    return Json{{"type", type}, {"topic", topic}, {"payload", nullptr}}.dump();
  };
  const std::vector<std::string> seeds = {
      frame(0x81, msg("subscribe", "rtdb.fuzzdev.p1")),
      frame(0x81, msg("subscribe", "rtdb.fuzzdev.*")) + frame(0x81, msg("unsubscribe", "rtdb.fuzzdev.*")),
      frame(0x01, R"({"type":"subsc)") + frame(0x89, "ping") + frame(0x80, R"(ribe","topic":"log"})"),
      frame(0x81, msg("subscribe", "channelCommand.nochannel")) + frame(0x81, msg("subscribe", "datachannel.state")),
      frame(0x81, msg("subscribe", "custom-topic")) + frame(0x88, std::string("\x03\xe8" "bye", 5)),
      frame(0x82, msg("subscribe", "binary")),
      frame(0x81, msg("subscribe", "x") + std::string(1020, ' ')),  // past the 1024-byte limit
      frame(0x81, R"({"type":["subscribe"],"topic":7})"),
  };
  corvane::testing::FuzzSeeds(seeds, 300, 20261231, [&](const std::string& in) {
    auto c = Connect();
    (void)c->SendRaw(in);
  });
  WaitDevices(0);

  auto c = Connect();
  Send(*c, "subscribe", "fuzzalive");
  WaitTopic(eventbus::SystemBus(), eventbus::CustomTopic("fuzzalive"));
  eventbus::Publish(eventbus::CustomMsgEvent("fuzzalive", Value(int64_t{7})));
  auto b = NextBatch(*c);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[0]["topic"], "fuzzalive");
}

}  // namespace
}  // namespace corvane::web
