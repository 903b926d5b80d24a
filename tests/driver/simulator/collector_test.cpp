// The simulator collector on point rows given in memory: generation, conversion by point type,
// hand-off onto the bus, writes and the running flag.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/protocol.h"
#include "driver/simulator/simulator.h"
#include "eventbus/eventbus.h"
#include "processor_env.h"

using namespace corvane;
using namespace corvane::driver;
using namespace std::chrono_literals;

namespace {

// Every row belongs to "sim-ch", the ID that SetUp gives the channel row.
models::DevicePoint Point(std::string device, std::string id, std::string type, std::string generator,
                          std::string access = "rw") {
  models::DevicePoint p;
  p.DeviceID = std::move(device);
  p.PointID = std::move(id);
  p.Type = std::move(type);
  p.Generator = std::move(generator);
  p.AccessMode = std::move(access);
  p.DataChannelID = "sim-ch";
  return p;
}

// Point rows, channel states and channel console lines of the test, and every value published
// on "iot.cloud.deviceData" for the test's devices.
class SimulatorCollector : public ::testing::Test {
 protected:
  // Replaces process-wide hooks with ones that capture the fixture, which is why TearDown must
  // clear them. The reader copies rows_ when it is called, so a test has to fill rows_ before it
  // loads or starts a collector.
  void SetUp() override {
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> {
      if (rows_error_) return Fail("database is closed");
      return rows_;
    });
    SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_ += line;
    });
    // The prefix filter keeps values of other devices out. Each test that generates values also
    // uses its own device number.
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list)
        if (d.DeviceID.starts_with("simdev")) published_.push_back(d);
    });
    row_ = std::make_shared<models::DataChannel>();
    row_->ID = "sim-ch";
    row_->Name = "sim channel";
    row_->Protocol = "Simulator";
  }
  void TearDown() override {
    // The subscription and the hooks hold a pointer to the fixture, so they have to go before its
    // members are destroyed.
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }

  std::shared_ptr<simulator::Collector> Make() { return std::make_shared<simulator::Collector>(row_); }
  // Loads the points as Start does, without the loop.
  std::shared_ptr<simulator::Collector> Loaded() {
    auto c = Make();
    EXPECT_TRUE(c->LoadPoints());
    return c;
  }
  // Returns copies made under the lock, because in the Start test values arrive from another
  // thread while the test is looking at them.
  std::vector<iot::PointData> Published(std::string_view point_id) {
    std::lock_guard lk(mu_);
    std::vector<iot::PointData> out;
    for (auto& d : published_)
      if (d.PointID == point_id) out.push_back(d);
    return out;
  }
  std::string Console() {
    std::lock_guard lk(mu_);
    return console_;
  }

  std::vector<models::DevicePoint> rows_;
  bool rows_error_ = false;
  std::shared_ptr<models::DataChannel> row_;
  std::mutex mu_;
  std::string console_;
  std::vector<iot::PointData> published_;
  eventbus::Subscriber sub_;
};

// A fixed base time: tests that call Tick themselves choose the clock and need no sleeping.
const Time kT0 = Time::FromUnixMilli(1'700'000'000'000);
Time At(int64_t ms) { return kT0.Add(std::chrono::milliseconds(ms)); }

}  // namespace

TEST_F(SimulatorCollector, TicksConvertByPointTypeAndHandOn) {
  rows_ = {
      Point("simdev1", "ramp", "int", "RAMP(1000,0,10,2)"),
      Point("simdev1", "f", "float", " RAMP(1000,0,1,0.1) "),
      Point("simdev1", "b", "bool", "USER(0,0,1)"),
      Point("simdev1", "s", "string", "USER(0,x,y)"),
      Point("simdev1", "wo", "int", "RAMP(0,0,10,1)", "w"),  // write-only: never generated
      Point("simdev1", "plain", "int", ""),
  };
  auto c = Loaded();
  // The ticks are 1000 ms apart, just the interval of the slowest generators here, so each
  // generator that is active produces at every tick.
  for (int i = 0; i < 6; ++i) c->Tick(At(i * 1000));

  std::vector<int64_t> ramp;
  for (auto& d : Published("ramp")) {
    EXPECT_EQ(d.Value.kind(), Kind::Int64);
    EXPECT_EQ(d.Quality, 0);
    ramp.push_back(d.Value.AsInt());
  }
  // The ramp steps before it returns, so the first value is 2 and not 0. After 10 the next step
  // would pass the maximum, and it goes back to 0.
  EXPECT_EQ(ramp, (std::vector<int64_t>{2, 4, 6, 8, 10, 0}));
  auto f = Published("f");
  ASSERT_EQ(f.size(), 6u);
  // Compared exactly: adding 0.1 three times in plain doubles gives 0.30000000000000004.
  EXPECT_EQ(f[2].Value.AsDouble(), 0.3);
  auto b = Published("b");
  ASSERT_EQ(b.size(), 6u);
  // USER begins with its second entry: "1" becomes true, then "0" becomes false. The string point
  // yields "y" first for the same reason.
  EXPECT_EQ(b[0].Value, Value(true));
  EXPECT_EQ(b[1].Value, Value(false));
  auto s = Published("s");
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].Value, Value("y"));
  EXPECT_TRUE(Published("wo").empty());
  EXPECT_TRUE(Published("plain").empty());
  // One timestamp per tick for every value of it.
  EXPECT_EQ(f[3].Timestamp, At(3000));
  EXPECT_EQ(ramp.size(), 6u);
}

TEST_F(SimulatorCollector, EqualValuesAreStillPublished) {
  // Equal bounds make RANDOM return 5 at every call. With a deadband of 100 on top, a filter on
  // change would let at most the first value through, yet all four must be published.
  rows_ = {Point("simdev2", "const", "int", "RANDOM(0,5,5)")};
  rows_[0].Deadband = 100;
  auto c = Loaded();
  for (int i = 0; i < 4; ++i) c->Tick(At(i * 100));
  EXPECT_EQ(Published("const").size(), 4u);
}

TEST_F(SimulatorCollector, BadGeneratorsAndTypesAreLoggedAndKept) {
  // Three cases side by side: a generator text that does not parse, a valid generator on a point
  // type that cannot be converted, and a good point that must not be held up by the other two.
  rows_ = {
      Point("simdev3", "bad", "int", "ramp(1000,0,10,1)"),
      Point("simdev3", "date", "date", "RAMP(0,0,10,1)"),
      Point("simdev3", "ok", "int", "RAMP(0,0,10,1)"),
  };
  auto c = Loaded();
  auto bad = c->GetPoint("simdev3", "bad");
  ASSERT_TRUE(bad);
  ASSERT_NE(c->Generator(*bad), nullptr);  // the slot stays, empty
  EXPECT_FALSE(c->Generator(*bad)->Fn);
  EXPECT_NE(Console().find("parse address error: parse simulator address error: ramp(1000,0,10,1), not supported"),
            std::string::npos)
      << Console();
  c->Tick(At(0));
  c->Tick(At(100));
  EXPECT_TRUE(Published("bad").empty());
  EXPECT_TRUE(Published("date").empty());
  EXPECT_EQ(Published("ok").size(), 2u);
  auto console = Console();
  size_t n = 0;
  // Stepping at past the start of a match keeps find from returning it again. Two ticks give two
  // lines, so the message is repeated on every tick.
  for (size_t at = 0; (at = console.find("point type not supported: deviceID=simdev3 pointID=date type=date", at)) !=
                      std::string::npos;
       ++at)
    ++n;
  EXPECT_EQ(n, 2u) << console;
}

TEST_F(SimulatorCollector, WritesGoThroughThePipelineExceptOnGeneratedPoints) {
  rows_ = {Point("simdev4", "gen", "int", "RAMP(1000,0,10,2)"), Point("simdev4", "set", "int", "")};
  // Lets the test tell a processed write from a raw one: "7" must come out as 70.
  rows_[1].Factor = 10;
  auto c = Loaded();
  c->Tick(At(0));

  iot::SetValueRequest w;
  w.DeviceID = "simdev4";
  w.PointID = "gen";
  w.Value = "7";
  // The call reports success although nothing is stored; the point keeps the 2 from the first
  // tick.
  EXPECT_TRUE(c->SetValue(w));  // ignored
  EXPECT_EQ(c->GetPoint("simdev4", "gen")->Snapshot().Value, Value(int64_t{2}));

  w.PointID = "set";
  ASSERT_TRUE(c->SetValue(w));
  EXPECT_TRUE(Published("set").empty());  // published at the next tick
  c->Tick(At(100));
  auto set = Published("set");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].Value, Value(int64_t{70}));
  EXPECT_NE(Console().find("execute set value: simdev4.set = 7"), std::string::npos);

  w.PointID = "nope";
  auto r = c->SetValue(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "point not found:nope");
  EXPECT_NE(Console().find("set value error: point not found:nope"), std::string::npos);

  iot::BatchSetValueRequest batch;
  batch.Devices["simdev4"] = {{"set", "3"}};
  ASSERT_TRUE(c->BatchSetValue(batch));
  // Batch writes apply the factor too, 3 becoming 30. An unknown point gives a different error
  // text here than in SetValue.
  EXPECT_EQ(c->GetPoint("simdev4", "set")->Snapshot().Value, Value(int64_t{30}));
  batch.Devices["simdev4"] = {{"missing", "1"}};
  r = c->BatchSetValue(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "无法执行控制输出, 测点不存在:missing");

  ASSERT_TRUE(c->Stop());
  EXPECT_FALSE(c->IsRunning());
  // Both requests still name unknown points ("nope" and "missing"), so this error also shows that
  // the running check comes before the point lookup.
  for (auto res : {c->SetValue(w), c->BatchSetValue(batch)}) {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().What(), "simulator collector not running: sim channel");
  }
}

TEST_F(SimulatorCollector, StartTicksUntilStopAndReportsConnected) {
  rows_ = {Point("simdev5", "fast", "int", "RAMP(0,0,1000000,1)")};
  std::vector<bool> states;
  // Called from the collector's side, so the list is guarded by the fixture's mutex.
  SetChannelStateWriter([&](std::string_view, bool, bool connected, const Time&) -> Result<> {
    std::lock_guard lk(mu_);
    states.push_back(connected);
    return {};
  });
  auto c = Make();
  // Begins as a failure, so success can only come from Start returning. It is read after the join,
  // when the thread can no longer write it.
  Result<> result = Fail("not returned");
  std::jthread t([&] { result = c->Start(); });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (Published("fast").size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  auto got = Published("fast");
  ASSERT_GE(got.size(), 3u);
  // One value per 100 ms tick: consecutive ramp values.
  EXPECT_EQ(got[1].Value.AsInt(), got[0].Value.AsInt() + 1);
  EXPECT_GT(got[1].Timestamp, got[0].Timestamp);
  EXPECT_TRUE(row_->Connected);
  auto stopped = std::chrono::steady_clock::now();
  // Stop is called from the test thread and has to end the loop that Start is running in the other
  // one.
  ASSERT_TRUE(c->Stop());
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_TRUE(result) << result.error().What();
  // Stopped within the 2 s debounce: no state is stored any more.
  EXPECT_TRUE(states.empty());

  // A stopped collector loads its points and returns at once.
  EXPECT_TRUE(c->Start());
}

TEST_F(SimulatorCollector, StartFailsWhenThePointsCannotBeRead) {
  rows_error_ = true;
  auto c = Make();
  auto r = c->Start();
  ASSERT_FALSE(r);
  // A read error is returned unchanged and also logged with a prefix, and the row is not marked
  // connected.
  EXPECT_EQ(r.error().What(), "database is closed");
  EXPECT_NE(Console().find("start failed:database is closed"), std::string::npos) << Console();
  EXPECT_FALSE(row_->Connected);
}

TEST_F(SimulatorCollector, FaultInStartIsLoggedOnTheChannel) {
  // Throws, where the previous test returns an error. Start catches the exception, logs it and
  // still returns success, so only the console shows the fault.
  SetPointRowsReader([](std::string_view) -> Result<std::vector<models::DevicePoint>> {
    throw std::runtime_error("boom");
  });
  auto c = Make();
  EXPECT_TRUE(c->Start());
  EXPECT_NE(Console().find("panic when channel start: boom"), std::string::npos) << Console();
  EXPECT_FALSE(row_->Connected);
}

TEST_F(SimulatorCollector, RegisteredUnderItsProtocolKey) {
  // Must come before NewCollector, which finds the implementation by the row's Protocol value.
  simulator::Register();
  auto c = NewCollector(row_);
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::dynamic_pointer_cast<simulator::Collector>(c));
  // Compares pointers: the collector shares the caller's row and does not work on a copy.
  EXPECT_EQ(c->GetDataChannel(), row_);
  EXPECT_EQ(c->Protocol(), "Simulator");
}
