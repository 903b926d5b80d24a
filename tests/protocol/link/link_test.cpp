// The framings on bytes (a length field, a length expected from the request, a terminator), the
// DTU heartbeat and LoRa header decorators, and the exchange's deadline, drain and write rules,
// over a scripted connection.
#include <gtest/gtest.h>

#include <thread>

#include "net/dtu.h"
#include "net/fake_conn.h"
#include "protocol/link/link.h"

using namespace corvane;
using namespace corvane::protocol::link;
using namespace std::chrono_literals;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;
using corvane::testing::Trace;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A link over a scripted connection (a DTU link borrowing it from a fake server).
struct Scripted {
  std::shared_ptr<FakeDtuServer> server = std::make_shared<FakeDtuServer>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::shared_ptr<net::DtuLink> link;
  Trace trace;
  Scripted() {
    server->Register("id", conn);
    link = net::DtuLink::Create("id", server, false);
    link->SetLogger(trace.Logger());
  }
  Exchanger Make(std::unique_ptr<Framing> f, Policy p = {}) { return Exchanger(link, std::move(f), p); }
};

// A two-byte header whose second byte counts the bytes after it (at most 8).
std::unique_ptr<Framing> TwoByteHeader() {
  return std::make_unique<LengthField>(2, 10, [](std::span<const uint8_t> h) -> Result<size_t> {
    if (h[1] > 8) return Failf("length '{}' too long", h[1]);
    return size_t{h[1]};
  });
}

// A reply as long as the request's second byte says, unless its first byte is 'E' (3 bytes).
std::unique_ptr<Framing> Expected() {
  return std::make_unique<ExpectedLength>(2, 16, [](std::span<const uint8_t> req, std::span<const uint8_t> head) -> size_t {
    return head[0] == 'E' ? 3 : req[1];
  });
}

}  // namespace

TEST(LinkFraming, LengthFieldReadsTheAnnouncedBodyAndFlushesABadHeader) {
  Scripted s;
  auto ex = s.Make(TwoByteHeader());
  int n = 0;
  s.conn->SetResponder([&](auto, FakeConn& c) {
    if (++n == 1) {
      c.Feed(B("\x01\x03" "a"));
      c.FeedAfter(30ms, B("bc" "zz"));  // the body comes in two parts, then stray bytes
    } else if (n == 2) {
      c.Feed(B("\x01\x09" "123456789"));  // announces more than a frame holds
    } else {
      c.Feed(B("\x01\x01" "k"));
    }
  });
  auto r = ex.Exchange(B("q1"), net::DeadlineAfter(1s));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, B("\x01\x03" "abc"));
  EXPECT_EQ(s.conn->Pending(), 0u);  // the stray bytes were drained after the reply
  EXPECT_TRUE(s.trace.Has("send 71 31"));
  EXPECT_TRUE(s.trace.Has("recv 01 03 61 62 63\n"));

  r = ex.Exchange(B("q2"), net::DeadlineAfter(1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "length '9' too long");
  EXPECT_EQ(s.conn->Pending(), 0u);  // flushed
  r = ex.Exchange(B("q3"), net::DeadlineAfter(1s));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, B("\x01\x01" "k"));
}

// A header and its body are taken in one read when they came together; what came behind the frame
// stays for the next reply when the policy keeps it, and a body that stops short fails at the
// deadline.
TEST(LinkFraming, LengthFieldKeepsTheBytesBehindItsFrame) {
  Scripted s;
  auto ex = s.Make(TwoByteHeader(), Policy{.drain_after_reply = false});
  int n = 0;
  s.conn->SetResponder([&](auto, FakeConn& c) {
    if (++n == 1) c.Feed(B("\x01\x02" "ab" "\x02\x01" "c" "\x03"));  // two frames and a head's first byte
    if (n == 3) c.Feed(B("\x01" "z"));                                    // the rest of that frame
    if (n == 4) c.Feed(B("\x04\x03" "x"));                               // a body that stops short
  });
  auto r = ex.Exchange(B("q1"), net::DeadlineAfter(1s));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, B("\x01\x02" "ab"));
  r = ex.Exchange(B("q2"), net::DeadlineAfter(1s));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, B("\x02\x01" "c"));
  r = ex.Exchange(B("q3"), net::DeadlineAfter(1s));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, B("\x03\x01" "z"));
  const auto t0 = net::Clock::now();
  r = ex.Exchange(B("q4"), net::DeadlineAfter(80ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
  EXPECT_GE(net::Clock::now() - t0, 80ms);
}

TEST(LinkFraming, ExpectedLengthTakesWhatTheRequestAndTheHeadSay) {
  struct Case {
    const char* name;
    std::string request, fed;
    std::string want;
  } cases[] = {
      {"read to the expected length", "x\x05", "ab|cde", "abcde"},
      {"what arrived beyond the first bytes is taken", "x\x02", "abcd", "abcd"},
      {"the head changes the length", "x\x09", "E|xy", "Exy"},
      {"never more than the maximum", "x\x30", std::string(20, 'a'), std::string(16, 'a')},
  };
  for (const auto& c : cases) {
    Scripted s;
    auto ex = s.Make(Expected(), Policy{.drain = 0ms});
    std::string first = c.fed.substr(0, c.fed.find('|'));
    std::string rest = c.fed.find('|') == std::string::npos ? "" : c.fed.substr(c.fed.find('|') + 1);
    s.conn->SetResponder([&](auto, FakeConn& conn) {
      conn.Feed(B(first));
      if (!rest.empty()) conn.FeedAfter(30ms, B(rest));
    });
    auto r = ex.Exchange(B(c.request), net::DeadlineAfter(1s));
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    EXPECT_EQ(*r, B(c.want)) << c.name;
  }
}

TEST(LinkFraming, TerminatorSplitsAStreamAndBoundsAReply) {
  Scripted s;
  auto ex = s.Make(std::make_unique<Terminator>('\r', 8), Policy{.drain_after_reply = false});
  int n = 0;
  s.conn->SetResponder([&](auto, FakeConn& c) {
    if (++n == 1) {
      c.Feed(B("%01"));
      c.FeedAfter(20ms, B("$RC\r%02"));  // the next reply's first bytes come with this one
    } else if (n == 2) {
      c.Feed(B("$RD\r"));
    } else {
      c.Feed(B("0123456789\r"));
    }
  });
  auto r = ex.Exchange(B("a\r"), net::DeadlineAfter(1s));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, B("%01$RC\r"));
  EXPECT_TRUE(s.trace.Has("send a\r"));
  EXPECT_TRUE(s.trace.Has("recv %01$RC\r\n"));
  r = ex.Exchange(B("b\r"), net::DeadlineAfter(1s));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, B("%02$RD\r"));
  r = ex.Exchange(B("c\r"), net::DeadlineAfter(1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "frame longer than '8' bytes");
}

TEST(LinkFraming, DtuHeartbeatsAreSkipped) {
  Scripted s;
  auto ex = s.Make(std::make_unique<DtuHeartbeat>(Expected()), Policy{.drain = 0ms});
  s.conn->SetResponder([&](auto, FakeConn& c) { c.Feed(B("########" "ab#" "##")); });
  auto r = ex.Exchange(B("x\x05"), net::DeadlineAfter(1s));
  ASSERT_TRUE(r) << r.error().What();
  // Whole heartbeats go; the first group that is not one starts the reply, '#' bytes and all.
  EXPECT_EQ(*r, B("ab###"));
}

TEST(LinkFraming, LoraHeaderBothWays) {
  Scripted s;
  auto lora = std::make_unique<LoraHeader>(Expected());
  LoraHeader& h = *lora;
  h.SetGatewayID({0xa1, 0xb2, 0xc3, 0xd4});
  h.SetNodeID({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f});  // cut to its places; the length byte comes last
  auto ex = s.Make(std::move(lora), Policy{.drain = 0ms});
  s.conn->SetResponder([&](auto, FakeConn& c) {
    if (c.Writes().size() < 2) return;  // the header, then the request
    Bytes head(27, 0x5a);
    head[25] = 0;
    head[26] = 3;
    c.Feed(head);
    c.FeedAfter(20ms, B("xyz"));
  });
  auto r = ex.Exchange(B("q\x02"), net::DeadlineAfter(1s));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, B("xyz"));
  auto writes = s.conn->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (Bytes{0xa1, 0xb2, 0xc3, 0xd4, 0x0a, 0x1b, 0x2c, 0x3d, 0x02}));
  EXPECT_EQ(writes[1], B("q\x02"));
  EXPECT_TRUE(s.trace.Has("send a1 b2 c3 d4 0a 1b 2c 3d 02 71 02"));
  EXPECT_TRUE(s.trace.Has("recv " + net::HexSpaced(Bytes(25, 0x5a)) + " 00 03 78 79 7a\n"));
}

TEST(LinkExchange, OneDeadlineCoversTheWholeExchange) {
  Scripted s;
  auto ex = s.Make(Expected());
  // Each byte comes well inside the deadline, but the whole reply does not.
  s.conn->SetResponder([&](auto, FakeConn& c) {
    for (int i = 0; i < 6; ++i) c.FeedAfter(std::chrono::milliseconds(40 * (i + 1)), B("a"));
  });
  auto t0 = net::Clock::now();
  auto r = ex.Exchange(B("x\x06"), net::DeadlineAfter(150ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
  EXPECT_LT(net::Clock::now() - t0, 220ms);
}

TEST(LinkExchange, ALateReplyIsDrainedBeforeTheNextRequest) {
  Scripted s;
  auto ex = s.Make(Expected());
  int n = 0;
  s.conn->SetResponder([&](auto, FakeConn& c) {
    if (++n == 1) {
      c.FeedAfter(120ms, B("late"));  // after the deadline
    } else {
      c.Feed(B("good"));
    }
  });
  auto r = ex.Exchange(B("x\x04"), net::DeadlineAfter(60ms));
  ASSERT_FALSE(r);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(s.conn->Pending(), 4u);
  r = ex.Exchange(B("x\x04"), net::DeadlineAfter(1s));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, B("good"));
  EXPECT_TRUE(s.trace.Has("abandon recv 6c 61 74 65\n"));
}

// Stray bytes that come a little after a good reply are discarded, never read as the next reply:
// when the next request follows at once, it waits for the rest of the drain window; when it comes
// later, it finds them waiting.
TEST(LinkExchange, StrayBytesBehindAGoodReplyNeverStartTheNextOne) {
  for (auto gap : {0ms, 40ms}) {
    Scripted s;
    auto ex = s.Make(Expected(), Policy{.drain = 30ms});
    int n = 0;
    s.conn->SetResponder([&](auto, FakeConn& c) {
      if (++n == 1) {
        c.Feed(B("ab"));
        c.FeedAfter(15ms, B("zz"));
      } else {
        c.Feed(B("cd"));
      }
    });
    auto r = ex.Exchange(B("x\x02"), net::DeadlineAfter(1s));
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, B("ab"));
    std::this_thread::sleep_for(gap);
    r = ex.Exchange(B("x\x02"), net::DeadlineAfter(1s));
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, B("cd")) << "gap " << gap.count() << " ms";
    EXPECT_TRUE(s.trace.Has("abandon recv 7a 7a\n")) << "gap " << gap.count() << " ms";
  }
}

// A reply whose last read came back short left nothing behind it, so no read of the link is spent
// on it before the next request (whose drain window still takes what came since). Bytes that came
// with the reply are discarded at once, with a read of the link for what may follow them.
TEST(LinkExchange, AReplyThatEmptiedTheLinkCostsNoDrainRead) {
  const struct {
    const char* name;
    Bytes reply;
    int reads;
  } cases[] = {
      {"reply alone", Bytes{0, 2, 'a', 'b'}, 1},
      {"bytes behind the reply", Bytes{0, 2, 'a', 'b', 'z', 'z'}, 2},
  };
  for (const auto& c : cases) {
    Scripted s;
    auto ex = s.Make(TwoByteHeader(), Policy{.drain = 30ms});
    int n = 0;
    s.conn->SetResponder([&](auto, FakeConn& conn) { conn.Feed(++n == 1 ? c.reply : Bytes{0, 2, 'c', 'd'}); });
    auto r = ex.Exchange(B("q"), net::DeadlineAfter(1s));
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    EXPECT_EQ(*r, (Bytes{0, 2, 'a', 'b'})) << c.name;
    EXPECT_EQ(s.conn->Reads(), c.reads) << c.name;
    r = ex.Exchange(B("q"), net::DeadlineAfter(1s));
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    EXPECT_EQ(*r, (Bytes{0, 2, 'c', 'd'})) << c.name;
  }
}

TEST(LinkExchange, AFailedWriteDropsTheLinkOnlyWhenThePolicySaysSo) {
  for (bool close : {false, true}) {
    Scripted s;
    auto ex = s.Make(Expected(), Policy{.close_on_write_error = close});
    ASSERT_TRUE(ex.Connect());
    s.conn->FailWrites(true);
    auto r = ex.Exchange(B("x\x02"), net::DeadlineAfter(1s));
    ASSERT_FALSE(r);
    EXPECT_TRUE(net::IsNetworkError(r.error()));
    EXPECT_EQ(ex.IsConnected(), !close) << close;
    EXPECT_EQ(s.server->ClosedIDs().size(), close ? 1u : 0u);
  }
}

TEST(LinkExchange, IdleTimerPolicies) {
  // Armed when the link opens; the first bytes of a reply re-arm it.
  Scripted s;
  s.link->SetIdleTimeout(80ms);
  auto ex = s.Make(Expected(), Policy{.drain = 0ms});
  ASSERT_TRUE(ex.Connect());
  EXPECT_TRUE(s.link->IdleArmed());
  s.conn->SetResponder([&](auto, FakeConn& c) { c.FeedAfter(50ms, B("ab")); });
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(ex.Exchange(B("x\x02"), net::DeadlineAfter(1s)));  // ends ~90 ms after the arm
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(ex.IsConnected());  // re-armed by the reply
  for (int i = 0; i < 50 && ex.IsConnected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ex.IsConnected());
  EXPECT_TRUE(s.trace.Has("closing connection due to idle timeout: 80ms"));

  // Armed only by an exchange.
  Scripted t;
  t.link->SetIdleTimeout(1s);
  auto lazy = t.Make(Expected(), Policy{.idle = Policy::Idle::ArmOnExchange, .drain = 0ms});
  ASSERT_TRUE(lazy.Connect());
  EXPECT_FALSE(t.link->IdleArmed());
  t.conn->SetResponder([&](auto, FakeConn& c) { c.Feed(B("ab")); });
  ASSERT_TRUE(lazy.Exchange(B("x\x02"), net::DeadlineAfter(1s)));
  EXPECT_TRUE(t.link->IdleArmed());
}
