// Point loading from the configuration database and the debounced connection state, on a test
// collector built on the real base. The debounce is the real 2 s, so these cases wait.
#include <gtest/gtest.h>

#include <thread>

#include "cache/cache.h"
#include "driver/base_collector.h"
#include "driver/base/fixture.h"

namespace corvane::driver::testing {
namespace {

using namespace std::chrono_literals;
using Ev = Recorder::Event;

class InitPointsTest : public BaseFixture {};

TEST_F(InitPointsTest, BuildsDevicesAndSkipsWhatCannotRun) {
  auto text12 = Virtual("d3", "vt", "a");
  text12.Factor = 2;
  text12.Expression = "value + 1";
  auto bad_expr = Row("d2", "e");
  bad_expr.Expression = "value +";
  auto bad_addr = Row("d1", "badaddr");
  bad_addr.Addr = "bad-address";
  AddRows({Row("", "nodevice"), Row("d1", "notype", ""), Row("d1", "a"), bad_addr, Virtual("d1", "v0", "a * 2", 0),
           Virtual("d1", "v5", "a * 2", 500), bad_expr, Virtual("d1", "vbad", "a +"), Virtual("d3", "vl", "a"), text12});

  // Last values of the virtual points in the realtime cache.
  const Time cached_at = Time::FromUnixMilli(1700000000123);
  std::vector<iot::PointData> cached(2);
  cached[0] = {"d3", "vl", Value(ValueList{Value(int64_t{1}), Value(int64_t{2})}), 0, cached_at, false};
  cached[1] = {"d3", "vt", Value("12"), 0x8031, cached_at, false};
  cache::Memory().Save(cached);

  LineRecorder lines;
  auto c = std::make_shared<TestCollector>(row_);
  EXPECT_EQ(c->DeviceCount(), 0);
  EXPECT_EQ(c->GetPoint("d1", "a"), nullptr);
  ASSERT_OK(c->Start());

  EXPECT_EQ(c->DeviceCount(), 3);
  EXPECT_NE(c->GetPoint("d1", "a"), nullptr);
  EXPECT_EQ(c->GetPoint("d1", "notype"), nullptr);
  EXPECT_EQ(c->GetPoint("", "nodevice"), nullptr);
  EXPECT_EQ(c->GetPoint("d9", "a"), nullptr);
  // A point whose expression does not compile is left out; its device exists.
  ASSERT_NE(c->GetDevice("d2"), nullptr);
  EXPECT_TRUE(c->GetDevice("d2")->PointMap.empty());
  EXPECT_EQ(c->GetPoint("d1", "vbad"), nullptr);
  // A point whose address cannot be prepared stays.
  EXPECT_NE(c->GetPoint("d1", "badaddr"), nullptr);
  EXPECT_NE(std::find(c->added.begin(), c->added.end(), "d1.badaddr"), c->added.end());
  EXPECT_EQ(c->added.size(), 6u);  // a, badaddr, v0, v5, vl, vt

  EXPECT_EQ(c->GetPoint("d1", "v0")->DevicePoint.UpdateInterval, 1000);
  EXPECT_EQ(c->GetPoint("d1", "v5")->DevicePoint.UpdateInterval, 500);

  // A list does not convert to int: nothing restored, a warning.
  EXPECT_TRUE(c->GetPoint("d3", "vl")->Value.IsNull());
  EXPECT_TRUE(lines.Has("warning", "convert point value(d3.vl) failed"));
  // Text 12 restores through factor and expression; the quality is not restored.
  auto vt = c->GetPoint("d3", "vt");
  EXPECT_EQ(vt->Value, Value(int64_t{25}));
  ASSERT_TRUE(vt->LastUpdate.has_value());
  EXPECT_EQ(vt->LastUpdate->UnixMilli(), cached_at.UnixMilli());
  EXPECT_EQ(vt->Quality, 0);
  EXPECT_FALSE(vt->Changed);

  size_t parse_warnings = 0;
  for (const auto& l : lines.Lines()) parse_warnings += l.Level == "warning" && l.Msg.starts_with("parase point error: ");
  EXPECT_EQ(parse_warnings, 3u);  // e, vbad, badaddr
}

// A device's points share one block: points of devices whose rows are interleaved all load, and
// a point another task still holds outlives a reload and its collector.
TEST_F(InitPointsTest, HeldPointsOutliveAReloadAndTheirCollector) {
  AddRows({Row("d1", "a"), Row("d2", "c"), Row("d1", "b"), Row("d1", "untyped", ""), Row("d2", "d")});
  auto c = Started();
  const std::pair<const char*, const char*> loaded[] = {{"d1", "a"}, {"d1", "b"}, {"d2", "c"}, {"d2", "d"}};
  for (auto [d, p] : loaded) EXPECT_NE(c->GetPoint(d, p), nullptr) << d << "." << p;
  auto held = c->GetPoint("d1", "b");
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->UpdateValue(Value(int64_t{7})));

  ASSERT_OK(c->Start());  // loads the points again
  auto fresh = c->GetPoint("d1", "b");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh.get(), held.get());
  EXPECT_TRUE(fresh->Value.IsNull());
  c.reset();
  fresh.reset();
  EXPECT_EQ(held->DevicePoint.PointID, "b");
  EXPECT_EQ(held->Value, Value(int64_t{7}));
  ASSERT_TRUE(held->UpdateValue(Value(int64_t{8})));
  EXPECT_EQ(held->Value, Value(int64_t{8}));
}

TEST_F(InitPointsTest, DatabaseErrorBuildsNothing) {
  AddRows({Row("d1", "a")});
  auto c = Started();
  EXPECT_EQ(c->DeviceCount(), 1);
  service::Stop();
  auto r = c->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(c->DeviceCount(), 0);
  EXPECT_EQ(c->GetPoint("d1", "a"), nullptr);
}

TEST(WaitTest, ReturnsWhenTheSignalFires) {
  std::stop_source src;
  auto t0 = Clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  EXPECT_TRUE(BaseCollector::Wait(src.get_token(), 30s));
  EXPECT_LT(Clock::now() - t0, 10s);
  std::stop_source idle;
  EXPECT_FALSE(BaseCollector::Wait(idle.get_token(), 20ms));
}

// ---- state debounce --------------------------------------------------------------------------

class DebounceTest : public BaseFixture {
 protected:
  void SetUp() override {
    BaseFixture::SetUp();
    AddRows({Row("d1", "a"), Row("d1", "b"), Virtual("d1", "v", "a * 2"), Row("d2", "c")});
  }
};

TEST_F(DebounceTest, DisconnectedRunsOfflinePassThenStoresThenPublishes) {
  auto c = Started();
  ASSERT_OK(c->GetPoint("d1", "a")->UpdateValue(Value(int64_t{5})));
  ASSERT_OK(c->GetPoint("d2", "c")->UpdateValue(Value(int64_t{7})));
  c->GetPoint("d2", "c")->SetQuality(0x8031);
  c->HandleData();
  ASSERT_EQ(c->GetPoint("d1", "v")->Value, Value(int64_t{10}));

  Recorder rec;
  std::optional<Stored> stored_at_publish;
  rec.on_state = [&](const iot::ChannelState&) { stored_at_publish = StoredState(); };
  const auto t0 = Clock::now();
  c->Disconnected();
  EXPECT_FALSE(c->IsConnected());
  ASSERT_TRUE(rec.WaitStates(1, 10s));

  auto events = rec.Events();
  ASSERT_GE(events.size(), 3u);
  // Offline pass first: only the real point with a value and a good quality (not b without
  // value, not the virtual v, not c already offline).
  EXPECT_EQ(events[0].kind, Ev::Realtime);
  EXPECT_EQ(events[1].kind, Ev::Northbound);
  ASSERT_EQ(events[1].values.size(), 1u);
  EXPECT_EQ(events[1].values[0].PointID, "a");
  EXPECT_EQ(events[1].values[0].Quality, 0x8031);
  EXPECT_EQ(events[1].values[0].Value, Value(int64_t{5}));
  ASSERT_EQ(rec.Values(Ev::Realtime).size(), 1u);
  EXPECT_EQ(rec.Calls(Ev::History), 0u);
  // Then the row, then the publication.
  const auto& state = events.back();
  ASSERT_EQ(state.kind, Ev::State);
  EXPECT_GE(state.at - t0, 1990ms);
  EXPECT_EQ(state.state.ChannelID, "ch1");
  EXPECT_TRUE(state.state.Running);
  EXPECT_FALSE(state.state.Connected);
  EXPECT_TRUE(state.state.GatewayID.empty());
  ASSERT_TRUE(stored_at_publish.has_value());
  EXPECT_FALSE(stored_at_publish->connected);
  EXPECT_TRUE(stored_at_publish->running);
  ASSERT_TRUE(stored_at_publish->changed.has_value());
  EXPECT_EQ(stored_at_publish->changed->UnixMilli(), state.state.Timestamp.UnixMilli());
  // The points keep their own state.
  EXPECT_EQ(c->GetPoint("d1", "a")->Quality, 0);
}

TEST_F(DebounceTest, ChangeUndoneWithinTwoSecondsGivesOneStateWithUnchangedFlags) {
  auto c = Started();
  ASSERT_OK(c->GetPoint("d1", "a")->UpdateValue(Value(int64_t{5})));
  c->HandleData();
  Recorder rec;
  c->Disconnected();
  std::this_thread::sleep_for(1s);
  const auto last = Clock::now();
  c->Connected();
  ASSERT_TRUE(rec.WaitStates(1, 10s));
  std::this_thread::sleep_for(700ms);

  auto events = rec.Events();
  ASSERT_EQ(events.size(), 1u) << "no offline pass, one state";
  EXPECT_EQ(events[0].kind, Ev::State);
  EXPECT_GE(events[0].at - last, 1990ms);
  EXPECT_TRUE(events[0].state.Connected);
  EXPECT_TRUE(StoredState().connected);
}

TEST_F(DebounceTest, RepeatedConnectedArmsOnceAndAnUnchangedFlagArmsNothing) {
  row_->Connected = false;
  auto c = Started();
  Recorder rec;
  c->Connected();
  c->Connected();
  ASSERT_TRUE(rec.WaitStates(1, 10s));
  EXPECT_TRUE(rec.Events()[0].state.Connected);
  c->Connected();  // already connected
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(rec.Calls(Ev::State), 1u);
}

TEST_F(DebounceTest, TimerThatFiresAfterStopOrDestructionDoesNothing) {
  auto stopped = Started();
  auto row2 = std::make_shared<models::DataChannel>(*row_);
  row2->ID = "ch2";
  auto destroyed = std::make_shared<TestCollector>(row2);
  ASSERT_OK(stopped->GetPoint("d1", "a")->UpdateValue(Value(int64_t{5})));
  stopped->HandleData();
  Recorder rec;

  stopped->Disconnected();
  destroyed->Disconnected();
  ASSERT_OK(stopped->Stop());
  destroyed.reset();
  stopped->Connected();  // after Stop a change arms nothing
  std::this_thread::sleep_for(2600ms);

  EXPECT_TRUE(rec.Events().empty());
  auto s = StoredState();
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.changed.has_value());
}

TEST_F(DebounceTest, StopWaitsForAStateChangeThatIsRunning) {
  auto c = Started();
  Recorder rec;
  std::atomic<bool> entered{false}, finished{false};
  rec.on_state = [&](const iot::ChannelState&) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  };
  c->Disconnected();
  const auto limit = Clock::now() + 10s;
  while (!entered && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(entered);
  ASSERT_OK(c->Stop());
  EXPECT_TRUE(finished) << "Stop returned while the state change still ran";
}

TEST_F(DebounceTest, LastOwnerReleasedInsideTheStateSubscriber) {
  auto c = Started();
  std::weak_ptr<TestCollector> weak = c;
  Recorder rec;
  rec.on_state = [&](const iot::ChannelState&) { c.reset(); };  // runs in the collector's timer task
  c->Disconnected();
  ASSERT_TRUE(rec.WaitStates(1, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(weak.expired());
}

TEST_F(DebounceTest, StoreFailureIsLoggedAndTheStateStillPublished) {
  auto c = Started();
  std::mutex mu;
  std::string out;
  log::Std().SetOutput([&](std::string_view line) {
    std::lock_guard lk(mu);
    out += line;
  });
  Recorder rec;
  c->Disconnected();
  service::Stop();  // the store closes before the timer fires
  ASSERT_TRUE(rec.WaitStates(1, 10s));
  log::Std().SetOutput(nullptr);
  EXPECT_FALSE(rec.Events().back().state.Connected);
  std::lock_guard lk(mu);
  EXPECT_NE(out.find("failed to update channel state"), std::string::npos) << out;
  EXPECT_NE(out.find("database is closed"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane::driver::testing
