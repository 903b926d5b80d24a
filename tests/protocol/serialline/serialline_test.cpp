// The serial-line link on bytes: the three reply forms, late and stale replies never taken for
// the next answer, the send-side errors and their kinds, the DTU source, the idle close and
// reopen, Abandon; over a scripted DTU connection and over real loopback TCP.
#include <gtest/gtest.h>

#include <thread>

#include "net/dtu.h"
#include "net/fake_conn.h"
#include "net/tcp.h"
#include "protocol/serialline/serialline.h"

using namespace corvane;
using namespace corvane::protocol::serialline;
using namespace std::chrono_literals;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;
using corvane::testing::Trace;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A client over a scripted connection that a fake DTU server lends.
struct Scripted {
  std::shared_ptr<FakeDtuServer> server = std::make_shared<FakeDtuServer>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::shared_ptr<Option> option = std::make_shared<Option>();
  Trace trace;
  std::unique_ptr<Client> client;
  explicit Scripted(Replies replies, Duration read_timeout = 300ms) {
    server->Register("dtu-1", conn);
    option->DTUServer = server;
    option->ReadTimeout = read_timeout;
    option->Logger = trace.Logger();
    client = NewDTUClient("dtu-1", replies, option);
  }
  Result<Bytes> Ask(std::string_view request) { return client->Exchange(B(request), "failed to send read request"); }
};

}  // namespace

TEST(SerialLineReplies, EachFormEndsWhereItsFramesEnd) {
  struct Case {
    Replies replies;
    std::vector<std::string> chunks;  // what the device sends, in parts
    std::string reply;                // what Exchange returns
  };
  const std::string meter_head = "\x68\x11\x22\x33\x44\x55\x66\x68\x91";
  const Case cases[] = {
      {Replies::ETX, {"\x02" "0146", "0123465\x03"}, "\x02" "01460123465\x03"},
      {Replies::CR, {"@00RD00", "12345*\r"}, "@00RD0012345*\r"},
      // Wake-up bytes and noise before 0x68 are skipped; L = 2, then data, check sum and 0x16.
      {Replies::Meter, {"\xFE\xFE\x01", meter_head + std::string("\x02", 1), std::string("\x33\x34\x77\x16", 4)},
       meter_head + std::string("\x02\x33\x34\x77\x16", 5)},
      // L = 0: 12 bytes.
      {Replies::Meter, {meter_head + std::string("\x00\xAB\x16", 3)}, meter_head + std::string("\x00\xAB\x16", 3)},
  };
  for (const auto& c : cases) {
    Scripted s(c.replies);
    s.conn->SetResponder([&](auto, FakeConn& conn) {
      std::vector<Bytes> parts;
      for (const auto& part : c.chunks) parts.push_back(B(part));
      conn.FeedInOrder(20ms, std::move(parts));
    });
    auto r = s.Ask("q");
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, B(c.reply));
  }
}

TEST(SerialLineReplies, TracesShowTextPrintableAndMeterFramesAsHeaderAndBody) {
  Scripted text(Replies::ETX);
  text.conn->SetResponder([](auto, FakeConn& c) { c.Feed(B("\x02" "01\n46\x03")); });
  ASSERT_TRUE(text.Ask("\x02" "0146\x03"));
  EXPECT_TRUE(text.trace.Has("send \\x020146\\x03")) << ::testing::PrintToString(text.trace.Lines());
  EXPECT_TRUE(text.trace.Has("recv \\x0201\\x0a46\\x03\n"));

  Scripted meter(Replies::Meter);
  meter.conn->SetResponder([](auto, FakeConn& c) { c.Feed(B(std::string("\x68\x01\x02\x03\x04\x05\x06\x68\x91\x01\x33\xAA\x16", 13))); });
  ASSERT_TRUE(meter.Ask(std::string("\x68\x10", 2)));
  EXPECT_TRUE(meter.trace.Has("recv 68 01 02 03 04 05 06 68 91 01 33 aa 16 \n")) << ::testing::PrintToString(meter.trace.Lines());
}

TEST(SerialLineExchange, ALateReplyIsDiscardedNotTakenForTheNextAnswer) {
  Scripted s(Replies::ETX, 200ms);
  int n = 0;
  s.conn->SetResponder([&](std::span<const uint8_t>, FakeConn& c) {
    if (++n == 1) {
      c.FeedAfter(320ms, B("\x02" "late\x03"));  // after its time-out, but while the next request waits
    } else {
      // Slow, but within its own ReadTimeout: the drain before it takes none of that time.
      c.FeedAfter(150ms, B("\x02" "r" + std::to_string(n) + "\x03"));
    }
  });
  auto r = s.Ask("a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
  r = s.Ask("b");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, B("\x02" "r2\x03"));
  EXPECT_TRUE(s.trace.Has("abandon recv 02 6c 61 74 65 03\n")) << ::testing::PrintToString(s.trace.Lines());
  // The request went out only after the late reply was gone.
  EXPECT_EQ(s.conn->Writes().size(), 2u);
}

TEST(SerialLineExchange, InputWaitingBeforeARequestIsStale) {
  Scripted s(Replies::ETX);
  int n = 0;
  s.conn->SetResponder([&](std::span<const uint8_t>, FakeConn& c) {
    // The first answer comes twice in one segment; the second copy must not answer request 2.
    if (++n == 1) {
      c.Feed(B("\x02" "one\x03\x02" "one\x03"));
    } else {
      c.FeedAfter(30ms, B("\x02" "two\x03"));
    }
  });
  auto r = s.Ask("1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, B("\x02" "one\x03"));
  r = s.Ask("2");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, B("\x02" "two\x03"));
  // Unsolicited bytes between exchanges are dropped too.
  s.conn->Feed(B("noise\x03"));
  r = s.Ask("3");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, B("\x02" "two\x03"));
}

TEST(SerialLineExchange, SendSideFailuresAreWrappedAndKeepTheirKind) {
  // A modem that has not registered: "dtu not connected" until it does, without a new client.
  auto server = std::make_shared<FakeDtuServer>();
  auto option = std::make_shared<Option>();
  option->DTUServer = server;
  option->ReadTimeout = 200ms;
  auto client = NewDTUClient("modem-7", Replies::ETX, option);
  EXPECT_EQ(option->DTUID, "modem-7");
  auto r = client->Exchange(B("x"), "failed to send read request");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to send read request: dtu not connected");
  EXPECT_TRUE(r.error().Is(net::kCodeDtuNotConnected));
  EXPECT_FALSE(client->IsConnected());
  auto conn = std::make_shared<FakeConn>();
  conn->SetResponder([](auto, FakeConn& c) { c.Feed(B("ok\x03")); });
  server->Register("modem-7", conn);
  r = client->Exchange(B("x"), "failed to send read request");
  ASSERT_TRUE(r) << r.error().What();

  // A write that fails is a send failure of the network kind; the link is not closed by it.
  conn->FailWrites(true);
  r = client->Exchange(B("y"), "failed to send write request");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("failed to send write request: ")) << r.error().What();
  EXPECT_TRUE(net::IsNetworkError(r.error()));
  EXPECT_FALSE(net::IsTimeout(r.error()));
  EXPECT_TRUE(client->IsConnected());

  // Given up, the connection goes back to the DTU server (which closes it).
  ASSERT_TRUE(client->Close());
  EXPECT_EQ(server->ClosedIDs(), std::vector<std::string>{"modem-7"});
  EXPECT_EQ(conn->Closes(), 1);

  // Without a DTU server.
  auto lone = NewDTUClient("x", Replies::ETX, std::make_shared<Option>());
  r = lone->Exchange(B("x"), "failed to send read request");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to send read request: dtu server is nil");
}

TEST(SerialLineExchange, AbandonDiscardsWaitingInputAndLeavesTheLinkUsable) {
  Scripted s(Replies::ETX);
  s.client->Abandon(20ms);  // not open yet: nothing
  EXPECT_EQ(s.conn->Reads(), 0);
  ASSERT_TRUE(s.client->Connect());
  s.conn->Feed(B("junk"));
  s.client->Abandon(20ms);
  EXPECT_EQ(s.conn->Pending(), 0u);
  EXPECT_TRUE(s.trace.Has("abandon recv 6a 75 6e 6b\n"));
  s.conn->SetResponder([](auto, FakeConn& c) { c.Feed(B("fine\x03")); });
  auto r = s.Ask("q");
  ASSERT_TRUE(r);
  EXPECT_EQ(s.conn->Writes().back(), B("q"));
}

TEST(SerialLineTcp, OpensOnDemandClosesWhenIdleAndReopens) {
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::atomic<int> accepted{0};
  std::jthread device([&](std::stop_token st) {
    std::vector<std::jthread> workers;
    while (!st.stop_requested()) {
      auto c = (*listener)->Accept(net::DeadlineAfter(50ms));
      if (!c) continue;
      ++accepted;
      // Answers every request until the client closes the connection.
      workers.emplace_back([conn = *c] {
        uint8_t buf[64];
        while (conn->ReadSome(buf, net::DeadlineAfter(5s))) {
          if (!conn->Write(B("\x02" "ok\x03"), net::DeadlineAfter(1s))) return;
        }
      });
    }
  });
  auto option = std::make_shared<Option>();
  Trace trace;
  option->Logger = trace.Logger();
  option->ReadTimeout = 500ms;
  option->IdleTimeout = 150ms;
  auto client = NewTCPClient("127.0.0.1", (*listener)->Port(), Replies::ETX, option);
  EXPECT_EQ(client->Type(), Kind::TCP);
  EXPECT_FALSE(client->IsConnected());
  ASSERT_TRUE(client->Exchange(B("a"), "failed to send read request"));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(trace.Has("send a"));
  EXPECT_TRUE(trace.Has("recv \\x02ok\\x03\n"));
  // Replies keep it open past the idle time-out; silence closes it.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(60ms);
    ASSERT_TRUE(client->Exchange(B("b"), "failed to send read request"));
  }
  EXPECT_EQ(accepted.load(), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(trace.Has("closing connection due to idle timeout: 150ms"));
  ASSERT_TRUE(client->Exchange(B("c"), "failed to send read request"));
  EXPECT_EQ(accepted.load(), 2);
  (void)client->Close();
  (*listener)->Close();
}

TEST(SerialLineTcp, ASilentDeviceTimesOutAndARefusedDialIsASendFailure) {
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const int port = (*listener)->Port();
  std::shared_ptr<net::TcpConn> held;
  std::jthread device([&] {
    if (auto c = (*listener)->Accept(net::DeadlineAfter(5s))) held = *c;
  });
  auto option = std::make_shared<Option>();
  option->ReadTimeout = 150ms;
  auto client = NewTCPClient("127.0.0.1", port, Replies::ETX, option);
  auto t0 = std::chrono::steady_clock::now();
  auto r = client->Exchange(B("?"), "failed to send read request");
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
  EXPECT_FALSE(r.error().What().starts_with("failed to send"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  device.join();
  (void)client->Close();
  (*listener)->Close();

  auto refused = NewTCPClient("127.0.0.1", port, Replies::ETX, option);
  r = refused->Exchange(B("?"), "failed to send read request");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("failed to send read request: dial tcp 127.0.0.1:")) << r.error().What();
  EXPECT_TRUE(net::IsNetworkError(r.error()));
}

TEST(SerialLineOption, DefaultsAndHexText) {
  Option o;
  SetDefaults(o);
  EXPECT_EQ(o.ReadTimeout, 1s);
  EXPECT_EQ(o.ConnectTimeout, 3s);
  EXPECT_EQ(o.IdleTimeout, 180s);
  EXPECT_TRUE(static_cast<bool>(o.Logger));

  EXPECT_EQ(DecodeHex("12ab00FF").value(), (Bytes{0x12, 0xAB, 0x00, 0xFF}));
  EXPECT_EQ(DecodeHex("").value(), Bytes{});
  EXPECT_EQ(DecodeHex("12G4").error().What(), "encoding/hex: invalid byte: U+0047 'G'");
  EXPECT_EQ(DecodeHex("123").error().What(), "encoding/hex: odd length hex string");
  EXPECT_EQ(DecodeHex("1\x01").error().What(), "encoding/hex: invalid byte: U+0001");
}
