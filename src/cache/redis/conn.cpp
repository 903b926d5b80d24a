/*
 * Runs Redis commands over pooled TCP connections and turns the answers into Reply values. A call
 * enters NodePool::Roundtrip, which takes a connection from Acquire, hands the commands to
 * Conn::Roundtrip and gives the connection back through Release, whether the call worked or not.
 * Conn writes the commands as one buffer with Send, then calls ReadReply once per command; the
 * hiredis reader keeps surplus bytes between those calls. A failed send or read sets broken_,
 * which makes Release drop the connection. The pool's mutex guards idle_ and open_ and is not held
 * while dialling or talking to the server.
 */
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "cache/redis/internal.h"

namespace corvane::cache::redis::detail {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Waits for the events on fd until the deadline: 1 ready, 0 timed out, -1 error (errno set).
int WaitFd(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out again on each pass, so signals that interrupt poll cannot stretch
  // the wait.
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return 0;
    pollfd p{fd, events, 0};
    // The cast cuts fractions: with 2.7 ms left, left is 2 and poll gets 3, so it does not give up
    // before the deadline.
    int rc = ::poll(&p, 1, static_cast<int>(left + 1));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    return 1;  // readable, writable or hung up: the following call reports which
  }
}

// An err of 0 stands for end of file, which recv reports without setting errno.
std::string ErrText(int err) {
  if (err == 0) return "EOF";
  if (err == ETIMEDOUT) return "i/o timeout";
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Copies the whole reply tree, nested arrays included, so the caller can free the hiredis object
// straight afterwards. Types without a case of their own become Nil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING: out.type = Reply::Type::String; out.str.assign(r->str, r->len); break;
    case REDIS_REPLY_STATUS: out.type = Reply::Type::Status; out.str.assign(r->str, r->len); break;
    case REDIS_REPLY_ERROR: out.type = Reply::Type::Error; out.str.assign(r->str, r->len); break;
    case REDIS_REPLY_INTEGER: out.type = Reply::Type::Integer; out.integer = r->integer; break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default: out.type = Reply::Type::Nil; break;
  }
  return out;
}

// Arguments are passed with their lengths, so values may hold zero bytes. argv only points into
// cmd, which must stay unchanged until the formatting is done.
void AppendCommand(std::string& out, const Command& cmd) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(cmd.size());
  lens.reserve(cmd.size());
  for (const auto& a : cmd) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* target = nullptr;
  int len = redisFormatCommandArgv(&target, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (len > 0 && target != nullptr) out.append(target, static_cast<size_t>(len));
  redisFreeCommand(target);
}

}  // namespace

std::string JoinHostPort(const std::string& host, long long port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// "[::1]:6379" gives "::1" and "6379", and ":6379" gives "localhost". A bare "::1:6379" is
// refused, because its first and last colons differ and the port cannot be told from the host. On
// false, host and port may already have been overwritten.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos || addr.find(':') != colon) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty()) host = "localhost";
  // At most five digits reach std::stoi below, so it cannot overflow; 0 and 65536 are then refused
  // by the range check.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return std::stoi(port) > 0 && std::stoi(port) < 65536;
}

Conn::Conn(std::string addr, int fd, const ConnConfig& cfg)
    : addr_(std::move(addr)), fd_(fd), cfg_(cfg), reader_(redisReaderCreate()) {}

Conn::~Conn() {
  if (reader_ != nullptr) redisReaderFree(reader_);
  if (fd_ >= 0) ::close(fd_);
}

Error Conn::Broke(std::string_view op, int err) {
  broken_ = true;
  return Error(fmt::format("{} tcp {}: {}", op, addr_, ErrText(err)));
}

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& addr, const ConnConfig& cfg) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return Failf("dial tcp {}: invalid address", addr);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Failf("dial tcp {}: lookup {}: {}", addr, host, gai_strerror(rc));
  // One deadline covers all the resolved addresses, so a slow first address leaves less time for
  // the next.
  const auto deadline = Clock::now() + cfg.dial_timeout;
  int fd = -1, last_err = ECONNREFUSED;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      last_err = errno;
      continue;
    }
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally ends here with EINPROGRESS; the socket becomes writable once
    // the attempt has succeeded or failed.
    if (rc != 0 && errno == EINPROGRESS) {
      int w = WaitFd(s, POLLOUT, deadline);
      if (w <= 0) {
        last_err = w == 0 ? ETIMEDOUT : errno;
        ::close(s);
        continue;
      }
      // Writable does not mean connected: SO_ERROR holds the outcome, and it is copied into errno
      // so that the failure branch below serves immediate and delayed failures alike.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      last_err = errno;
      ::close(s);
      continue;
    }
    fd = s;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Failf("dial tcp {}: connect: {}", addr, ErrText(last_err));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // From here the Conn owns fd, and the early returns below close it through the destructor.
  std::unique_ptr<Conn> c(new Conn(addr, fd, cfg));
  if (c->reader_ == nullptr) return corvane::Fail("redis: out of memory");

  // AUTH goes first because a server that demands a password refuses the other commands until it
  // has been given. The commands travel in one round trip.
  std::vector<Command> setup;
  if (!cfg.password.empty()) setup.push_back({"AUTH", cfg.password});
  if (cfg.db != 0) setup.push_back({"SELECT", std::to_string(cfg.db)});
  if (cfg.readonly) setup.push_back({"READONLY"});
  if (!setup.empty()) {
    auto r = c->Roundtrip(setup.data(), setup.size());
    if (!r) return corvane::Fail(r.error());
    // Roundtrip succeeds even when the server answers with an error, so a wrong password shows up
    // only in the replies.
    if (auto e = FirstError(*r); !e) return corvane::Fail(e.error());
  }
  return c;
}

// The socket may take only part of the buffer; off counts what has gone, and the loop goes on from
// there. The deadline covers the whole buffer, not each send.
Result<> Conn::Send(const std::string& out) {
  const auto deadline = Clock::now() + cfg_.write_timeout;
  size_t off = 0;
  while (off < out.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int w = WaitFd(fd_, POLLOUT, deadline);
      if (w == 0) return std::unexpected(Broke("write", ETIMEDOUT));
      if (w < 0) return std::unexpected(Broke("write", errno));
      continue;
    }
    int err = n < 0 ? errno : EPIPE;
    stale_ = err == EPIPE || err == ECONNRESET;
    return std::unexpected(Broke("write", err));
  }
  return {};
}

Result<Reply> Conn::ReadReply(Clock::time_point deadline, size_t& budget) {
  char buf[16384];
  for (;;) {
    void* raw = nullptr;
    // The reader is asked before the socket: one recv may have brought several replies, and
    // waiting for more bytes could then time out with the answer already buffered.
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
      broken_ = true;
      return Failf("redis {}: protocol error: {}", addr_, reader_->errstr);
    }
    if (raw != nullptr) {
      Reply r = Convert(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      return r;
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      // The budget is shared by all replies of one Roundtrip. It starts at 536870912, and a full
      // first read of 16384 leaves 536854528. Comparing before subtracting keeps the unsigned
      // value from wrapping.
      if (static_cast<size_t>(n) > budget) {
        broken_ = true;
        return Failf("redis {}: reply larger than {} bytes", addr_, kMaxReplyBytes);
      }
      budget -= static_cast<size_t>(n);
      if (redisReaderFeed(reader_, buf, static_cast<size_t>(n)) != REDIS_OK) {
        broken_ = true;
        return Failf("redis {}: protocol error: {}", addr_, reader_->errstr);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int w = WaitFd(fd_, POLLIN, deadline);
      if (w == 0) return std::unexpected(Broke("read", ETIMEDOUT));
      if (w < 0) return std::unexpected(Broke("read", errno));
      continue;
    }
    // Once any byte has arrived the budget is below its start value, so a connection lost halfway
    // through an answer does not count as stale.
    int err = n == 0 ? 0 : errno;
    // Closed before any reply byte of this call: the server dropped an idle connection.
    stale_ = budget == kMaxReplyBytes && (err == 0 || err == ECONNRESET);
    return std::unexpected(Broke("read", err));
  }
}

Result<std::vector<Reply>> Conn::Roundtrip(const Command* cmds, size_t n) {
  stale_ = false;
  if (broken_) return Failf("redis {}: connection closed", addr_);
  std::string out;
  for (size_t i = 0; i < n; ++i) AppendCommand(out, cmds[i]);
  if (auto s = Send(out); !s) return std::unexpected(s.error());
  // The read time starts after sending and is shared by all n replies. If one read fails, the
  // replies already collected are discarded.
  const auto deadline = Clock::now() + cfg_.read_timeout;
  size_t budget = kMaxReplyBytes;
  std::vector<Reply> replies;
  replies.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto r = ReadReply(deadline, budget);
    if (!r) return std::unexpected(r.error());
    replies.push_back(std::move(*r));
  }
  return replies;
}

NodePool::NodePool(std::string addr, ConnConfig cc, PoolConfig pc)
    : addr_(std::move(addr)), cc_(std::move(cc)), pc_(pc) {}

NodePool::~NodePool() = default;

// On success the caller holds one of the open_ slots and must pass the connection to Release, or
// the slot stays taken.
Result<std::unique_ptr<Conn>> NodePool::Acquire(bool& reused) {
  const auto deadline = Clock::now() + pc_.wait_timeout;
  std::vector<std::unique_ptr<Conn>> expired;  // closed outside the lock
  std::unique_lock lk(mu_);
  for (;;) {
    auto now = Clock::now();
    // The front has been idle longest, so checking it alone is enough. With max_idle 50 and 52
    // idle connections, at most two are dropped, and only if they are past idle_timeout.
    while (static_cast<int>(idle_.size()) > pc_.max_idle && now - idle_.front()->idle_since > pc_.idle_timeout) {
      expired.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
    if (!idle_.empty()) {
      // Taking the most recently used connection lets the surplus ones age at the front.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      reused = true;
      return c;
    }
    if (open_ < pc_.max_active) {
      // The slot is counted before the lock is released, so callers dialling at the same time
      // cannot exceed max_active together. A failed dial gives it back and wakes a waiter.
      ++open_;
      lk.unlock();
      expired.clear();
      auto c = Conn::Dial(addr_, cc_);
      if (!c) {
        lk.lock();
        --open_;
        cv_.notify_one();
        return std::unexpected(c.error());
      }
      reused = false;
      return std::move(*c);
    }
    // A wait that times out just as a connection or slot comes free still goes round again and
    // takes it.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= pc_.max_active)
      return Fail("redis: connection pool timeout");
  }
}

void NodePool::Release(std::unique_ptr<Conn> c) {
  std::unique_lock lk(mu_);
  if (c->Broken()) {
    --open_;
    cv_.notify_one();
    lk.unlock();
    return;  // closed here, outside the lock
  }
  // Stamping and appending under the same lock keeps idle_ ordered by age, as Acquire relies on.
  // open_ stays as it is, since idle connections count too.
  c->idle_since = Clock::now();
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

void NodePool::CloseIdle() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    // The connections move to drop and are closed when it goes out of scope, after the lock is
    // released.
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
    cv_.notify_all();
  }
}

Result<std::vector<Reply>> NodePool::Roundtrip(const Command* cmds, size_t n) {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto c = Acquire(reused);
    if (!c) return std::unexpected(c.error());
    auto r = (*c)->Roundtrip(cmds, n);
    // Decided before Release, which takes the connection away. A time-out is not repeated, as the
    // server may already have run the commands; nor is a failure on a freshly dialled connection.
    bool retry = !r && reused && attempt == 0 && (*c)->StaleFailure();
    Release(std::move(*c));
    if (!retry) return r;
    CloseIdle();  // the others were opened before the same server restart
  }
}

ConnConfig MakeConnConfig(const Options& o, bool cluster) {
  ConnConfig c;
  c.password = o.password;
  // Database 0 makes Dial leave out SELECT.
  c.db = cluster ? 0 : o.db;
  c.readonly = cluster;
  c.dial_timeout = o.dial_timeout;
  c.read_timeout = std::chrono::seconds(o.read_timeout > 0 ? o.read_timeout : 10);
  c.write_timeout = std::chrono::seconds(o.write_timeout > 0 ? o.write_timeout : 10);
  return c;
}

PoolConfig MakePoolConfig(const Options& o) {
  PoolConfig p;
  // hardware_concurrency may return 0 when the count is unknown; the lower bound of 1 then gives
  // 10 connections, while 8 processors give 80.
  int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  p.max_active = o.max_active > 0 ? o.max_active : 10 * cpus;
  p.max_idle = std::max(0, o.max_idle);
  p.wait_timeout = std::chrono::seconds(o.connect_timeout > 0 ? o.connect_timeout : 10);
  p.idle_timeout = std::chrono::seconds(o.idle_timeout > 0 ? o.idle_timeout : 240);
  return p;
}

}  // namespace corvane::cache::redis::detail
