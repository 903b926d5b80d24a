#include "batch/batch_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

using namespace std::chrono_literals;
using corvane::batch::BatchWriter;
using Clock = std::chrono::steady_clock;

namespace {

// Collects the batches a writer hands over, with their arrival times; can hold the write task.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int>> batches;
  std::vector<Clock::time_point> times;
  bool gate_open = true;
  std::chrono::milliseconds delay{0};

  BatchWriter<int>::WriteFunc Func() {
    return [this](std::vector<int> b) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return gate_open; });
      if (delay.count() > 0) {
        lk.unlock();
        std::this_thread::sleep_for(delay);
        lk.lock();
      }
      batches.push_back(std::move(b));
      times.push_back(Clock::now());
      cv.notify_all();
    };
  }
  void Close() { std::lock_guard lk(mu); gate_open = false; }
  void Open() {
    std::lock_guard lk(mu);
    gate_open = true;
    cv.notify_all();
  }
  bool WaitBatches(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return batches.size() >= n; });
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lk(mu);
    std::vector<size_t> out;
    for (auto& b : batches) out.push_back(b.size());
    return out;
  }
  std::vector<int> All() {
    std::lock_guard lk(mu);
    std::vector<int> out;
    for (auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

std::vector<int> Range(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(BatchWriter, CutsBySizeAtOnceAndTheRestAtTheTick) {
  Sink sink;
  auto start = Clock::now();
  BatchWriter<int> w(50, 1s, sink.Func());
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(w.AppendData(i));
  // Two full batches go out at once, well before the first tick.
  ASSERT_TRUE(sink.WaitBatches(2, 900ms));
  EXPECT_EQ(sink.Sizes(), (std::vector<size_t>{50, 50}));
  // The remaining 20 wait for the tick.
  ASSERT_TRUE(sink.WaitBatches(3, 3s));
  EXPECT_EQ(sink.Sizes(), (std::vector<size_t>{50, 50, 20}));
  EXPECT_GE(sink.times[2] - start, 950ms);
  EXPECT_EQ(sink.All(), Range(120));
}

TEST(BatchWriter, IntervalBelowOneSecondIsRaisedAndASingleItemWaitsForTheTick) {
  const std::chrono::milliseconds intervals[] = {0ms, 500ms, 1000ms};
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<std::unique_ptr<BatchWriter<int>>> writers;
  auto start = Clock::now();
  for (auto iv : intervals) {
    sinks.push_back(std::make_unique<Sink>());
    writers.push_back(corvane::batch::NewBatchWriter<int>(50, iv, sinks.back()->Func()));
    EXPECT_EQ(writers.back()->Interval(), 1s) << iv.count();
    ASSERT_TRUE(writers.back()->AppendData(7));
  }
  for (size_t i = 0; i < sinks.size(); ++i) {
    ASSERT_TRUE(sinks[i]->WaitBatches(1, 3s)) << intervals[i].count();
    EXPECT_GE(sinks[i]->times[0] - start, 950ms) << intervals[i].count();
    EXPECT_EQ(sinks[i]->All(), std::vector<int>{7});
  }
}

TEST(BatchWriter, SizeZeroOrLessWritesEachItemAlone) {
  for (int64_t size : {0, -3, 1}) {
    Sink sink;
    BatchWriter<int> w(size, 1s, sink.Func());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.AppendData(i));
    w.Close();
    EXPECT_EQ(sink.Sizes(), std::vector<size_t>(5, 1)) << size;
    EXPECT_EQ(sink.All(), Range(5)) << size;
  }
}

TEST(BatchWriter, FlushHandsOverPendingItemsAndIsANoOpWhenEmpty) {
  Sink sink;
  auto start = Clock::now();
  BatchWriter<int> w(50, 1s, sink.Func());
  w.Flush();
  EXPECT_TRUE(sink.Sizes().empty());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.AppendData(i));
  w.Flush();
  ASSERT_TRUE(sink.WaitBatches(1, 800ms));
  EXPECT_LT(sink.times[0] - start, 900ms);  // not the tick
  EXPECT_EQ(sink.All(), Range(3));
}

// A blocked sink stops the producer after the buffer, the batch queue and the batch in hand are
// full; once the sink goes on, everything arrives in order.
TEST(BatchWriter, SlowSinkBlocksProducerAndKeepsOrder) {
  Sink sink;
  sink.Close();
  constexpr int kSize = 10, kItems = 100;
  BatchWriter<int> w(kSize, 1s, sink.Func());
  std::atomic<int> returned{0};
  std::jthread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(w.AppendData(i));
      returned.store(i + 1);
    }
  });
  // 10 in the write function, 10 queued, 10 in the buffer: the call carrying the 30th item blocks.
  auto deadline = Clock::now() + 3s;
  while (returned.load() < 3 * kSize - 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returned.load(), 3 * kSize - 1);
  sink.Open();
  producer.join();
  w.Close();
  EXPECT_EQ(returned.load(), kItems);
  EXPECT_EQ(sink.All(), Range(kItems));
  for (size_t s : sink.Sizes()) EXPECT_LE(s, static_cast<size_t>(kSize));
}

TEST(BatchWriter, ConcurrentProducersKeepTheirOwnOrder) {
  Sink sink;
  sink.delay = 1ms;
  constexpr int kProducers = 4, kEach = 500;
  BatchWriter<int> w(50, 1s, sink.Func());
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) w.AppendData(p * kEach + i);
      });
  }
  w.Close();
  auto all = sink.All();
  ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kEach));
  std::vector<int> last(kProducers, -1);
  for (int v : all) {
    int p = v / kEach;
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
}

// Close writes the batch in hand and everything behind it, including the item of a producer that
// is still blocked when Close starts, and returns only once all of it has been written.
TEST(BatchWriter, CloseLosesNothingAndJoins) {
  Sink sink;
  sink.Close();
  std::vector<std::string> lines;
  std::mutex lines_mu;
  corvane::log::Std().SetOutput([&](std::string_view s) {
    std::lock_guard lk(lines_mu);
    lines.emplace_back(s);
  });
  constexpr int kSize = 5, kItems = 3 * kSize;  // the last append blocks
  BatchWriter<int> w(kSize, 1s, sink.Func());
  std::jthread producer([&] {
    for (int i = 0; i < kItems; ++i) EXPECT_TRUE(w.AppendData(i));
  });
  std::this_thread::sleep_for(100ms);
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    w.Close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load());  // the sink still holds the first batch
  {
    std::lock_guard lk(sink.mu);
    sink.delay = 50ms;
  }
  sink.Open();
  closer.join();
  producer.join();
  EXPECT_EQ(sink.All(), Range(kItems));  // all written by the time Close returned
  EXPECT_FALSE(w.AppendData(99));
  w.Close();
  corvane::log::Std().SetOutput(nullptr);
  int closed_lines = 0;
  for (auto& l : lines) closed_lines += l.find("batch writer closed") != std::string::npos;
  EXPECT_EQ(closed_lines, 2);
  EXPECT_EQ(sink.All(), Range(kItems));
}

}  // namespace
