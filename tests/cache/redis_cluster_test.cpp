// Cluster routing: keys on every master of the shared cluster, and redirects (ASK, then MOVED)
// while a slot moves between the nodes of a private cluster.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cache/cache.h"
#include "cache/redis_peer.h"

namespace cache = corvane::cache;
namespace redis = corvane::cache::redis;
namespace iot = corvane::iot;
using corvane::testing::Env;
using corvane::testing::MasterOf;
using corvane::testing::PrivateRedis;
using corvane::testing::RawRedis;
using corvane::testing::UniqueName;
using namespace std::chrono_literals;

namespace {

// The timestamp is fixed, so points differ only in their IDs and value.
iot::PointData Pd(std::string dev, std::string pt, double v) {
  iot::PointData d;
  d.DeviceID = std::move(dev);
  d.PointID = std::move(pt);
  d.Value = v;
  d.Timestamp = corvane::Time::FromUnixMilli(1705363200000);
  return d;
}

TEST(RedisCluster, OneBatchReachesEveryMaster) {
  auto addr = Env("CORVANE_REDIS_CLUSTER");
  if (!addr) GTEST_SKIP() << "CORVANE_REDIS_CLUSTER not set (peers not started)";
  auto nodes = redis::SplitAddrs(*addr);
  // The loop below waits for three distinct masters, so any other node count would make it
  // meaningless.
  ASSERT_EQ(nodes.size(), 3u);
  redis::Options o;
  o.addr = *addr;
  auto client = redis::NewClient(o);
  cache::RedisStore store(client);

  // Devices until every master serves at least two of them.
  const std::string base = UniqueName("route");
  std::map<std::string, std::string> owner;  // device -> master
  std::map<std::string, int> per_master;
  // Goes on while a master is missing or has fewer than two devices: counts of 4, 2 and 1 need
  // another round. The limit of 1000 ends the test if the slots never spread.
  for (int i = 0; per_master.size() < 3 || std::any_of(per_master.begin(), per_master.end(), [](auto& p) { return p.second < 2; }); ++i) {
    ASSERT_LT(i, 1000);
    std::string dev = base + "_" + std::to_string(i);
    // The slot is computed from the data key, not the bare device name, because that key is what
    // the store writes.
    std::string m = MasterOf(nodes, redis::KeySlot(cache::DataKey(dev)));
    ASSERT_FALSE(m.empty());
    owner[dev] = m;
    ++per_master[m];
  }
  std::vector<iot::PointData> batch;
  for (const auto& [dev, _] : owner) batch.push_back(Pd(dev, "p1", 1.0));
  store.Save(batch);

  for (const auto& [dev, m] : owner) {
    for (const auto& n : nodes) {
      // RawRedis follows no redirects, so a node that does not own the slot answers with an error
      // instead of quietly passing the question on.
      RawRedis raw(n);
      auto r = raw.Cmd({"HEXISTS", cache::DataKey(dev), "p1"});
      if (n == m) EXPECT_EQ(r.integer, 1) << dev << " on " << n;
      else EXPECT_EQ(r.type, REDIS_REPLY_ERROR) << dev << " must not be on " << n;  // MOVED
    }
    auto got = store.Get(dev, "p1");
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ((*got)->DeviceID, dev);
    auto all = store.GetDevice(dev);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
  }
  EXPECT_EQ(per_master.size(), 3u);
}

// SETSLOT names nodes by this ID, not by address. A failed connection gives an empty string.
std::string NodeID(const std::string& addr) {
  RawRedis r(addr);
  return r.Cmd({"CLUSTER", "MYID"}).str;
}

// Each node has its own view of the cluster, so all of them must report ok. An unreachable node
// yields empty text and counts as not ready.
bool ClusterOk(const std::vector<std::string>& nodes) {
  for (const auto& n : nodes) {
    RawRedis r(n);
    if (r.Cmd({"CLUSTER", "INFO"}).str.find("cluster_state:ok") == std::string::npos) return false;
  }
  return true;
}

// A private cluster on 127.0.0.1:16394-16396, so moving a slot disturbs no other test.
TEST(RedisCluster, FollowsAskAndMovedWhileASlotMoves) {
  if (std::system("command -v redis-server >/dev/null && command -v redis-cli >/dev/null") != 0)
    GTEST_SKIP() << "redis-server not installed";
  // Destroying this vector kills the servers, also when a failed ASSERT leaves the test early.
  std::vector<std::unique_ptr<PrivateRedis>> servers;
  std::vector<std::string> nodes;
  for (int port : {16394, 16395, 16396}) {
    servers.push_back(std::make_unique<PrivateRedis>(
        port, std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-node-timeout", "5000"}));
    ASSERT_TRUE(servers.back()->Start()) << port;
    nodes.push_back(servers.back()->Addr());
  }
  std::string create = "redis-cli --cluster create " + nodes[0] + " " + nodes[1] + " " + nodes[2] +
                       " --cluster-replicas 0 --cluster-yes >/dev/null 2>&1";
  ASSERT_EQ(std::system(create.c_str()), 0);
  // The create command can return before every node has seen the final layout, so the state is
  // polled for up to 20 seconds and then asserted.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ClusterOk(nodes) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ClusterOk(nodes));

  redis::Options o;
  o.addr = nodes[0] + "," + nodes[1] + "," + nodes[2];
  o.read_timeout = 3;
  auto client = redis::NewClient(o);
  ASSERT_TRUE(client->Do({"PING"}));  // slot map loaded now; it goes stale below

  const std::string dev = UniqueName("moving");
  const std::string key = cache::DataKey(dev);
  const auto slot = std::to_string(redis::KeySlot(key));
  const std::string from = MasterOf(nodes, redis::KeySlot(key));
  ASSERT_FALSE(from.empty());
  // Any master other than the source will do: nodes[1] when the source is nodes[0], otherwise
  // nodes[0].
  const std::string to = from == nodes[0] ? nodes[1] : nodes[0];
  const std::string from_id = NodeID(from), to_id = NodeID(to);

  // Migrating: the source answers ASK for a key it does not hold.
  ASSERT_EQ(RawRedis(to).Cmd({"CLUSTER", "SETSLOT", slot, "IMPORTING", from_id}).str, "OK");
  // The target is set to importing first, so it is ready to take redirected commands once the
  // source starts answering ASK.
  ASSERT_EQ(RawRedis(from).Cmd({"CLUSTER", "SETSLOT", slot, "MIGRATING", to_id}).str, "OK");
  // The key does not exist yet, so the source answers ASK and the client has to repeat the HSET on
  // the target.
  auto piped = client->Pipeline({{"HSET", key, "p1", "one"}});
  ASSERT_TRUE(piped) << piped.error().What();
  // The pipeline as a whole can succeed while one of its replies is an error, hence the second
  // check.
  ASSERT_TRUE(redis::FirstError(*piped)) << redis::FirstError(*piped).error().What();
  {
    RawRedis raw(to);
    // ASKING covers just the next command on this connection; without it the importing node would
    // answer MOVED.
    raw.Cmd({"ASKING"});
    EXPECT_EQ(raw.Cmd({"HGET", key, "p1"}).str, "one");  // written on the importing node
  }
  // An ASK redirect does not change the slot's owner, so this read starts at the source and is
  // redirected again.
  auto asked = client->Do({"HGET", key, "p1"});
  ASSERT_TRUE(asked) << asked.error().What();
  EXPECT_EQ(asked->str, "one");

  // Migrated: the old owner answers MOVED; the client follows and reloads its slot map.
  for (const auto& n : nodes) ASSERT_EQ(RawRedis(n).Cmd({"CLUSTER", "SETSLOT", slot, "NODE", to_id}).str, "OK") << n;
  auto moved = client->Do({"HGET", key, "p1"});
  ASSERT_TRUE(moved) << moved.error().What();
  EXPECT_EQ(moved->str, "one");
  cache::RedisStore store(client);
  store.Save({Pd(dev, "p2", 2.0)});
  // No ASKING is needed now, because the target owns the slot.
  EXPECT_EQ(RawRedis(to).Cmd({"HEXISTS", key, "p2"}).integer, 1);
  auto got = store.GetDevice(dev);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->size(), 1u);  // "one" is not PointData JSON and is skipped; p2 decodes
}

}  // namespace
