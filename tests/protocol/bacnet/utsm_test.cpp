// Subscriptions to broadcast answers: key ranges, the quiet time and the overall limit.
#include "protocol/bacnet/utsm/utsm.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvane::protocol::bacnet::utsm {
namespace {

using namespace std::chrono_literals;

TEST(BacnetUtsm, RangesQuietTimeAndOverallLimit) {
  Manager m({DefaultSubscriberTimeout(1500ms), DefaultSubscriberLastReceivedTimeout(300ms)});
  // Nothing answers: the quiet time ends it.
  auto t0 = Clock::now();
  EXPECT_TRUE(m.Subscribe(1, 65534).empty());
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_GE(Clock::now() - t0, 300ms);

  // Key 5 reaches 5..5 and 1..100, not 6..10.
  std::promise<void> all_in;
  std::atomic<int> subscribed{0};
  auto subscribe = [&](int lo, int hi) {
    return std::async(std::launch::async, [&, lo, hi] {
      return m.Subscribe(lo, hi, {}, [&] {
        if (++subscribed == 3) all_in.set_value();
      });
    });
  };
  auto a = subscribe(5, 5), b = subscribe(1, 100), c = subscribe(6, 10);
  all_in.get_future().wait();
  m.Publish(5, std::any(55));
  m.Publish(5000, std::any(1));
  ASSERT_EQ(a.get().size(), 1u);
  auto bv = b.get();
  ASSERT_EQ(bv.size(), 1u);
  EXPECT_EQ(std::any_cast<int>(bv[0]), 55);
  EXPECT_TRUE(c.get().empty());

  // Answers closer than the quiet time keep it collecting, in order, until the overall limit.
  t0 = Clock::now();
  std::atomic<bool> in{false};
  auto f = std::async(std::launch::async, [&] { return m.Subscribe(1, 10, {}, [&] { in = true; }); });
  while (!in) std::this_thread::yield();
  int sent = 0;
  while (Clock::now() - t0 < 2s) {
    m.Publish(3, std::any(sent++));
    std::this_thread::sleep_for(200ms);
  }
  auto got = f.get();
  ASSERT_GE(got.size(), 6u);
  EXPECT_LT(got.size(), static_cast<size_t>(sent));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::any_cast<int>(got[i]), static_cast<int>(i));
  // A publication after the end is dropped without waiting.
  auto late = std::async(std::launch::async, [&] { m.Publish(3, std::any(-1)); });
  EXPECT_EQ(late.wait_for(1s), std::future_status::ready);

  // Per-subscription options override the manager's.
  t0 = Clock::now();
  EXPECT_TRUE(m.Subscribe(1, 1, {LastReceivedTimeout(50ms)}).empty());
  EXPECT_LT(Clock::now() - t0, 250ms);
}

}  // namespace
}  // namespace corvane::protocol::bacnet::utsm
