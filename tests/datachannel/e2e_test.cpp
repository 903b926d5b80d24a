// A simulated channel configured in a SQLite database, run by the supervisor: its values reach
// the memory cache, the channel row shows it connected, and a write through the router reaches
// the simulator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cache/cache.h"
#include "datachannel/router.h"
#include "datachannel/supervisor.h"
#include "db/db.h"
#include "driver/simulator/simulator.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "processor/processor.h"
#include "service/data_channels_store.h"
#include "service/store.h"

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The database lives in a temp directory named after the process ID, so two test processes running
// at once do not share files. Channels and points go in as plain table rows, and the test inserts
// them before it runs the supervisor.
class SimulatedChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-dc-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataBaseName = "e2e";
    o.DataDir = dir_.string();
    ASSERT_TRUE(service::Start(o));
  }
  void TearDown() override {
    // The service stops first, so its data directory is not removed while it runs.
    service::Stop();
    fs::remove_all(dir_);
  }

  // The values must follow the order of columns. A failed ASSERT leaves only this helper, so the
  // caller still goes on after a failed insert.
  static void Insert(std::string_view table, auto columns, std::vector<Value> values) {
    db::InsertSpec spec;
    spec.table = table;
    spec.columns.assign(columns.begin(), columns.end());
    auto db = models::DB();
    ASSERT_TRUE(db);
    auto r = db::InsertRows(*db, spec, {std::move(values)});
    ASSERT_TRUE(r) << r.error().What();
  }
  static void AddPoint(std::string device, std::string id, std::string generator) {
    models::DevicePoint p;
    p.DeviceID = std::move(device);
    p.PointID = std::move(id);
    // Reads the member because id has been moved from by now.
    p.Name = p.PointID;
    p.Type = "int";
    p.AccessMode = "rw";
    p.Generator = std::move(generator);
    p.DataChannelID = "c1";
    Insert(models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
  }

  // The cached value of a point once it satisfies pred (5 s at most).
  static cache::PointDataPtr WaitCached(std::string_view device, std::string_view point,
                                        const std::function<bool(const iot::PointData&)>& pred) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      processor::Default().Flush();
      // The lookup result holds a pointer, hence the double dereference. pred sees only points
      // found in the cache and may run many times.
      if (auto d = cache::GetPointData(device, point); d && pred(**d)) return *d;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(SimulatedChannel, ValuesFlowAndWritesReachTheSimulator) {
  models::DataChannel ch;
  ch.ID = "c1";
  ch.Name = "c1";
  ch.Protocol = "Simulator";
  ch.Options.emplace();
  ch.CreatedAt = ch.UpdatedAt = Time::Now();
  auto values = models::DataChannelColumnValues(ch);
  ASSERT_TRUE(values);
  Insert(models::kDataChannelTable, models::kDataChannelColumns, *values);
  // The checks below expect this ramp to run through the even numbers from 0 to 10 and then start
  // again at 0.
  AddPoint("e2e-inproc-D1", "P1", "RAMP(1000,0,10,2)");
  AddPoint("e2e-inproc-D1", "SET", "");

  driver::simulator::Register();
  datachannel::Supervisor sup;
  ASSERT_TRUE(sup.Run());

  auto first = WaitCached("e2e-inproc-D1", "P1", [](const iot::PointData&) { return true; });
  ASSERT_TRUE(first) << "no simulated value reached the cache";
  EXPECT_EQ(first->Quality, 0);
  ASSERT_TRUE(first->Value.IsSigned());
  int64_t v0 = first->Value.AsInt();
  EXPECT_TRUE(v0 >= 0 && v0 <= 10 && v0 % 2 == 0) << v0;
  // Stops at the first value that differs from v0, so the 50 ms poll has to be quicker than the
  // ramp's steps: from 4 the next must be 6, from 10 it must be 0.
  auto next = WaitCached("e2e-inproc-D1", "P1", [&](const iot::PointData& d) { return d.Value.AsInt() != v0; });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Value.AsInt(), v0 == 10 ? 0 : v0 + 2);

  // A write through the router: the point without a generator takes the value at once and
  // publishes it at the next tick.
  datachannel::InnerHandler router({}, [&](std::string_view id) { return sup.GetCollector(id); });
  auto w = router.SetValue("e2e-inproc-D1", "SET", "42");
  ASSERT_TRUE(w) << w.error().What();
  // The write went in as the text "42" but is compared with an integer, so this also checks the
  // conversion to the point's type.
  auto set = WaitCached("e2e-inproc-D1", "SET", [](const iot::PointData& d) { return d.Value == Value(int64_t{42}); });
  EXPECT_TRUE(set);
  auto gen = router.SetValue("e2e-inproc-D1", "P1", "7");  // generated points ignore writes
  EXPECT_TRUE(gen);
  auto missing = router.SetValue("e2e-inproc-D1", "NOPE", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "point not found:e2e-inproc-D1");

  // Connected is stored after the 2 s debounce.
  std::optional<models::DataChannel> row;
  auto until = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < until) {
    // row keeps the last read even when not connected, so the checks after the loop tell a missing
    // row from a channel that did not connect in time.
    row = service::DatachannelService{}.FindByID("c1");
    if (row && row->Connected) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Connected);
  EXPECT_TRUE(row->StateChangeTime.has_value());

  sup.Stop();
  EXPECT_FALSE(sup.GetCollector("c1"));
  // With the supervisor stopped the router's lookup finds no collector, and the write must come
  // back as an error.
  auto after = router.SetValue("e2e-inproc-D1", "SET", "1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().What(), "data channel not start");
}
