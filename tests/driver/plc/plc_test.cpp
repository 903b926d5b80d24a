// The PLC template without a real protocol: run packing, decoded values into points, the value
// texts of writes, and a whole collector on a scripted protocol (polling, time-outs taking a
// station offline, a lost link and the failover to the backup, the write guards).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include "driver/channel_logger.h"
#include "driver/plc/plc.h"

using namespace corvane;
using namespace corvane::driver;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<MeasurePoint> Point(std::string type, double base = 0, double factor = 0, bool array = false) {
  models::DevicePoint row;
  row.DeviceID = "d";
  row.PointID = "p";
  row.Type = std::move(type);
  row.BasicValue = base;
  row.Factor = factor;
  row.IsArray = array;
  return std::make_unique<MeasurePoint>(std::move(row));
}

const log::Log& Log() {
  static const log::Log l = log::Module("test");
  return l;
}

}  // namespace

TEST(PlcRuns, PackingEdges) {
  struct Item {
    uint32_t addr, extent;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    uint32_t limit;
    std::vector<std::string> want;  // "start-end:count"
  } cases[] = {
      {"the limit fits exactly", {{0, 1}, {119, 1}}, 120, {"0-119:2"}},
      {"one past the limit opens a run", {{0, 1}, {120, 1}}, 120, {"0-0:1", "120-120:1"}},
      {"an extent that would cross the limit", {{0, 1}, {119, 2}}, 120, {"0-0:1", "119-120:1"}},
      {"gaps are read, not split", {{0, 1}, {10, 2}, {50, 1}}, 120, {"0-50:3"}},
      {"an item longer than the limit has a run of its own", {{0, 1}, {1, 150}, {199, 1}}, 120,
       {"0-0:1", "1-150:1", "199-199:1"}},
      {"extent 0 counts as 1", {{5, 0}, {6, 0}}, 2, {"5-6:2"}},
      {"equal addresses share a run; the end covers the longer", {{4, 1}, {4, 3}}, 10, {"4-6:2"}},
  };
  for (const auto& c : cases) {
    std::vector<Item> items = c.items;
    std::vector<std::string> got;
    plc::PackRuns(
        std::span(items), c.limit, [](const Item& i) { return i.addr; }, [](const Item& i) { return i.extent; },
        [&](const Item&, uint32_t s, uint32_t e) { got.push_back(fmt::format("{}-{}:1", s, e)); },
        [&](const Item&, uint32_t e) {
          auto& last = got.back();
          auto dash = last.find('-'), colon = last.find(':');
          int n = std::stoi(last.substr(colon + 1)) + 1;
          last = fmt::format("{}-{}:{}", last.substr(0, dash), e, n);
        });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The pause between passes: it lasts its time, a stop from another task ends it at once, and once
// stopped no pause waits.
// Records are found through the slot each point carries, also for points that two tables share
// at different places, a point entered twice (the later record wins) and a point whose slot
// names a place that holds another point in this table.
TEST(PlcPointTable, FindsTheRecordOfEveryPoint) {
  std::vector<std::unique_ptr<MeasurePoint>> pts;
  for (int i = 0; i < 4; ++i) pts.push_back(Point("int"));
  plc::PointTable<int> a, b;
  a.Add(*pts[0], 10);
  a.Add(*pts[1], 11);
  a.Add(*pts[2], 12);
  b.Add(*pts[2], 22);  // place 0 here, place 2 in a
  b.Add(*pts[1], 21);  // place 1 in both
  b.Add(*pts[3], 23);
  b.Add(*pts[1], 31);  // again: the later record is the point's
  const std::pair<plc::PointTable<int>*, std::vector<std::optional<int>>> cases[] = {
      {&a, {10, 11, 12, std::nullopt}},
      {&b, {std::nullopt, 31, 22, 23}},
  };
  for (const auto& [table, want] : cases)
    for (size_t i = 0; i < pts.size(); ++i) {
      auto* e = table->Find(*pts[i]);
      SCOPED_TRACE(i);
      ASSERT_EQ(e != nullptr, want[i].has_value());
      if (e) {
        EXPECT_EQ(e->addr, *want[i]);
        EXPECT_EQ(e->point, pts[i].get());
      }
    }
  // A moved table keeps finding them; its records stay where they were.
  auto* before = b.Find(*pts[3]);
  plc::PointTable<int> moved = std::move(b);
  EXPECT_EQ(moved.Find(*pts[3]), before);
  EXPECT_EQ(moved.Find(*pts[1])->addr, 31);
}

TEST(PlcPoller, PauseLastsItsTimeAndStopEndsItAtOnce) {
  plc::Poller poller;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(poller.Pause(80ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 80ms);
  EXPECT_LT(took, 2s);

  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(poller.RequestStop());
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(poller.Pause(30s));
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 40ms);
  EXPECT_LT(took, 5s);
  stopper.join();
  EXPECT_FALSE(poller.Running());
  EXPECT_TRUE(poller.Token().stop_requested());
  EXPECT_FALSE(poller.RequestStop());  // only the first stop counts

  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(poller.Pause(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(PlcPublish, OfflinePointsComeBackAndListsAreHandedOnWhole) {
  // A good read of an unchanged value still brings an offline point back and hands it on.
  auto p = Point("int");
  plc::Publish(*p, Value(int64_t{7}), Log());
  p->Changed = false;
  p->SetQuality(kOfflineQuality);
  plc::Publish(*p, Value(int64_t{7}), Log());
  EXPECT_EQ(p->Snapshot().Quality, 0);
  EXPECT_TRUE(p->Changed);

  // A refused value changes nothing.
  p->Changed = false;
  plc::Publish(*p, Value(std::nan("")), Log());
  EXPECT_EQ(p->Snapshot().Value, Value(int64_t{7}));
  EXPECT_FALSE(p->Changed);

  // List elements go through the pipeline (scaled); the list gets its zeros first.
  auto list = Point("float", 1, 2, true);
  std::vector<std::pair<size_t, Value>> items{{0, Value(1.5)}, {2, Value(int64_t{3})}};
  plc::PublishItems(*list, 3, items, Log());
  EXPECT_EQ(list->Snapshot().Value, Value(ValueList{Value(4.0), Value(0.0), Value(7.0)}));

  // States read whole: a new list is stored and marked changed; the same list again is handed
  // on through the pipeline (an offline point comes back).
  auto coils = Point("bool", 0, 0, true);
  ValueList on_off{Value(true), Value(false)};
  plc::PublishStates(*coils, on_off, Log());
  EXPECT_EQ(coils->Snapshot().Value, Value(on_off));
  EXPECT_TRUE(coils->Changed);
  coils->Changed = false;
  coils->SetQuality(kOfflineQuality);
  plc::PublishStates(*coils, on_off, Log());
  EXPECT_EQ(coils->Snapshot().Quality, 0);
  EXPECT_TRUE(coils->Changed);
  // All false on a point without a list: the new list of false values is stored.
  auto fresh = Point("bool", 0, 0, true);
  plc::PublishStates(*fresh, ValueList{Value(false), Value(false)}, Log());
  EXPECT_EQ(fresh->Snapshot().Value, Value(ValueList{Value(false), Value(false)}));
  EXPECT_TRUE(fresh->Changed);
}

TEST(PlcWriteValues, OnOffAndUnscale) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(plc::ParseOnOff(on).value(), true) << on;
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(plc::ParseOnOff(off).value(), false) << off;
  EXPECT_EQ(plc::ParseOnOff("").error().What(), "无法执行控制输出，输出值为空");
  EXPECT_EQ(plc::ParseOnOff("on").error().What(), "invalid boolean value: on");

  // The common cases are the Modbus writes' (ModbusWriteValues.AoValueUndoesScalingExactly);
  // these are the engine's edges.
  struct Case {
    const char* text;
    double base, factor;
    double want;
  } cases[] = {
      {"-2", 0, 3, -0.6666666666666667},  // half away from zero below zero too
      {"0.1e-3", 0, 0.1, 0.001},
      {"12345678901234567.89", 0, 0, 12345678901234567.89},  // 19 digits, exact
      {"1e300", 0, 0.5, 2e300},  // beyond 128 bits: binary arithmetic
  };
  for (const auto& c : cases) {
    auto p = Point("float", c.base, c.factor);
    auto v = plc::Unscale(*p, c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().What();
    EXPECT_EQ(*v, c.want) << c.text;
  }
  auto p = Point("float");
  EXPECT_EQ(plc::Unscale(*p, "").error().What(), "无法执行控制输出，输出值为空");
  for (const char* bad : {"True", "abc", "1.2.3", "1e", "--1", ".", "0x10", "1e999", "1 "})
    EXPECT_EQ(plc::Unscale(*p, bad).error().What(), std::string("can't convert ") + bad + " to decimal");
  EXPECT_EQ(plc::Unscale("1e308", 0, 1e-300).error().What(), "value out of range: 1e308");
}

// ---- a whole collector on a scripted protocol ----

namespace {

// A link whose connection attempts follow a script (true: connects).
struct FakeLink {
  std::string name;
  std::deque<bool> connects;
  std::atomic<int> attempts{0}, closes{0};
  Result<> Connect() {
    ++attempts;
    bool ok = connects.empty() ? true : connects.front();
    if (connects.size() > 1) connects.pop_front();
    if (!ok) return Fail(net::TimeoutError("dial " + name + ": i/o timeout"));
    return {};
  }
  Result<> Close() {
    ++closes;
    return {};
  }
  std::atomic<int> drains{0};
  void Abandon(std::chrono::steady_clock::duration) { ++drains; }
};

// Records are station numbers (the device address); one frame per station, read every 50 ms.
class Scripted final : public plc::Collector<Scripted, int, int, FakeLink> {
 public:
  using Base = plc::Collector<Scripted, int, int, FakeLink>;
  static constexpr plc::Texts kTexts{
      .connect_failed = "failed to connect to fake({}): {}",
      .to_backup = "to backup",
      .to_main = "to main",
      .offline = "station offline: {}",
      .not_running = "fake not running: {}",
      .not_connected = "fake not connected: {}",
  };
  explicit Scripted(std::shared_ptr<models::DataChannel> row) : Base(std::move(row)) {}

  std::shared_ptr<FakeLink> main = std::make_shared<FakeLink>(), backup = std::make_shared<FakeLink>();
  std::atomic<bool> mute2{false};       // station 2 times out
  std::atomic<int64_t> counter{0};
  std::atomic<int> failures{0};         // reads that failed
  std::chrono::milliseconds drain{0};   // the frame interval
  std::vector<std::string> writes;      // under the collector's lock

 private:
  friend Base;
  bool HasOptions() const { return true; }
  Result<> Init() {
    main->name = "main";
    backup->name = "backup";
    SetTiming({.frameInterval = drain, .linkIdleTimeout = 180s});
    SetLinks(main, backup);
    SetAddress("fake-address");
    return {};
  }
  Result<int> Parse(Device&, MeasurePoint& p) {
    if (p.DevicePoint.DevAddr.empty()) return Fail("no station");
    return std::stoi(p.DevicePoint.DevAddr);
  }
  std::vector<Frame> Plan(Table& table, plc::SlaverMap& slavers) {
    std::map<int, Frame> by_station;
    for (auto& e : table) {
      if (e.point->DevicePoint.Virtual) continue;
      plc::StationFor(slavers, e.addr, e.point->DevicePoint.DevAddr, {.idleTimeout = 1, .readTimeoutTimes = 2});
      Frame& f = by_station[e.addr];
      f.Station = e.addr;
      f.Interval = 50;
      f.points.push_back(&e);
    }
    std::vector<Frame> out;
    for (auto& [k, f] : by_station) out.push_back(std::move(f));
    return out;
  }
  int64_t StationOf(int a) const { return a; }
  Result<> Read(FakeLink&, Frame& f) {
    f.Time = plc::SteadyClock::now();
    if (f.Station == 2 && mute2) {
      ++failures;
      return Fail(net::TimeoutError("read fake: i/o timeout"));
    }
    const int64_t v = ++counter;
    DecodePoints(f, [&](Entry& e) { plc::Publish(*e.point, Value(v), Logger()); }, Logger());
    return {};
  }
  Result<> Write(FakeLink& link, MeasurePoint& p, const int* station, std::string_view text) {
    if (!station) return Fail("no record");
    writes.push_back(fmt::format("{} s{} {}={}", link.name, *station, p.DevicePoint.PointID, text));
    return {};
  }
  Result<> WriteDevice(FakeLink& link, Device& d, const std::map<std::string, std::string>& values) {
    for (const auto& [pid, text] : values) writes.push_back(fmt::format("{} batch {}.{}={}", link.name, d.ID, pid, text));
    return {};
  }
};

iot::SetValueRequest Req(std::string device, std::string point, std::string value) {
  iot::SetValueRequest r;
  r.DeviceID = std::move(device);
  r.PointID = std::move(point);
  r.Value = std::move(value);
  return r;
}

class PlcCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> { return rows_; });
    SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_ += line;
    });
  }
  void TearDown() override {
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }
  void Add(std::string device, std::string id, std::string station, bool is_virtual = false) {
    models::DevicePoint p;
    p.DeviceID = std::move(device);
    p.PointID = std::move(id);
    p.Type = "int";
    p.DevAddr = std::move(station);
    p.Virtual = is_virtual;
    p.Addr = is_virtual ? "1" : "";
    p.AccessMode = "rw";
    rows_.push_back(p);
  }
  bool Logged(std::string_view text) {
    std::lock_guard lk(mu_);
    return console_.find(text) != std::string::npos;
  }
  template <typename F>
  bool Eventually(F&& f) {
    for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(10ms);
    return f();
  }
  std::shared_ptr<models::DataChannel> Row() {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "plc-ch";
    row->Name = "plc channel";
    row->Protocol = "Fake";
    return row;
  }

  std::vector<models::DevicePoint> rows_;
  std::mutex mu_;
  std::string console_;
};

}  // namespace

TEST_F(PlcCollector, FailoverPollingTimeoutsAndWrites) {
  Add("d1", "a", "1");
  Add("d1", "b", "1");
  Add("d2", "c", "2");
  Add("d2", "v", "2", true);
  Add("d3", "orphan", "");  // no record: loaded, never polled, not writable
  auto c = std::make_shared<Scripted>(Row());
  c->main->connects = {false};  // the main link never answers: the backup takes over
  EXPECT_EQ(c->SetValue(Req("d1", "a", "5")).error().What(), "fake not connected: ");
  std::jthread task([c] { (void)c->Start(); });

  ASSERT_TRUE(Eventually([&] { return c->HandlerInUse() == 2 && c->LinkConnected(); }));
  EXPECT_TRUE(Logged("failed to connect to fake(fake-address): dial main: i/o timeout"));
  EXPECT_TRUE(Logged("to backup"));
  ASSERT_TRUE(Eventually([&] { return c->SlaveOnline(1) && c->SlaveOnline(2); }));
  auto a = c->GetPoint("d1", "a");
  ASSERT_TRUE(Eventually([&] { return a->Snapshot().Value.ToInt64().value_or(0) >= 3; }));  // polled again and again
  EXPECT_TRUE(Logged("channel inited, device count: 3, frames count: 2"));

  // Station 2 stops answering: the second time-out takes it offline and marks its points only.
  c->mute2 = true;
  ASSERT_TRUE(Eventually([&] { return Logged("station offline: 2"); }));
  EXPECT_TRUE(Logged("read data error: read fake: i/o timeout"));
  EXPECT_FALSE(c->SlaveOnline(2));
  // The station's points are marked right after the line (virtual ones too: they have records).
  EXPECT_TRUE(Eventually([&] { return c->GetPoint("d2", "c")->Snapshot().Quality == kOfflineQuality; }));
  EXPECT_TRUE(Eventually([&] { return c->GetPoint("d2", "v")->Snapshot().Quality == kOfflineQuality; }));
  EXPECT_EQ(c->GetPoint("d1", "a")->Snapshot().Quality, 0);
  c->mute2 = false;
  ASSERT_TRUE(Eventually([&] { return c->SlaveOnline(2) && c->GetPoint("d2", "c")->Snapshot().Quality == 0; }));

  // Writes reach the protocol on the link in use with the point's record; the guards refuse the rest.
  ASSERT_TRUE(c->SetValue(Req("d1", "a", "5")));
  EXPECT_EQ(c->SetValue(Req("nodev", "a", "1")).error().What(), "无法执行控制输出, 设备不存在:nodev");
  EXPECT_EQ(c->SetValue(Req("d1", "zz", "1")).error().What(), "无法执行控制输出, 测点不存在:zz");
  EXPECT_EQ(c->SetValue(Req("d3", "orphan", "1")).error().What(), "no record");
  EXPECT_TRUE(Logged("execute set value failure: no record"));
  ASSERT_TRUE(c->SetValue(Req("d2", "v", "9")));  // virtual: the pipeline only
  EXPECT_EQ(c->GetPoint("d2", "v")->Snapshot().Value, Value(int64_t{9}));
  iot::BatchSetValueRequest batch;
  batch.Devices["d1"] = {{"b", "1"}};
  batch.Devices["unknown"] = {{"x", "1"}};
  ASSERT_TRUE(c->BatchSetValue(batch));

  ASSERT_TRUE(c->Stop());
  task.join();
  EXPECT_EQ(c->writes, (std::vector<std::string>{"backup s1 a=5", "backup batch d1.b=1"}));
  EXPECT_EQ(c->SetValue(Req("d1", "a", "5")).error().What(), "fake not running: fake-address");
  EXPECT_TRUE(Logged("execute set value panic: fake not running: fake-address"));
  EXPECT_GE(c->backup->closes.load(), 1);  // released at the end of Start
}

namespace {

// The link is drained only after a failed exchange, once, before the next request; good
// exchanges leave nothing to drain.
TEST_F(PlcCollector, DrainsOnlyAfterAFailedExchange) {
  Add("d1", "a", "1");
  Add("d2", "c", "2");
  auto c = std::make_shared<Scripted>(Row());
  c->drain = 5ms;
  std::jthread task([c] { (void)c->Start(); });
  struct Stopper {
    std::shared_ptr<Scripted> c;
    ~Stopper() { (void)c->Stop(); }  // also when an assertion ends the test early
  } stopper{c};
  ASSERT_TRUE(Eventually([&] {
    auto a = c->GetPoint("d1", "a");
    return c->LinkConnected() && a && a->Snapshot().Value.ToInt64().value_or(0) >= 6;
  }));
  EXPECT_EQ(c->main->drains.load(), 0);
  c->mute2 = true;
  ASSERT_TRUE(Eventually([&] { return c->failures.load() >= 3; }));
  c->mute2 = false;
  ASSERT_TRUE(Eventually([&] { return c->SlaveOnline(2); }));
  ASSERT_TRUE(c->Stop());
  task.join();
  const int failed = c->failures.load(), drained = c->main->drains.load();
  EXPECT_GE(drained, failed - 1);
  EXPECT_LE(drained, failed);
}

}  // namespace
