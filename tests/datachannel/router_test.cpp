/*
 * Checks how single writes and batches find their way from a device and point to the collector of
 * the point's channel. The handler under test gets two lookups from Fixture, one for point rows
 * and one for running collectors, and both read the fixture's maps at call time. A test can
 * therefore change rows, start a channel or inject an error after the handler exists. Fake
 * collectors record what reaches them, so the tests compare the returned error text as well as the
 * writes and batches that arrived.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "datachannel/router.h"
#include "fakes.h"

using namespace corvane;
using namespace corvane::datachannel;
using namespace corvane::datachannel::testing;

namespace {

// Point rows and running collectors in memory.
struct Fixture {
  // Keyed by device and point together, so "p1" of dev1 and "p1" of dev2 are separate rows.
  std::map<std::pair<std::string, std::string>, models::DevicePoint> points;
  std::map<std::string, std::shared_ptr<FakeCollector>> running;
  // While set, each point lookup fails with this text, even for points that exist.
  std::optional<std::string> query_error;
  int lookups = 0;
  World w;

  // A channel of nullopt stands for a null column and "" for an empty one; the router has to treat
  // both as no channel.
  void AddPoint(const std::string& device, const std::string& id, std::optional<std::string> channel,
                std::string access = "rw") {
    models::DevicePoint p;
    p.DeviceID = device;
    p.PointID = id;
    p.DataChannelID = std::move(channel);
    p.AccessMode = std::move(access);
    points[{device, id}] = p;
  }
  // Being in the map is what counts as running for the handler. Nothing is started here, and the
  // returned pointer lets the test read the recorded writes.
  std::shared_ptr<FakeCollector> Run(const std::string& channel) {
    auto row = std::make_shared<models::DataChannel>(Row(channel, "FATEK"));
    auto c = std::make_shared<FakeCollector>(row, w.counters, FakeCollector::Mode::RunUntilStop);
    running[channel] = c;
    return c;
  }
  // Both lambdas hold this, so the fixture must outlive the handler it returns.
  InnerHandler Handler() {
    return InnerHandler(
        [this](std::string_view d, std::string_view p) -> Result<std::optional<models::DevicePoint>> {
          ++lookups;
          if (query_error) return Fail(*query_error);
          auto it = points.find({std::string(d), std::string(p)});
          // An unknown point is a successful lookup with an empty optional. That keeps "point not
          // found" apart from a failed query.
          if (it == points.end()) return std::optional<models::DevicePoint>{};
          return std::optional<models::DevicePoint>(it->second);
        },
        [this](std::string_view id) -> std::shared_ptr<driver::Collector> {
          auto it = running.find(std::string(id));
          return it == running.end() ? nullptr : it->second;
        });
  }
};

std::string ErrorOf(const Result<>& r) { return r ? "ok" : r.error().What(); }

}  // namespace

// One handler serves the whole test while the fixture changes around it, so the errors show which
// check comes first: the point row, then its channel, then the running collector.
TEST(Router, SetValueErrors) {
  Fixture f;
  f.AddPoint("dev1", "p1", "ch1");
  f.AddPoint("dev1", "nochan", std::nullopt);
  f.AddPoint("dev1", "empty", "");
  f.AddPoint("dev1", "ro", "ch1", "r");
  f.AddPoint("dev2", "p1", "stopped");
  auto h = f.Handler();
  struct Case {
    const char* device;
    const char* point;
    std::string want;
  };
  const Case cases[] = {
      {"dev1", "unknown", "point not found:dev1"},
      {"devX", "p1", "point not found:devX"},
      {"dev1", "nochan", "data channel not found: dev1"},
      {"dev1", "empty", "data channel not found: dev1"},
      {"dev2", "p1", "data channel not start"},
      {"dev1", "p1", "data channel not start"},  // before ch1 runs
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(h.SetValue(c.device, c.point, "1")), c.want) << c.device << "." << c.point;

  auto c = f.Run("ch1");
  EXPECT_EQ(ErrorOf(h.SetValue("dev1", "ro", "1")), "point is read only: ro");
  // The read-only refusal comes from the router itself; the collector must not have seen the
  // write.
  EXPECT_TRUE(c->writes.empty());
  c->write_error = "simulator collector not running: ch1";
  EXPECT_EQ(ErrorOf(h.SetValue("dev1", "p1", "1")), "simulator collector not running: ch1");
  // The collector's write_error is still set, yet the database error is reported, because the
  // point lookup comes before the write.
  f.query_error = "database is closed";
  EXPECT_EQ(ErrorOf(h.SetValue("dev1", "p1", "1")), "database is closed");
}

TEST(Router, SetValueReachesTheCollectorWithAFreshRequestID) {
  Fixture f;
  f.AddPoint("dev1", "p1", "ch1");
  auto c = f.Run("ch1");
  auto h = f.Handler();
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.SetValue("dev1", "p1", std::to_string(i)));
  ASSERT_EQ(c->writes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& w = c->writes[i];
    // The shape of a version 4 UUID in text: 36 characters, a hyphen at index 8 and the version
    // digit 4 at index 14.
    EXPECT_EQ(w.ID.size(), 36u);
    EXPECT_EQ(w.ID[8], '-');
    EXPECT_EQ(w.ID[14], '4');
    ids.insert(w.ID);
    EXPECT_EQ(w.DeviceID, "dev1");
    EXPECT_EQ(w.PointID, "p1");
    EXPECT_EQ(w.Value, std::to_string(i));
    // The router fills in the ID, device, point and value, and leaves the gateway and the time at
    // their zero values.
    EXPECT_TRUE(w.GatewayID.empty());
    EXPECT_TRUE(w.Time.IsZero());
  }
  // Three distinct IDs for three writes: a repeated one would shrink the set.
  EXPECT_EQ(ids.size(), 3u);

  // A fault in the collector's write is an error, never a success.
  c->throw_on_write = true;
  auto r = h.SetValue("dev1", "p1", "9");
  // The exception must not leave SetValue. It comes back as an error that carries both the
  // recovery note and the thrown text.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("panic recovered"), std::string::npos);
  EXPECT_NE(r.error().What().find("write fault"), std::string::npos);

  iot::PTZRequest ptz;
  EXPECT_EQ(ErrorOf(h.PTZControl(ptz)), "not supported");
}

TEST(Router, BatchIsSplitPerDeviceAndStopsAtTheFirstFailure) {
  Fixture f;
  f.AddPoint("A", "a1", "chA");
  f.AddPoint("A", "a2", "chOther");  // another channel: still goes with a1
  f.AddPoint("B", "b1", "chB");
  f.AddPoint("C", "c1", "chA");
  f.AddPoint("C", "c2", "chA", "r");
  auto a = f.Run("chA");
  auto other = f.Run("chOther");
  auto h = f.Handler();

  iot::BatchSetValueRequest req;
  // Set so that the checks below can show that neither ID nor gateway is passed on to the
  // collector.
  req.ID = "req-1";
  req.GatewayID = "gw";
  req.Devices["A"] = {{"a1", "1"}, {"a2", "2"}};
  ASSERT_TRUE(h.BatchSetValue(req));
  ASSERT_EQ(a->batches.size(), 1u);
  // The device goes out as one batch through the channel of a1, so the collector of a2's own
  // channel sees nothing.
  EXPECT_TRUE(other->batches.empty());
  const auto& sent = a->batches[0];
  EXPECT_TRUE(sent.ID.empty());
  EXPECT_TRUE(sent.GatewayID.empty());
  ASSERT_EQ(sent.Devices.size(), 1u);
  EXPECT_EQ(sent.Devices.at("A"), (std::map<std::string, std::string>{{"a1", "1"}, {"a2", "2"}}));

  // B's channel does not run: the batch fails and B is not written.
  req.Devices["B"] = {{"b1", "5"}};
  EXPECT_EQ(ErrorOf(h.BatchSetValue(req)), "data channel not start");
  auto b = f.Run("chB");
  ASSERT_TRUE(h.BatchSetValue(req));
  EXPECT_EQ(b->batches.size(), 1u);

  // A collector error ends the batch.
  a->write_error = "device busy";
  EXPECT_EQ(ErrorOf(h.BatchSetValue(req)), "device busy");

  iot::BatchSetValueRequest ro;
  ro.Devices["C"] = {{"c1", "1"}, {"c2", "2"}};
  a->write_error.reset();
  // One read-only point blocks its whole device: c1 is writable, but the batch count must stay the
  // same, so c1 is not written either.
  size_t before = a->batches.size();
  EXPECT_EQ(ErrorOf(h.BatchSetValue(ro)), "point is read only: c2");
  EXPECT_EQ(a->batches.size(), before);

  iot::BatchSetValueRequest odd;
  // A device without points offers no row to take a channel from, which ends as "data channel not
  // found" and not as success.
  odd.Devices["E"] = {};
  EXPECT_EQ(ErrorOf(h.BatchSetValue(odd)), "data channel not found: E");
  odd.Devices.clear();
  // Reset so that the zero below belongs to the empty request alone: it succeeds without a single
  // point lookup.
  f.lookups = 0;
  EXPECT_TRUE(h.BatchSetValue(odd));
  EXPECT_EQ(f.lookups, 0);
  iot::BatchSetValueRequest unknown;
  unknown.Devices["Z"] = {{"z", "1"}};
  EXPECT_EQ(ErrorOf(h.BatchSetValue(unknown)), "point not found:Z");
}
