#include "protocol/bacnet/tsm/tsm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace corvane::protocol::bacnet::tsm {
namespace {

using namespace std::chrono_literals;
using Clock = TSM::Clock;

TEST(BacnetTsm, ShortDuration) {
  EXPECT_EQ(ShortDuration(5s), "5s");
  EXPECT_EQ(ShortDuration(1500ms), "1.5s");
  EXPECT_EQ(ShortDuration(200ms), "200ms");
  EXPECT_EQ(ShortDuration(90s), "1m30s");
}

TEST(BacnetTsm, TwentySlotsThenTheNextWaits) {
  TSM t;
  std::vector<int> ids;
  for (int i = 0; i < kSlots; ++i) {
    auto id = t.ID(Clock::now() + 1s);
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 20);

  auto full = t.ID(Clock::now() + 100ms);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().What(), "no free space: {}");

  // The 21st waits and gets in as soon as one transaction is released.
  auto waiting = std::async(std::launch::async, [&] { return t.ID(Clock::now() + 5s); });
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
  ASSERT_TRUE(t.Put(ids[3]).has_value());
  auto got = waiting.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 21);  // IDs come in turn; the released 4 waits at the back of the queue
}

TEST(BacnetTsm, InvokeIDsRotateOverOneTo254) {
  TSM t;
  auto first = t.ID(Clock::now() + 1s);
  ASSERT_EQ(*first, 1);
  ASSERT_TRUE(t.Put(1).has_value());
  std::vector<int> seen;
  for (int i = 0; i < 254; ++i) {
    auto id = t.ID(Clock::now() + 1s);
    ASSERT_TRUE(id.has_value());
    seen.push_back(*id);
    ASSERT_TRUE(t.Put(*id).has_value());
  }
  EXPECT_EQ(seen[0], 2);
  EXPECT_EQ(seen[252], 254);
  EXPECT_EQ(seen[253], 1);  // after 254 comes 1 again, never 0 or 255

  auto again = t.Put(1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().What(), "id 1 does not exist in the transactions");
  // The failed second Put gave nothing back: still exactly 20 slots.
  std::vector<int> ids;
  for (int i = 0; i < kSlots; ++i) ids.push_back(*t.ID(Clock::now() + 1s));
  EXPECT_FALSE(t.ID(Clock::now() + 50ms).has_value());
}

TEST(BacnetTsm, ReplyHandOff) {
  TSM t;
  auto unregistered = t.Send(9, std::vector<uint8_t>{1});
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(unregistered.error().What(), "id 9 is not receiving");
  EXPECT_EQ(t.Receive(9, 10ms).error().What(), "id 9 is not sending");

  const int id = *t.ID(Clock::now() + 1s);
  // A reply that arrives before the requester waits is held until it does.
  auto sender = std::async(std::launch::async, [&] { return t.Send(id, std::vector<uint8_t>{0x30, 0x01}); });
  std::this_thread::sleep_for(50ms);
  auto r = t.Receive(id, 1s);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (std::vector<uint8_t>{0x30, 0x01}));
  EXPECT_TRUE(sender.get().has_value());

  // An error value passes the same way.
  auto err_sender = std::async(std::launch::async, [&] { return t.Send(id, Fail("Aborted")); });
  auto e = t.Receive(id, 1s);
  ASSERT_TRUE(e.has_value());
  ASSERT_FALSE(e->has_value());
  EXPECT_EQ(e->error().What(), "Aborted");
  err_sender.get();

  auto timeout = t.Receive(id, 200ms);
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().What(), "receive timed out (200ms)");
  ASSERT_TRUE(t.Put(id).has_value());
}

TEST(BacnetTsm, LateReplyNeverReachesTheNextUserOfTheID) {
  TSM t;
  const int id = *t.ID(Clock::now() + 1s);
  ASSERT_FALSE(t.Receive(id, 50ms).has_value());  // the requester gave up
  auto late = std::async(std::launch::async, [&] { return t.Send(id, std::vector<uint8_t>{0xEE}); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(t.Put(id).has_value());
  ASSERT_EQ(late.wait_for(1s), std::future_status::ready);  // the late sender is released, value dropped
  EXPECT_TRUE(late.get().has_value());

  // Walk the IDs round until the same ID is handed out again.
  int next = 0;
  for (int i = 0; i < 254; ++i) {
    next = *t.ID(Clock::now() + 1s);
    if (next == id) break;
    ASSERT_TRUE(t.Put(next).has_value());
  }
  ASSERT_EQ(next, id);
  auto r = t.Receive(id, 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "receive timed out (100ms)");
}

}  // namespace
}  // namespace corvane::protocol::bacnet::tsm
