// The v3 forwarding against a real mosquitto: batches, compression, states, the will, commands and
// their replies, the real-time and history calls, the re-send after an outage, TLS, credentials and
// reconnection.
#include <gtest/gtest.h>


#include <atomic>
#include <mutex>

#include "helpers.h"
#include "transpond/transpond_v3/connector.h"

namespace corvane::transpond::transpond_v3 {
namespace {

using namespace std::chrono_literals;
using nbtest::Observer;
using nbtest::WaitUntil;

// The configuration the forwarder reads; tests change it while the forwarder runs.
class ConfigBox {
 public:
  // Publishes a whole new immutable snapshot. A forwarder that took the earlier pointer through
  // Get keeps reading a consistent configuration until it asks again.
  void Set(config::Config c) {
    std::lock_guard lk(mu_);
    c_ = std::make_shared<const config::Config>(std::move(c));
  }
  std::shared_ptr<const config::Config> Get() const {
    std::lock_guard lk(mu_);
    return c_;
  }
  // Edits a copy and swaps it in, so a snapshot already handed out never changes. Get and Set lock
  // separately, so this relies on one writer at a time, the test's own thread, and on an earlier
  // Set, because Get returns a null pointer before that.
  template <typename F>
  void Change(F&& f) {
    config::Config c = *Get();
    f(c);
    Set(std::move(c));
  }

 private:
  // Mutable so that the const Get can lock it.
  mutable std::mutex mu_;
  std::shared_ptr<const config::Config> c_;
};

// Records what the forwarder asked of the gateway.
struct Recorder {
  // Guards calls: the service callbacks add entries while the test thread is waiting on the
  // observer.
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// The point ID and the value both carry the index, so Pt(7) is "p7" with value 7 and a received
// record can be traced to its source. The default time is evaluated at each call, hence in the
// zone that SetUp has set by then.
iot::PointData Pt(int i, Time ts = Time::Local(2024, 3, 1, 8, 0, 0)) {
  iot::PointData p;
  p.DeviceID = "dev";
  p.PointID = "p" + std::to_string(i);
  p.Value = Value(static_cast<int64_t>(i));
  p.Timestamp = ts;
  return p;
}

// Text that does not parse and JSON that is not an array both count as 0, so a bad payload shows
// up as a wrong size in the comparison instead of throwing.
size_t ArraySize(const std::string& json) {
  auto j = ParseJson(json);
  return j && j->is_array() ? j->size() : 0;
}

// Shared ground for the link tests: a broker address from the environment, a gateway ID of the
// test's own and a configuration box that the forwarder reads through a callback. The usual order
// is Watch, then StartReady, then publishing, so that the observer is subscribed before the
// forwarder sends anything. Tests that need their own broker or credentials change the box before
// they call Make.
class TranspondV3Link : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = nbtest::Env("CORVANE_MQTT_ADDR");
    // A skip in SetUp also keeps the test body from running, so the tests pass over quietly where
    // no broker is offered.
    if (addr_.empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
    SetLocalZone("Asia/Shanghai");
    // The test name and process ID keep the topics of different tests and runs apart. This matters
    // because states are retained: the broker would hand a later run the old ones under a shared
    // ID.
    gw_ = std::string("nbv3-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
          std::to_string(getpid());
    auto [host, port] = nbtest::SplitAddr(addr_);
    config::Config c;
    c.GatewayID = gw_;
    c.SN = "SN-nb";
    c.MQTT.Enabled = true;
    c.MQTT.Host = host;
    c.MQTT.Port = port;
    c.MQTT.KeepAlive = 30;
    c.TSDB.Enabled = true;
    box_.Set(c);
  }

  // Services with one channel "ready": its state is published after the command subscriptions.
  common::Services Base() {
    common::Services s;
    // The three flags are running, connected and disabled, followed by the time of the last
    // change. A row without a time stands for a channel that never changed state.
    s.ListChannels = [] {
      return Result<std::vector<common::ChannelRow>>(
          std::vector<common::ChannelRow>{{"ready", true, true, false, Time::Local(2024, 1, 1)}});
    };
    return s;
  }

  // Builds a forwarder without starting it. The tweak runs last, so it can override any option set
  // here, including the retry pause.
  std::unique_ptr<Forwarder> Make(common::Services s, const std::function<void(ForwarderOptions&)>& tweak = {}) {
    ForwarderOptions o;
    // Asks the box on each call, so a Change reaches a forwarder that is already running. The
    // captured fixture has to outlive the forwarder.
    o.config = [this] { return box_.Get(); };
    o.services = std::move(s);
    o.first_retry = 300ms;
    if (tweak) tweak(o);
    return std::make_unique<Forwarder>(std::move(o));
  }

  // Starts a forwarder and returns once the "ready" channel state has arrived. As that state
  // follows the command subscriptions, a command published after this call finds its subscriber.
  // The services passed in must therefore list the "ready" channel, and the observer must already
  // be watching the current gateway ID.
  std::unique_ptr<Forwarder> StartReady(Observer& obs, common::Services s,
                                        const std::function<void(ForwarderOptions&)>& tweak = {}) {
    auto f = Make(std::move(s), tweak);
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(f->Run());
    EXPECT_TRUE(obs.Take(topic::ChanState(gw_, "ready"), 15s)) << "no ready state";
    EXPECT_TRUE(f->Connected());
    return f;
  }

  // A "+" matches exactly one topic level: the first filter takes topics that end with the gateway
  // ID, such as real or gw_state, the second those with a channel or device ID after it. The
  // filters are fixed from gw_ at this moment, so a test that changes gw_ has to do so before
  // calling Watch.
  std::unique_ptr<Observer> Watch() {
    return std::make_unique<Observer>("tcp://" + addr_, std::vector<std::string>{"api/v3/event/+/" + gw_,
                                                                                 "api/v3/event/+/" + gw_ + "/+",
                                                                                 "api/v3/service/ack/" + gw_});
  }

  // gw_ builds the expected topics while box_ holds the ID that the forwarder uses, so a test that
  // changes one must change the other.
  std::string addr_, gw_;
  ConfigBox box_;
};

// 250 points make two full batches of 100, and the remaining 50 have to leave without further
// points to fill the third.
TEST_F(TranspondV3Link, PointValuesLeaveIn100s) {
  auto obs = Watch();
  auto f = StartReady(*obs, Base());
  std::vector<iot::PointData> pts;
  for (int i = 0; i < 250; ++i) pts.push_back(Pt(i));
  f->PublishPointData(pts);
  auto fed = std::chrono::steady_clock::now();
  std::vector<size_t> sizes;
  std::vector<std::string> ids;
  while (sizes.size() < 3) {
    auto m = obs->Take(topic::Real(gw_), 5s);
    ASSERT_TRUE(m) << "after " << sizes.size() << " messages";
    auto j = ParseJson(m->payload);
    ASSERT_TRUE(j && j->is_array());
    sizes.push_back(j->size());
    // IDs are gathered across the messages, so the check below covers the order between batches as
    // well as within them.
    for (const auto& e : *j) ids.push_back(e["pointID"].get<std::string>());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - fed, 3s);  // the last 50 within about a second
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  ASSERT_EQ(ids.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(ids[i], "p" + std::to_string(i));
  // Waits past the time in which a partial batch leaves, to show that no point is sent twice and
  // no empty batch follows.
  EXPECT_FALSE(obs->Take(topic::Real(gw_), 1500ms));
}

TEST_F(TranspondV3Link, CompressedRealMessagesDecode) {
  nbtest::TempDir tmp("v3z");
  for (std::string kind : {"gzip", "snappy"}) {
    // A new gateway ID for each round keeps the rounds' topics apart. The suffixes add up, so the
    // second round ends with "-gzip-snappy".
    gw_ += "-" + kind;
    box_.Change([&](config::Config& c) {
      c.GatewayID = gw_;
      c.MQTT.CompressionType = kind;
    });
    auto obs = Watch();
    auto f = StartReady(*obs, Base());
    std::vector<iot::PointData> pts;
    // Exactly one full batch, so a single message holds the entire list and its decoded text can
    // be compared with EncodeList(pts).
    for (int i = 0; i < 100; ++i) pts.push_back(Pt(i));
    f->PublishPointData(pts);
    // Compressed lists travel on topics of their own, so the topic alone tells a receiver how to
    // decode the payload.
    auto m = obs->Take(kind == "gzip" ? topic::RealGzip(gw_) : topic::RealSnappy(gw_), 5s);
    ASSERT_TRUE(m) << kind;
    nbtest::WriteFile(tmp.path() / "p", m->payload);
    std::string cmd = kind == "gzip" ? "gunzip -c < '" + (tmp.path() / "p").string() + "'"
                                     : std::string("/usr/bin/python3 ") + TRANSPOND_TEST_DIR +
                                           "/snappy_frame_decode.py '" + (tmp.path() / "p").string() + "'";
    // Decoding is left to programs outside the code under test, so an encoder and decoder that
    // share a mistake cannot agree with each other.
    auto r = nbtest::Shell(cmd);
    EXPECT_EQ(r.rc, 0) << kind;
    EXPECT_EQ(r.out, iot::EncodeList(pts)) << kind;
    // Series are never compressed.
    iot::SerialData sd;
    sd.DeviceID = "dev";
    sd.PointID = "wave";
    for (int i = 0; i < 50; ++i) sd.Items.push_back(iot::SerialDataItem{Value(i), 0, Time::Local(2024, 1, 1)});
    f->PublishSerialData({sd});
    auto s = obs->Take(topic::Serial(gw_), 5s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->payload, iot::EncodeList(std::vector<iot::SerialData>{sd}));
  }
}

TEST_F(TranspondV3Link, StatesAreRetainedAndStopLeavesOffline) {
  // Declared before the forwarder, whose callback refers to it, so it is destroyed after the
  // forwarder.
  std::atomic<int> activity{0};
  auto services = Base();
  // "ready" stays last because StartReady waits for it: by then the states of the rows before it
  // have been published.
  services.ListChannels = [] {
    return Result<std::vector<common::ChannelRow>>(std::vector<common::ChannelRow>{
        {"ch-a", true, false, false, Time::Local(2024, 2, 1, 9, 0, 0)},
        {"ch-disabled", true, true, true, Time::Local(2024, 2, 1)},
        {"ch-never", false, false, false, std::nullopt},
        {"ready", true, true, false, Time::Local(2024, 1, 1)},
    });
  };
  services.UpdateActiveTime = [&](const Time&) { ++activity; };
  auto obs = Watch();
  // The short interval lets the activity counter reach 2 within the wait further down.
  auto f = StartReady(*obs, services, [](ForwarderOptions& o) { o.active_interval = 100ms; });

  auto online = obs->Take(topic::GwState(gw_), 5s);
  ASSERT_TRUE(online);
  auto gs = GatewayState::Decode(online->payload);
  ASSERT_TRUE(gs);
  EXPECT_EQ(gs->State, 1);
  // The closing quote and brace after the offset show that the timestamp is the last member and is
  // written in local time.
  EXPECT_NE(online->payload.find("+08:00\"}"), std::string::npos) << online->payload;
  // StartReady has already taken the "ready" state, so the first channel state left must be that
  // of ch-a.
  auto cha = obs->Take([&](const std::string& t) { return t.starts_with("api/v3/event/chan_state/"); }, 1s);
  ASSERT_TRUE(cha);  // ch-a was published before "ready"; the disabled and the never-changed were not
  EXPECT_EQ(cha->topic, topic::ChanState(gw_, "ch-a"));
  EXPECT_EQ(cha->payload, R"({"gatewayID":")" + gw_ +
                              R"(","channelID":"ch-a","running":true,"connected":false,"timestamp":"2024-02-01T09:00:00+08:00"})");

  iot::DeviceState ds;
  ds.DeviceID = "dev1";
  ds.State = 1;
  ds.Timestamp = Time::Local(2024, 2, 2);
  f->PublishDeviceState(ds);
  iot::ChannelState cs{"x", "ch-b", true, true, Time::Local(2024, 2, 3)};
  f->PublishChannelState(cs);
  ASSERT_TRUE(obs->Take(topic::DevState(gw_, "dev1"), 5s));
  ASSERT_TRUE(obs->Take(topic::ChanState(gw_, "ch-b"), 5s));
  // Two calls and not one, to show that the active time is updated repeatedly and not just at the
  // start of the connection.
  EXPECT_TRUE(WaitUntil([&] { return activity.load() >= 2; }, 5s));

  // Retained: a late subscriber gets them.
  Observer late("tcp://" + addr_, {topic::DevState(gw_, "dev1"), topic::ChanState(gw_, "ch-b")});
  auto d = late.Take(topic::DevState(gw_, "dev1"), 5s);
  ASSERT_TRUE(d);
  // A broker sets this flag when it delivers a stored message to a new subscription, so it proves
  // that the state was kept and not just passing by.
  EXPECT_TRUE(d->retained);
  EXPECT_EQ(d->payload, ds.Encode());
  auto c = late.Take(topic::ChanState(gw_, "ch-b"), 5s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload, cs.Encode());

  // With MQTT disabled the feeds publish nothing, even while connected.
  box_.Change([](config::Config& cfg) { cfg.MQTT.Enabled = false; });
  // Pt(1) is handed over while MQTT is off and Pt(2) right after it is on again. Only Pt(2)
  // arrives, so the setting is looked at when a feed is called, not when the batch leaves.
  f->PublishPointData({Pt(1)});
  box_.Change([](config::Config& cfg) { cfg.MQTT.Enabled = true; });
  f->PublishPointData({Pt(2)});
  auto r = obs->Take(topic::Real(gw_), 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, iot::EncodeList({Pt(2)}));

  f->StopAll();
  EXPECT_FALSE(f->Connected());
  // Read after StopAll has returned, so an update made during the stop is already counted.
  int after_stop = activity.load();
  Observer late2("tcp://" + addr_, {topic::GwState(gw_)});
  auto off = late2.Take(topic::GwState(gw_), 5s);
  ASSERT_TRUE(off);
  auto og = GatewayState::Decode(off->payload);
  ASSERT_TRUE(og);
  EXPECT_EQ(og->State, 0);
  // The will has no timestamp, so its presence shows that this offline state was sent by StopAll
  // and not by the broker on the gateway's behalf.
  EXPECT_NE(off->payload.find("\"timestamp\""), std::string::npos);
  // Three times the active interval of 100 ms, enough for an updater that was still running to
  // raise the counter.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(activity.load(), after_stop);
}

// A killed process cannot say goodbye to the broker, which then publishes the will registered at
// connect. That needs a separate process: the child connects, prints "connected" and sleeps until
// it is killed.
TEST_F(TranspondV3Link, KilledGatewayLeavesTheRetainedWill) {
  auto [host, port] = nbtest::SplitAddr(addr_);
  std::string port_s = std::to_string(port);
  EXPECT_EQ(nbtest::RunThenKill(V3_CHILD, {host, port_s, gw_}), "connected\n");

  std::string want = R"({"gatewayID":")" + gw_ + R"(","state":0})";
  std::string got;
  // Repeated because the broker may still hold the online state until it notices the broken
  // connection. Each try returns after one message or after 3 seconds.
  WaitUntil(
      [&] {
        got = nbtest::Shell("mosquitto_sub -h " + host + " -p " + port_s + " -t '" + topic::GwState(gw_) +
                                "' -C 1 -W 3 2>/dev/null",
                            10)
                  .out;
        return got.find(want) != std::string::npos;
      },
      15s);
  // The line break is added by mosquitto_sub and is not part of the will.
  EXPECT_EQ(got, want + "\n");
}

TEST_F(TranspondV3Link, CommandsAreAnsweredAsSpecified) {
  Recorder rec;
  auto s = Base();
  // The recorder notes the call before the failure is returned, so a refused command also appears
  // in the list of calls.
  s.SetValue = [&](const std::string& d, const std::string& p, const std::string& v) -> Result<> {
    rec.Add("set " + d + "." + p + "=" + v);
    if (d == "missing") return Fail("point not found:" + d);
    return {};
  };
  s.BatchSetValue = [&](const iot::BatchSetValueRequest& r) -> Result<> {
    std::string t = "batch " + r.ID;
    for (const auto& [d, pts] : r.Devices)
      for (const auto& [p, v] : pts) t += " " + d + "." + p + "=" + v;
    rec.Add(t);
    if (r.Devices.contains("missing")) return Fail("point not found:missing");
    return {};
  };
  s.RestartDataChannelLater = [&](const std::string& id) -> Result<> {
    rec.Add("restart " + id);
    return {};
  };
  auto obs = Watch();
  auto f = StartReady(*obs, s);

  struct Case {
    std::string topic, payload, ack;  // empty ack: none
  };
  // A JSON fragment with a trailing comma, spliced in after the id to address a command to a
  // different gateway.
  std::string other = R"("gatewayID":"another-gateway",)";
  // A malformed command or one for another gateway gets neither an answer nor a service call.
  // Failures differ by command: set value answers with errCode 500, batch set with errMsg alone,
  // and a restart without a channel ID with 400 before any service is called. The "end" command
  // closes the list with an answer that has to come last.
  std::vector<Case> cases = {
      {topic::SetValue(gw_), R"({"id":"s1","deviceID":"d1","pointID":"p1","value":"5"})", R"({"id":"s1","payload":""})"},
      {topic::SetValue(gw_), R"({"id":"s2","deviceID":"missing","pointID":"p","value":"1"})",
       R"({"id":"s2","errCode":500,"errMsg":"point not found:missing","payload":""})"},
      {topic::SetValue(gw_), R"({"id":"s3","deviceID":"d1","pointID":"p1","value":5})", ""},
      {topic::SetValue(gw_), R"({"id":"s4",)", ""},
      {topic::SetValue(gw_), "{\"id\":\"s5\"," + other + R"("deviceID":"d1","pointID":"p1","value":"9"})", ""},
      {topic::SetValue(gw_), "{\"ID\":\"s6\",\"GatewayID\":\"" + gw_ + R"(","DeviceId":"d1","POINTID":"p2","value":"7"})",
       R"({"id":"s6","payload":""})"},
      {topic::BatchSetValue(gw_), R"({"id":"b1","devices":{"d1":{"p1":"1","p2":"2"}}})", R"({"id":"b1","payload":""})"},
      {topic::BatchSetValue(gw_), R"({"id":"b2","devices":{"missing":{"p":"1"}}})",
       R"({"id":"b2","errMsg":"point not found:missing","payload":""})"},
      {topic::BatchSetValue(gw_), R"({"id":"b3","devices":{"d1":{"p1":2}}})", ""},
      {topic::BatchSetValue(gw_), "{\"id\":\"b4\"," + other + R"("devices":{"d1":{"p1":"2"}}})", ""},
      {topic::ChanRestart(gw_), R"({"id":"c1"})", R"({"id":"c1","errCode":400,"errMsg":"datachannel id is required","payload":""})"},
      {topic::ChanRestart(gw_), R"({"id":"c2","dataChannelID":"ch9"})", R"({"id":"c2","payload":""})"},
      {topic::ChanRestart(gw_), R"({"id":"c3","dataChannelID":5})", ""},
      {topic::SetValue(gw_), R"({"id":"end","deviceID":"d1","pointID":"p9","value":"0"})", R"({"id":"end","payload":""})"},
  };
  // Only the answered cases count, 8 of the 14. An answer to one of the 6 silent cases would shift
  // the received list and break the comparison.
  std::vector<std::string> want;
  for (const auto& c : cases) {
    obs->Publish(c.topic, c.payload);
    if (!c.ack.empty()) want.push_back(c.ack);
  }
  std::vector<std::string> got;
  while (got.size() < want.size()) {
    auto m = obs->Take(topic::Ack(gw_), 10s);
    // Stops at the first gap, so the comparison below prints what did arrive.
    if (!m) break;
    got.push_back(m->payload);
  }
  EXPECT_EQ(got, want);
  // Seven calls for eight answers: c1 is refused for its missing channel ID and never reaches the
  // restart service.
  EXPECT_EQ(rec.Get(), (std::vector<std::string>{"set d1.p1=5", "set missing.p=1", "set d1.p2=7",
                                                 "batch b1 d1.p1=1 d1.p2=2", "batch b2 missing.p=1", "restart ch9",
                                                 "set d1.p9=0"}));
}

// Base sets no SetValue, and an empty service still has to produce an answer, so that the sender
// is not left waiting.
TEST_F(TranspondV3Link, UnwiredServicesAnswerNotSupported) {
  auto obs = Watch();
  auto f = StartReady(*obs, Base());
  obs->Publish(topic::SetValue(gw_), R"({"id":"s1","deviceID":"d","pointID":"p","value":"1"})");
  auto m = obs->Take(topic::Ack(gw_), 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, R"({"id":"s1","errCode":500,"errMsg":"not supported","payload":""})");
}

TEST_F(TranspondV3Link, CallRealSendsCachedValuesIn100s) {
  Time now = Time::Local(2024, 5, 1, 12, 0, 0);
  auto s = Base();
  // 255 rows give 250 values: the edge-only point, the failed row and the three uncached points
  // must drop out without ending the call for the others.
  s.ListForwardedPoints = [] {
    std::vector<Result<common::PointRow>> rows;
    for (int i = 0; i < 250; ++i) rows.push_back(common::PointRow{"dev", "p" + std::to_string(i), false});
    rows.push_back(common::PointRow{"dev", "edge-only", true});
    rows.push_back(Fail("bad row"));
    for (int i = 0; i < 3; ++i) rows.push_back(common::PointRow{"dev", "uncached" + std::to_string(i), false});
    return Result<std::vector<Result<common::PointRow>>>(std::move(rows));
  };
  s.GetPointData = [](const std::string& d, const std::string& p) -> Result<iot::PointData> {
    if (p.starts_with("uncached") || p == "edge-only") return Fail("point not found");
    iot::PointData pd = Pt(std::stoi(p.substr(1)));
    pd.DeviceID = d;
    // A cached value without a time is sent with the current time. The fixed clock makes that
    // 2024-05-01T12:00:00+08:00, which the check on p7 looks for.
    if (p == "p7") pd.Timestamp = Time();
    return pd;
  };
  auto obs = Watch();
  auto f = StartReady(*obs, s, [&](ForwarderOptions& o) { o.now = [now] { return now; }; });
  // The request needs no valid content: its arrival on the topic is enough.
  obs->Publish(topic::CallReal(gw_), "whatever");
  std::vector<size_t> sizes;
  std::string first;
  for (int i = 0; i < 3; ++i) {
    auto m = obs->Take(topic::Real(gw_), 10s);
    ASSERT_TRUE(m);
    if (i == 0) first = m->payload;
    sizes.push_back(ArraySize(m->payload));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_NE(first.find(R"("pointID":"p7","value":7,"quality":0,"timestamp":"2024-05-01T12:00:00+08:00")"),
            std::string::npos);
  EXPECT_FALSE(obs->Take(topic::Real(gw_), 1500ms));
}

// History store fake: records each read and delivers `count` values in two calls, then done.
struct FakeHistory {
  std::mutex mu;
  std::vector<std::pair<Time, Time>> reads;
  int count = 150;
  // The callback keeps a pointer to this object, so the fake has to be declared before the
  // forwarder that uses it. All rows are delivered and done is called before the fetch returns.
  common::Services Attach(common::Services s) {
    s.FetchHistory = [this](Time a, Time b, common::HistoryRowsFunc rows, common::HistoryDoneFunc done) -> Result<> {
      {
        // The lock covers only the record of the read and is released before the callbacks run
        // forwarder code.
        std::lock_guard lk(mu);
        reads.emplace_back(a, b);
      }
      std::vector<iot::PointData> first, second;
      // With the default count of 150 the first call delivers 100 values and the second 50. Times
      // lie one second after the start of the interval.
      for (int i = 0; i < count; ++i) (i < 100 ? first : second).push_back(Pt(i, a.Add(1s)));
      rows(first);
      if (!second.empty()) rows(second);
      done();
      return {};
    };
    return s;
  }
  std::vector<std::pair<Time, Time>> Reads() {
    std::lock_guard lk(mu);
    return reads;
  }
};

TEST_F(TranspondV3Link, CallHisPublishesTheInterval) {
  FakeHistory hist;
  auto obs = Watch();
  auto f = StartReady(*obs, hist.Attach(Base()));
  // Each of these must be dropped before the store is read: an empty interval, a start of 0, a
  // start after the end, a start given as text, and text that is not JSON.
  for (const char* p : {R"({"since":1000,"until":1000})", R"({"since":0,"until":5000})", R"({"since":9000,"until":5000})",
                        R"({"since":"1000","until":5000})", "nonsense"}) {
    obs->Publish(topic::CallHis(gw_), p);
  }
  // A valid interval of 600000 ms, ten minutes, sent last. Once its values have arrived, the
  // single recorded read shows that the requests before it were refused.
  obs->Publish(topic::CallHis(gw_), R"({"since":1700000000000,"until":1700000600000})");
  std::vector<size_t> sizes;
  for (int i = 0; i < 2; ++i) {
    auto m = obs->Take(topic::His(gw_), 10s);
    ASSERT_TRUE(m);
    sizes.push_back(ArraySize(m->payload));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 50}));
  auto reads = hist.Reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].first.UnixMilli(), 1700000000000);
  EXPECT_EQ(reads[0].second.UnixMilli(), 1700000600000);
}

TEST_F(TranspondV3Link, ResendAfterAnOutageOf60s) {
  const Time now = Time::Local(2024, 5, 1, 12, 0, 0);
  struct Case {
    std::chrono::seconds inactive;
    bool enabled, read_only, zero;
    bool resend;
  };
  // The limit is inclusive: with the clock at 12:00:00, a last activity at 11:59:01 re-sends
  // nothing, while one at 11:59:00 re-sends the minute up to 12:00:00. The other rows have an
  // hour's gap or no stored activity and are each held back by one condition.
  std::vector<Case> cases = {
      {59s, true, false, false, false},
      {60s, true, false, false, true},
      {3600s, false, false, false, false},  // history storage off
      {3600s, true, true, false, false},    // history only read
      {3600s, true, false, true, false},    // no activity stored
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inactive.count()) + "s case " + std::to_string(n));
    // A separate ID for each case keeps retained states and late messages of one case out of the
    // next.
    gw_ += "-" + std::to_string(n++);
    box_.Change([&](config::Config& cfg) {
      cfg.GatewayID = gw_;
      cfg.TSDB.Enabled = c.enabled;
      cfg.TSDB.ReadOnly = c.read_only;
    });
    FakeHistory hist;
    // The default Time stands for "no activity stored". It must not be read as an outage reaching
    // back to year 1.
    const Time last = c.zero ? Time() : now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(c.inactive));
    auto s = hist.Attach(Base());
    s.GetLastActiveTime = [last] { return last; };
    auto obs = Watch();
    auto f = StartReady(*obs, s, [&](ForwarderOptions& o) { o.now = [now] { return now; }; });
    if (c.resend) {
      std::vector<size_t> sizes;
      for (int i = 0; i < 2; ++i) {
        auto m = obs->Take(topic::His(gw_), 10s);
        ASSERT_TRUE(m);
        sizes.push_back(ArraySize(m->payload));
      }
      EXPECT_EQ(sizes, (std::vector<size_t>{100, 50}));
    }
    f.reset();  // joins every task the connection started
    auto reads = hist.Reads();
    if (c.resend) {
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_EQ(reads[0].first, last);
      EXPECT_EQ(reads[0].second, now);
    } else {
      EXPECT_TRUE(reads.empty());
    }
  }
}

TEST_F(TranspondV3Link, CredentialsAndClientID) {
  std::string auth = nbtest::Env("CORVANE_MQTT_AUTH_ADDR");
  if (auth.empty()) GTEST_SKIP() << "CORVANE_MQTT_AUTH_ADDR is not set";
  auto [host, port] = nbtest::SplitAddr(auth);
  box_.Change([&](config::Config& c) {
    c.MQTT.Host = host;
    c.MQTT.Port = port;
    c.MQTT.Username = nbtest::Env("CORVANE_MQTT_USER");
    c.MQTT.Password = nbtest::Env("CORVANE_MQTT_PASSWORD");
  });
  auto f = Make(Base());
  // Run reports only that the link was started. Whether the broker accepts the credentials shows
  // later in Connected, which is why Run also succeeds below with the wrong password.
  ASSERT_TRUE(f->Run());
  EXPECT_TRUE(WaitUntil([&] { return f->Connected(); }));
  f->StopAll();

  box_.Change([&](config::Config& c) { c.MQTT.Password = "wrong"; });
  auto g = Make(Base());
  ASSERT_TRUE(g->Run());
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(g->Connected());
}

TEST_F(TranspondV3Link, StopDoesNotWaitForAnUnreachableBroker) {
  box_.Change([](config::Config& c) {
    c.MQTT.Host = "127.0.0.1";
    c.MQTT.Port = nbtest::FreePort();  // nothing listens
  });
  // With a first retry of 30 s the stop falls into the pause between attempts. Finishing within 5
  // s shows that the pause is cut short and not waited out.
  auto f = Make(Base(), [](ForwarderOptions& o) { o.first_retry = 30s; });
  ASSERT_TRUE(f->Run());
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  f->StopAll();
  f.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(TranspondV3Link, RunNeedsTheSerialNumber) {
  box_.Change([](config::Config& c) { c.SN.clear(); });
  auto f = Make(Base());
  auto r = f->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "config SN is empty");
  // The refusal comes before a connection object exists.
  EXPECT_FALSE(f->Current());
}

// A private broker: TLS with a test CA, and a broker that starts late and restarts.
class TranspondV3OwnBroker : public TranspondV3Link {};

TEST_F(TranspondV3OwnBroker, VerifiedTlsWithClientCertificate) {
  nbtest::TempDir tmp("v3tls");
  auto pki = nbtest::MakePki(tmp.path() / "pki");
  int port = nbtest::FreePort();
  // The broker demands a client certificate, so a session proves that the link both accepted the
  // broker's certificate and presented its own.
  nbtest::Mosquitto broker(tmp.path() / "broker", port,
                           "allow_anonymous true\ncafile " + pki.ca_crt.string() + "\ncertfile " +
                               pki.server_crt.string() + "\nkeyfile " + pki.server_key.string() +
                               "\nrequire_certificate true\n");
  // The link finds its certificates by fixed names in the mqtt folder below the working directory;
  // no setting names them.
  auto wd = tmp.path() / "wd";
  std::filesystem::create_directories(wd / "mqtt");
  std::filesystem::copy_file(pki.ca_crt, wd / "mqtt/ca.crt");
  std::filesystem::copy_file(pki.client_crt, wd / "mqtt/client.crt");
  std::filesystem::copy_file(pki.client_key, wd / "mqtt/client.key");
  box_.Change([&](config::Config& c) {
    c.MQTT.Host = "127.0.0.1";
    c.MQTT.Port = port;
    c.MQTT.TLS = true;
  });
  auto f = Make(Base(), [&](ForwarderOptions& o) { o.work_dir = wd; });
  ASSERT_TRUE(f->Run());
  ASSERT_TRUE(WaitUntil([&] { return f->Connected(); }));
  // Reads the retained state over a second TLS connection. Error output is merged in, so a failed
  // handshake appears in the message of the check.
  auto sub = nbtest::Shell("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port) + " --cafile '" +
                           pki.ca_crt.string() + "' --cert '" + pki.client_crt.string() + "' --key '" +
                           pki.client_key.string() + "' -t '" + topic::GwState(gw_) + "' -C 1 -W 5 2>&1");
  EXPECT_NE(sub.out.find(R"("state":1)"), std::string::npos) << sub.out;
  f->StopAll();

  // Without the files the link falls back to the system's trusted roots, which do not know the
  // test CA: the broker's certificate is refused and no session starts.
  auto bare = tmp.path() / "bare";
  std::filesystem::create_directories(bare);
  auto g = Make(Base(), [&](ForwarderOptions& o) { o.work_dir = bare; });
  ASSERT_TRUE(g->Run());
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(g->Connected());
}

TEST_F(TranspondV3OwnBroker, FirstConnectionRetriedAndLostLinkRegained) {
  nbtest::TempDir tmp("v3re");
  int port = nbtest::FreePort();
  // The port is set before anything listens on it. The broker later starts on the same one, so the
  // link must succeed by retrying alone.
  box_.Change([&](config::Config& c) {
    c.MQTT.Host = "127.0.0.1";
    c.MQTT.Port = port;
  });
  Recorder rec;
  auto s = Base();
  s.SetValue = [&](const std::string& d, const std::string& p, const std::string& v) -> Result<> {
    rec.Add(d + "." + p + "=" + v);
    return {};
  };
  auto f = Make(s);
  ASSERT_TRUE(f->Run());
  std::this_thread::sleep_for(800ms);  // a few failed first attempts
  EXPECT_FALSE(f->Connected());
  auto broker = std::make_unique<nbtest::Mosquitto>(tmp.path() / "broker", port, "allow_anonymous true\n");
  ASSERT_TRUE(WaitUntil([&] { return f->Connected(); }));

  broker->Kill();
  // The loss has to be seen before the broker returns. Otherwise the next wait could be met by the
  // old connection's state.
  ASSERT_TRUE(WaitUntil([&] { return !f->Connected(); }));
  broker->Start();
  ASSERT_TRUE(WaitUntil([&] { return f->Connected(); }, 20s));
  // The new session announced the gateway again and subscribed the commands again.
  Observer obs("tcp://127.0.0.1:" + std::to_string(port), {topic::GwState(gw_), topic::Ack(gw_)});
  auto gs = obs.Take(topic::GwState(gw_), 5s);
  ASSERT_TRUE(gs);
  EXPECT_NE(gs->payload.find(R"("state":1)"), std::string::npos);
  // A command sent before the new subscription is in place is lost, so it is sent again until an
  // answer comes. The service may therefore run more than once, and the check below asks only for
  // some call.
  ASSERT_TRUE(WaitUntil(
      [&] {
        obs.Publish(topic::SetValue(gw_), R"({"id":"r","deviceID":"d","pointID":"p","value":"1"})");
        return obs.Take(topic::Ack(gw_), 500ms).has_value();
      },
      10s));
  EXPECT_FALSE(rec.Get().empty());
}

// A link lost while running re-sends the history since the last active time however short the
// outage was: values handed on while it was down were dropped. A first connection of a short
// pause does not (see ResendAfterAnOutageOf60s).
TEST_F(TranspondV3OwnBroker, ShortOutageOfARunningLinkResendsHistory) {
  nbtest::TempDir tmp("v3short");
  int port = nbtest::FreePort();
  box_.Change([&](config::Config& c) {
    c.MQTT.Host = "127.0.0.1";
    c.MQTT.Port = port;
    c.TSDB.Enabled = true;
  });
  FakeHistory hist;
  auto s = hist.Attach(Base());
  // Ten seconds is well below the 60 s limit, so a re-send can come only from the loss of the
  // running link.
  const Time last = Time::Now().Add(-10s);
  s.GetLastActiveTime = [last] { return last; };
  auto broker = std::make_unique<nbtest::Mosquitto>(tmp.path() / "broker", port, "allow_anonymous true\n");
  auto f = Make(s);
  ASSERT_TRUE(f->Run());
  ASSERT_TRUE(WaitUntil([&] { return f->Connected(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(hist.Reads().empty());  // 10 s since the last activity at start: nothing to re-send

  broker->Kill();
  ASSERT_TRUE(WaitUntil([&] { return !f->Connected(); }));
  broker->Start();
  ASSERT_TRUE(WaitUntil([&] { return f->Connected(); }, 20s));
  // The store is read after the connection is up, so the read is waited for separately.
  ASSERT_TRUE(WaitUntil([&] { return hist.Reads().size() == 1; }, 10s));
  // The interval starts at the last active time, not at the moment the link broke.
  EXPECT_EQ(hist.Reads()[0].first, last);
  f->StopAll();
}

}  // namespace
}  // namespace corvane::transpond::transpond_v3
