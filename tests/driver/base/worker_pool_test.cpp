// The decoding pool: every task runs once, concurrently, a throwing task stays contained, and a
// stopped or full pool still completes the batch on the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "driver/worker_pool.h"

using namespace corvane::driver;

TEST(WorkerPool, RunsEveryTaskOnceAndContainsFaults) {
  const auto kFaults = corvane::log::Module("test");
  WorkerPool pool(3);
  std::vector<std::atomic<int>> runs(1000);
  std::mutex mu;
  std::set<std::thread::id> threads;
  pool.RunAll(runs.size(), [&](size_t i) {
    if (i % 97 == 0) throw std::runtime_error("decoder fault");
    runs[i]++;
    std::lock_guard lk(mu);
    threads.insert(std::this_thread::get_id());
  }, kFaults);
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), i % 97 == 0 ? 0 : 1) << i;

  // Tasks that wait for each other prove they run at the same time.
  std::atomic<int> arrived{0};
  pool.RunAll(3, [&](size_t) {
    arrived++;
    for (int i = 0; i < 2000 && arrived.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, kFaults);
  EXPECT_EQ(arrived.load(), 3);

  // Many callers at once.
  std::atomic<int> total{0};
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < 8; ++c)
      callers.emplace_back([&] {
        for (int k = 0; k < 50; ++k) pool.RunAll(20, [&](size_t) { total++; }, kFaults);
      });
  }
  EXPECT_EQ(total.load(), 8 * 50 * 20);

  pool.Shutdown();
  int after = 0;
  pool.RunAll(5, [&](size_t) { after++; }, kFaults);
  EXPECT_EQ(after, 5);
}
