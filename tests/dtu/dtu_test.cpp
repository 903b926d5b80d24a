#include <gtest/gtest.h>

#include <thread>

#include "dtu/dtu.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

// A free loopback port (port 0 would mean the default 9018, which parallel tests would share).
int FreePort() {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  int p = (*l)->Port();
  (*l)->Close();
  return p;
}

struct Server {
  dtu::DTUServer s;
  std::thread t;
  explicit Server(dtu::Options o) {
    o.enabled = true;
    o.host = "127.0.0.1";
    o.port = FreePort();
    t = std::thread([this, o] { EXPECT_TRUE(s.Run(o)); });
    for (int i = 0; i < 1000 && s.Port() == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_NE(s.Port(), 0);
  }
  ~Server() {
    s.Shutdown();
    t.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(s.Port()); }
  // Waits until GetConn(id) differs from `not_this`.
  std::shared_ptr<net::Conn> WaitConn(const std::string& id, const std::shared_ptr<net::Conn>& not_this = nullptr) {
    for (int i = 0; i < 500; ++i) {
      auto c = s.GetConn(id);
      if (c && c != not_this) return c;
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
};

std::shared_ptr<net::TcpConn> Dial(const std::string& addr) {
  auto c = net::TcpConn::Dial(addr, net::DeadlineAfter(2s));
  EXPECT_TRUE(c);
  return *c;
}

void Send(net::Conn& c, std::string_view s) {
  ASSERT_TRUE(c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                      net::DeadlineAfter(2s)));
}

std::string ReadSome(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  auto got = c.ReadSome(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n), net::DeadlineAfter(2s));
  if (!got) return "<" + got.error().What() + ">";
  out.resize(*got);
  return out;
}

TEST(DTUServer, DisabledReturnsAtOnce) {
  dtu::DTUServer s;
  EXPECT_TRUE(s.Run(dtu::Options{}));
  EXPECT_FALSE(s.Running());
}

TEST(DTUServer, IdInTwoPiecesAndDataStaysInTheStream) {
  Server srv({.id_length = 4});
  auto modem = Dial(srv.Addr());
  Send(*modem, "AB");
  std::this_thread::sleep_for(50ms);
  Send(*modem, "CD\x01\x03");  // the rest of the ID, then protocol bytes
  auto c = srv.WaitConn("ABCD");
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadSome(*c, 16), "\x01\x03");
  Send(*c, "ok");
  EXPECT_EQ(ReadSome(*modem, 16), "ok");
}

TEST(DTUServer, NewestConnectionWinsAndStaleCloseIsIgnored) {
  Server srv({});
  const std::string id = "0123456789abcdef";  // default length 16
  auto first = Dial(srv.Addr());
  Send(*first, id);
  auto c1 = srv.WaitConn(id);
  ASSERT_TRUE(c1);
  auto second = Dial(srv.Addr());
  Send(*second, id);
  auto c2 = srv.WaitConn(id, c1);
  ASSERT_TRUE(c2);
  EXPECT_NE(ReadSome(*first, 1).rfind("<", 0), std::string::npos) << "the replaced connection is closed";
  srv.s.Close(id, c1);  // stale: leaves the newer registration alone
  EXPECT_EQ(srv.s.GetConn(id), c2);
  srv.s.Close(id, c2);
  EXPECT_EQ(srv.s.GetConn(id), nullptr);
  EXPECT_EQ(srv.s.GetConn("never"), nullptr);
}

TEST(DTUServer, SilentModemIsClosedAfterTheIdTimeout) {
  Server srv({.id_length = 4, .id_timeout = 200ms});
  auto modem = Dial(srv.Addr());
  Send(*modem, "AB");  // never completes its ID
  std::string r = ReadSome(*modem, 1);
  EXPECT_EQ(r.rfind("<", 0), 0u) << r;
  EXPECT_EQ(srv.s.GetConn("AB"), nullptr);
}

TEST(DTUServer, SecondRunWhileRunningReturnsAtOnce) {
  Server srv({});
  EXPECT_TRUE(srv.s.Run({.enabled = true, .host = "127.0.0.1", .port = srv.s.Port()}));
}

TEST(DTUServer, ListenFailureHasContext) {
  Server srv({});
  dtu::DTUServer other;
  auto r = other.Run({.enabled = true, .host = "127.0.0.1", .port = srv.s.Port()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("listen error: ", 0), 0u) << r.error().What();
}

}  // namespace
