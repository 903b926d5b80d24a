#include "processor/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <thread>

#include "cache/cache.h"
#include "cache/redis/redis.h"

namespace iot = corvane::iot;
namespace eventbus = corvane::eventbus;
using corvane::processor::Processor;
using namespace std::chrono_literals;

namespace {

iot::PointData Pd(std::string dev, std::string pt, double v) {
  iot::PointData d;
  d.DeviceID = std::move(dev);
  d.PointID = std::move(pt);
  d.Value = v;
  d.Timestamp = corvane::Time::FromUnixMilli(1705363200000);
  return d;
}

struct Recorder {
  std::mutex mu;
  std::vector<std::vector<iot::PointData>> batches;
  std::vector<std::pair<std::string, std::thread::id>> published;
  std::vector<const iot::PointData*> published_ptrs;

  Processor Make() {
    return Processor(
        [this](std::vector<iot::PointData> b) {
          std::lock_guard lk(mu);
          batches.push_back(std::move(b));
        },
        [this](eventbus::PointDataPtr d) {
          std::lock_guard lk(mu);
          published.emplace_back(d->PointID, std::this_thread::get_id());
          published_ptrs.push_back(d.get());
        });
  }
};

TEST(Processor, EmptyListNeitherQueuesNorPublishes) {
  Recorder rec;
  auto p = rec.Make();
  p.ProcessRealtimeData({});
  p.Close();
  EXPECT_TRUE(rec.batches.empty());
  EXPECT_TRUE(rec.published.empty());
}

// Each value is published in the caller's task before ProcessRealtimeData returns, in list order,
// as a copy of its own; the batch holds the same values in the same order.
TEST(Processor, PublishesEachValueInOrderAndSavesTheBatch) {
  Recorder rec;
  auto p = rec.Make();
  const std::vector<iot::PointData> list = {Pd("d1", "a", 1), Pd("d1", "b", 2), Pd("d2", "c", 3)};
  p.ProcessRealtimeData(list);
  {
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.published.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(rec.published[i].first, list[i].PointID);
      EXPECT_EQ(rec.published[i].second, std::this_thread::get_id());
      EXPECT_NE(rec.published_ptrs[i], &list[i]);
    }
  }
  p.Close();
  ASSERT_EQ(rec.batches.size(), 1u);
  ASSERT_EQ(rec.batches[0].size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rec.batches[0][i].Encode(), list[i].Encode());
}

// A processor with a direct save: the records it saved at once are not queued again; one it
// leaves goes through the writer. Each record is saved and published as the same shared record.
TEST(Processor, DirectSaveTakesTheListOrLeavesItToTheWriter) {
  std::mutex mu;
  std::vector<std::vector<iot::PointData>> batches;
  std::vector<const iot::PointData*> direct, published;
  bool take = true;
  Processor p(
      [&](std::vector<iot::PointData> b) {
        std::lock_guard lk(mu);
        batches.push_back(std::move(b));
      },
      [&](std::span<const eventbus::PointDataPtr> list) {
        for (const auto& d : list) published.push_back(d.get());
      },
      [&](std::span<const eventbus::PointDataPtr> list) {
        if (!take) return false;
        for (const auto& d : list) direct.push_back(d.get());
        return true;
      });
  std::vector<iot::PointData> list = {Pd("d1", "a", 1), Pd("d1", "b", 2)};
  p.ProcessRealtimeData(list);
  EXPECT_EQ(direct, published);
  EXPECT_EQ(published.size(), 2u);
  take = false;
  p.ProcessRealtimeData(std::vector<iot::PointData>{Pd("d2", "c", 3)});
  EXPECT_EQ(published.size(), 3u);
  p.Close();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].PointID, "c");
}

// The process-wide processor in memory mode: events on the system bus at once, values in the
// cache at once too (nothing to batch for a map in memory), as the values published.
TEST(Processor, DefaultPublishesOnTheBusAndFillsTheMemoryCache) {
  corvane::cache::redis::SetCurrent(nullptr);
  std::atomic<int> events{0};
  auto sub = eventbus::SubscribeDeviceData([&](const eventbus::PointDataPtr& d) {
    if (d->DeviceID == "proc_default") ++events;
  });
  corvane::processor::ProcessRealtimeData({});
  EXPECT_EQ(events.load(), 0);
  std::vector<eventbus::PointDataPtr> seen;
  auto keep = eventbus::SubscribeDeviceData([&](const eventbus::PointDataPtr& d) {
    if (d->DeviceID == "proc_default") seen.push_back(d);
  });
  corvane::processor::ProcessRealtimeData({Pd("proc_default", "p1", 1.5), Pd("proc_default", "p2", 2.5)});
  EXPECT_EQ(events.load(), 2);
  sub.Unsubscribe();
  keep.Unsubscribe();
  ASSERT_EQ(seen.size(), 2u);
  auto now = corvane::cache::GetPointData("proc_default", "p2");
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)->Encode(), seen[1]->Encode());

  corvane::processor::Default().Flush();
  auto deadline = std::chrono::steady_clock::now() + 3s;
  corvane::Result<std::vector<corvane::cache::PointDataPtr>> all;
  do {
    all = corvane::cache::GetPointDatas("proc_default");
    if (all && all->size() == 2) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto p1 = corvane::cache::GetPointData("proc_default", "p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ((*p1)->Value, corvane::Value(1.5));
}

}  // namespace
