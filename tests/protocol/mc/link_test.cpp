// The connectors over scripted connections: the DTU sum byte, a modem that is not there, a late
// reply after a time-out (drained, never read as the next answer), idle close and the drain.
#include <gtest/gtest.h>

#include "net/dtu.h"
#include "net/fake_conn.h"
#include "protocol/mc/mc.h"

using namespace corvane;
using namespace corvane::protocol::mc;
using namespace std::chrono_literals;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;
using corvane::testing::Trace;

namespace {

// Takes the length from the view, so control bytes written as escapes in a literal go through
// unchanged.
Bytes T(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A 3C form 1 reply carrying the words as hexadecimal text.
Bytes Reply3C(std::string_view words) {
  Bytes b{0x02};
  const std::string head = "F90000FF00";
  b.insert(b.end(), head.begin(), head.end());
  b.insert(b.end(), words.begin(), words.end());
  b.push_back(0x03);
  // The sum skips the STX and takes in the ETX, so the ETX has to be appended before this line.
  const std::string sum = SumCheck(std::span(b).subspan(1));
  b.insert(b.end(), sum.begin(), sum.end());
  return b;
}

// One client wired to a scripted modem. The server, connection and trace are declared before the
// option and client, so the fixture's references to the client and option go first on destruction
// and the trace behind the logger goes after them.
struct DtuFixture {
  std::shared_ptr<FakeDtuServer> server = std::make_shared<FakeDtuServer>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  Trace trace;
  std::shared_ptr<Option> option = CreateDefaultOption();
  std::shared_ptr<Client> client;

  explicit DtuFixture(bool registered = true) {
    option->DTUID = "modem-1";
    option->DTUServer = server;
    option->Form = 1;
    option->ReadTimeout = 100ms;
    option->Logger = trace.Logger();
    // With registered false the server is still set in the option but knows no such modem, so a
    // call fails on the missing connection and not on a missing server.
    if (registered) server->Register("modem-1", conn);
    client = NewClient3COverDTU(option);
  }
};

}  // namespace

TEST(McDtuLink, RequestCarriesTheSumByteAndTheReplyIsRead) {
  DtuFixture f;
  f.conn->SetResponder([](std::span<const uint8_t>, FakeConn& c) { c.Feed(Reply3C("1234ABCD")); });
  auto r = f.client->Read("D", 100, 2);
  ASSERT_TRUE(r) << r.error().What();
  // Each word comes back low byte first: the text 1234 gives 0x34, 0x12 and ABCD gives 0xCD, 0xAB.
  EXPECT_EQ(*r, (Bytes{0x34, 0x12, 0xCD, 0xAB}));

  Frame3C codec(f.option);
  Bytes want = codec.BuildReadRequest(false, "D", 100, 10);
  // Ten words of four hexadecimal digits make the 40 characters.
  f.conn->SetResponder([](std::span<const uint8_t>, FakeConn& c) { c.Feed(Reply3C(std::string(40, '0'))); });
  ASSERT_TRUE(f.client->Read("D", 100, 10));
  auto writes = f.conn->Writes();
  ASSERT_EQ(writes.size(), 2u);
  want.push_back(0x71);  // the sum of all request bytes but the ENQ
  EXPECT_EQ(writes[1], want);
  // The codec's text line, then the bytes that went out with the sum.
  auto lines = f.trace.Lines();
  EXPECT_TRUE(f.trace.Has("send " + std::string(want.begin(), want.end() - 1)));
  EXPECT_TRUE(f.trace.Has("send " + net::HexSpaced(want)));
}

TEST(McDtuLink, WithoutModemNothingIsWritten) {
  DtuFixture f(false);
  auto r = f.client->Read("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "dtu not connected");
  EXPECT_TRUE(r.error().Is(net::kCodeDtuNotConnected));
  EXPECT_FALSE(f.client->BitWrite("M", 0, 1, {true}));
  EXPECT_TRUE(f.conn->Writes().empty());
  // A bare Option has no DTU server at all, which Connect reports with a different error from a
  // modem that is not registered.
  Option none;
  auto nil = NewClient1COverDTU(std::make_shared<Option>(none));
  EXPECT_EQ(nil->Connect().error().What(), "dtu server is nil");
}

TEST(McDtuLink, LateReplyAfterATimeoutIsDrained) {
  DtuFixture f;
  int n = 0;
  f.conn->SetResponder([&](std::span<const uint8_t>, FakeConn& c) {
    // The first reply comes after the time-out; the second at once.
    if (n++ == 0) {
      // The read gives up at 100 ms and this reply lands at 150 ms. The sleep below runs to about
      // 200 ms, so the stale bytes are already waiting when the second request starts. Were they
      // taken as its answer, the result would be 0x11, 0x11.
      c.FeedAfter(150ms, Reply3C("1111"));
    } else {
      c.Feed(Reply3C("2222"));
    }
  });
  auto first = f.client->Read("D", 0, 1);
  ASSERT_FALSE(first);
  EXPECT_TRUE(net::IsTimeout(first.error()));
  std::this_thread::sleep_for(100ms);  // the late reply arrives
  auto second = f.client->Read("D", 0, 1);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ(*second, (Bytes{0x22, 0x22}));
}

TEST(McDtuLink, ShortOrMalformedRepliesAreErrors) {
  DtuFixture f;
  f.option->ReadTimeout = 50ms;
  // The reply stops after two of the four digits, with no ETX or sum, so the client waits for the
  // rest until the time-out. The literal is split because F would otherwise be read as part of the
  // hexadecimal escape.
  f.conn->SetResponder([](std::span<const uint8_t>, FakeConn& c) { c.Feed(T("\x02" "F90000FF0012")); });
  auto shortr = f.client->Read("D", 0, 1);
  ASSERT_FALSE(shortr);
  EXPECT_TRUE(net::IsTimeout(shortr.error()));
  // The character 0 (30H) stands where the STX belongs, so this fails on the header and not by
  // time-out.
  f.conn->SetResponder([](std::span<const uint8_t>, FakeConn& c) { c.Feed(T("0F90000FF00")); });
  auto bad = f.client->Read("D", 0, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid response header code: 30H");
}

TEST(McDtuLink, IdleCloseThenReconnect) {
  DtuFixture f;
  f.option->IdleTimeout = 100ms;
  // The fixture built its client before the idle time was set, so a new one is made from the
  // changed option.
  f.client = NewClient3COverDTU(f.option);
  f.conn->SetResponder([](std::span<const uint8_t>, FakeConn& c) { c.Feed(Reply3C("0001")); });
  ASSERT_TRUE(f.client->Read("D", 0, 1));
  EXPECT_TRUE(f.client->IsConnected());
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(f.client->IsConnected());
  EXPECT_TRUE(f.trace.Has("closing connection due to idle timeout: 100ms"));
  // The next exchange asks the server again.
  auto fresh = std::make_shared<FakeConn>();
  fresh->SetResponder([](std::span<const uint8_t>, FakeConn& c) { c.Feed(Reply3C("0002")); });
  // Registered under the same id with a different answer: 0002 in the result shows that the new
  // connection replied, as the old one would give 0001.
  f.server->Register("modem-1", fresh);
  auto r = f.client->Read("D", 0, 1);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, (Bytes{0x02, 0x00}));
}

TEST(McDtuLink, AbandonDrainsInChunks) {
  DtuFixture f;
  ASSERT_TRUE(f.client->Connect());
  // More than one read takes, so the drain has to loop until nothing is pending; the trace shows
  // one line for each of the two chunks.
  f.conn->Feed(Bytes(300, 0x55));
  f.client->Abandon(10ms);
  EXPECT_EQ(f.conn->Pending(), 0u);
  int chunks = 0;
  for (const auto& l : f.trace.Lines())
    if (l.starts_with("abandon recv ")) ++chunks;
  EXPECT_EQ(chunks, 2);
}
