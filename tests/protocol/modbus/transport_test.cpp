// Transports without outside peers: DTU links over a scripted connection, and TCP, RTU-over-TCP
// and LoRa links against small loopback servers in the test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/fake_conn.h"
#include "net/tcp.h"
#include "protocol/modbus/transport.h"

using namespace corvane;
using namespace corvane::protocol::modbus;
using namespace std::chrono_literals;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;
using corvane::testing::Trace;

namespace {

// Spaces are skipped only between pairs, so "01 0a" gives the bytes 01 and 0a. A lone digit at the
// end becomes a byte of its own, and std::stoi throws on text that does not start with a hex
// digit.
Bytes H(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Appends the CRC low byte first, the order Modbus RTU uses on the wire. For 01 03 00 00 00 01 the
// CRC is 0x0a84, so the frame ends in 84 0a, as the heartbeat test checks in the trace.
Bytes Rtu(const Bytes& body) {
  Bytes adu = body;
  uint16_t c = crc16(adu);
  adu.push_back(static_cast<uint8_t>(c));
  adu.push_back(static_cast<uint8_t>(c >> 8));
  return adu;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A loopback server: each request (bytes that arrived together) goes to the handler, which
// answers on the connection. Connections are served one after another.
class ScriptServer {
 public:
  using Handler = std::function<void(const Bytes& request, net::TcpConn& conn)>;
  // Port 0 lets the system pick a free port, so the real address must be read back after Listen.
  // The worker starts last because Run uses listener_ at once.
  explicit ScriptServer(Handler h) : handler_(std::move(h)) {
    listener_ = std::move(*net::TcpListener::Listen("127.0.0.1:0"));
    address_ = listener_->Address();
    worker_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  // The worker is joined here, while the members Run uses still exist. Handlers capture test
  // locals by reference, so those locals must be declared before the server in each test: they are
  // then destroyed after the worker has ended.
  ~ScriptServer() {
    worker_.request_stop();
    listener_->Close();
    worker_.join();
  }
  const std::string& Address() const { return address_; }
  int Accepted() const { return accepted_; }
  int Closed() const { return closed_; }

 private:
  // Both waits are cut to 50 ms so that a stop request is noticed soon. A read timeout keeps the
  // connection; another read error counts it as closed and goes back to Accept, which lets a
  // reconnecting client be served.
  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      auto c = listener_->Accept(net::DeadlineAfter(50ms));
      if (!c) continue;
      // Counted before the first read, so a test that has received a reply already sees its
      // connection in Accepted().
      ++accepted_;
      auto conn = *c;
      while (!st.stop_requested()) {
        uint8_t buf[512];
        auto n = conn->ReadSome(buf, net::DeadlineAfter(50ms));
        if (!n) {
          if (net::IsTimeout(n.error())) continue;
          ++closed_;
          break;
        }
        Bytes req(buf, buf + *n);
        // Gather what arrives right behind (a header and a frame written separately).
        while (auto more = conn->ReadSome(buf, net::DeadlineAfter(15ms))) req.insert(req.end(), buf, buf + *more);
        // Runs on the worker thread once the line has been quiet for 15 ms. A handler that sleeps
        // therefore delays its reply and also the reading of the next request.
        handler_(req, *conn);
      }
    }
  }
  Handler handler_;
  std::unique_ptr<net::TcpListener> listener_;
  std::string address_;
  // Written by the worker and read by the test thread, hence atomic.
  std::atomic<int> accepted_{0}, closed_{0};
  std::jthread worker_;
};

// TCP reply for a request, echoing its MBAP header.
Bytes TcpReply(const Bytes& req, const Bytes& pdu) {
  // Seven bytes: transaction id, protocol id, length and unit id. Copying them keeps the
  // transaction id and unit id of the request, so the client can match the reply to it; only the
  // length is replaced.
  Bytes adu(req.begin(), req.begin() + 7);
  adu[4] = 0;
  // The length counts the unit id as well as the PDU: 03 02 00 2a is four bytes and gives 5.
  adu[5] = static_cast<uint8_t>(pdu.size() + 1);
  return Cat(adu, pdu);
}

}  // namespace

TEST(ModbusTransport, ExpectedReplyLengthAndSerialWait) {
  struct Case { const char* request; size_t want; };
  // A read reply has five fixed bytes (address, function, byte count, two CRC bytes) plus data: 9
  // coils need 2 data bytes, so 7, and 10 registers need 20, so 25. Single and multiple writes
  // echo 8 bytes and the mask write 10. Where the request does not tell the length (functions 18
  // and 2b, or a request cut to one byte) the result is 4, the shortest RTU frame.
  const Case cases[] = {
      {"01 01 00 00 00 09 00 00", 7},   {"01 01 00 00 00 08 00 00", 6},  {"01 02 00 00 00 01 00 00", 6},
      {"01 03 00 00 00 0a 00 00", 25},  {"01 04 00 00 00 7d 00 00", 255}, {"01 17 00 00 00 02 00 00 00 01 02", 9},
      {"01 06 00 01 00 03 00 00", 8},   {"01 05 00 01 ff 00 00 00", 8},  {"01 0f 00 01 00 0a 02 00 00", 8},
      {"01 10 00 01 00 01 02 00 00", 8}, {"01 16 00 04 00 f2 00 25", 10}, {"01 18 04 de 00 00", 4},
      {"01 2b 0e 01 00 00", 4},          {"01", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(calculateResponseLength(H(c.request)), c.want) << c.request;

  // The factor 33 is the sum of the two lengths, 8 + 25. Up to 19200 baud the pause and the time
  // per character scale with the rate; 38400 uses the fixed values 1750 and 750.
  EXPECT_EQ(serialWaitMicros(9600, 8, 25), 55191);   // 3645 + 33 x 1562
  EXPECT_EQ(serialWaitMicros(38400, 8, 25), 26500);  // 1750 + 33 x 750
  EXPECT_EQ(serialWaitMicros(19200, 8, 8), 1822 + 16 * 781);
  // A rate of zero takes the same fixed values as a fast line, so nothing is divided by zero.
  EXPECT_EQ(serialWaitMicros(0, 8, 8), 1750 + 16 * 750);
}

TEST(ModbusDtu, ConnectorErrors) {
  // A null server is accepted at construction; the error appears only when an exchange needs a
  // connection.
  auto none = NewDTUClientHandler("DTU1", nullptr);
  auto r = NewClient(none)->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "dtu server is nil");

  // This server exists but has no connection registered under DTU1, which is a different error
  // from having no server.
  auto server = std::make_shared<FakeDtuServer>();
  auto h = NewDTUClientHandler("DTU1", server);
  auto c = h->Connect();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "dtu not connected");
  EXPECT_FALSE(h->IsConnected());
}

TEST(ModbusDtu, HeartbeatsExceptionsAndReconnects) {
  auto server = std::make_shared<FakeDtuServer>();
  auto conn = std::make_shared<FakeConn>();
  server->Register("DTU1", conn);
  auto h = NewDTUClientHandler("DTU1", server);
  h->SetTimeout(1s);
  h->SetSlaveId(1);
  Trace trace;
  h->SetLogger(trace.Logger());
  auto client = NewClient(h);

  // Two heartbeats before the reply.
  Bytes reply = Rtu(H("01 03 02 00 2a"));
  conn->SetResponder([&](auto, FakeConn& c) { c.Feed(Cat(H("23 23 23 23 23 23 23 23"), reply)); });
  auto r = client->ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, H("00 2a"));
  EXPECT_TRUE(trace.Has("send 01 03 00 00 00 01 84 0a"));
  // The reply must follow "recv " directly and be followed by the line end, which shows that the
  // heartbeat bytes were dropped before the frame was logged.
  EXPECT_TRUE(trace.Has("recv " + net::HexSpaced(reply) + "\n"));

  // An exception reply whose fifth byte comes late is read whole.
  conn->SetResponder([&](auto, FakeConn& c) {
    Bytes e = Rtu(H("01 83 02"));
    // The whole frame is five bytes: 01 83 02 and the CRC. Four bytes already reach the minimum
    // length, so a reader that stopped there would miss half of the CRC.
    c.Feed(Bytes(e.begin(), e.begin() + 4));
    c.FeedAfter(80ms, Bytes(e.begin() + 4, e.end()));
  });
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  // The function is printed as received, with the error bit set: 0x83 is 131.
  EXPECT_EQ(r.error().What(), "exception '2' (illegal data address), function '131'");

  // The modem reconnects: the next exchange takes the new connection without a Connect call.
  auto again = std::make_shared<FakeConn>();
  again->SetResponder([&](auto, FakeConn& c) { c.Feed(Rtu(H("01 03 02 00 07"))); });
  // Registering under the same name replaces the connection the handler used so far. The old one
  // would still answer with the exception, so the value 7 below can only come from the new one.
  server->Register("DTU1", again);
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, H("00 07"));
  EXPECT_EQ(again->Writes().size(), 1u);

  // A write error gives the connection back to the server, which closes it.
  again->FailWrites(true);
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsNetworkError(r.error()));
  EXPECT_TRUE(trace.Has("dtu write error(DTU1): write fake: broken pipe"));
  EXPECT_TRUE(trace.Has("closing dtu connection : DTU1"));
  EXPECT_EQ(again->Closes(), 1);
  EXPECT_FALSE(h->IsConnected());
  // The failed connection is no longer held by the server, so this exchange reports a missing
  // connection instead of writing to the closed one.
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "dtu not connected");
}

TEST(ModbusDtu, ALateReplyIsNeverTakenForTheNextAnswer) {
  // Runs once with Abandon called after the timeout and once without, since the next exchange has
  // to discard stale bytes in both cases.
  for (bool explicit_abandon : {false, true}) {
    auto server = std::make_shared<FakeDtuServer>();
    auto conn = std::make_shared<FakeConn>();
    server->Register("D", conn);
    auto h = NewDTUClientHandler("D", server);
    h->SetTimeout(100ms);
    h->SetSlaveId(1);
    auto client = NewClient(h);

    int request = 0;
    conn->SetResponder([&](auto, FakeConn& c) {
      if (++request == 1) {
        // RTU frames carry no transaction id. This reply has the right slave, function, length and
        // CRC for the second request too, so only the value 1 instead of 2 would show that it was
        // taken by mistake.
        c.FeedAfter(170ms, Rtu(H("01 03 02 00 01")));  // after the deadline
      } else {
        c.Feed(Rtu(H("01 03 02 00 02")));
      }
    });
    auto t0 = net::Clock::now();
    auto r = client->ReadHoldingRegisters(0, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
    // Measured from before the first call, so the reply due about 170 ms after the request has
    // arrived however long the timeout took.
    std::this_thread::sleep_until(t0 + 250ms);  // the late reply is waiting now
    // Seven bytes are the complete late reply: 01 03 02 00 01 and the CRC. Without them in the
    // buffer, the rest of the test would prove nothing.
    ASSERT_EQ(conn->Pending(), 7u);
    if (explicit_abandon) h->Abandon(10ms);
    r = client->ReadHoldingRegisters(0, 1);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, H("00 02")) << (explicit_abandon ? "with Abandon" : "without Abandon");
  }
}

TEST(ModbusDtu, IdleCloseAndStopIdleTimer) {
  auto server = std::make_shared<FakeDtuServer>();
  auto conn = std::make_shared<FakeConn>();
  server->Register("D", conn);
  Trace trace;
  auto h = NewDTUClientHandler("D", server);
  h->SetLogger(trace.Logger());
  h->SetIdleTimeout(40ms);
  ASSERT_TRUE(h->Connect());
  h->StopIdleTimer();  // the collector's stop: the connection stays with the server
  // More than twice the idle time, so a timer that was still armed would have closed the
  // connection by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h->IsConnected());
  EXPECT_EQ(conn->Closes(), 0);

  ASSERT_TRUE(h->Connect());  // arms again
  // The timer fires on its own schedule, so the test polls for up to about a second rather than
  // relying on one exact sleep.
  for (int i = 0; i < 100 && h->IsConnected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h->IsConnected());
  EXPECT_EQ(conn->Closes(), 1);
  EXPECT_TRUE(trace.Has("closing connection due to idle timeout: 40ms"));
  EXPECT_TRUE(trace.Has("closing dtu connection : D"));
}

TEST(ModbusTcpTransport, LengthFieldOutOfRangeIsFlushed) {
  int request = 0;
  ScriptServer server([&](const Bytes& req, net::TcpConn& conn) {
    ++request;
    Bytes reply;
    // The largest length accepted is 254. The 48 bytes hold a header, the start of a PDU and
    // filler, and what stays unread would be taken for the next reply header.
    if (request == 1) reply = Cat(H("00 01 00 00 00 ff 01 03"), Bytes(40, 0xee));  // length 255
    if (request == 2) reply = Cat(H("00 02 00 00 00 00 01"), H("03 02 00 09"));    // length 0
    if (request >= 3) reply = TcpReply(req, H("03 02 00 2a"));
    (void)conn.Write(reply, net::DeadlineAfter(1s));
  });
  auto h = NewTCPClientHandler(server.Address());
  h->SetTimeout(1s);
  h->SetSlaveId(1);
  auto client = NewClient(h);
  auto r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "length in response header '255' must not greater than '254'");
  // Getting the length 0 error here already shows that the first flush worked: leftover ee bytes
  // would have been read as a length of 0xeeee.
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "length in response header '0' must not be zero");
  // The flushed bytes are gone: the next exchange gets its own answer.
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, H("00 2a"));
  EXPECT_EQ(server.Accepted(), 1);  // the connection stayed open throughout
}

TEST(ModbusTcpTransport, TimeoutThenLateReplyWithTheOldTransactionId) {
  int request = 0;
  ScriptServer server([&](const Bytes& req, net::TcpConn& conn) {
    // The reply leaves at least 150 ms after the request, well past the client's 80 ms. The value
    // sent is the request number, which tells the two replies apart.
    if (++request == 1) std::this_thread::sleep_for(150ms);  // answers after the client gave up
    (void)conn.Write(TcpReply(req, H("03 02 00 " + fmt::format("{:02x}", request))), net::DeadlineAfter(1s));
  });
  auto h = NewTCPClientHandler(server.Address());
  h->SetTimeout(80ms);
  h->SetSlaveId(1);
  auto client = NewClient(h);
  auto r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
  // Lets the first reply arrive before the second exchange starts, so the client really meets a
  // stale answer.
  std::this_thread::sleep_for(150ms);
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(r) << r.error().What();
  // A value of 00 01 here would mean that the old reply had been accepted in spite of its
  // transaction id.
  EXPECT_EQ(*r, H("00 02"));
}

TEST(ModbusTcpTransport, IdleCloseWaitsForTheExchangeAndReconnects) {
  ScriptServer server([&](const Bytes& req, net::TcpConn& conn) {
    std::this_thread::sleep_for(150ms);  // longer than the idle time
    (void)conn.Write(TcpReply(req, H("03 02 00 01")), net::DeadlineAfter(1s));
  });
  Trace trace;
  auto h = NewTCPClientHandler(server.Address());
  h->SetTimeout(1s);
  h->SetIdleTimeout(60ms);
  h->SetLogger(trace.Logger());
  auto client = NewClient(h);
  auto r = client->ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(r) << r.error().What();  // the timer fired meanwhile, but waited
  for (int i = 0; i < 100 && h->IsConnected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h->IsConnected());
  EXPECT_TRUE(trace.Has("closing connection due to idle timeout: 60ms"));
  // Connects again without a Connect call. The server can take the new connection because its read
  // failed when the client closed the old one, which sent Run back to Accept.
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(ModbusTcpRtuTransport, ExceptionReadInFullAndFifoTakesWhatArrived) {
  ScriptServer server([&](const Bytes& req, net::TcpConn& conn) {
    // The second byte of an RTU request is the function code; 3 gets the split exception and the
    // FIFO read gets the other reply.
    if (req[1] == 3) {
      Bytes e = Rtu(H("01 83 02"));
      (void)conn.Write(std::span(e).first(4), net::DeadlineAfter(1s));
      std::this_thread::sleep_for(100ms);
      (void)conn.Write(std::span(e).subspan(4), net::DeadlineAfter(1s));
    } else {
      (void)conn.Write(Rtu(H("01 18 00 06 00 02 01 b8 12 84")), net::DeadlineAfter(1s));
    }
  });
  auto h = NewTCPRTUClientHandler(server.Address());
  h->SetTimeout(1s);
  h->SetSlaveId(1);
  auto client = NewClient(h);
  // A normal reply to 10 registers would be 25 bytes. The client has to see the error bit in 83
  // and expect 5 bytes instead, or it would wait for the rest until the timeout.
  auto r = client->ReadHoldingRegisters(0, 10);
  ASSERT_FALSE(r);
  auto me = AsModbusError(r.error());
  ASSERT_TRUE(me) << r.error().What();
  EXPECT_EQ(me->ExceptionCode, 2);
  // The request does not tell how long a FIFO reply is. This one has 12 bytes: address, function,
  // byte count 6, value count 2, two registers and the CRC.
  r = client->ReadFIFOQueue(0x4de);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, H("01 b8 12 84"));
}

TEST(ModbusLora, HeadersBothWays) {
  std::vector<Bytes> seen;
  std::mutex mu;
  int request = 0;
  ScriptServer server([&](const Bytes& req, net::TcpConn& conn) {
    {
      // The handler fills the list on the server's thread while the test reads it on its own.
      std::lock_guard lk(mu);
      seen.push_back(req);
    }
    // The reply header is 27 bytes. Its last byte gives the body length, 7 for the first reply and
    // 0 afterwards; the 5a filler must not disturb the client.
    Bytes head(27, 0x5a);
    Bytes body = ++request == 1 ? Rtu(H("03 03 02 01 02")) : Bytes{};
    head[25] = 0;
    head[26] = static_cast<uint8_t>(body.size());
    (void)conn.Write(Cat(head, body), net::DeadlineAfter(1s));
  });
  auto h = NewLoraClientHandler(server.Address(), "A1B2C3D4");
  ASSERT_TRUE(h->SetNodeID("0A1B2C3D"));
  h->SetTimeout(1s);
  h->SetSlaveId(3);
  Trace trace;
  h->SetLogger(trace.Logger());
  auto client = NewClient(h);
  auto r = client->ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, H("01 02"));
  Bytes rtu_request = Rtu(H("03 03 00 00 00 01"));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    // The request header holds the gateway ID, the node ID and one length byte: 08 is the six
    // request bytes plus the CRC.
    EXPECT_EQ(seen[0], Cat(H("a1 b2 c3 d4 0a 1b 2c 3d 08"), rtu_request));
  }
  EXPECT_TRUE(trace.Has("send a1 b2 c3 d4 0a 1b 2c 3d 08 " + net::HexSpaced(rtu_request)));

  // A reply header announcing 0 bytes: an empty reply, which Verify rejects.
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "response length '0' does not meet minimum '4'");
}

TEST(ModbusLora, HexIds) {
  loraTransporter t("127.0.0.1:1");
  // Digits are decoded in pairs into the stored ID, so a failed call still changes it: 0A is kept
  // and the pair 1G fails.
  auto r = t.SetGatewayID("0A1G");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "encoding/hex: invalid byte: U+0047 'G'");
  EXPECT_EQ(t.GatewayID(), H("0a"));  // the bytes decoded before the bad digit stay
  r = t.SetNodeID("0A1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "encoding/hex: odd length hex string");
  EXPECT_EQ(t.NodeID(), H("0a"));
  // Long IDs are cut to the header's places; the length byte is last.
  ASSERT_TRUE(t.SetGatewayID("010203040506070809"));
  ASSERT_TRUE(t.SetNodeID("AABBCCDDEEFF"));
  // The length is cut to its low byte as well: 0x108 becomes 08.
  EXPECT_EQ(t.requestHeader(0x108), H("01 02 03 04 aa bb cc dd 08"));
}
