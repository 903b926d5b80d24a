// The hand-off of values: processor, northbound topic and history, dead-time repeats, save
// intervals, virtual points after the real points of their device, the offline publication.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cache/cache.h"
#include "driver/base/fixture.h"
#include "driver/point_map.h"

namespace corvane::driver::testing {
namespace {

using namespace std::chrono_literals;
using Ev = Recorder::Event;

// Virtual points restore their last value from the process's realtime cache, so tests that
// look at virtual points use device IDs of their own.
class HandOffTest : public BaseFixture {
 protected:
  // The base fixture goes up first and history is switched on after it, so tests that count
  // history calls start with saving enabled.
  void SetUp() override {
    BaseFixture::SetUp();
    SetHistory(true);
  }
  // Undoes SetUp in reverse: history goes off while the base fixture is still up.
  void TearDown() override {
    SetHistory(false);
    BaseFixture::TearDown();
  }

  // Loads the rows and starts the collector.
  void Load(const std::vector<models::DevicePoint>& rows) {
    // The rows go in before the start, so the collector in c_ already has them; the helpers below
    // dereference c_ and need this call first.
    AddRows(rows);
    c_ = Started();
  }
  // The check is non-fatal because gtest's ASSERT macros work only in functions that return void.
  // The reference stays usable through the collector's own hold on the point, not through the
  // local p, so don't keep it beyond c_.
  MeasurePoint& P(std::string_view device, std::string_view point) {
    auto p = c_->GetPoint(device, point);
    EXPECT_NE(p, nullptr) << device << "." << point;
    return *p;
  }
  // Changes the point only; for a real point nothing reaches a receiver until Pass or Deadtime
  // runs. A failed ASSERT here ends this helper, not the test that called it.
  void Set(std::string_view device, std::string_view point, Value v) {
    auto r = P(device, point).UpdateValue(v);
    ASSERT_TRUE(r) << r.error().What();
  }
  // Runs one hand-off pass over the device with t as the time of the pass, so tests move time by
  // argument and never sleep.
  void Pass(std::string_view device, const Time& t) {
    auto d = c_->GetDevice(device);
    ASSERT_NE(d, nullptr);
    d->PointMap.HandleData(*d, t, c_->Logger());
  }
  void Deadtime(std::string_view device, const Time& t) { c_->GetDevice(device)->PointMap.HandleDeadtime(device, t); }
  // Offsets from t0 in ms of the values of a point in one receiver.
  std::vector<int64_t> Offsets(Ev::Kind kind, std::string_view point) {
    std::vector<int64_t> out;
    // The order of publication and any repeats are kept, so a value sent twice shows up twice; a
    // value stamped t0 + 6 s gives 6000.
    for (const auto& v : rec_.Values(kind, point)) out.push_back(v.Timestamp.UnixMilli() - t0_.UnixMilli());
    return out;
  }

  std::shared_ptr<TestCollector> c_;
  Recorder rec_;
  // A fixed time keeps the expected offsets exact and independent of the clock.
  const Time t0_ = Time::FromUnixMilli(1700000000000);
};

// A negative d gives a time before t0, as the device time of -90 s further down.
Time At(const Time& t0, std::chrono::milliseconds d) { return t0.Add(d); }

// Both kinds of edge-only point are covered, a real one and one computed from a plain point, next
// to a plain point that must go everywhere.
TEST_F(HandOffTest, EdgeOnlyPointsStayOffTheNorthboundTopic) {
  auto edge = Row("d1", "edge");
  edge.Edge = true;
  auto vedge = Virtual("d1", "vedge", "plain * 2");
  vedge.Edge = true;
  Load({edge, Row("d1", "plain"), vedge});
  Set("d1", "edge", Value(int64_t{1}));
  Set("d1", "plain", Value(int64_t{2}));
  Pass("d1", t0_);

  EXPECT_EQ(Offsets(Ev::Realtime, "edge"), std::vector<int64_t>{0});
  EXPECT_EQ(Offsets(Ev::History, "edge"), std::vector<int64_t>{0});
  EXPECT_TRUE(rec_.Values(Ev::Northbound, "edge").empty());
  EXPECT_EQ(Offsets(Ev::Northbound, "plain"), std::vector<int64_t>{0});
  // The edge-only virtual point: processor (immediate publication and pass), never northbound.
  EXPECT_EQ(rec_.Values(Ev::Realtime, "vedge").size(), 2u);
  EXPECT_TRUE(rec_.Values(Ev::Northbound, "vedge").empty());
  // One call of each receiver for the pass (the virtual point's immediate one aside).
  EXPECT_EQ(rec_.Calls(Ev::History), 1u);
}

// Every changed point of a device reaches each receiver once a pass, in point-ID order, with its
// value of that pass; a point that did not change goes nowhere. The rows come in no order.
TEST_F(HandOffTest, EachChangedPointOnceAPassInPointOrderToEveryReceiver) {
  constexpr int kPoints = 40;
  std::vector<models::DevicePoint> rows;
  // 17 and 40 share no factor, so (i * 17) % 40 runs through 0, 17, 34, 11 and so on and hits each
  // of the 40 numbers once. The IDs p100 to p139 all have three digits, which makes text order
  // equal to number order.
  for (int i = 0; i < kPoints; ++i) rows.push_back(Row("inorder", "p" + std::to_string(100 + (i * 17) % kPoints)));
  Load(rows);
  std::vector<std::string> first, second;  // expected IDs of each pass
  for (int i = 0; i < kPoints; ++i) {
    const std::string id = "p" + std::to_string(100 + i);
    Set("inorder", id, Value(int64_t{i}));
    first.push_back(id);
  }
  Pass("inorder", t0_);
  // Changes every third point, 0, 3, up to 39, so the second pass must carry 14 points and leave
  // the other 26 out.
  for (int i = 0; i < kPoints; i += 3) {
    const std::string id = "p" + std::to_string(100 + i);
    Set("inorder", id, Value(int64_t{1000 + i}));
    second.push_back(id);
  }
  Pass("inorder", At(t0_, 1s));
  Pass("inorder", At(t0_, 2s));  // nothing changed

  // The full expectation is 40 + 14 = 54 IDs; anything sent by the third pass would make the
  // received list longer and fail the comparison.
  std::vector<std::string> want = first;
  want.insert(want.end(), second.begin(), second.end());
  for (auto kind : {Ev::Realtime, Ev::Northbound, Ev::History}) {
    std::vector<std::string> got;
    for (const auto& v : rec_.Values(kind)) {
      got.push_back(v.PointID);
      const int i = std::stoi(v.PointID.substr(1)) - 100;
      // The timestamp tells which pass a value came from, so p103 must carry 3 at t0 and 1003 one
      // second later.
      const bool later = v.Timestamp == At(t0_, 1s);
      EXPECT_EQ(v.Value.ToInt64(), later ? 1000 + i : i) << kind << " " << v.PointID;
    }
    EXPECT_EQ(got, want) << kind;
  }
  for (int i = 0; i < kPoints; ++i) {
    // The realtime cache must hold the last value handed over: 1000 + i for the points of the
    // second pass, i for the rest.
    auto cached = cache::GetPointData("inorder", "p" + std::to_string(100 + i));
    ASSERT_TRUE(cached) << i;
    EXPECT_EQ((*cached)->Value.ToInt64(), i % 3 == 0 ? 1000 + i : i) << i;
  }
}

TEST_F(HandOffTest, SaveIntervals) {
  struct Case {
    std::string point;
    int64_t interval;
    std::vector<int64_t> saved_s;  // seconds after t0
  };
  // Passes run at 0, 3, up to 27 s. With interval 10, a save at 0 makes 3, 6 and 9 too early, 12
  // is saved, 21 is only 9 s later, and 24 is saved. Interval 0 saves each pass and -1 saves none.
  const std::vector<Case> cases = {
      {"every", 0, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27}},
      {"ten", 10, {0, 12, 24}},
      {"never", -1, {}},
  };
  std::vector<models::DevicePoint> rows;
  for (const auto& k : cases) {
    auto r = Row("d1", k.point);
    r.SaveInterval = k.interval;
    rows.push_back(r);
  }
  Load(rows);
  for (int i = 0; i < 10; ++i) {
    // Each pass gets a new value, i + 1, so every point counts as changed and only the save
    // interval decides what reaches history.
    for (const auto& k : cases) Set("d1", k.point, Value(int64_t{i + 1}));
    Pass("d1", At(t0_, std::chrono::seconds(3 * i)));
  }
  for (const auto& k : cases) {
    std::vector<int64_t> want;
    for (auto s : k.saved_s) want.push_back(s * 1000);
    EXPECT_EQ(Offsets(Ev::History, k.point), want) << k.point;
    // The save interval must not thin out the processor's values: all ten passes arrive, even for
    // the point that is never saved.
    EXPECT_EQ(Offsets(Ev::Realtime, k.point).size(), 10u) << k.point;
  }
}

TEST_F(HandOffTest, DevicesOwnTimeStampsItsValueOnce) {
  Load({Row("d1", "p")});
  const Time measured = At(t0_, -90s);
  Set("d1", "p", Value(int64_t{1}));
  {
    // SourceTime is set under the point's own lock, and the braces release that lock before the
    // pass works on the same point.
    auto& p = P("d1", "p");
    std::lock_guard lk(p);
    p.SourceTime = measured;
  }
  Pass("d1", t0_);
  Set("d1", "p", Value(int64_t{2}));
  Pass("d1", At(t0_, 1s));
  // History and the processor get the device's time; the next value, without one, the pass's.
  EXPECT_EQ(Offsets(Ev::Realtime, "p"), (std::vector<int64_t>{-90000, 1000}));
  EXPECT_EQ(Offsets(Ev::History, "p"), (std::vector<int64_t>{-90000, 1000}));
  // The device's time was used up by the first value, so the point's own LastUpdate follows the
  // pass again.
  EXPECT_EQ(P("d1", "p").Snapshot().LastUpdate, At(t0_, 1s));
}

// An empty string is a real value at the poll and is saved. The repeat at 6 s, past the dead time
// of 5 s, goes to the processor but adds no second history record.
TEST_F(HandOffTest, EmptyTextIsSavedAtThePollButNotWhenTheDeadTimePassResendsIt) {
  auto s = Row("d1", "s", "string");
  s.Deadtime = 5;
  Load({s});
  Set("d1", "s", Value(std::string()));
  Pass("d1", t0_);
  // Fatal on purpose, because the next line indexes the first element.
  ASSERT_EQ(rec_.Values(Ev::History, "s").size(), 1u);
  EXPECT_EQ(rec_.Values(Ev::History, "s")[0].Value, Value(std::string()));
  Deadtime("d1", At(t0_, 6s));
  EXPECT_EQ(Offsets(Ev::Realtime, "s"), (std::vector<int64_t>{0, 6000}));
  EXPECT_EQ(rec_.Values(Ev::History, "s").size(), 1u);
}

TEST_F(HandOffTest, DeadTimePassRepeatsUnchangedValues) {
  auto a = Row("d1", "a");
  a.Deadtime = 5;
  auto dflt = Row("d1", "dflt");  // dead time 0: 300 s
  auto saved = Row("d1", "saved");
  saved.Deadtime = 5;
  saved.SaveInterval = 10;
  Load({a, dflt, saved, Row("d1", "novalue")});
  Set("d1", "a", Value(int64_t{1}));
  Set("d1", "dflt", Value(int64_t{1}));
  Set("d1", "saved", Value(int64_t{1}));
  Pass("d1", t0_);

  // For a dead time of 5 s, 3 is too early, 6 sends, 8 is only 2 s after that, 12 and 299 send,
  // and 301 is again too early. The default of 300 s holds dflt back at 299 and lets it go at 301.
  for (auto s : {3, 6, 8, 12, 299, 301}) Deadtime("d1", At(t0_, std::chrono::seconds(s)));
  EXPECT_EQ(Offsets(Ev::Realtime, "a"), (std::vector<int64_t>{0, 6000, 12000, 299000}));
  EXPECT_EQ(Offsets(Ev::Realtime, "dflt"), (std::vector<int64_t>{0, 301000}));
  EXPECT_EQ(Offsets(Ev::Northbound, "a"), (std::vector<int64_t>{0, 6000, 12000, 299000}));
  // Re-sent values are saved when the interval allows: 0, then 12 (6 is too early), then 299.
  EXPECT_EQ(Offsets(Ev::History, "saved"), (std::vector<int64_t>{0, 12000, 299000}));
  // A point that never had a value has nothing to repeat, however long its dead time has run out.
  EXPECT_TRUE(rec_.Values(Ev::Realtime, "novalue").empty());
  // A changed value goes with the dead-time pass at once.
  Set("d1", "a", Value(int64_t{2}));
  // The last repeat of a was at 299, so at 302 its dead time has not run out; the value goes
  // because it changed, and the pass clears Changed.
  Deadtime("d1", At(t0_, 302s));
  EXPECT_EQ(rec_.Values(Ev::Realtime, "a").back().Value, Value(int64_t{2}));
  EXPECT_FALSE(P("d1", "a").Changed);
}

TEST_F(HandOffTest, VirtualPointsRunOnlyAfterTheRealPointsOfTheirDeviceAreGood) {
  Load({Row("d1", "a"), Row("d1", "b"), Virtual("d1", "sum", "a + b"), Row("d2", "x"), Virtual("d2", "vx", "x")});
  // The quality is set before the value, and the value update must not turn the point good again,
  // or sum would be evaluated in the first pass.
  P("d1", "a").SetQuality(0x8031);
  Set("d1", "a", Value(int64_t{1}));
  Set("d1", "b", Value(int64_t{2}));
  Set("d2", "x", Value(int64_t{4}));
  Pass("d1", t0_);
  Pass("d2", t0_);
  // d1 has a bad point: its changed values go on, its virtual point waits (and stays due).
  EXPECT_EQ(rec_.Values(Ev::Realtime, "a").size(), 1u);
  EXPECT_EQ(rec_.Values(Ev::Realtime, "b").size(), 1u);
  EXPECT_TRUE(rec_.Values(Ev::Realtime, "sum").empty());
  // Being held back leaves no trace on the virtual point: no value and no update time.
  EXPECT_TRUE(P("d1", "sum").Value.IsNull());
  EXPECT_FALSE(P("d1", "sum").LastUpdate.has_value());
  // Another device is not held back.
  EXPECT_EQ(P("d2", "vx").Value, Value(int64_t{4}));

  // Good again: the virtual point sees this cycle's values of the real points.
  P("d1", "a").SetQuality(0);
  // Only a gets a new value; b keeps the 2 of the earlier pass, so the sum is 10 + 2 = 12.
  Set("d1", "a", Value(int64_t{10}));
  Pass("d1", At(t0_, 100ms));
  EXPECT_EQ(P("d1", "sum").Value, Value(int64_t{12}));
  auto sums = rec_.Values(Ev::Realtime, "sum");
  ASSERT_EQ(sums.size(), 2u);  // immediate publication, then the pass
  for (const auto& v : sums) {
    EXPECT_EQ(v.Value, Value(int64_t{12}));
    EXPECT_EQ(v.Timestamp.UnixMilli(), At(t0_, 100ms).UnixMilli());
  }
}

TEST_F(HandOffTest, VirtualUpdateIntervalCountsFromTheLastEvaluation) {
  // Passes come every 300 ms against an interval of 1000 ms. After the evaluation at 0, 300 to 900
  // are too early and 1200 is the first one due. The next is due from 2200 on, so 2100 is skipped
  // and 2400 runs; counting from a fixed grid would have let 2100 through.
  Load({Row("dv", "a"), Virtual("dv", "v", "a * 10", 1000)});
  for (int i = 0; i <= 8; ++i) {
    Set("dv", "a", Value(int64_t{i + 1}));
    Pass("dv", At(t0_, std::chrono::milliseconds(300 * i)));
  }
  // Each evaluation is published twice with the same time, at once and by the pass; the set folds
  // the two into one entry.
  std::set<int64_t> evaluated;
  std::map<int64_t, Value> values;
  for (const auto& v : rec_.Values(Ev::Realtime, "v")) {
    evaluated.insert(v.Timestamp.UnixMilli() - t0_.UnixMilli());
    values[v.Timestamp.UnixMilli() - t0_.UnixMilli()] = v.Value;
  }
  EXPECT_EQ(evaluated, (std::set<int64_t>{0, 1200, 2400}));
  // The pass at 1200 is i = 4, where a is 5, so v is 50: the evaluation uses the value of its own
  // cycle, not one from a skipped pass.
  EXPECT_EQ(values[1200], Value(int64_t{50}));
}

// The same intervals as for real points, with the same result: 0, 12 and 24 s for interval 10. The
// immediate publication of a virtual value must not produce a second record.
TEST_F(HandOffTest, ChangedVirtualValuesReachHistoryOnceAsOtherPointsDo) {
  auto ten = Virtual("d1", "vten", "a * 2");
  ten.SaveInterval = 10;
  auto every = Virtual("d1", "vevery", "a * 3");
  every.SaveInterval = 0;
  auto never = Virtual("d1", "vnever", "a * 4");
  never.SaveInterval = -1;
  Load({Row("d1", "a"), ten, every, never});
  for (int i = 0; i < 10; ++i) {
    Set("d1", "a", Value(int64_t{i + 1}));
    Pass("d1", At(t0_, std::chrono::seconds(3 * i)));
  }
  EXPECT_EQ(Offsets(Ev::History, "vten"), (std::vector<int64_t>{0, 12000, 24000}));
  std::vector<int64_t> all;
  for (int i = 0; i < 10; ++i) all.push_back(3000 * i);
  EXPECT_EQ(Offsets(Ev::History, "vevery"), all);
  EXPECT_TRUE(rec_.Values(Ev::History, "vnever").empty());
  // The real point and the due virtual points share one history call per pass, so ten passes make
  // ten calls.
  EXPECT_EQ(rec_.Calls(Ev::History), 10u);  // one per pass
}

TEST_F(HandOffTest, WrittenVirtualValueIsPublishedAtOnce) {
  auto v = Virtual("dw", "v", "a");
  v.SaveInterval = 60;
  Load({Row("dw", "a"), v});
  // No pass runs in this test, so whatever the receivers get comes from the write itself. The text
  // "7" arrives as the integer 7.
  ASSERT_OK(c_->SetValue(iot::SetValueRequest{"", "", "dw", "v", "7", {}}));
  auto rt = rec_.Values(Ev::Realtime, "v");
  ASSERT_EQ(rt.size(), 1u);
  EXPECT_EQ(rt[0].Value, Value(int64_t{7}));
  EXPECT_FALSE(rt[0].NotSave);
  EXPECT_EQ(rec_.Values(Ev::Northbound, "v").size(), 1u);
  EXPECT_EQ(rec_.Values(Ev::History, "v").size(), 1u);
  // The write has already published the value, so it must not stay marked as changed, or the next
  // pass would send it again.
  EXPECT_FALSE(P("dw", "v").Changed);

  // The second write follows within the 60 s save interval: the processor still gets it, marked
  // NotSave, and history stays at one record.
  ASSERT_OK(c_->SetValue(iot::SetValueRequest{"", "", "dw", "v", "8", {}}));
  rt = rec_.Values(Ev::Realtime, "v");
  ASSERT_EQ(rt.size(), 2u);
  EXPECT_TRUE(rt[1].NotSave);  // inside the save interval
  EXPECT_EQ(rec_.Values(Ev::History, "v").size(), 1u);
}

TEST_F(HandOffTest, OfflinePublicationLeavesThePointsAsTheyAre) {
  auto edge = Row("d1", "edge");
  edge.Edge = true;
  // Only good and edge are to be published as offline. The point novalue has no value, gone
  // already carries the offline quality, and v is virtual and was held back by the bad points.
  Load({Row("d1", "good"), Row("d1", "novalue"), Virtual("d1", "v", "good"), Row("d1", "gone"), edge});
  Set("d1", "good", Value(int64_t{1}));
  Set("d1", "gone", Value(int64_t{2}));
  Set("d1", "edge", Value(int64_t{3}));
  P("d1", "gone").SetQuality(0x8031);
  P("d1", "edge").SetQuality(0x0001);
  Pass("d1", t0_);
  // Drops what the pass sent, so the counts below belong to the offline publication alone.
  rec_.Clear();

  c_->GetDevice("d1")->PointMap.DeviceOffline("d1", At(t0_, 5s));
  auto rt = rec_.Values(Ev::Realtime);
  ASSERT_EQ(rt.size(), 2u);
  std::set<std::string> ids;
  for (const auto& v : rt) {
    ids.insert(v.PointID);
    EXPECT_EQ(v.Quality, 0x8031);
    EXPECT_EQ(v.Timestamp.UnixMilli(), At(t0_, 5s).UnixMilli());
  }
  // The edge point is included although its quality was already bad, because that was a different
  // quality from the one being published.
  EXPECT_EQ(ids, (std::set<std::string>{"good", "edge"}));
  auto nb = rec_.Values(Ev::Northbound);
  ASSERT_EQ(nb.size(), 1u);
  EXPECT_EQ(nb[0].PointID, "good");
  EXPECT_EQ(rec_.Calls(Ev::History), 0u);
  // The offline quality and time exist only in the published copies; the points keep their own
  // quality and the time of the last pass.
  EXPECT_EQ(P("d1", "edge").Quality, 0x0001);
  EXPECT_EQ(P("d1", "good").LastUpdate->UnixMilli(), t0_.UnixMilli());

  // The map form: every device with one time.
  rec_.Clear();
  DevicePointMap all;
  for (const auto& [id, d] : *c_->GetDeviceMap()) all.emplace(id, d->PointMap);
  AllDeviceOffline(all, At(t0_, 6s));
  // The same two points go out a second time, which works only because the first publication did
  // not mark them as offline.
  EXPECT_EQ(rec_.Values(Ev::Realtime).size(), 2u);
}

TEST_F(HandOffTest, HistoryOnlyWhenEnabledAndWritable) {
  struct Case {
    bool enabled, read_only;
    size_t history_calls;
  };
  Load({Row("d1", "a")});
  int i = 0;
  // The second case shows that enabled alone is not enough: a read-only history gets no call
  // either.
  for (const auto& k : {Case{false, false, 0}, Case{true, true, 0}, Case{true, false, 1}}) {
    SetHistory(k.enabled, k.read_only);
    rec_.Clear();
    // Counting i up gives each case a new value and a later pass time, so there is always a change
    // to hand over.
    Set("d1", "a", Value(int64_t{++i}));
    Pass("d1", At(t0_, std::chrono::seconds(i)));
    EXPECT_EQ(rec_.Calls(Ev::History), k.history_calls) << k.enabled << k.read_only;
    EXPECT_EQ(rec_.Values(Ev::Realtime).size(), 1u);
    EXPECT_EQ(rec_.Values(Ev::Northbound).size(), 1u);
  }
}

TEST_F(HandOffTest, HistoryErrorsAreLoggedAndTheValuesStillGoOn) {
  Load({Row("d1", "a")});
  rec_.history_error = "disk full";
  std::string out;
  // The sink writes to the local string out, so it has to be removed again before the test ends.
  log::Std().SetOutput([&](std::string_view line) { out += line; });
  Set("d1", "a", Value(int64_t{1}));
  Pass("d1", t0_);
  log::Std().SetOutput(nullptr);
  EXPECT_NE(out.find("save tsdb error: disk full"), std::string::npos) << out;
  EXPECT_EQ(rec_.Values(Ev::Realtime).size(), 1u);
  EXPECT_EQ(rec_.Values(Ev::Northbound).size(), 1u);
}

TEST_F(HandOffTest, VirtualEvaluationErrorsAreLoggedPerPoint) {
  // The failing expression stands before the good one, and ok must still become 1 + 1 = 2 while
  // div stays without a value.
  Load({Row("d1", "a"), Virtual("d1", "div", "a / 0"), Virtual("d1", "ok", "a + 1")});
  LineRecorder lines;
  Set("d1", "a", Value(int64_t{1}));
  Pass("d1", t0_);
  EXPECT_TRUE(lines.Has("error", "handler virtual point error: "));
  EXPECT_EQ(P("d1", "ok").Value, Value(int64_t{2}));
  EXPECT_TRUE(P("d1", "div").Value.IsNull());
}

TEST_F(HandOffTest, SeriesAndPointRecords) {
  // Works on a copy of the current configuration and publishes it, since the project and gateway
  // IDs of the series records are expected to come from there.
  config::Config cfg = *config::Get();
  cfg.ProjectID = "proj-1";
  cfg.GatewayID = "gw-1";
  config::Publish(cfg);
  Load({Row("d1", "a")});
  std::vector<iot::SerialData> got;
  auto sub = eventbus::SubscribeSerialData([&](const eventbus::SerialDataListPtr& l) {
    for (const auto& s : *l) got.push_back(s);
  });
  // An empty list of items publishes no record at all, not a record without items.
  UpdateSerialData(P("d1", "a"), {});
  EXPECT_TRUE(got.empty());
  UpdateSerialData(P("d1", "a"), {iot::SerialDataItem{Value(int64_t{3}), 0, t0_}});
  sub.Unsubscribe();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].DeviceID, "d1");
  EXPECT_EQ(got[0].PointID, "a");
  EXPECT_EQ(got[0].ProjectID, "proj-1");
  EXPECT_EQ(got[0].GatewayID, "gw-1");
  EXPECT_TRUE(got[0].DeviceTypeID.empty());
  ASSERT_EQ(got[0].Items.size(), 1u);
  // Series data goes past the point: its current value is still unset after the publication.
  EXPECT_TRUE(P("d1", "a").Value.IsNull());

  Set("d1", "a", Value(int64_t{9}));
  P("d1", "a").SetQuality(3);
  // The record takes value and quality from the point as it stands and the time from the argument;
  // nothing marks it NotSave.
  auto d = CreatePointData(P("d1", "a"), t0_);
  EXPECT_EQ(d.DeviceID, "d1");
  EXPECT_EQ(d.Value, Value(int64_t{9}));
  EXPECT_EQ(d.Quality, 3);
  EXPECT_EQ(d.Timestamp, t0_);
  EXPECT_FALSE(d.NotSave);
}

// Points entered in any order (rows as a database returns them, a reload that enters a point ID
// again): each ID is found with the point entered last, misses (also between and beyond the IDs)
// find nothing, and a pass visits every ID once, in ID order.
TEST(PointMapIndex, AnyInsertOrderFindsTheLastPointOfEachID) {
  // The lists cover text order against number order (p10 and p100 sort before p2), a nearly
  // reversed order, repeated IDs and a single entry. The third list enters seven points but only
  // four distinct IDs.
  const std::vector<std::vector<std::string>> orders = {
      {"p0", "p1", "p2", "p10", "p100", "p11", "p3"},
      {"z", "y", "x", "a", "m"},
      {"b", "a", "b", "c", "a", "long-point-identifier", "b"},
      {"only"},
  };
  for (const auto& ids : orders) {
    PointMap map;
    // The reference result: a later entry overwrites an earlier one, and std::map iterates in the
    // same text order the index has to keep.
    std::map<std::string, MeasurePoint*> last;
    for (const auto& id : ids) {
      models::DevicePoint row;
      row.DeviceID = "d";
      row.PointID = id;
      row.Type = "int";
      auto p = std::make_shared<MeasurePoint>(row);
      // The raw pointer is taken before the move empties p; comparing addresses shows which of
      // several points with one ID was kept.
      last[id] = p.get();
      map.Insert(std::move(p));
    }
    // Shrinking comes before the checks, so lookups and order are tested on the map as it is after
    // loading.
    map.ShrinkToFit();
    ASSERT_EQ(map.size(), last.size()) << ids.front();
    std::vector<std::string> visited;
    for (const auto& [id, p] : map) {
      visited.push_back(id.str());
      EXPECT_EQ(p.get(), last[id.str()]) << id;
      EXPECT_EQ(p->DevicePoint.PointID, id);
    }
    std::vector<std::string> want;
    for (const auto& [id, p] : last) want.push_back(id);
    EXPECT_EQ(visited, want);
    for (const auto& [id, p] : last) EXPECT_EQ(map.Find(id).get(), p) << id;
    // The misses lie before all IDs (the empty one), between them (p00 sorts after p0 and before
    // p1, a0 after a) and behind them (~ sorts after the letters).
    for (std::string_view miss : {"", "p", "p00", "a0", "zz", "~"}) EXPECT_EQ(map.Find(miss), nullptr) << miss;
  }
}

}  // namespace
}  // namespace corvane::driver::testing
