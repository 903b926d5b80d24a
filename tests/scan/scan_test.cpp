/*
 * Runs a UDP responder on a thread and queries it over loopback. Start blocks until Close, so each
 * test that gets an answer waits for BoundPort to become nonzero before sending, and calls Close
 * before joining the thread.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "scan/scan.h"

using corvane::scan::Responder;

namespace {

// Owns its socket and leaves it unconnected, so sending to a closed port does not surface as an
// error on the next receive.
struct Client {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ~Client() { ::close(fd); }
  void Send(int port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(data.size()));
  }
  // Next datagram within the wait, or nullopt.
  std::optional<std::string> Recv(int ms) {
    // A time-out gives nullopt, while an empty datagram gives an empty string; the empty serial
    // test depends on the difference.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return std::string(buf, n < 0 ? 0 : n);
  }
};

TEST(Responder, AnswersEveryDatagramWithTheSerialNumberUntilClosed) {
  Responder r([] { return std::string("SN-0042"); }, 0);
  std::thread t([&] { EXPECT_TRUE(r.Start()); });
  while (r.BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Client c;
  for (const std::string& msg : {std::string("hello"), std::string(), std::string(2000, 'x')}) {
    c.Send(r.BoundPort(), msg);
    EXPECT_EQ(c.Recv(2000), "SN-0042");
  }
  // A second reply here would mean that the 2000 bytes had been handled in pieces.
  EXPECT_FALSE(c.Recv(100)) << "the long datagram is answered once";
  // Kept before Close, so that the late datagram goes to the port that was really served.
  int port = r.BoundPort();
  r.Close();
  t.join();
  c.Send(port, "late");
  EXPECT_FALSE(c.Recv(300));
}

TEST(Responder, EmptySerialGivesEmptyDatagram) {
  Responder r([] { return std::string(); }, 0);
  std::thread t([&] { r.Start(); });
  while (r.BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Client c;
  c.Send(r.BoundPort(), "?");
  EXPECT_EQ(c.Recv(2000), "");
  r.Close();
  t.join();
}

TEST(Responder, BusyPortFailsWithContext) {
  Client holder;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // sin_port is zero, so the kernel picks a free port, and getsockname reads it back.
  ASSERT_EQ(::bind(holder.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder.fd, reinterpret_cast<sockaddr*>(&a), &len);
  Responder r([] { return std::string("x"); }, ntohs(a.sin_port));
  auto res = r.Start();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().What().rfind("listen udp port 9981 error: ", 0), 0u) << res.error().What();
}

TEST(Printable, EscapesControlBytes) {
  // The explicit length 5 covers a, newline, b, 0x01 and the backslash. The backslash is escaped
  // as well, so a literal one cannot be mistaken for an escape.
  EXPECT_EQ(corvane::scan::Printable(std::string("a\nb\x01\\", 5)), "a\\x0ab\\x01\\x5c");
}

}  // namespace
