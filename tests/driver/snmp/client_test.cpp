// The SNMP client against snmpd over UDP and TCP, versions 1, 2c and 3, and the collector's
// settings defaults and request splitting.
#include <gtest/gtest.h>

#include "driver/snmp/client.h"
#include "driver/snmp/collector.h"
#include "snmpd.h"

using namespace corvane;
using namespace corvane::driver::snmp;
using namespace std::chrono_literals;

namespace {
constexpr const char* kSysUpTime = "1.3.6.1.2.1.1.3.0";
constexpr const char* kSysName = "1.3.6.1.2.1.1.5.0";
constexpr const char* kSysObjectID = "1.3.6.1.2.1.1.2.0";
constexpr const char* kIfInOctets1 = "1.3.6.1.2.1.2.2.1.10.1";
// The agent's configuration overrides this OID with the integer 42. kMissing sits in the same
// subtree without an override, so a request for it gives noSuchObject.
constexpr const char* kCustom = "1.3.6.1.4.1.99999.1.1.0";
constexpr const char* kMissing = "1.3.6.1.4.1.99999.7.7.0";

// The 1000 ms time-out and the single retry are part of what the tests measure: the
// wrong-community case expects at least 2.9 s from them, so a changed default here shifts its
// bounds.
ClientSettings At(std::string target, int port, std::string transport = "udp", std::string community = "public",
                  int version = 2, std::chrono::milliseconds timeout = 1000ms, int retries = 1) {
  ClientSettings s;
  s.target = std::move(target);
  s.port = static_cast<uint16_t>(port);
  s.transport = std::move(transport);
  s.community = std::move(community);
  s.version = version;
  s.timeout = timeout;
  s.retries = retries;
  return s;
}
}  // namespace

TEST(SnmpSettings, DefaultsAreFilledIn) {
  struct Case {
    int64_t version, retries, timeout;
    int want_version, want_retries;
    int64_t want_timeout;
  };
  // A version outside 1 to 3 (0, 7) becomes 2. Retries of -1 and 25 become 3, while 0 and 20 are
  // kept, so 0 means no retry, not unset. Time-outs under 3000 ms (0, 500, 2999) are raised to
  // 3000; 7000 stays.
  for (auto c : {Case{2, 25, 500, 2, 3, 3000}, Case{0, -1, 3000, 2, 3, 3000}, Case{1, 0, 7000, 1, 0, 7000},
                 Case{3, 20, 2999, 3, 20, 3000}, Case{7, 5, 0, 2, 5, 3000}}) {
    // Each row needs a fresh record because SettingsOf writes into it. Transport, Port and MaxOids
    // stay unset so that their defaults show below.
    SnmpChannel o;
    o.Target = "10.0.0.1";
    o.Version = c.version;
    o.Retries = c.retries;
    o.ReadTimeout = c.timeout;
    auto s = SettingsOf(o);
    EXPECT_EQ(s.version, c.want_version) << c.version;
    EXPECT_EQ(s.retries, c.want_retries) << c.retries;
    EXPECT_EQ(s.timeout, std::chrono::milliseconds(c.want_timeout)) << c.timeout;
    // The defaults are written back into the channel's record.
    EXPECT_EQ(o.Transport, "udp");
    EXPECT_EQ(o.Port, 161);
    EXPECT_EQ(o.MaxOids, 60);
    EXPECT_EQ(o.ReadTimeout, c.want_timeout);
  }
}

TEST(SnmpSettings, RequestsHoldAtMostMaxOids) {
  std::vector<std::string> oids(130, "1.3.6.1.2.1.1.3.0");
  auto b = Batches(oids, 60);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].size(), 60u);
  EXPECT_EQ(b[1].size(), 60u);
  EXPECT_EQ(b[2].size(), 10u);
  EXPECT_TRUE(Batches({}, 60).empty());
}

TEST(SnmpSettings, OidsAndPeerNames) {
  EXPECT_EQ(*ParseOid("1.3.6.1.2.1.1.3.0"), (std::vector<uint64_t>{1, 3, 6, 1, 2, 1, 1, 3, 0}));
  EXPECT_EQ(*ParseOid(".1.3.6"), (std::vector<uint64_t>{1, 3, 6}));
  // Refused are an empty text, a single arc, an empty arc in the middle or at the end, and
  // anything but digits. 4294967296 is 2^32, one more than a 32-bit arc can hold.
  for (const char* bad : {"", ".", "1", "1..3", "1.3.", "1.3.x", "sysName.0", "1.3.4294967296", "1.3.-1"}) {
    EXPECT_FALSE(ParseOid(bad)) << bad;
  }
  EXPECT_EQ(PeerName(At("127.0.0.1", 161)), "udp:127.0.0.1:161");
  // An IPv6 target turns the transport into tcp6 and gets brackets, which keep the colons of the
  // address apart from the port.
  EXPECT_EQ(PeerName(At("::1", 1161, "tcp")), "tcp6:[::1]:1161");
}

class SnmpClientPeer : public ::testing::Test {
 protected:
  // gtest calls this once, without a fixture object, so the agent is static and shared by the
  // suite. A test that has to stop the agent must start its own.
  static void SetUpTestSuite() {
    agent_ = new corvane::testing::Snmpd;
    // No fatal failure here: gtest would report every test of the suite as skipped. SetUp fails
    // each test instead.
    up_ = agent_->Start();
  }
  void SetUp() override { ASSERT_TRUE(up_) << "snmpd did not start: " << agent_->Output(); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  ClientSettings Settings(std::string transport, int version, std::string community = "public") {
    return At("127.0.0.1", agent_->Port(), std::move(transport), std::move(community), version);
  }
  static corvane::testing::Snmpd* agent_;
  static bool up_;
};
corvane::testing::Snmpd* SnmpClientPeer::agent_ = nullptr;
bool SnmpClientPeer::up_ = false;

TEST_F(SnmpClientPeer, GetsOverUdpAndTcpInEveryVersion) {
  struct Case {
    const char* transport;
    int version;
    const char* community;
  };
  // For version 3 the community field carries the user name, here the gwv3 that the agent's
  // configuration creates.
  for (auto c : {Case{"udp", 2, "public"}, Case{"tcp", 2, "public"}, Case{"udp", 1, "public"},
                 Case{"udp", 3, "gwv3"}, Case{"tcp", 3, "gwv3"}}) {
    SCOPED_TRACE(std::string(c.transport) + " v" + std::to_string(c.version));
    Client client(Settings(c.transport, c.version, c.community));
    ASSERT_TRUE(client.Open());
    auto vars = client.Get({kSysUpTime, kSysName, kIfInOctets1, kSysObjectID, kCustom});
    ASSERT_TRUE(vars) << vars.error().What();
    ASSERT_EQ(vars->size(), 5u);
    EXPECT_EQ((*vars)[0].name, kSysUpTime);
    ASSERT_TRUE((*vars)[0].value);
    EXPECT_EQ((*vars)[0].value->kind(), Kind::Uint32);  // TimeTicks
    EXPECT_EQ((*vars)[1].name, kSysName);
    ASSERT_TRUE((*vars)[1].value);
    EXPECT_EQ((*vars)[1].value->AsString(), corvane::testing::kSnmpSysName);
    ASSERT_TRUE((*vars)[2].value);
    EXPECT_EQ((*vars)[2].value->kind(), Kind::Uint64);  // Counter32
    ASSERT_TRUE((*vars)[3].value);
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the OID open.
    EXPECT_EQ((*vars)[3].value->AsString().rfind("1.3.6.1.4.1.8072", 0), 0u) << (*vars)[3].value->AsString();
    ASSERT_TRUE((*vars)[4].value);
    EXPECT_EQ((*vars)[4].value->kind(), Kind::Int64);
    EXPECT_EQ((*vars)[4].value->AsInt(), 42);
  }
}

TEST_F(SnmpClientPeer, MissingObjectsWrongCommunityAndCancel) {
  Client client(Settings("udp", 2));
  ASSERT_TRUE(client.Open());
  // One missing object does not fail the request: it keeps its place in the result without a
  // value, and sysName after it is still read.
  auto vars = client.Get({kMissing, kSysName});
  ASSERT_TRUE(vars) << vars.error().What();
  ASSERT_EQ(vars->size(), 2u);
  EXPECT_FALSE((*vars)[0].value);  // noSuchObject: no value
  EXPECT_TRUE((*vars)[1].value);

  // The agent does not answer a wrong community: a time-out, after the retry.
  Client wrong(Settings("udp", 2, "nope"));
  ASSERT_TRUE(wrong.Open());
  auto t0 = std::chrono::steady_clock::now();
  auto r = wrong.Get({kSysName});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCodeTimeout)) << r.error().What();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);  // 1 s, then 2 s

  // A request in flight gives up as soon as it is cancelled.
  ASSERT_TRUE(wrong.Open());
  // The cancel callback reads t0 by reference, so t0 must be restarted before the call; with the
  // old time the callback would be true at once.
  t0 = std::chrono::steady_clock::now();
  r = wrong.Get({kSysName}, [&] { return std::chrono::steady_clock::now() - t0 > 200ms; });
  ASSERT_FALSE(r);
  // The first try alone would wait 1000 ms, so an end below 900 ms shows that the cancellation cut
  // it short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);

  // A bad OID fails before anything is sent; an unknown v3 user is an error, not a value.
  EXPECT_FALSE(client.Get({"1.3.x"}));
  Client stranger(Settings("udp", 3, "nobody"));
  // The unknown user may be reported by Open or only by Get; both are accepted.
  if (stranger.Open()) {
    EXPECT_FALSE(stranger.Get({kSysName}));
  }
}

TEST_F(SnmpClientPeer, TcpConnectionLossIsANetworkError) {
  corvane::testing::Snmpd own;
  ASSERT_TRUE(own.Start()) << own.Output();
  Client client(At("127.0.0.1", own.Port(), "tcp", "public", 2, 1000ms, 0));
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(client.Get({kSysName}));
  own.Stop();
  auto r = client.Get({kSysName});
  ASSERT_FALSE(r);
  // A broken connection must be told apart from an agent that stays silent, which gives
  // kCodeTimeout.
  EXPECT_TRUE(r.error().Is(kCodeNetwork)) << r.error().What();
  // Nothing listens any more: opening a TCP session fails.
  EXPECT_FALSE(client.Open());
}
