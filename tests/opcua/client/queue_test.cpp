// The notification queue between the client's I/O thread and a collection task: its capacity
// counts messages, so one large publish is kept or dropped whole; Close wakes a waiting reader.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "opcua/client/client.h"

using namespace corvane::opcua;
using namespace std::chrono_literals;

namespace {

client::Notification One(uint32_t handle) {
  client::Notification n;
  n.client_handle = handle;
  return n;
}

std::vector<client::Notification> Batch(uint32_t first, size_t n) {
  std::vector<client::Notification> b(n);
  for (size_t i = 0; i < n; ++i) b[i].client_handle = first + static_cast<uint32_t>(i);
  return b;
}

}  // namespace

TEST(NotificationQueue, CapacityCountsMessagesAndKeepsTheirOrder) {
  client::NotificationQueue q(2);
  q.PushBatch(Batch(1, 5000));  // one publish of many data changes takes one entry
  q.Push(One(9000));
  q.PushBatch(Batch(100, 3));  // full: dropped whole
  EXPECT_EQ(q.Delivered(), 5001u);
  EXPECT_EQ(q.Dropped(), 3u);
  for (uint32_t h = 1; h <= 5000; ++h) {
    auto n = q.Pop(0ms);
    ASSERT_TRUE(n);
    ASSERT_EQ(n->client_handle, h);
  }
  q.PushBatch({});  // nothing to keep, nothing counted
  q.PushBatch(Batch(200, 2));  // a place is free again once the first message is taken
  EXPECT_EQ(q.Pop(0ms)->client_handle, 9000u);
  EXPECT_EQ(q.Pop(0ms)->client_handle, 200u);
  EXPECT_EQ(q.Pop(0ms)->client_handle, 201u);
  EXPECT_FALSE(q.Pop(10ms));
  EXPECT_EQ(q.Delivered(), 5003u);
  EXPECT_EQ(q.Dropped(), 3u);
}

TEST(NotificationQueue, CloseWakesTheReaderAndRefusesWhatFollows) {
  client::NotificationQueue q(10);
  q.PushBatch(Batch(1, 4));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Pop(0ms));
  std::thread reader([&] { EXPECT_FALSE(q.Pop(5s)); });
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  q.Close();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "Close ends a waiting Pop";
  q.Push(client::Notification{});
  q.Handler()(client::Notification{});
  q.BatchHandler()(Batch(10, 2));
  EXPECT_FALSE(q.Pop(0ms));
  EXPECT_EQ(q.Delivered(), 4u);
  EXPECT_EQ(q.Dropped(), 4u) << "what came after Close";

  // What is still queued when the queue closes counts as dropped.
  client::NotificationQueue r(10);
  r.PushBatch(Batch(1, 3));
  r.PushBatch(Batch(10, 2));
  ASSERT_TRUE(r.Pop(0ms));
  r.Close();
  EXPECT_FALSE(r.Pop(0ms));
  EXPECT_EQ(r.Delivered(), 5u);
  EXPECT_EQ(r.Dropped(), 4u);
}
