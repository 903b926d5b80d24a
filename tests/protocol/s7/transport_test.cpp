// The handler over a real TCP connection to a loopback server of the test: idle close with its
// trace line, the trace of an exchange, and a refused dial.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/tcp.h"
#include "protocol/s7/s7.h"
#include "protocol/s7/transport.h"
#include "net/fake_conn.h"
#include "protocol/s7/fake_plc.h"

using namespace corvane;
using namespace corvane::protocol::s7;
using namespace corvane::protocol::s7::testing;
using namespace std::chrono_literals;

namespace {

// Accepts connections one after another and answers the connection request, the setup and every
// read job with zero bytes.
class LoopbackPlc {
 public:
  LoopbackPlc() {
    listener_ = std::move(*net::TcpListener::Listen("127.0.0.1:0"));
    worker_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  // The stop request comes first, so Run leaves at its next check, at most about one 50 ms wait
  // later. worker_ is declared after the members Run uses, so it is destroyed and joined before
  // listener_ and closed_ go away.
  ~LoopbackPlc() {
    worker_.request_stop();
    listener_->Close();
  }
  std::string Address() const { return listener_->Address(); }
  int Closed() const { return closed_; }

 private:
  // Serves one connection at a time: a second client is accepted only once the first has closed.
  // The short deadlines are there so that both loops see a stop request.
  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      auto c = listener_->Accept(net::DeadlineAfter(50ms));
      if (!c) continue;
      auto conn = *c;
      while (!st.stop_requested()) {
        uint8_t buf[512];
        auto n = conn->ReadSome(buf, net::DeadlineAfter(50ms));
        if (!n) {
          if (net::IsTimeout(n.error())) continue;
          // A read that fails other than by time-out counts as the client's close, which lets a
          // test see the close from the peer's side.
          ++closed_;
          break;
        }
        Bytes req(buf, buf + *n);
        Bytes reply;
        // Offsets count from the start of the packet: byte 5 is the COTP type and byte 17 the S7
        // function code. In the read request traced below, bytes 11-12 are the reference 00 01,
        // echoed in the reply, and bytes 23-24 the length 00 02, so two zero bytes go back.
        if (req.size() > 5 && req[5] == 0xE0) reply = ConnectionConfirm();
        else if (req.size() > 17 && req[17] == 0xF0) reply = SetupReply(480);
        else if (req.size() > 24 && req[17] == 0x04) reply = ReadReply(Get16(req, 11), Bytes(Get16(req, 23)));
        if (!reply.empty()) (void)conn->Write(reply, net::DeadlineAfter(1s));
      }
    }
  }
  std::unique_ptr<net::TcpListener> listener_;
  std::atomic<int> closed_{0};
  std::jthread worker_;
};

}  // namespace

TEST(S7Transport, IdleConnectionIsClosedWithItsTraceLine) {
  LoopbackPlc plc;
  corvane::testing::Trace trace;
  auto h = NewTCPClientHandler(plc.Address(), 0, 1);
  h->SetIdleTimeout(200ms);
  h->SetLogger(trace.Logger());
  ASSERT_TRUE(h->Connect());
  auto client = NewClient(h);
  Bytes b(2);
  ASSERT_TRUE(client->AGReadMB(0, 2, b));
  // An exchange traces its request and reply.
  EXPECT_TRUE(trace.Has("send 03 00 00 1f 02 f0 80 32 01 00 00 00 01 00 0e 00 00 04 01 12 0a 10 02 00 02 00 00 83 00 00 00"));
  EXPECT_TRUE(trace.Has("recv 03 00 00 1b 02 f0 80 32 03 00 00 00 01 00 02 00 06 00 00 04 01 ff 04 00 10 00 00"));

  // Polls for up to about a second, since the 200 ms idle close happens in the background.
  for (int i = 0; i < 100 && h->IsConnected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h->IsConnected());
  bool logged = false;
  for (const auto& l : trace.Lines()) logged = logged || l.rfind("s7: closing connection due to idle timeout: ", 0) == 0;
  EXPECT_TRUE(logged);
  // Nothing reconnects by itself.
  auto r = client->AGReadMB(0, 2, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "Connection to address " + plc.Address() + " is null");
  // The peer notices the close on its own thread, so its count may lag behind IsConnected.
  for (int i = 0; i < 100 && plc.Closed() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(plc.Closed(), 1);
  // Connect opens it again.
  ASSERT_TRUE(h->Connect());
  EXPECT_TRUE(client->AGReadMB(0, 2, b));
}

TEST(S7Transport, RefusedDialIsANetworkError) {
  // Binding and then closing yields a loopback port that was free a moment ago, so the dial should
  // be refused at once.
  auto listener = std::move(*net::TcpListener::Listen("127.0.0.1:0"));
  std::string address = listener->Address();
  listener->Close();
  auto h = NewTCPClientHandler(address, 0, 1);
  h->SetConnectTimeout(1s);
  auto r = h->Connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsNetworkError(r.error())) << r.error().What();
  EXPECT_FALSE(AsCommError(r.error()));
}
