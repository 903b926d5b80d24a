// RedisCache over a single server and over the cluster.
#include "cache/redis_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cache/redis_peer.h"

namespace cache = corvane::cache;
namespace redis = corvane::cache::redis;
using corvane::OrderedJson;
using corvane::testing::Env;
using corvane::testing::RawRedis;
using corvane::testing::UniqueName;
using namespace std::chrono_literals;

namespace {

struct Token {
  std::string user;
  int64_t expires = 0;
};
// The order of the fields matters: OrderedJson keeps insertion order, and a test compares the
// stored text character by character.
void to_json(OrderedJson& j, const Token& t) { j = OrderedJson{{"user", t.user}, {"expires", t.expires}}; }
// Both at() calls throw on a missing field or on JSON that isn't an object, which is how "[1,2]"
// fails to become a Token.
void from_json(const OrderedJson& j, Token& t) {
  j.at("user").get_to(t.user);
  j.at("expires").get_to(t.expires);
}

// The parameter is the name of an environment variable holding the server addresses, not an
// address. When it is unset, SetUp skips and the test body doesn't run. Each test gets its own key
// prefix, because the servers may still hold keys of other tests.
class RedisCacheTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto addr = Env(GetParam());
    if (!addr) GTEST_SKIP() << GetParam() << " not set (peers not started)";
    nodes_ = redis::SplitAddrs(*addr);
    redis::Options o;
    o.addr = *addr;
    o.read_timeout = 3;
    client_ = redis::NewClient(o);
    prefix_ = UniqueName("tok") + ":";
  }

  // The "\x01" default means "use the fixture's prefix", which leaves the empty string free to ask
  // for no prefix at all.
  cache::RedisCache Make(int64_t expiration, bool local = false, std::chrono::milliseconds local_exp = 0ms,
                         std::string prefix = "\x01") {
    cache::RedisCacheOptions o;
    o.prefix = prefix == "\x01" ? prefix_ : prefix;
    o.redis_expiration = expiration;
    o.memory_cache = local;
    o.local_expiration = local_exp;
    o.client = client_;
    return cache::RedisCache(std::move(o));
  }

  // A direct connection to the node that holds the key.
  RawRedis::R Raw(const std::vector<std::string>& cmd) {
    std::string node = nodes_.front();
    // The key must be the second word of the command. With several nodes its hash slot picks the
    // master to ask, since a cluster node answers for a key it doesn't own with a redirect instead
    // of the value. With one node the first address serves.
    if (nodes_.size() > 1 && cmd.size() > 1) node = corvane::testing::MasterOf(nodes_, redis::KeySlot(cmd[1]));
    RawRedis r(node);
    return r.Cmd(cmd);
  }

  std::vector<std::string> nodes_;
  std::shared_ptr<redis::Client> client_;
  std::string prefix_;
};

TEST_P(RedisCacheTest, SetStoresUnderThePrefixWithTheExpiry) {
  auto c = Make(100);
  EXPECT_EQ(c.Key("k"), prefix_ + "k");
  ASSERT_TRUE(c.Set("k", Token{"admin", 42}));
  EXPECT_EQ(Raw({"GET", prefix_ + "k"}).str, R"({"user":"admin","expires":42})");
  auto ttl = Raw({"TTL", prefix_ + "k"}).integer;
  // The remaining time counts down from 100, so the range leaves room for a few slow seconds
  // between the save and this query.
  EXPECT_GT(ttl, 90);
  EXPECT_LE(ttl, 100);
  Token t;
  ASSERT_TRUE(c.Get("k", t));
  EXPECT_EQ(t.user, "admin");
  EXPECT_EQ(t.expires, 42);

  // No prefix: the key itself; no expiry: none set.
  auto plain = Make(0, false, 0ms, "");
  // Without a prefix nothing separates this key from others on the server, so the key itself is
  // unique, and it is deleted by hand below because it never expires.
  const std::string k = UniqueName("plainkey");
  EXPECT_EQ(plain.Key(k), k);
  ASSERT_TRUE(plain.Set(k, OrderedJson{{"a", 1}}));
  EXPECT_EQ(Raw({"GET", k}).str, R"({"a":1})");
  // Redis answers -1 for a key that exists without an expiry.
  EXPECT_EQ(Raw({"TTL", k}).integer, -1);
  Raw({"DEL", k});
}

TEST_P(RedisCacheTest, GetAnswersFalseForAbsentEmptyAndUndecodable) {
  auto c = Make(100);
  Raw({"SET", prefix_ + "empty", ""});
  Raw({"SET", prefix_ + "broken", "{\"user\":"});
  Raw({"SET", prefix_ + "wrongshape", "[1,2]"});
  Raw({"HSET", prefix_ + "hash", "f", "v"});  // WRONGTYPE on GET
  for (const char* k : {"absent", "empty", "broken", "wrongshape", "hash"}) {
    Token t;
    EXPECT_FALSE(c.Get(k, t)) << k;
  }
  OrderedJson j;
  EXPECT_TRUE(c.Get("wrongshape", j));  // valid JSON, just not a Token
  EXPECT_EQ(j, OrderedJson::parse("[1,2]"));
}

TEST_P(RedisCacheTest, KeepAliveRenewsTheExpiry) {
  auto c = Make(100);
  ASSERT_TRUE(c.Set("k", Token{"u", 1}));
  // Cutting the expiry to 5 seconds first means that a value above 90 afterwards can only come
  // from the renewal.
  Raw({"EXPIRE", prefix_ + "k", "5"});
  ASSERT_TRUE(c.KeepAlive("k"));
  EXPECT_GT(Raw({"TTL", prefix_ + "k"}).integer, 90);
  EXPECT_TRUE(c.KeepAlive("absent"));  // no error
  // An expiry of 0 removes the key at once.
  auto zero = Make(0);
  // Zero acts differently here than in Set: there it stores the key without an expiry, here it
  // deletes it.
  ASSERT_TRUE(zero.KeepAlive("k"));
  EXPECT_EQ(Raw({"EXISTS", prefix_ + "k"}).integer, 0);
}

TEST_P(RedisCacheTest, DeleteAndDeleteKeys) {
  auto c = Make(100);
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("k" + std::to_string(i));  // spread over slots and nodes
  for (const auto& k : keys) ASSERT_TRUE(c.Set(k, Token{k, 0}));
  ASSERT_TRUE(c.Delete("k0"));
  EXPECT_EQ(Raw({"EXISTS", prefix_ + "k0"}).integer, 0);
  EXPECT_EQ(Raw({"EXISTS", prefix_ + "k1"}).integer, 1);
  // The list still holds k0, deleted above, so a key that is already gone must not make the call
  // fail.
  ASSERT_TRUE(c.DeleteKeys(keys));
  for (const auto& k : keys) EXPECT_EQ(Raw({"EXISTS", prefix_ + k}).integer, 0) << k;
  EXPECT_TRUE(c.DeleteKeys({}));
}

TEST_P(RedisCacheTest, LocalLayerAnswersFirstUntilItExpires) {
  auto c = Make(100, true, 300ms);
  ASSERT_TRUE(c.Set("k", Token{"local", 1}));
  // Deleting straight on the server bypasses the cache object, so its local copy stays and is the
  // only place the next Get can find the value.
  Raw({"DEL", prefix_ + "k"});
  Token t;
  EXPECT_TRUE(c.Get("k", t));  // from the local layer
  EXPECT_EQ(t.user, "local");
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(c.Get("k", t));  // expired locally, absent in Redis
  // A value found in Redis is not copied into the local layer.
  Raw({"SET", prefix_ + "r", R"({"user":"remote","expires":2})"});
  EXPECT_TRUE(c.Get("r", t));
  Raw({"DEL", prefix_ + "r"});
  // This runs well within the 300 ms local lifetime, so a copy made by the previous Get would
  // still answer here.
  EXPECT_FALSE(c.Get("r", t));
  // Delete removes it from both.
  ASSERT_TRUE(c.Set("d", Token{"x", 0}));
  ASSERT_TRUE(c.Delete("d"));
  // A local entry left behind would still be live at this point, so false shows that both layers
  // dropped it.
  EXPECT_FALSE(c.Get("d", t));
}

INSTANTIATE_TEST_SUITE_P(Peers, RedisCacheTest, ::testing::Values("CORVANE_REDIS_ADDR", "CORVANE_REDIS_CLUSTER"),
                         [](const auto& i) { return std::string(i.param) == "CORVANE_REDIS_ADDR" ? "Redis" : "Cluster"; });

}  // namespace
