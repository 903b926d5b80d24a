// MULTI/EXEC through the client: on one node as one transaction, on the cluster as one per slot.
#include <gtest/gtest.h>

#include <set>

#include "cache/redis/redis.h"
#include "cache/redis_peer.h"

namespace redis = corvane::cache::redis;
using corvane::testing::Env;
using corvane::testing::MasterOf;
using corvane::testing::RawRedis;
using corvane::testing::UniqueName;

namespace {

TEST(RedisTransaction, RunsTogetherAndARefusedCommandWritesNothing) {
  auto addr = Env("CORVANE_REDIS_ADDR");
  if (!addr) GTEST_SKIP() << "CORVANE_REDIS_ADDR not set (peers not started)";
  redis::Options o;
  o.addr = *addr;
  auto client = redis::NewClient(o);
  const std::string k = UniqueName("tx");
  auto r = client->Transaction({{"SET", k + ":a", "1", "PX", "60000"}, {"SET", k + ":b", "2"}, {"GET", k + ":a"}});
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].str, "OK");
  EXPECT_EQ((*r)[2].str, "1");
  RawRedis raw(*addr);
  auto ttl = raw.Cmd({"PTTL", k + ":a"}).integer;
  EXPECT_GT(ttl, 59000);
  EXPECT_LE(ttl, 60000);
  EXPECT_EQ(raw.Cmd({"GET", k + ":b"}).str, "2");

  // SET without a value is refused while queueing: EXEC then runs nothing of the transaction.
  auto bad = client->Transaction({{"SET", k + ":c", "3"}, {"SET", k + ":d"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find("wrong number of arguments"), std::string::npos) << bad.error().What();
  EXPECT_EQ(raw.Cmd({"EXISTS", k + ":c"}).integer, 0);
  // The connection is fine afterwards.
  EXPECT_TRUE(client->Do({"PING"}));
}

TEST(RedisTransaction, ClusterRunsOneTransactionPerSlotOnItsMaster) {
  auto addr = Env("CORVANE_REDIS_CLUSTER");
  if (!addr) GTEST_SKIP() << "CORVANE_REDIS_CLUSTER not set (peers not started)";
  auto nodes = redis::SplitAddrs(*addr);
  redis::Options o;
  o.addr = *addr;
  auto client = redis::NewClient(o);
  // Keys until they lie on every master, plus a second key in the slot of the first.
  const std::string base = UniqueName("ctx");
  std::vector<std::string> keys;
  std::set<std::string> masters;
  for (int i = 0; masters.size() < nodes.size(); ++i) {
    ASSERT_LT(i, 1000);
    keys.push_back(base + ":" + std::to_string(i));
    masters.insert(MasterOf(nodes, redis::KeySlot(keys.back())));
  }
  keys.push_back("{" + keys.front() + "}:same-slot");
  std::vector<redis::Command> cmds;
  for (const auto& k : keys) cmds.push_back({"SET", k, "v-" + k, "PX", "60000"});
  auto r = client->Transaction(cmds);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((*r)[i].str, "OK") << keys[i];
    RawRedis raw(MasterOf(nodes, redis::KeySlot(keys[i])));
    EXPECT_EQ(raw.Cmd({"GET", keys[i]}).str, "v-" + keys[i]);
    EXPECT_GT(raw.Cmd({"PTTL", keys[i]}).integer, 59000);
  }
  EXPECT_FALSE(client->Transaction({{"PING"}}));  // a keyless command has no slot
}

}  // namespace
