// The processor against real Redis servers: the shared peer, and a private server that is killed,
// frozen and restarted while producers keep handing over values.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "cache/cache.h"
#include "cache/redis/redis.h"
#include "cache/redis_peer.h"
#include "log/log.h"
#include "processor/processor.h"

namespace cache = corvane::cache;
namespace redis = corvane::cache::redis;
namespace iot = corvane::iot;
using corvane::testing::Env;
using corvane::testing::PrivateRedis;
using corvane::testing::RawRedis;
using corvane::testing::UniqueName;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

iot::PointData Pd(std::string dev, std::string pt, int64_t v) {
  iot::PointData d;
  d.DeviceID = std::move(dev);
  d.PointID = std::move(pt);
  d.Value = v;
  d.Timestamp = corvane::Time::Now();
  return d;
}

template <typename F>
bool Eventually(F f, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(ProcessorRedis, DefaultProcessorWritesTheDeviceHash) {
  auto addr = Env("CORVANE_REDIS_ADDR");
  if (!addr) GTEST_SKIP() << "CORVANE_REDIS_ADDR not set (peers not started)";
  redis::Options o;
  o.addr = *addr;
  ASSERT_TRUE(redis::Init(o));
  const std::string dev = UniqueName("proc");
  corvane::processor::ProcessRealtimeData({Pd(dev, "p1", 1), Pd(dev, "p2", 2)});
  corvane::processor::Default().Flush();
  RawRedis raw(*addr);
  EXPECT_TRUE(Eventually([&] { return raw.Cmd({"HLEN", cache::DataKey(dev)}).integer == 2; }, 3s));
  auto p2 = cache::GetPointData(dev, "p2");
  ASSERT_TRUE(p2) << p2.error().What();
  EXPECT_EQ((*p2)->Value.ToInt64(), 2);
  redis::SetCurrent(nullptr);
}

// While the server is gone or frozen, batches fail with "execute redis hset error" and producers
// keep going (slowed by the failing sink, never stuck); once it is back, values land again.
TEST(ProcessorRedis, SurvivesRedisGoingAwayAndComingBack) {
  if (std::system("command -v redis-server >/dev/null") != 0) GTEST_SKIP() << "redis-server not installed";
  PrivateRedis server(16391);
  ASSERT_TRUE(server.Start());

  std::mutex log_mu;
  int hset_errors = 0;
  corvane::log::Std().SetOutput([&](std::string_view l) {
    if (l.find("execute redis hset error") == std::string_view::npos) return;
    std::lock_guard lk(log_mu);
    ++hset_errors;
  });
  auto errors = [&] {
    std::lock_guard lk(log_mu);
    return hset_errors;
  };

  redis::Options o;
  o.addr = server.Addr();
  o.read_timeout = 1;
  o.write_timeout = 1;
  o.connect_timeout = 1;
  o.dial_timeout = 1000ms;
  auto client = redis::NewClient(o);
  auto store = std::make_shared<cache::RedisStore>(client);
  corvane::processor::Processor proc([store](std::vector<iot::PointData> b) { store->Save(std::move(b)); }, nullptr);

  const std::string dev = UniqueName("outage");
  std::atomic<int64_t> produced{0};
  std::atomic<bool> stop{false};
  std::jthread producer([&] {
    for (int64_t i = 1; !stop; ++i) {
      proc.ProcessRealtimeData({Pd(dev, "seq", i)});
      produced = i;
      std::this_thread::sleep_for(1ms);
    }
  });
  auto stored = [&]() -> int64_t {
    auto r = store->Get(dev, "seq");
    return r ? (*r)->Value.ToInt64().value_or(-1) : -1;
  };

  ASSERT_TRUE(Eventually([&] { return stored() > 0; }, 5s));
  EXPECT_EQ(errors(), 0);

  // Killed: connections refused.
  server.Kill();
  int64_t at_kill = produced;
  std::this_thread::sleep_for(2500ms);
  EXPECT_GT(produced.load(), at_kill + 100) << "producers must not stall while Redis is down";
  EXPECT_GE(errors(), 1);

  // Back on the same port (empty: no persistence).
  ASSERT_TRUE(server.Start());
  int64_t at_restart = produced;
  ASSERT_TRUE(Eventually([&] { return stored() > at_restart; }, 5s)) << "values land again after the restart";

  // Frozen: connections hang until the read deadline.
  server.Signal(SIGSTOP);
  int errors_before = errors();
  int64_t at_freeze = produced;
  std::this_thread::sleep_for(3500ms);
  EXPECT_GT(produced.load(), at_freeze) << "producers must not be blocked for good by a hung server";
  EXPECT_GT(errors(), errors_before);
  server.Signal(SIGCONT);
  int64_t at_thaw = produced;
  ASSERT_TRUE(Eventually([&] { return stored() > at_thaw; }, 8s)) << "values land again after the freeze";

  stop = true;
  producer.join();
  proc.Close();
  corvane::log::Std().SetOutput(nullptr);
}

// A connection held in the pool across a restart is found dead on use and the call is repeated
// once on a new connection, so the first call after the restart succeeds.
TEST(ProcessorRedis, PooledConnectionAcrossARestartIsReplaced) {
  if (std::system("command -v redis-server >/dev/null") != 0) GTEST_SKIP() << "redis-server not installed";
  PrivateRedis server(16392);
  ASSERT_TRUE(server.Start());
  redis::Options o;
  o.addr = server.Addr();
  o.read_timeout = 1;
  auto client = redis::NewClient(o);
  ASSERT_TRUE(client->Do({"SET", "k", "v"}));
  server.Kill();
  ASSERT_TRUE(server.Start());
  auto r = client->Do({"GET", "k"});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->IsNil());  // the new server is empty
}

}  // namespace
