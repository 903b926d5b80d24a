// The OAuth2 token store in a real redis-server (CORVANE_REDIS_ADDR) and on the cluster
// (CORVANE_REDIS_CLUSTER): keys, values and times to live as redis-cli sees them, through the
// grants of the router and through the store's removals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cache/redis/redis.h"
#include "web/oauth2/oauth2_fixture.h"

namespace corvane::web {
namespace {

using testing::kSecret;
using testing::One;
using testing::Params;

// Checks what the OAuth2 flows leave in Redis from two sides: the router and the store write
// through the client library, while a redis-cli subprocess reads the same keys back. SetUp picks
// the peer from the test parameter, connects, and builds the rig around a store with a per-process
// key prefix, so both sides agree on key names. The tests then drive grants, or the store
// directly, and compare GET, TTL and EXISTS replies. The suite is instantiated for a single server
// and for a cluster, and skips where the address variable is unset or empty.
std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The trailing line ends are gone by now, so callers can compare replies exactly, as Exists does
  // with "1". If popen failed, this is an empty string.
  return out;
}

// redis-cli on one address; "-c" follows cluster redirects.
class Cli {
 public:
  Cli(std::string addr, bool cluster) {
    size_t colon = addr.rfind(':');
    base_ = "redis-cli " + std::string(cluster ? "-c " : "") + "-h " + addr.substr(0, colon) + " -p " + addr.substr(colon + 1);
  }
  std::string operator()(const std::string& args) const { return Run(base_ + " " + args); }
  // The leading "0" keeps std::stol from throwing on empty or textual output. "7200" is read as
  // 07200 in base ten, still 7200, while Redis's "-2" for a missing key becomes "0-2" and yields
  // 0.
  long Ttl(const std::string& key) const { return std::stol("0" + (*this)("TTL " + key)); }
  bool Exists(const std::string& key) const { return (*this)("EXISTS " + key) == "1"; }

 private:
  std::string base_;
};

class OAuth2RedisTokens : public ::testing::TestWithParam<const char*>, public testing::OAuth2Rig {
 protected:
  void SetUp() override {
    const bool cluster = std::string(GetParam()) == "cluster";
    const char* env = std::getenv(cluster ? "CORVANE_REDIS_CLUSTER" : "CORVANE_REDIS_ADDR");
    if (!env || !*env) GTEST_SKIP() << "redis peers not started (scripts/peers.sh)";
    cache::redis::Options o;
    o.addr = env;
    cache::redis::ApplyDefaults(o);
    client = cache::redis::NewClient(o);
    ASSERT_TRUE(client->Do({"PING"}));
    // The setting may list several addresses. The first one is enough for redis-cli, because in
    // cluster mode it follows redirects to the node that owns a key.
    cli = std::make_unique<Cli>(cache::redis::SplitAddrs(env).front(), cluster);
    // The process ID and the parameter keep parallel runs, and the two instances of the suite, out
    // of each other's keys.
    prefix = "corvane-oauth2test-" + std::to_string(::getpid()) + "-" + GetParam() + ":";
    // The factory ignores the rig's clock: expiry is left to Redis, which is why the tests read
    // TTL instead of moving time.
    Build([this](oauth2::Clock) { return oauth2::NewRedisStore(client, prefix); });
  }
  // The record JSON under a key.
  Json Record(const std::string& key) const { return Json::parse((*cli)("GET " + key), nullptr, false); }

  std::shared_ptr<cache::redis::Client> client;
  std::unique_ptr<Cli> cli;
  std::string prefix;
};

TEST_P(OAuth2RedisTokens, CodePairAndRefreshKeysLiveTheirLifetimes) {
  // The code: its record under the code, 2 h.
  const std::string code = Code("&scope=read");
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(cli->Ttl(prefix + code), 7200);
  Json rec = Record(prefix + code);
  EXPECT_EQ(rec["ClientID"], "corvane");
  EXPECT_EQ(rec["UserID"], "op");
  EXPECT_EQ(rec["Code"], code);
  // The lifetime is stored as a count of nanoseconds: 7200 s is 7,200,000,000,000. The LL suffixes
  // keep the product out of 32-bit arithmetic.
  EXPECT_EQ(rec["CodeExpiresIn"], 7200LL * 1000000000LL);

  // The exchange removes the code and writes access, refresh and the basic ID.
  Json tok = Exchange(code).json();
  const std::string access = tok["access_token"], refresh = tok["refresh_token"];
  EXPECT_FALSE(cli->Exists(prefix + code));
  const std::string basic = (*cli)("GET " + prefix + access);
  // Both token keys hold only an ID of UUID shape, 36 characters with a hyphen at index 8. The
  // record itself is stored once, under that ID.
  ASSERT_EQ(basic.size(), 36u) << basic;
  EXPECT_EQ(basic[8], '-');
  EXPECT_EQ((*cli)("GET " + prefix + refresh), basic);
  EXPECT_EQ(cli->Ttl(prefix + access), 7200);
  EXPECT_NEAR(cli->Ttl(prefix + refresh), 72 * 3600, 2);
  // The record has to last as long as the longer-lived refresh token, 259200 s, or a refresh after
  // the access token's end would find an ID without a record.
  EXPECT_NEAR(cli->Ttl(prefix + basic), 72 * 3600, 2);
  rec = Record(prefix + basic);
  EXPECT_EQ(rec["Access"], access);
  EXPECT_EQ(rec["Refresh"], refresh);
  EXPECT_EQ(rec["Code"], "");
  EXPECT_EQ(rec["Scope"], "read");
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", access).json()["data"]["username"], "op");

  // The refresh removes all three old keys; the new refresh token keeps the old end.
  auto rep = Token("grant_type=refresh_token&client_id=corvane&client_secret=" + std::string(kSecret) + "&refresh_token=" + refresh);
  ASSERT_EQ(rep.status, 200) << rep.body;
  const std::string access2 = rep.json()["access_token"], refresh2 = rep.json()["refresh_token"];
  for (const auto& k : {access, refresh, basic}) EXPECT_FALSE(cli->Exists(prefix + k)) << k;
  const std::string basic2 = (*cli)("GET " + prefix + access2);
  EXPECT_EQ(cli->Ttl(prefix + access2), 7200);
  EXPECT_NEAR(cli->Ttl(prefix + refresh2), 72 * 3600, 2);
  // The creation time is carried over from the old record, so repeated refreshing cannot stretch
  // the 72 hours.
  EXPECT_EQ(Record(prefix + basic2)["RefreshCreateAt"], rec["RefreshCreateAt"]);
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", access).status, 401);
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", access2).status, 200);

  // A key Redis dropped (expired) makes the token unknown.
  (*cli)("DEL " + prefix + access2);
  EXPECT_EQ(Bearer("GET", "/api/test/login/who", access2).status, 401);
}

TEST_P(OAuth2RedisTokens, ImplicitAndClientTokensWithoutRefreshLiveTheAccessLifetime) {
  auto imp = Authorize("client_id=corvane&response_type=token&redirect_uri=http%3A%2F%2Flocalhost%2Fcb", op_token);
  // The implicit grant hands its token over in the redirect's Location, not in a reply body.
  const std::string implicit = One(Params(imp.headers.Get("Location")), "access_token");
  ASSERT_FALSE(implicit.empty()) << imp.headers.Get("Location");
  const std::string b1 = (*cli)("GET " + prefix + implicit);
  EXPECT_EQ(cli->Ttl(prefix + implicit), 3600);
  // With no refresh token to outlive the access token, the record gets the same 3600 s as the
  // access key.
  EXPECT_EQ(cli->Ttl(prefix + b1), 3600);

  auto cc = Token("grant_type=client_credentials&client_id=corvane2&client_secret=" + std::string(kSecret)).json();
  const std::string access = cc["access_token"];
  const std::string b2 = (*cli)("GET " + prefix + access);
  EXPECT_EQ(cli->Ttl(prefix + access), 7200);
  EXPECT_EQ(cli->Ttl(prefix + b2), 7200);
  EXPECT_EQ(Record(prefix + b2)["UserID"], "");
  EXPECT_EQ(Record(prefix + b2)["Refresh"], "");
}

TEST_P(OAuth2RedisTokens, RemovalsDropTheRecordWithTheLastToken) {
  auto store = oauth2::NewRedisStore(client, prefix);
  oauth2::TokenInfo t;
  t.ClientID = "corvane";
  t.Access = "acc-" + std::to_string(::getpid());
  t.AccessCreateAt = Time::Now();
  t.AccessExpiresIn = std::chrono::hours(2);
  t.Refresh = "ref-" + std::to_string(::getpid());
  t.RefreshCreateAt = t.AccessCreateAt;
  t.RefreshExpiresIn = std::chrono::hours(72);
  ASSERT_TRUE(store->Create(t));
  const std::string basic = (*cli)("GET " + prefix + t.Access);
  auto got = store->GetByRefresh(t.Refresh);
  // The outer result tells whether the lookup itself worked, the inner one whether a token was
  // found; both must hold before the double dereference below.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, t);

  auto removed = store->RemoveByAccess(t.Access);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(cli->Exists(prefix + t.Access));
  EXPECT_TRUE(cli->Exists(prefix + basic));  // the refresh token still needs it
  // Removing an absent token succeeds but reports false, so a caller can tell a repeat from a
  // first removal.
  EXPECT_FALSE(*store->RemoveByAccess(t.Access));
  EXPECT_TRUE(*store->RemoveByRefresh(t.Refresh));
  EXPECT_FALSE(cli->Exists(prefix + t.Refresh));
  EXPECT_FALSE(cli->Exists(prefix + basic));
  // Absent keys are "not found", not errors.
  auto none = store->GetByAccess(t.Access);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto no_code = store->GetByCode("no-such-code");
  ASSERT_TRUE(no_code);
  EXPECT_FALSE(*no_code);
}

// SetUp compares the parameter with "cluster"; the other value selects the single server.
INSTANTIATE_TEST_SUITE_P(Peers, OAuth2RedisTokens, ::testing::Values("single", "cluster"));

}  // namespace
}  // namespace corvane::web
