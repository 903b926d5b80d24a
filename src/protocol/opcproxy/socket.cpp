/*
 * Wraps blocking TCP sockets for the proxy: Stream is one connection, Listener accepts them. A
 * Stream owns its descriptor from construction to destruction, and Shutdown only ends the traffic,
 * so another thread may still be inside Read when it is called. Time limits rest on poll, through
 * WaitFd for connecting and writing, while Read has none and waits for data, the end of the stream
 * or an error. Failures of a Stream carry the network code that IsNetworkError tests; those of a
 * Listener do not.
 */
#include "protocol/opcproxy/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane::protocol::opcproxy {

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {  // an IPv4 peer of a dual-stack listener
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, port);
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, port);
  }
  return "?";
}

Result<> WaitFd(int fd, short events, std::chrono::milliseconds timeout, std::string_view what) {
  pollfd p{fd, events, 0};
  // poll takes a negative time as no limit, so a deadline already past becomes 0, a single check
  // without waiting.
  int ms = static_cast<int>(std::max<int64_t>(timeout.count(), 0));
  for (;;) {
    int n = ::poll(&p, 1, ms);
    // An error or hang-up on the socket also counts as ready; the caller's next call on it tells
    // which.
    if (n > 0) return {};
    if (n == 0) return Fail(NetworkError(fmt::format("{}: i/o timeout", what)));
    if (errno != EINTR) return Fail(NetworkError(fmt::format("{}: {}", what, ErrnoText(errno))));
  }
}

}  // namespace

Error NetworkError(std::string text) { return std::move(Error(std::move(text)).WithCode(std::string(kCodeNetwork))); }
bool IsNetworkError(const Error& e) { return e.Is(kCodeNetwork); }

// Splits at the last colon, so "[::1]:502" gives "::1" and 502. An empty host is allowed: Dial
// takes it as localhost, Listen as every interface.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", address);
  std::string host(address.substr(0, colon));
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned v = 0;
  // At most five digits keep v at 99999 or below, so the sum cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return Failf("address {}: invalid port", address);
  for (char c : port) {
    if (c < '0' || c > '9') return Failf("address {}: invalid port", address);
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return Failf("address {}: invalid port", address);
  return std::pair{host, static_cast<uint16_t>(v)};
}

Stream::Stream(int fd) : fd_(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peer_ = AddrText(reinterpret_cast<sockaddr*>(&ss));
  // Sends small frames at once; otherwise the kernel may hold one back until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Stream::~Stream() { ::close(fd_); }

Result<std::unique_ptr<Stream>> Stream::Dial(std::string_view address, std::chrono::milliseconds timeout) {
  auto hp = SplitHostPort(address);
  // Wrapped again because SplitHostPort's own error lacks the network code.
  if (!hp) return Fail(NetworkError("dial tcp " + hp.error().What()));
  std::string host = hp->first.empty() ? "localhost" : hp->first;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp->second);
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(NetworkError(fmt::format("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc))));
  }
  std::string last = "no address";
  // Tries the resolved addresses in order and returns the first that connects; if none does, the
  // error reports the last failure.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    // Non-blocking only while connecting, so that poll can bound the wait. The old flags go back
    // on success, since Read relies on recv blocking.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto w = WaitFd(fd, POLLOUT, timeout, "connect"); !w) {
        last = "i/o timeout";
        ::close(fd);
        continue;
      }
      // Writable only means the attempt has ended; SO_ERROR says how. Its value goes into errno so
      // that immediate and delayed failures share the branch below.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      // errno is turned into text before close, which may overwrite it.
      last = "connect: " + ErrnoText(errno);
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, flags);
    ::freeaddrinfo(res);
    return std::make_unique<Stream>(fd);
  }
  ::freeaddrinfo(res);
  return Fail(NetworkError(fmt::format("dial tcp {}: {}", address, last)));
}

// Returns 0 once the peer has closed its side or Shutdown was called, which callers take as the
// end of the stream.
Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail(NetworkError(fmt::format("read tcp {}: {}", peer_, ErrnoText(errno))));
  }
}

Result<> Stream::Write(std::span<const uint8_t> data, std::chrono::milliseconds timeout) {
  // Held for the whole buffer, so frames from overlapping calls cannot mix when send takes them in
  // pieces.
  std::lock_guard lk(write_mu_);
  auto until = std::chrono::steady_clock::now() + timeout;
  size_t off = 0;
  while (off < data.size()) {
    // MSG_DONTWAIT makes this one send non-blocking while the descriptor stays blocking for the
    // reader. MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a signal that
    // would end the process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The limit covers the whole buffer: with 1000 ms given and 400 ms spent on earlier pieces,
      // this wait gets 600 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (auto w = WaitFd(fd_, POLLOUT, left, fmt::format("write tcp {}", peer_)); !w) return w;
      continue;
    }
    return Fail(NetworkError(fmt::format("write tcp {}: {}", peer_, ErrnoText(errno))));
  }
  return {};
}

// Wakes a thread blocked in recv. The descriptor stays open until the destructor, so its number
// cannot be reused under that thread.
void Stream::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  // With no host, one IPv6 wildcard socket serves both families, as IPV6_V6ONLY is switched off
  // below.
  hints.ai_family = hp->first.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp->second);
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  int rc = ::getaddrinfo(host, port.c_str(), &hints, &res);
  if (rc != 0 && !host) {
    hints.ai_family = AF_INET;  // no IPv6 here: every IPv4 interface
    rc = ::getaddrinfo(host, port.c_str(), &hints, &res);
  }
  if (rc != 0) return Failf("listen tcp {}: {}", address, gai_strerror(rc));
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    int zero = 0, one = 1;
    // A restarted proxy takes its port back while old connections linger in TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      last = "bind: " + ErrnoText(errno);
      ::close(fd);
      continue;
    }
    // Asks the kernel for the port, since port 0 in the address lets it choose one.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ::freeaddrinfo(res);
    return std::unique_ptr<Listener>(new Listener(fd, bound));
  }
  ::freeaddrinfo(res);
  return Failf("listen tcp {}: {}", address, last);
}

// Accept must have returned before this runs, because it still uses fd_ and closed_.
Listener::~Listener() {
  Close();
  ::close(fd_);
}

Result<std::unique_ptr<Stream>> Listener::Accept() {
  for (;;) {
    if (closed_) return Fail("use of closed network connection");
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 200);  // wakes now and then so that Close is seen
    if (n == 0) continue;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("accept: {}", ErrnoText(errno));
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<Stream>(fd);
    // The waiting connection may be gone again before accept4 takes it, so this goes back to poll.
    if (errno == EINTR || errno == EAGAIN) continue;
    return Failf("accept: {}", ErrnoText(errno));
  }
}

// Only sets the flag; an Accept in progress notices it when its poll returns, within about 200 ms.
void Listener::Close() { closed_ = true; }
bool Listener::Closed() const { return closed_; }

}  // namespace corvane::protocol::opcproxy
