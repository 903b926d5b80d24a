/*
 * Dials, accepts and runs TCP connections with deadlines, and wraps a dialled one as a Link. Dial
 * and Accept connect a socket through Asio, then call Opened, after which reads and writes go
 * straight to the descriptor and wait in ppoll. Each connection has its own io_context, so an
 * accepted one does not depend on its listener's loop. Close works from another thread by raising
 * a flag, shutting the socket down to wake the waiting call, and closing the descriptor only once
 * that call has left.
 */
#include "net/tcp.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "net/asio_run.h"

namespace corvane::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return Failf("address {}: missing ']' in address", address);
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return Failf("address {}: missing port in address", address);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Failf("address {}: missing port in address", address);
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Failf("address {}: too many colons in address", address);
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  // from_chars must use up the whole text, so "80x", "-1" and "+80" fail, as do an empty port and
  // 65536. Port 0 passes; Listen uses it to get a port from the system.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return Failf("address {}: invalid port", address);
  return std::make_pair(std::string(host), static_cast<uint16_t>(value));
}

namespace {

// IPv6 addresses are bracketed so that the text can go through SplitHostPort again.
std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

// Reads and writes go to the socket directly (non-blocking calls, poll(2) for the wait): a reply
// mostly is there after one wait, and the reactor's loop would cost a pass, a speculative read and
// its locks on every read. Asio only dials and accepts.
struct TcpConn::Impl {
  asio::io_context io{1};
  tcp::socket sock{io};
  std::mutex op_mu;     // one read or write at a time; Close waits for it
  std::mutex close_mu;  // the socket is shut down (to wake a wait) and closed under it
  // Goes to true once, in Close, and is never cleared, so a closed connection cannot be reopened;
  // TcpLink dials a new one instead.
  std::atomic<bool> closing{false};
  std::atomic<bool> open{false};
  std::string local, remote;

  // Must run after the socket is connected and before the connection is shared, since local and
  // remote are later read without a lock. Failures are ignored: an address that cannot be read
  // stays empty. no_delay sends small requests at once instead of holding them back to be joined
  // with later data.
  void Opened() {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    auto l = sock.local_endpoint(ec);
    if (!ec) local = EndpointText(l);
    auto r = sock.remote_endpoint(ec);
    if (!ec) remote = EndpointText(r);
    open = true;
  }

  Error OpError(std::string_view op, IoFailure f, int err = 0) const {
    std::string prefix = fmt::format("{} tcp {}->{}", op, local, remote);
    // After a local Close the interrupted call may have seen any failure, so the flag decides and
    // the caller is told the connection was closed.
    if (closing) f = IoFailure::Closed;
    switch (f) {
      case IoFailure::Timeout: return TimeoutError(prefix + ": i/o timeout");
      case IoFailure::Eof: return NetworkError(prefix + ": EOF");
      case IoFailure::Closed: return NetworkError(prefix + ": use of closed network connection");
      case IoFailure::None:
      case IoFailure::Other: break;
    }
    return NetworkError(fmt::format("{}: {}", prefix, std::system_category().message(err)));
  }

  // Waits until the socket is ready for `events` or the deadline passes (false then). A Close on
  // another thread shuts the socket down, which ends the wait at once.
  bool Wait(short events, Deadline d) {
    pollfd p{sock.native_handle(), events, 0};
    for (;;) {
      timespec ts{};
      timespec* timeout = nullptr;
      if (d != kNoDeadline) {
        // The time left is worked out anew on each pass, so a signal that interrupts ppoll does
        // not extend the deadline. With 1.5 s left, ns is 1500000000, giving tv_sec 1 and tv_nsec
        // 500000000. Without a deadline the timeout stays null and ppoll waits indefinitely.
        const auto left = d - Clock::now();
        if (left <= Duration::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &ts;
      }
      const int n = ::ppoll(&p, 1, timeout, nullptr);
      if (n > 0) return true;  // ready, hung up or failed: the next call says which
      // Other ppoll errors also count as ready: the recv or send that follows reports the failure.
      // A plain expiry (0) loops and returns false once no time is left.
      if (n < 0 && errno != EINTR) return true;
    }
  }

  // At least one byte, or why not (*err: the errno of Other).
  IoFailure Read(std::span<uint8_t> buf, Deadline d, size_t& n, int& err) {
    if (closing || !sock.is_open()) return IoFailure::Closed;
    // Answered here because recv with a zero length returns 0, which would be taken for EOF below.
    if (buf.empty()) {
      n = 0;
      return IoFailure::None;
    }
    for (;;) {
      const ssize_t got = ::recv(sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (got > 0) {
        n = static_cast<size_t>(got);
        return IoFailure::None;
      }
      // Must come before the EOF test: the shutdown done by Close also makes recv return 0, which
      // would look like the peer hanging up.
      if (closing) return IoFailure::Closed;
      if (got == 0) return IoFailure::Eof;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        err = errno;
        return IoFailure::Other;
      }
      // Bytes already there are taken even past the deadline (drains rely on it).
      if (!Wait(POLLIN, d)) return IoFailure::Timeout;
    }
  }

  // Sends piece by piece: if send takes 6 of 10 bytes, data shrinks to the last 4 and the loop
  // goes on. On a failure or time-out some bytes may already be sent, and the count is not
  // reported. Empty data succeeds without a send.
  IoFailure Write(std::span<const uint8_t> data, Deadline d, int& err) {
    if (closing || !sock.is_open()) return IoFailure::Closed;
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process.
      const ssize_t put = ::send(sock.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put > 0) {
        data = data.subspan(static_cast<size_t>(put));
        continue;
      }
      if (closing) return IoFailure::Closed;
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        err = errno;
        return IoFailure::Other;
      }
      if (!Wait(POLLOUT, d)) return IoFailure::Timeout;
    }
    return IoFailure::None;
  }

  // Wakes a read or write in progress on another thread: after a shutdown its wait ends and its
  // call fails.
  void ShutDown() {
    // The lock keeps the descriptor from being closed between the check and the shutdown, when its
    // number could already belong to another file.
    std::lock_guard lk(close_mu);
    if (sock.is_open()) ::shutdown(sock.native_handle(), SHUT_RDWR);
  }

  error_code CloseSocket() {
    std::lock_guard lk(close_mu);
    error_code ec;
    if (sock.is_open()) sock.close(ec);
    return ec;
  }
};

TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConn::~TcpConn() { (void)impl_->CloseSocket(); }

// One deadline covers look-up and connecting together: if d is 3 s away and the look-up takes 2 s,
// 1 s is left to connect. An empty host means localhost. On failure impl goes out of scope and
// takes the socket with it.
Result<std::shared_ptr<TcpConn>> TcpConn::Dial(std::string_view address, Deadline d) {
  auto hp = SplitHostPort(address);
  if (!hp) return Wrap(fmt::format("dial tcp {}", address), hp.error());
  std::string host = hp->first.empty() ? "localhost" : hp->first;
  auto impl = std::make_unique<Impl>();

  // An address literal needs no look-up: the resolver would start a task of its own for every
  // connection's loop, which lives as long as the connection.
  error_code literal_ec;
  const auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    const tcp::endpoint ep(literal, hp->second);
    // RunOp's handler takes an error and a byte count; connecting has no count, so the wrapper
    // passes 0.
    auto cr = detail::RunOp(
        impl->io, d, [&](auto handler) { impl->sock.async_connect(ep, [handler](error_code ec) mutable { handler(ec, 0); }); },
        [&] {
          error_code ec;
          impl->sock.cancel(ec);
        });
    if (cr.timed_out) return Fail(TimeoutError(fmt::format("dial tcp {}: i/o timeout", address)));
    if (cr.ec) return Fail(NetworkError(fmt::format("dial tcp {}: connect: {}", address, cr.ec.message())));
    impl->Opened();
    return std::make_shared<TcpConn>(std::move(impl));
  }

  tcp::resolver resolver(impl->io);
  tcp::resolver::results_type endpoints;
  auto rr = detail::RunOp(
      impl->io, d,
      [&](auto handler) {
        resolver.async_resolve(host, std::to_string(hp->second), tcp::resolver::numeric_service,
                               [&endpoints, handler](error_code ec, tcp::resolver::results_type res) mutable {
                                 // Stored before handler reports completion, because the connect
                                 // step below reads endpoints as soon as RunOp returns.
                                 endpoints = std::move(res);
                                 handler(ec, 0);
                               });
      },
      [&] { resolver.cancel(); });
  if (rr.timed_out) return Fail(TimeoutError(fmt::format("dial tcp {}: i/o timeout", address)));
  if (rr.ec) return Fail(NetworkError(fmt::format("dial tcp {}: lookup {}: {}", address, host, rr.ec.message())));

  auto cr = detail::RunOp(
      impl->io, d,
      [&](auto handler) {
        // Tries the resolved endpoints in turn until one accepts, so a name with both IPv6 and
        // IPv4 addresses can still connect when the first does not answer with an error-free
        // connection.
        asio::async_connect(impl->sock, endpoints,
                            [handler](error_code ec, const tcp::endpoint&) mutable { handler(ec, 0); });
      },
      [&] {
        error_code ec;
        impl->sock.cancel(ec);
      });
  if (cr.timed_out) return Fail(TimeoutError(fmt::format("dial tcp {}: i/o timeout", address)));
  if (cr.ec) return Fail(NetworkError(fmt::format("dial tcp {}: connect: {}", address, cr.ec.message())));
  impl->Opened();
  return std::make_shared<TcpConn>(std::move(impl));
}

Result<size_t> TcpConn::ReadSome(std::span<uint8_t> buf, Deadline d) {
  std::lock_guard lk(impl_->op_mu);
  size_t n = 0;
  int err = 0;
  const IoFailure f = impl_->Read(buf, d, n, err);
  if (f != IoFailure::None) return Fail(impl_->OpError("read", f, err));
  return n;
}

// Same read as ReadSome, but the errno is dropped and no text is formatted, which keeps frequent
// time-outs cheap. n is zeroed first, so it is 0 after a failure.
IoFailure TcpConn::TryReadSome(std::span<uint8_t> buf, Deadline d, size_t& n) {
  std::lock_guard lk(impl_->op_mu);
  n = 0;
  int err = 0;
  return impl_->Read(buf, d, n, err);
}

Result<> TcpConn::Write(std::span<const uint8_t> data, Deadline d) {
  std::lock_guard lk(impl_->op_mu);
  int err = 0;
  const IoFailure f = impl_->Write(data, d, err);
  if (f != IoFailure::None) return Fail(impl_->OpError("write", f, err));
  return {};
}

// The order matters. closing is set first so that a woken call reports Closed; ShutDown runs
// before op_mu is taken, because a read without a deadline could hold that lock indefinitely. Once
// op_mu is free no call uses the descriptor and it can be closed. A repeated Close returns
// success.
Result<> TcpConn::Close() {
  bool was = impl_->closing.exchange(true);
  impl_->open = false;
  impl_->ShutDown();
  std::lock_guard lk(impl_->op_mu);
  error_code ec = impl_->CloseSocket();
  if (was) return {};
  if (ec) return Fail(NetworkError(fmt::format("close tcp {}->{}: {}", impl_->local, impl_->remote, ec.message())));
  return {};
}

// Reflects only this side's Close: a peer hanging up shows as EOF on a read and does not change
// the result.
bool TcpConn::IsOpen() const { return impl_->open && !impl_->closing; }
std::string TcpConn::LocalAddress() const { return impl_->local; }
std::string TcpConn::RemoteAddress() const { return impl_->remote; }

// ---- listener ----

struct TcpListener::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::mutex op_mu;
  std::atomic<bool> closing{false};
  std::string address;
  uint16_t port = 0;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpListener::~TcpListener() {
  error_code ec;
  impl_->acceptor.close(ec);
}

// An empty host listens on all IPv4 addresses, unlike in Dial, where it means localhost. A host
// that is no address literal is looked up, and the first result is used.
Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Wrap(fmt::format("listen tcp {}", address), hp.error());
  auto impl = std::make_unique<Impl>();
  error_code ec;
  asio::ip::address ip = hp->first.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                           : asio::ip::make_address(hp->first, ec);
  if (ec) {
    tcp::resolver resolver(impl->io);
    auto res = resolver.resolve(hp->first, std::to_string(hp->second), tcp::resolver::numeric_service, ec);
    if (ec || res.empty()) return Failf("listen tcp {}: lookup {}: {}", address, hp->first, ec.message());
    ip = res.begin()->endpoint().address();
  }
  tcp::endpoint ep(ip, hp->second);
  impl->acceptor.open(ep.protocol(), ec);
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(NetworkError(fmt::format("listen tcp {}: {}", address, ec.message())));
  // Read back from the socket because for port 0 the system picks the number; Port and Address
  // then report the real one.
  auto bound = impl->acceptor.local_endpoint(ec);
  impl->port = bound.port();
  impl->address = EndpointText(bound);
  return std::make_unique<TcpListener>(std::move(impl));
}

Result<std::shared_ptr<TcpConn>> TcpListener::Accept(Deadline d) {
  std::lock_guard lk(impl_->op_mu);
  if (impl_->closing || !impl_->acceptor.is_open())
    return Fail(NetworkError(fmt::format("accept tcp {}: use of closed network connection", impl_->address)));
  // The new socket is built on the connection's own context, while the accept itself runs on the
  // listener's.
  auto conn = std::make_unique<TcpConn::Impl>();
  auto r = detail::RunOp(
      impl_->io, d,
      [&](auto handler) { impl_->acceptor.async_accept(conn->sock, [handler](error_code ec) mutable { handler(ec, 0); }); },
      [&] {
        error_code ec;
        impl_->acceptor.cancel(ec);
      });
  // The time-out is tested first, since cancelling at the deadline also yields operation_aborted;
  // without a time-out that code is reported as a closed listener.
  if (r.timed_out) return Fail(TimeoutError(fmt::format("accept tcp {}: i/o timeout", impl_->address)));
  if (r.ec == asio::error::operation_aborted || impl_->closing)
    return Fail(NetworkError(fmt::format("accept tcp {}: use of closed network connection", impl_->address)));
  if (r.ec) return Fail(NetworkError(fmt::format("accept tcp {}: {}", impl_->address, r.ec.message())));
  conn->Opened();
  return std::make_shared<TcpConn>(std::move(conn));
}

// Setting closing makes later Accept calls fail at once. The acceptor may be in use by a waiting
// Accept and is not thread-safe, so the first close is posted to its loop. Taking op_mu then waits
// for that Accept to leave, and the second close covers the case where none was running; closing
// twice does no harm.
void TcpListener::Close() {
  impl_->closing = true;
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  std::lock_guard lk(impl_->op_mu);
  error_code ec;
  impl_->acceptor.close(ec);
}

uint16_t TcpListener::Port() const { return impl_->port; }
std::string TcpListener::Address() const { return impl_->address; }

// ---- client link ----

std::shared_ptr<TcpLink> TcpLink::Create(std::string address) { return std::make_shared<TcpLink>(std::move(address)); }

TcpLink::TcpLink(std::string address) : address_(std::move(address)) {}

TcpLink::~TcpLink() {
  if (conn_) (void)conn_->Close();
}

// Applies from the next dial on; zero or less selects the 3 s default.
void TcpLink::SetConnectTimeout(Duration d) {
  Lock lk(mu_);
  connect_timeout_ = d;
}

// The fallback also keeps dialling bounded, because DeadlineAfter turns zero or less into no
// deadline. DoConnect calls this with the link's lock held, which works because the mutex is
// recursive.
Duration TcpLink::ConnectTimeout() const {
  Lock lk(mu_);
  return connect_timeout_ > Duration::zero() ? connect_timeout_ : std::chrono::seconds(3);
}

// A closed TcpConn is dropped and replaced by a fresh one. If dialling fails, conn_ stays null and
// the link counts as not connected.
Result<> TcpLink::DoConnect() {
  if (conn_ && conn_->IsOpen()) return {};
  conn_.reset();
  auto c = TcpConn::Dial(address_, DeadlineAfter(ConnectTimeout()));
  if (!c) return Fail(c.error());
  conn_ = std::move(*c);
  return {};
}

Result<> TcpLink::DoClose() {
  if (!conn_) return {};
  // Taken out of conn_ before closing, so the link is disconnected even when Close returns an
  // error.
  auto c = std::move(conn_);
  conn_.reset();
  return c->Close();
}

bool TcpLink::DoIsConnected() const { return conn_ != nullptr && conn_->IsOpen(); }

// conn_ is used unchecked here and in the next two methods, so a successful DoConnect must come
// first, with no DoClose since.
Result<size_t> TcpLink::DoReadSome(std::span<uint8_t> buf, Deadline d) { return conn_->ReadSome(buf, d); }

IoFailure TcpLink::DoTryReadSome(std::span<uint8_t> buf, Deadline d, size_t& n) { return conn_->TryReadSome(buf, d, n); }

Result<> TcpLink::DoWrite(std::span<const uint8_t> data, Deadline d) { return conn_->Write(data, d); }

}  // namespace corvane::net
