/*
 * Accepts modem connections, reads the ID each sends first and keeps the newest connection per ID
 * for collectors to fetch. Run is a single poll loop: a socket starts in the loop's pending queue,
 * becomes a Connection in conns_ once its ID is complete, and leaves on a hang-up, a replacement
 * or a Close call. Other threads reach the loop through state under mu_ and an eventfd that
 * interrupts the poll. After Shutdown the stop flag stays set, so a later Run on the same object
 * does not serve.
 */
#include "dtu/dtu.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"

namespace corvane::dtu {
namespace {

using Clock = std::chrono::steady_clock;

const log::Log& Logger() {
  static const log::Log l = log::Module("dtu");
  return l;
}

// DTU IDs are raw bytes from outside: non-printable bytes are escaped in log lines.
using net::Printable;

// Flushes after each line, so that the text appears at once even when stdout is a pipe or a file.
void PrintLine(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string ErrnoText(int e) { return std::strerror(e); }

// IPv6 hosts get brackets to keep the port separable, as in "[::1]:9018"; ports are stored in
// network byte order, hence ntohs.
std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  return "unknown:0";
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown:0";
  return AddrText(ss);
}

// Milliseconds until the deadline for poll (-1: none), rounded up so a wait never ends early.
int PollTimeout(net::Deadline d) {
  if (d == net::kNoDeadline) return -1;
  auto left = d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1; truncating to 0 would make the poll loop spin until the
  // deadline passed.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the cast within the range of int.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Tries the resolved addresses in order and returns the first socket that binds and listens, owned
// by the caller. When none works, the error text is that of the last attempt.
Result<int> Listen(const std::string& host, int port) {
  const std::string address = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Fail(net::NetworkError(fmt::format("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc))));
  }
  int err = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
      freeaddrinfo(res);
      return fd;
    }
    // Saved before close, which may overwrite errno.
    err = errno;
    ::close(fd);
  }
  freeaddrinfo(res);
  return Fail(net::NetworkError(fmt::format("listen tcp {}: {}", address, ErrnoText(err))));
}

}  // namespace

// A registered modem connection. Reads and writes wait with poll until their deadline. Close
// shuts the socket down at once (waking a read in progress); the descriptor itself goes when
// the last holder lets go, so the server's watch never polls a number the system reused.
class DTUServer::Connection final : public net::Conn {
 public:
  // Takes ownership of fd; the address texts are kept so that errors can name both ends after the
  // peer has gone.
  Connection(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~Connection() override { ::close(fd_); }

  int Fd() const { return fd_; }

  Result<size_t> ReadSome(std::span<uint8_t> buf, net::Deadline d) override {
    std::lock_guard lk(read_mu_);
    // A recv of zero bytes returns 0, which the code below would report as EOF.
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (closed_) return Fail(ClosedError("read"));
      // Receiving comes before waiting, so bytes already buffered are returned even when the
      // deadline has passed.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        // The shutdown in Close also makes recv return 0; the flag tells a local close from the
        // modem hanging up.
        if (closed_) return Fail(ClosedError("read"));
        return Fail(net::NetworkError(fmt::format("read tcp {}->{}: EOF", local_, remote_)));
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("read", errno));
      if (auto w = Wait(POLLIN, d, "read"); !w) return std::unexpected(w.error());
    }
  }

  // Sends everything or fails: if send takes 4 of 10 bytes, the span shrinks to the other 6 and
  // the loop goes on. After an error, part of the data may already have been sent.
  Result<> Write(std::span<const uint8_t> data, net::Deadline d) override {
    std::lock_guard lk(write_mu_);
    while (!data.empty()) {
      if (closed_) return Fail(ClosedError("write"));
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE
      // that would end the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("write", errno));
      if (auto w = Wait(POLLOUT, d, "write"); !w) return std::unexpected(w.error());
    }
    return {};
  }

  Result<> Close() override {
    // The flag is set before the shutdown, so a reader woken by it already sees the connection as
    // closed. Neither I/O mutex is taken, since a blocked read or write holds one while it waits.
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  bool IsOpen() const override { return !closed_; }
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  Result<> Wait(short events, net::Deadline d, const char* op) {
    for (;;) {
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, PollTimeout(d));
      // Error and hang-up events count as ready too; the caller's next recv or send then reports
      // the actual cause.
      if (r > 0) return {};
      if (r == 0) return Fail(net::TimeoutError(fmt::format("{} tcp {}->{}: i/o timeout", op, local_, remote_)));
      if (errno != EINTR) return Fail(OpError(op, errno));
    }
  }
  Error OpError(const char* op, int e) const {
    return net::NetworkError(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, ErrnoText(e)));
  }
  Error ClosedError(const char* op) const {
    return net::NetworkError(fmt::format("{} tcp {}->{}: use of closed network connection", op, local_, remote_));
  }

  const int fd_;
  const std::string local_, remote_;
  // Separate locks let one thread write while another waits in a read.
  std::mutex read_mu_, write_mu_;
  std::atomic<bool> closed_{false};
};

// The state of one Run: the listener, the connections waiting for their ID.
struct DTUServer::Loop {
  struct Pending {
    int fd = -1;
    Clock::time_point deadline;
    std::string id;  // the bytes received so far
    std::string local, remote;
  };
  int listen_fd = -1;
  std::deque<Pending> pending;  // oldest first
  Clock::time_point accept_resume{};
  std::chrono::milliseconds backoff{5};

  ~Loop() {
    for (auto& p : pending) ::close(p.fd);
    if (listen_fd >= 0) ::close(listen_fd);
  }
};

DTUServer::~DTUServer() { Shutdown(); }

void DTUServer::Wake() {
  // mu_ held by the caller.
  if (wake_fd_ >= 0) {
    // An eventfd takes 8-byte values and adds them up, so several wakes before the next poll merge
    // into one.
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

Result<> DTUServer::Run(const Options& opts) {
  if (!opts.enabled) return {};
  if (running_.exchange(true)) return {};
  // Resets the state on every return from here on. It is declared before the Loop, so it is
  // destroyed after it: the listener and pending sockets are closed by the time serving_ turns
  // false and Shutdown is released.
  struct Clear {
    DTUServer& s;
    ~Clear() {
      std::lock_guard lk(s.mu_);
      // Closed and cleared under mu_, so Wake cannot write to a descriptor number that has been
      // reused.
      if (s.wake_fd_ >= 0) ::close(s.wake_fd_);
      s.wake_fd_ = -1;
      s.serving_ = false;
      s.running_ = false;
      s.port_ = 0;
      s.pending_count_ = 0;
      s.ended_.notify_all();
    }
  } clear{*this};
  const int port = opts.port <= 0 ? 9018 : opts.port;
  const size_t id_len = opts.id_length <= 0 ? 16 : static_cast<size_t>(opts.id_length);
  const size_t max_pending = std::max<size_t>(1, opts.max_pending);
  Loop loop;
  auto l = Listen(opts.host, port);
  if (!l) {
    Logger().Error("dtu server listen error: {}", l.error().What());
    return Wrap("listen error", l.error());
  }
  loop.listen_fd = *l;
  {
    std::lock_guard lk(mu_);
    // Checking shut_ and setting serving_ under one lock leaves no gap: either this sees the
    // shutdown, or Shutdown sees serving_ and waits.
    if (shut_) return {};
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return Wrap("listen error", net::NetworkError("eventfd: " + ErrnoText(errno)));
    serving_ = true;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (getsockname(loop.listen_fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                              : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  }
  PrintLine("dtu accept");

  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Connection>> watched;
  for (;;) {
    int wake;
    {
      std::lock_guard lk(mu_);
      if (shut_) break;
      wake = wake_fd_;
      watched.clear();
      // The copied pointers keep each descriptor open during the poll, even if the registration is
      // removed meanwhile.
      for (auto& [id, c] : conns_) watched.push_back(c);
    }
    auto now = Clock::now();
    fds.clear();
    fds.push_back({wake, POLLIN, 0});
    bool listening = now >= loop.accept_resume;
    // poll ignores an entry with a negative descriptor, so a paused listener keeps slot 1 and
    // later indices stay the same: 0 wake, 1 listener, then pending, then registered.
    fds.push_back({listening ? loop.listen_fd : -1, POLLIN, 0});
    for (auto& p : loop.pending) fds.push_back({p.fd, POLLIN, 0});
    // Only a hang-up is watched: data stays for the collector.
    for (auto& c : watched) fds.push_back({c->Fd(), POLLRDHUP, 0});
    Clock::time_point next = Clock::time_point::max();
    // Every entry gets the same id_timeout and is appended at the back, so the front one expires
    // first.
    if (!loop.pending.empty()) next = loop.pending.front().deadline;  // deadlines are in arrival order
    if (!listening) next = std::min(next, loop.accept_resume);
    int timeout = next == Clock::time_point::max() ? -1 : PollTimeout(next);
    int r = ::poll(fds.data(), fds.size(), timeout);
    // An interrupted poll falls through harmlessly: revents were initialised to 0, so only the
    // deadline checks take effect.
    if (r < 0 && errno != EINTR) {
      Logger().Error("dtu server poll error: {}", ErrnoText(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[0].revents) {
      uint64_t n;
      // Reading resets the counter; the descriptor is non-blocking, so the next read fails and
      // ends the loop.
      while (::read(wake, &n, sizeof n) > 0) {
      }
    }
    now = Clock::now();

    // Hang-ups of registered connections release them (a newer registration stays).
    for (size_t i = 0; i < watched.size(); ++i) {
      // The offset needs pending at the size it had when fds was built, so this pass must run
      // before the queue changes. With 3 pending, the first registered connection is at index 5.
      if (!(fds[2 + loop.pending.size() + i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      std::shared_ptr<Connection> drop;
      {
        std::lock_guard lk(mu_);
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
          // Compares the connection, not the ID, because the modem may have registered again since
          // the poll began.
          if (it->second == watched[i]) {
            drop = std::move(it->second);
            Logger().Info("dtu {} disconnected from {}", Printable(it->first), drop->RemoteAddress());
            conns_.erase(it);
            break;
          }
        }
      }
      // A collector that still holds it reads what arrived before the hang-up, then fails.
    }

    // IDs arriving, and IDs that did not arrive in time.
    std::vector<Loop::Pending> done;
    // Refilled in the old order, which keeps the deadlines ascending for the next round.
    std::deque<Loop::Pending> still;
    for (size_t i = 0; i < loop.pending.size(); ++i) {
      auto& p = loop.pending[i];
      bool failed = false;
      if (fds[2 + i].revents) {
        char buf[256];
        // With a 16-byte ID and 10 bytes received, at most 6 are read. The difference is at least
        // 1 because complete entries leave the queue in the round that completes them.
        size_t want = std::min(sizeof buf, id_len - p.id.size());  // never past the ID: the rest is the collector's
        ssize_t n = ::recv(p.fd, buf, want, MSG_DONTWAIT);
        if (n > 0) {
          p.id.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
          PrintLine(fmt::format("read dtu id error: read tcp {}->{}: EOF", p.local, p.remote));
          failed = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          PrintLine(fmt::format("read dtu id error: read tcp {}->{}: {}", p.local, p.remote, ErrnoText(errno)));
          failed = true;
        }
      }
      // An ID completed in this round is accepted even if its deadline has just passed.
      if (!failed && p.id.size() < id_len && now >= p.deadline) {
        PrintLine(fmt::format("read dtu id error: read tcp {}->{}: i/o timeout", p.local, p.remote));
        failed = true;
      }
      if (failed) {
        ::close(p.fd);
      } else if (p.id.size() == id_len) {
        done.push_back(std::move(p));
      } else {
        still.push_back(std::move(p));
      }
    }
    loop.pending.swap(still);
    for (auto& p : done) {
      Logger().Info("dtu {} connected from {}", Printable(p.id), p.remote);
      auto conn = std::make_shared<Connection>(p.fd, p.local, p.remote);
      std::shared_ptr<Connection> old;
      {
        std::lock_guard lk(mu_);
        // A shutdown has already emptied conns_, so registering now would leave a connection that
        // nobody closes.
        if (shut_) {
          (void)conn->Close();
          continue;
        }
        // For a new ID the map creates an empty pointer first, so old is null and nothing is
        // replaced.
        old = std::exchange(conns_[p.id], conn);
      }
      if (old) (void)old->Close();  // the newest connection of a DTU wins
    }

    // New connections: each waits for its ID; beyond the bound the oldest waiting one goes.
    if (listening && (fds[1].revents & POLLIN)) {
      // At most 64 accepts per round, so a burst cannot hold up IDs and hang-ups; poll reports the
      // remaining ones again.
      for (int k = 0; k < 64; ++k) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(loop.listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR || errno == ECONNABORTED) continue;
          Logger().Error("Unable to accept connections: {}", net::NetworkError(fmt::format(
                                                                  "accept tcp {}: {}", LocalText(loop.listen_fd),
                                                                  ErrnoText(errno))).What());
          // An accept error (no descriptors left, say) must not spin: pause the listener.
          loop.accept_resume = Clock::now() + loop.backoff;
          // Doubling up to 1 s: a lasting error costs little, a cleared one resumes within a second.
          loop.backoff = std::min(loop.backoff * 2, std::chrono::milliseconds(1000));
          break;
        }
        loop.backoff = std::chrono::milliseconds(5);
        int one = 1;
        // Sends small writes at once instead of holding them back to be merged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (loop.pending.size() >= max_pending) {
          auto& oldest = loop.pending.front();
          PrintLine(fmt::format("read dtu id error: read tcp {}->{}: too many connections waiting for their ID",
                                oldest.local, oldest.remote));
          ::close(oldest.fd);
          loop.pending.pop_front();
        }
        // Appended only after the pending pass, since the new socket has no entry in this round's
        // fds.
        loop.pending.push_back({fd, Clock::now() + opts.id_timeout, {}, LocalText(fd), AddrText(ss)});
        PrintLine("dtu accept");
      }
    }
    pending_count_ = loop.pending.size();
  }
  // Shut down: the pending connections and the listener close with the loop.
  return {};
}

std::size_t DTUServer::Registered() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

// The caller shares ownership, so the connection object outlives its registration; an unknown ID
// gives null.
std::shared_ptr<net::Conn> DTUServer::GetConn(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

void DTUServer::Close(std::string_view id, const std::shared_ptr<net::Conn>& conn) {
  std::shared_ptr<Connection> drop;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    // A holder of an outdated connection must not remove the newer one registered under the same
    // ID.
    if (it == conns_.end() || it->second != conn) return;
    drop = std::move(it->second);
    conns_.erase(it);
    // Makes the loop rebuild its watch list and drop its reference, which would otherwise keep the
    // descriptor open until some other event.
    Wake();
  }
  (void)drop->Close();
}

void DTUServer::Shutdown() {
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> conns;
  {
    std::unique_lock lk(mu_);
    shut_ = true;
    // Taken out under the lock and closed after it; a second call finds the map empty.
    conns.swap(conns_);
    Wake();
    // Bounded at five seconds, so a loop that does not end cannot block the caller forever.
    ended_.wait_for(lk, std::chrono::seconds(5), [&] { return !serving_; });
  }
  for (auto& [id, c] : conns) (void)c->Close();
}

DTUServer& Default() {
  static DTUServer s;
  return s;
}

}  // namespace corvane::dtu
