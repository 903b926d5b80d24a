// What every device simulator of tests/sim shares: blocking whole-buffer I/O, a loopback
// listener, the accept loop that serves each connection on a thread of its own, and the control
// port's line protocol (one answer line per command line).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

inline bool WriteAll(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

inline bool ReadFull(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Listens on 127.0.0.1:port (0 picks a free one); *bound gets the port. Exits on failure.
inline int Listen(int port, int* bound) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *bound = ntohs(a.sin_port);
  return s;
}

// Serves every connection accepted on s with serve(fd) on a thread of its own, then closes it.
// Never returns (the simulator lives until it is killed).
[[noreturn]] inline void AcceptLoop(int s, std::function<void(int)> serve) {
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([c, serve] {
      serve(c);
      ::close(c);
    }).detach();
  }
}

// The control port: every line a client sends is answered with answer(line) and a newline.
[[noreturn]] inline void ControlLoop(int s, std::function<std::string(const std::string&)> answer) {
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c, answer] {
      std::string buf;
      char tmp[512];
      for (;;) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::string line = answer(buf.substr(0, nl)) + "\n";
          buf.erase(0, nl + 1);
          if (!WriteAll(c, std::vector<uint8_t>(line.begin(), line.end()))) break;
        }
      }
      ::close(c);
    }).detach();
  }
}

}  // namespace sim
