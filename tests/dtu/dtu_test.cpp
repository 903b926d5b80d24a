#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dtu/dtu.h"
#include "net/tcp.h"
#include "support/ports.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

using ::corvane::testing::FreePort;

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

// Entries of /proc/self/task (threads) or /proc/self/fd (descriptors).
size_t Count(const char* what) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(std::string("/proc/self/") + what)) ++n;
  return n;
}

template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// True when the peer closed: a short read ends with an error other than its own time-out.
bool PeerClosed(net::Conn& c) {
  uint8_t b;
  auto r = c.ReadSome(std::span<uint8_t>(&b, 1), net::DeadlineAfter(300ms));
  return !r && !net::IsTimeout(r.error());
}

// A plain loopback client socket (the client links of net keep a resolver thread each, which
// would hide the server's own count).
struct RawClient {
  int fd = -1;
  explicit RawClient(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { close(fd); }
  // True when the server closed the connection.
  bool PeerClosed() const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 300) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
};

// Connections that send nothing cost no task each; past the bound the oldest waiting one is
// closed, and a modem that sends its ID is still registered.
TEST(DTUServer, WaitingConnectionsTakeNoTaskAndAreBounded) {
  Server srv({.id_length = 4, .max_pending = 20});
  const size_t threads = Count("task");
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawClient>(srv.s.Port()));
  ASSERT_TRUE(Eventually([&] { return srv.s.Pending() == 20; })) << srv.s.Pending();
  EXPECT_EQ(Count("task"), threads);
  EXPECT_TRUE(idle.front()->PeerClosed());
  EXPECT_TRUE(idle[79]->PeerClosed());
  EXPECT_FALSE(idle[80]->PeerClosed());
  EXPECT_FALSE(idle.back()->PeerClosed());
  auto modem = Dial(srv.Addr());
  Send(*modem, "ABCD");
  EXPECT_TRUE(srv.WaitConn("ABCD"));
}

// A modem that hangs up releases its registration and its descriptor; what it sent before
// stays readable for a collector that holds the connection.
TEST(DTUServer, HangUpReleasesTheRegistration) {
  Server srv({.id_length = 4});
  const size_t fds = Count("fd");
  for (int i = 0; i < 50; ++i) {
    auto modem = Dial(srv.Addr());
    Send(*modem, fmt::format("M{:03d}", i));
    ASSERT_TRUE(srv.WaitConn(fmt::format("M{:03d}", i)));
    (void)modem->Close();
  }
  EXPECT_TRUE(Eventually([&] { return srv.s.Registered() == 0; })) << srv.s.Registered();
  EXPECT_EQ(srv.s.GetConn("M000"), nullptr);
  EXPECT_TRUE(Eventually([&] { return Count("fd") <= fds; })) << Count("fd") << " > " << fds;
  // Held by a collector: the bytes before the hang-up, then the end.
  auto modem = Dial(srv.Addr());
  Send(*modem, "HELD");
  auto held = srv.WaitConn("HELD");
  ASSERT_TRUE(held);
  Send(*modem, "\x05\x06");
  (void)modem->Close();
  EXPECT_TRUE(Eventually([&] { return srv.s.GetConn("HELD") == nullptr; }));
  EXPECT_EQ(ReadSome(*held, 16), "\x05\x06");
  EXPECT_TRUE(PeerClosed(*held));
  // A modem that stays is left registered.
  auto stays = Dial(srv.Addr());
  Send(*stays, "STAY");
  auto c = srv.WaitConn("STAY");
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv.s.GetConn("STAY"), c);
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
