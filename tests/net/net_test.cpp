#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/dtu.h"
#include "net/fake_conn.h"
#include "net/link.h"
#include "net/tcp.h"

using namespace corvane;
using namespace corvane::net;
using namespace std::chrono_literals;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;
using corvane::testing::Trace;

namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// A loopback listener whose accepted connection the test drives.
struct Peer {
  std::unique_ptr<TcpListener> listener;
  std::shared_ptr<TcpConn> conn;
  std::string address;
  Peer() {
    auto l = TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().What();
    listener = std::move(*l);
    address = listener->Address();
  }
  void Accept() {
    auto c = listener->Accept(DeadlineAfter(5s));
    ASSERT_TRUE(c) << c.error().What();
    conn = *c;
  }
  void Send(const Bytes& b) { ASSERT_TRUE(conn->Write(b, DeadlineAfter(2s))); }
};

}  // namespace

TEST(Text, DurationsHexAndAddresses) {
  struct D { Duration d; const char* want; };
  const D durations[] = {{0s, "0s"}, {10ms, "10ms"}, {1500ms, "1.5s"}, {60s, "1m0s"}, {180s, "3m0s"},
                         {3723s, "1h2m3s"}, {1us, "1\u00b5s"}, {100ns, "100ns"}, {-2s, "-2s"}, {90500ms, "1m30.5s"}};
  for (const auto& c : durations) EXPECT_EQ(DurationText(c.d), c.want);

  Bytes b = B({0x01, 0xab, 0x00, 0xff});
  EXPECT_EQ(HexSpaced(b), "01 ab 00 ff");
  EXPECT_EQ(HexUpper(b), "01AB00FF");
  EXPECT_EQ(HexSpaced({}), "");
  EXPECT_EQ(Printable(std::string_view("a\x02" "b\\\n\xff", 6)), "a\\x02b\\x5c\\x0a\\xff");

  Bytes out;
  ASSERT_TRUE(DecodeHex("01aB", out));
  EXPECT_EQ(out, B({0x01, 0xab}));
  // A bad digit or an odd length: the error, with what came before it kept.
  out.clear();
  EXPECT_EQ(DecodeHex("12G4", out).error().What(), "encoding/hex: invalid byte: U+0047 'G'");
  EXPECT_EQ(out, B({0x12}));
  out.clear();
  EXPECT_EQ(DecodeHex("123", out).error().What(), "encoding/hex: odd length hex string");
  EXPECT_EQ(out, B({0x12}));

  auto hp = SplitHostPort("127.0.0.1:502");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "127.0.0.1");
  EXPECT_EQ(hp->second, 502);
  hp = SplitHostPort("[::1]:15020");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "::1");
  for (const char* bad : {"127.0.0.1", "h:", "h:70000", "h:x", "::1:5", "[::1]5"})
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
}

TEST(Tcp, ReadsWritesAndSortsFailures) {
  Peer peer;
  auto c = TcpConn::Dial(peer.address, DeadlineAfter(3s));
  ASSERT_TRUE(c) << c.error().What();
  auto conn = *c;
  peer.Accept();
  EXPECT_EQ(conn->RemoteAddress(), peer.address);

  ASSERT_TRUE(conn->Write(B({1, 2, 3}), DeadlineAfter(1s)));
  uint8_t buf[16];
  auto n = peer.conn->ReadSome(buf, DeadlineAfter(1s));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);

  // Nothing arrives: a time-out that says so.
  auto t0 = Clock::now();
  auto r = conn->ReadSome(buf, DeadlineAfter(50ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().What();
  EXPECT_TRUE(IsNetworkError(r.error()));
  EXPECT_NE(r.error().What().find("i/o timeout"), std::string::npos);
  EXPECT_GE(Clock::now() - t0, 45ms);

  // The connection still works after a time-out.
  peer.Send(B({9}));
  n = conn->ReadSome(buf, DeadlineAfter(1s));
  ASSERT_TRUE(n);
  EXPECT_EQ(buf[0], 9);

  // The peer closes: a network error that is not a time-out.
  (void)peer.conn->Close();
  r = conn->ReadSome(buf, DeadlineAfter(1s));
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsTimeout(r.error()));
  EXPECT_TRUE(IsNetworkError(r.error())) << r.error().What();
}

TEST(Tcp, DialFailuresAndAcceptDeadline) {
  Peer peer;
  uint16_t port = peer.listener->Port();
  peer.listener->Close();
  auto c = TcpConn::Dial("127.0.0.1:" + std::to_string(port), DeadlineAfter(2s));
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsNetworkError(c.error()));
  EXPECT_FALSE(IsTimeout(c.error())) << c.error().What();
  EXPECT_FALSE(TcpConn::Dial("no-port", DeadlineAfter(1s)));

  Peer other;
  auto a = other.listener->Accept(DeadlineAfter(30ms));
  ASSERT_FALSE(a);
  EXPECT_TRUE(IsTimeout(a.error()));
}

TEST(Tcp, CloseFromAnotherThreadWakesARead) {
  Peer peer;
  auto conn = *TcpConn::Dial(peer.address, DeadlineAfter(3s));
  peer.Accept();
  std::atomic<bool> done{false};
  Result<size_t> result = size_t{0};
  std::jthread reader([&] {
    uint8_t buf[8];
    result = conn->ReadSome(buf, DeadlineAfter(10s));
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  auto t0 = Clock::now();
  EXPECT_TRUE(conn->Close());
  reader.join();
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_FALSE(result);
  EXPECT_FALSE(IsTimeout(result.error()));
  EXPECT_FALSE(conn->IsOpen());
  // The peer sees the close.
  uint8_t buf[4];
  auto r = peer.conn->ReadSome(buf, DeadlineAfter(2s));
  EXPECT_FALSE(r);
}

// The waits of reads and writes: a reply that comes in pieces is put together, every wait ends at
// its deadline (not before), bytes already there are taken even past it, a peer that closes in the
// middle of a reply ends the read at once (not at the deadline), and the code-only read sorts the
// same outcomes without an error text.
TEST(Tcp, DeadlinesPiecesAndAPeerClosingMidReply) {
  Peer peer;
  auto link = TcpLink::Create(peer.address);
  ASSERT_TRUE(link->Connect());
  peer.Accept();

  std::jthread pieces([&] {
    for (int part = 0; part < 3; ++part) {
      std::this_thread::sleep_for(30ms);
      (void)peer.conn->Write(B({part, part}), DeadlineAfter(1s));
    }
  });
  uint8_t six[6];
  ASSERT_TRUE(link->ReadFull(six, DeadlineAfter(3s)));
  EXPECT_EQ(Bytes(six, six + 6), B({0, 0, 1, 1, 2, 2}));
  pieces.join();

  for (auto wait : {20ms, 120ms}) {
    auto t0 = Clock::now();
    auto r = link->ReadSome(six, DeadlineAfter(wait));
    auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsTimeout(r.error())) << r.error().What();
    EXPECT_GE(took, wait);
    EXPECT_LT(took, wait + 1s);
  }

  peer.Send(B({5, 6}));
  std::this_thread::sleep_for(30ms);
  auto late = link->ReadSome(six, Clock::now() - 1s);
  ASSERT_TRUE(late) << late.error().What();
  EXPECT_EQ(*late, 2u);
  size_t n = 9;
  auto conn = *TcpConn::Dial(peer.address, DeadlineAfter(3s));
  auto far = *peer.listener->Accept(DeadlineAfter(3s));
  auto t0 = Clock::now();
  EXPECT_EQ(conn->TryReadSome(six, DeadlineAfter(40ms), n), IoFailure::Timeout);
  EXPECT_GE(Clock::now() - t0, 40ms);
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(far->Write(B({7}), DeadlineAfter(1s)));
  EXPECT_EQ(conn->TryReadSome(six, DeadlineAfter(1s), n), IoFailure::None);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(six[0], 7);

  // Three bytes of six, then the peer closes: the read ends with EOF, long before its deadline,
  // and says how much it had.
  std::jthread half([&] {
    std::this_thread::sleep_for(30ms);
    (void)peer.conn->Write(B({1, 2, 3}), DeadlineAfter(1s));
    std::this_thread::sleep_for(30ms);
    (void)peer.conn->Close();
  });
  size_t got = 0;
  t0 = Clock::now();
  auto r = link->ReadFull(six, DeadlineAfter(10s), &got);
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_FALSE(IsTimeout(r.error()));
  EXPECT_TRUE(IsNetworkError(r.error()));
  EXPECT_NE(r.error().What().find(": EOF"), std::string::npos) << r.error().What();
  EXPECT_EQ(got, 3u);
  // A drain of a link whose peer has gone returns at once with nothing.
  t0 = Clock::now();
  EXPECT_EQ(link->Abandon(5s), 0u);
  EXPECT_LT(Clock::now() - t0, 2s);

  (void)far->Close();
  EXPECT_EQ(conn->TryReadSome(six, DeadlineAfter(5s), n), IoFailure::Eof);
  (void)conn->Close();
  EXPECT_EQ(conn->TryReadSome(six, DeadlineAfter(5s), n), IoFailure::Closed);
}

// A write the peer does not take: it ends at its deadline, and a Close from another task ends it
// at once; a read without any deadline is ended by a Close too.
TEST(Tcp, WritesWaitForRoomUntilTheirDeadlineOrAClose) {
  Peer peer;
  auto conn = *TcpConn::Dial(peer.address, DeadlineAfter(3s));
  peer.Accept();  // never reads
  const Bytes big(64 << 20, 0x55);
  auto t0 = Clock::now();
  auto w = conn->Write(big, DeadlineAfter(150ms));
  auto took = Clock::now() - t0;
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsTimeout(w.error())) << w.error().What();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);

  Result<> blocked;
  std::jthread writer([&] { blocked = conn->Write(big, DeadlineAfter(30s)); });
  std::this_thread::sleep_for(100ms);
  t0 = Clock::now();
  EXPECT_TRUE(conn->Close());
  writer.join();
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(IsTimeout(blocked.error()));
  EXPECT_NE(blocked.error().What().find("use of closed network connection"), std::string::npos) << blocked.error().What();

  auto other = *TcpConn::Dial(peer.address, DeadlineAfter(3s));
  Result<size_t> read = size_t{0};
  std::jthread reader([&] {
    uint8_t buf[4];
    read = other->ReadSome(buf, kNoDeadline);
  });
  std::this_thread::sleep_for(100ms);
  t0 = Clock::now();
  (void)other->Close();
  reader.join();
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().What().find("use of closed network connection"), std::string::npos) << read.error().What();
}

TEST(TcpLink, ConnectsLazilyAndReadsExactly) {
  Peer peer;
  auto link = TcpLink::Create(peer.address);
  EXPECT_FALSE(link->IsConnected());
  uint8_t buf[8];
  EXPECT_FALSE(link->ReadSome(buf, DeadlineAfter(10ms)));  // not connected
  ASSERT_TRUE(link->Connect());
  ASSERT_TRUE(link->Connect());  // already connected: nothing
  peer.Accept();
  peer.Send(B({1, 2}));
  peer.listener->Close();
  std::jthread later([&] {
    std::this_thread::sleep_for(30ms);
    (void)peer.conn->Write(B({3, 4, 5}), DeadlineAfter(1s));
  });
  uint8_t five[5];
  ASSERT_TRUE(link->ReadFull(five, DeadlineAfter(2s)));
  EXPECT_EQ(Bytes(five, five + 5), B({1, 2, 3, 4, 5}));

  // A short read at the deadline reports the bytes it got.
  peer.Send(B({7}));
  size_t got = 0;
  auto r = link->ReadFull(five, DeadlineAfter(50ms), &got);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error()));
  EXPECT_EQ(got, 1u);
  EXPECT_TRUE(link->Close());
  EXPECT_FALSE(link->IsConnected());
}

TEST(TcpLink, AbandonDrainsFullBlocksAndStopsAtAShortRead) {
  Peer peer;
  Trace trace;
  auto link = TcpLink::Create(peer.address);
  link->SetLogger(trace.Logger());
  EXPECT_EQ(link->Abandon(10ms), 0u);  // not connected: nothing
  ASSERT_TRUE(link->Connect());
  peer.Accept();

  Bytes big(600, 0xaa);
  peer.Send(big);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link->Abandon(100ms), 600u);
  EXPECT_EQ(trace.Lines().size(), 3u);  // 256 + 256 + 88
  EXPECT_TRUE(trace.Has("abandon recv " + HexSpaced(Bytes(88, 0xaa)) + "\n"));

  // A short read ends the drain; what comes later stays for the next reader.
  peer.Send(B({1, 2}));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(link->Abandon(20ms), 2u);
  peer.Send(B({3}));
  uint8_t one[1];
  ASSERT_TRUE(link->ReadFull(one, DeadlineAfter(1s)));
  EXPECT_EQ(one[0], 3);
  // Nothing waiting: the drain returns after its time.
  auto t0 = Clock::now();
  EXPECT_EQ(link->Abandon(30ms), 0u);
  EXPECT_GE(Clock::now() - t0, 25ms);

  // A gate that says no: nothing is traced (nor formatted) while it says so.
  std::atomic<bool> wanted{false};
  link->SetLogger(trace.Logger(), [&] { return wanted.load(); });
  EXPECT_FALSE(link->Tracing());
  peer.Send(B({4}));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(link->Abandon(20ms), 1u);
  EXPECT_FALSE(trace.Has("abandon recv 04\n"));
  wanted = true;
  peer.Send(B({5}));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(link->Abandon(20ms), 1u);
  EXPECT_TRUE(trace.Has("abandon recv 05\n"));
}

TEST(TcpLink, IdleCloseAndTouch) {
  Peer peer;
  Trace trace;
  auto link = TcpLink::Create(peer.address);
  link->SetLogger(trace.Logger());
  link->SetIdleTimeout(150ms);
  ASSERT_TRUE(link->Connect());
  peer.Accept();
  link->ArmIdle();
  EXPECT_TRUE(link->IdleArmed());
  // Touches keep the link open past its idle time.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(60ms);
    link->TouchIdle();
  }
  EXPECT_TRUE(link->IsConnected());
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(link->IsConnected());
  EXPECT_FALSE(link->IdleArmed());
  EXPECT_TRUE(trace.Has("closing connection due to idle timeout: 150ms"));
  // The peer sees the close; the next Connect dials again.
  uint8_t buf[1];
  EXPECT_FALSE(peer.conn->ReadSome(buf, DeadlineAfter(1s)));
  ASSERT_TRUE(link->Connect());
  EXPECT_TRUE(link->IsConnected());

  // Zero idle time: never armed.
  link->SetIdleTimeout(0s);
  link->StopIdle();
  link->ArmIdle();
  EXPECT_FALSE(link->IdleArmed());
}

TEST(TcpLink, IdleTimerWaitsForAHeldExchange) {
  Peer peer;
  auto link = TcpLink::Create(peer.address);
  link->SetIdleTimeout(50ms);
  ASSERT_TRUE(link->Connect());
  peer.Accept();
  link->ArmIdle();
  {
    auto hold = link->Hold();
    std::this_thread::sleep_for(200ms);  // the timer fires meanwhile
    EXPECT_TRUE(link->IsConnected());
  }
  for (int i = 0; i < 100 && link->IsConnected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(link->IsConnected());
}

TEST(TcpLink, LinkDestroyedWithArmedTimer) {
  Peer peer;
  {
    auto link = TcpLink::Create(peer.address);
    link->SetIdleTimeout(30ms);
    ASSERT_TRUE(link->Connect());
    link->ArmIdle();
  }
  std::this_thread::sleep_for(80ms);  // the timer finds no link: nothing happens
  SUCCEED();
}

TEST(DtuLink, TakesConnectionsFromTheServer) {
  auto none = DtuLink::Create("DTU1", nullptr, true);
  auto r = none->Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "dtu server is nil");

  auto server = std::make_shared<FakeDtuServer>();
  auto link = DtuLink::Create("DTU1", server, true);
  r = link->Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "dtu not connected");
  EXPECT_TRUE(r.error().Is(kCodeDtuNotConnected));
  EXPECT_FALSE(IsNetworkError(r.error()));

  auto first = std::make_shared<FakeConn>();
  server->Register("DTU1", first);
  ASSERT_TRUE(link->Connect());
  EXPECT_EQ(link->Held(), first);
  // The modem reconnects: a refreshing link picks the new connection up at the next Connect.
  auto second = std::make_shared<FakeConn>();
  server->Register("DTU1", second);
  ASSERT_TRUE(link->Connect());
  EXPECT_EQ(link->Held(), second);

  // A non-refreshing link keeps what it holds.
  auto keep = DtuLink::Create("DTU1", server, false);
  ASSERT_TRUE(keep->Connect());
  server->Register("DTU1", first);
  ASSERT_TRUE(keep->Connect());
  EXPECT_EQ(keep->Held(), second);

  // Giving the connection up hands it to the server, which closes it only if still registered.
  server->Register("DTU1", second);
  ASSERT_TRUE(link->Close());
  EXPECT_EQ(second->Closes(), 1);
  EXPECT_EQ(server->ClosedIDs(), std::vector<std::string>{"DTU1"});
  EXPECT_FALSE(link->IsConnected());
  EXPECT_EQ(server->GetConn("DTU1"), nullptr);
}

TEST(DtuLink, IdleCloseReleasesToTheServer) {
  auto server = std::make_shared<FakeDtuServer>();
  auto conn = std::make_shared<FakeConn>();
  server->Register("ID", conn);
  auto link = DtuLink::Create("ID", server, true);
  link->SetIdleTimeout(30ms);
  ASSERT_TRUE(link->Connect());
  link->ArmIdle();
  for (int i = 0; i < 100 && link->IsConnected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(link->IsConnected());
  EXPECT_EQ(conn->Closes(), 1);
}
