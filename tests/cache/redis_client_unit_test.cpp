// Client pieces that need no Redis server: slots, address lists, defaults, dial and read deadlines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cache/redis/redis.h"

namespace redis = corvane::cache::redis;
using namespace std::chrono_literals;

namespace {

// A case with same_as compares two hashes and ignores its slot column, so the 0 there is only
// filler. The others pin the number: 0x31C3 is 12739, already below the 16384 slots, so the modulo
// leaves it unchanged.
TEST(RedisKeySlot, MatchesTheClusterSpecification) {
  struct Case { const char* key; const char* same_as; uint16_t slot; };
  const Case cases[] = {
      {"123456789", nullptr, 12739},  // CRC16/XMODEM check value 0x31C3
      {"foo", nullptr, 12182},
      {"bar", nullptr, 5061},
      {"{user1000}.following", "user1000", 0},
      {"foo{}{bar}", "foo{}{bar}", 0},  // empty tag: the whole key
      {"foo{{bar}}zap", "{bar", 0},
      {"foo{bar}{zap}", "bar", 0},
      {"corvane:data:{D1}", "D1", 0},
  };
  for (const auto& c : cases) {
    if (c.same_as == nullptr) EXPECT_EQ(redis::KeySlot(c.key), c.slot) << c.key;
    else EXPECT_EQ(redis::KeySlot(c.key), redis::KeySlot(c.same_as)) << c.key;
  }
}

TEST(RedisOptions, DefaultsAndAddressLists) {
  redis::Options o;
  // Zero and negative time-outs both count as unset and become 10, while a positive 3 stays.
  o.connect_timeout = 0;
  o.read_timeout = -5;
  o.write_timeout = 3;
  redis::ApplyDefaults(o);
  EXPECT_EQ(o.idle_timeout, 240);
  EXPECT_EQ(o.connect_timeout, 10);
  EXPECT_EQ(o.read_timeout, 10);
  EXPECT_EQ(o.write_timeout, 3);

  EXPECT_EQ(redis::SplitAddrs("127.0.0.1:6379"), std::vector<std::string>{"127.0.0.1:6379"});
  EXPECT_EQ(redis::SplitAddrs("a:1, b:2 ,c:3"), (std::vector<std::string>{"a:1", "b:2", "c:3"}));

  // The number of addresses alone picks the client kind here: one gives a single-node client, two
  // a cluster client.
  o.addr = "127.0.0.1:1";
  EXPECT_FALSE(redis::NewClient(o)->IsCluster());
  o.addr = "127.0.0.1:1,127.0.0.1:2";
  EXPECT_TRUE(redis::NewClient(o)->IsCluster());
}

// A port with no listener: Init fails with the dial error, fills in the defaults and sets no client.
TEST(RedisInit, RefusedConnectionIsReturnedAndNoClientIsSet) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel for a free port, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);  // bound once, now nobody listens there

  // The second form lists the same dead port twice, so the cluster path must report the same dial
  // error as the single-node path.
  for (std::string addr : {fmt::format("127.0.0.1:{}", port), fmt::format("127.0.0.1:{0},127.0.0.1:{0}", port)}) {
    redis::Options o;
    o.addr = addr;
    auto r = redis::Init(o);
    ASSERT_FALSE(r) << addr;
    EXPECT_NE(r.error().What().find(fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port)),
              std::string::npos)
        << r.error().What();
    EXPECT_EQ(o.connect_timeout, 10);
    EXPECT_EQ(redis::Current(), nullptr);
  }
}

// A server that accepts and never answers: the call ends at the read time-out.
TEST(RedisClient, SilentServerHitsTheReadDeadline) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes handshakes for a listening socket even though accept is never called. The
  // dial therefore succeeds and only the wait for the PING reply can time out.
  ASSERT_EQ(::listen(ls, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);

  redis::Options o;
  o.addr = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  o.read_timeout = 1;
  auto c = redis::NewClient(o);
  auto t0 = std::chrono::steady_clock::now();
  auto r = c->Do({"PING"});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("i/o timeout"), std::string::npos) << r.error().What();
  // The lower bound shows that the call really waited for its 1 second, with 100 ms of slack. The
  // upper bound lies below the default of 10, so a read_timeout that was ignored would fail here.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  ::close(ls);
}

}  // namespace
