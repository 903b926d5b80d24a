// The Redis token store against a real redis-server (CORVANE_REDIS_ADDR).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "cache/redis/redis.h"
#include "fixture.h"
#include "web/redis_tokens.h"

namespace corvane::web {
namespace {

// Runs the login and logout routes over a Redis token backend and inspects the resulting keys
// through redis-cli. The fixture connects, chooses a key prefix unique to the process and builds a
// router with one known account. The tests send requests to that router, then look at the same
// token through redis-cli and through authz::Store(). The last test needs no Redis, because it
// points the backend at an address where the connection is expected to fail.
std::string RedisCli(const std::string& addr, const std::string& args) {
  size_t colon = addr.rfind(':');
  std::string cmd = "redis-cli -h " + addr.substr(0, colon) + " -p " + addr.substr(colon + 1) + " " + args + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class RedisTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* a = std::getenv("CORVANE_REDIS_ADDR");
    if (!a || !*a) GTEST_SKIP() << "CORVANE_REDIS_ADDR is not set (scripts/peers.sh starts redis-server)";
    addr = a;
    cache::redis::Options opts;
    opts.addr = addr;
    cache::redis::ApplyDefaults(opts);
    client = cache::redis::NewClient(opts);
    ASSERT_TRUE(client->Do({"PING"})) << "redis at " << addr;
    // Every key the tests look up by hand starts with this prefix, so a scan for it cannot meet
    // keys of another run.
    prefix = "corvane-webtest-" + std::to_string(getpid()) + ":token_v2:";
    users = std::make_shared<testing::FakeUsers>();
    users->Add("admin", "admin", "admin-pw");
    auto o = testing::TestOptions(users);
    o.RedisTokens = NewRedisTokenBackend(client, 3600);
    o.RedisTokenPrefix = prefix;
    o.SessionMaxAge = 3600;
    auto r = CreateRouter(o);
    ASSERT_TRUE(r);
    router = *r;
  }
  std::string addr, prefix;
  std::shared_ptr<cache::redis::Client> client;
  std::shared_ptr<testing::FakeUsers> users;
  std::shared_ptr<http::Router> router;
};

TEST_F(RedisTokens, LoginKeyLivesMaxAgeAndLogoutRemovesIt) {
  auto rep = testing::Do(*router, "POST", "/api/v1/login", {{"Content-Type", "application/json"}},
                         R"({"username":"admin","password":"admin-pw"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string token = rep.json()["data"]["token"];
  ASSERT_EQ(token.size(), 32u);
  const std::string key = prefix + token;
  // The lifetime passed to the backend appears unchanged as the key's TTL, in seconds.
  EXPECT_EQ(RedisCli(addr, "TTL " + key), "3600");
  // Parsing without exceptions turns bad output into a discarded value, which the is_object check
  // below reports as a test failure.
  Json stored = Json::parse(RedisCli(addr, "GET " + key), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["Username"], "admin");
  EXPECT_EQ(stored["External"], false);
  EXPECT_EQ(stored["Role"], "");
  EXPECT_TRUE(Time::ParseRfc3339(stored["LastActiveAt"].get<std::string>()));
  // The stored identity logs the request in; a value that is not an identity does not.
  EXPECT_EQ(testing::Do(*router, "GET", "/api/v1/logout", {{"X-Token", "nobody"}}).status, 200);
  // Written past the store, directly into Redis, so that Get has to cope with a value it cannot
  // parse.
  RedisCli(addr, "SET " + prefix + "bad not-json");
  EXPECT_FALSE(authz::Store()->Get("bad"));
  EXPECT_TRUE(authz::Store()->Get(token));
  EXPECT_EQ(testing::Do(*router, "POST", "/api/v1/auth/logout", {{"X-Token", token}}).body, R"({"data":null,"success":true})");
  EXPECT_EQ(RedisCli(addr, "EXISTS " + key), "0");
  EXPECT_FALSE(authz::Store()->Get(token));
  // The planted key was set without an expiry and would otherwise stay in Redis after the run.
  RedisCli(addr, "DEL " + prefix + "bad");
}

TEST_F(RedisTokens, FailureCountsDoNotTouchRedis) {
  for (int i = 1; i <= 3; ++i) {
    auto rep = testing::Do(*router, "POST", "/api/v1/login", {{"Content-Type", "application/json"}},
                           R"({"username":"admin","password":"nope"})");
    EXPECT_EQ(rep.json()["failureCount"], i);
  }
  // The scan prints nothing when no key matches. The single quotes keep the shell from expanding
  // the asterisk.
  EXPECT_EQ(RedisCli(addr, "--scan --pattern '" + prefix + "*'"), "");
}

TEST(RedisTokensDown, AnUnreachableServerRefusesLoginWith500) {
  cache::redis::Options opts;
  opts.addr = "127.0.0.1:1";
  // A short dial limit keeps the test quick even where the connection attempt hangs instead of
  // being refused.
  opts.dial_timeout = std::chrono::milliseconds(200);
  cache::redis::ApplyDefaults(opts);
  auto users = std::make_shared<testing::FakeUsers>();
  users->Add("admin", "admin", "admin-pw");
  auto o = testing::TestOptions(users);
  o.RedisTokens = NewRedisTokenBackend(cache::redis::NewClient(opts), 60);
  auto r = CreateRouter(o);
  ASSERT_TRUE(r);
  auto rep = testing::Do(**r, "POST", "/api/v1/login", {{"Content-Type", "application/json"}},
                         R"({"username":"admin","password":"admin-pw"})");
  EXPECT_EQ(rep.status, 500);
  EXPECT_EQ(rep.json()["success"], false);
  // Logout still answers 200 with the backend down, whereas login cannot succeed without storing
  // its token.
  EXPECT_EQ(testing::Do(**r, "GET", "/api/v1/logout", {{"X-Token", "x"}}).status, 200);
}

}  // namespace
}  // namespace corvane::web
