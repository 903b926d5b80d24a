/*
 * Offers blocking reads and writes with deadlines on top of asynchronous sockets. Each connection
 * owns an I/O context and a thread that runs it; a call posts its operation there and waits on a
 * future for the outcome. Dial looks up the host and connects, and DialTLS prepares the TLS
 * context beforehand and performs the handshake afterwards, all against the same absolute
 * deadline. Close sets a flag that makes later calls fail and closes the socket on the I/O thread,
 * which releases calls still waiting.
 */
#include "protocol/iec104/cs104/stream.h"

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace corvane::protocol::iec104::cs104 {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// One connection with its own I/O task: operations are started on it and awaited by the caller
// until their deadline, after which they are cancelled and awaited again.
class StreamConn final : public net::Conn {
 public:
  // The work guard keeps io_.run() from returning while no operation is pending; without it the
  // thread would end before the first call.
  StreamConn() : work_(asio::make_work_guard(io_)), sock_(io_) {
    io_thread_ = std::jthread([this] { io_.run(); });
  }

  // Close posts to the I/O thread and waits for it, so it has to run before the context is
  // stopped. The thread is joined afterwards, when io_thread_ is destroyed as the first of the
  // members.
  ~StreamConn() override {
    (void)Close();
    work_.reset();
    io_.stop();
  }

  // Runs fn on the I/O task, which calls done(ec, n) once; waits until the deadline, then
  // cancels the socket and waits for the cancelled completion.
  template <typename Fn>
  std::pair<error_code, size_t> Run(net::Deadline d, bool* timed_out, Fn fn) {
    // The promise is shared because the completion handler holding it can be copied and moved by
    // Asio. Run must not be called on the I/O thread, which would then wait for work that it has
    // to do itself.
    auto p = std::make_shared<std::promise<std::pair<error_code, size_t>>>();
    auto f = p->get_future();
    asio::post(io_, [fn = std::move(fn), p]() mutable {
      fn([p](error_code ec, size_t n) { p->set_value({ec, n}); });
    });
    if (d != net::kNoDeadline && f.wait_until(d) == std::future_status::timeout) {
      *timed_out = true;
      // The cancel is posted rather than called directly, so that the socket is touched by one
      // thread while operations are running on it.
      asio::post(io_, [this] {
        error_code ec;
        sock_.cancel(ec);
      });
    }
    // Waiting here even after a time-out keeps the caller's buffer and the references captured by
    // fn valid until the operation has really ended.
    return f.get();
  }

  Result<> Connect(const tcp::resolver::results_type& eps, std::string_view what, net::Deadline d) {
    bool to = false;
    auto [ec, n] = Run(d, &to, [this, &eps](auto done) {
      asio::async_connect(sock_, eps, [done](error_code e, const tcp::endpoint&) { done(e, 0); });
    });
    (void)n;
    // The time-out is tested first, so a connection completed just after the deadline still counts
    // as failed.
    if (to) return Fail(net::TimeoutError(fmt::format("dial tcp {}: i/o timeout", what)));
    if (ec) return Fail(net::NetworkError(fmt::format("dial tcp {}: connect: {}", what, ec.message())));
    error_code e;
    // Turns off the delaying of small segments, so short frames leave at once. Errors from this
    // and from the address queries are ignored; an address that cannot be read stays empty in
    // later messages.
    sock_.set_option(tcp::no_delay(true), e);
    auto l = sock_.local_endpoint(e);
    if (!e) local_ = EndpointText(l);
    auto r = sock_.remote_endpoint(e);
    if (!e) remote_ = EndpointText(r);
    open_ = true;
    return {};
  }

  Result<> Handshake(std::shared_ptr<ssl::context> ctx, const std::string& name, std::string_view what,
                     net::Deadline d) {
    ctx_ = std::move(ctx);
    // The TLS stream refers to sock_ instead of owning a socket, so cancelling or closing sock_
    // also ends TLS operations.
    tls_.emplace(sock_, *ctx_);
    SSL* h = tls_->native_handle();
    error_code ae;
    auto addr = asio::ip::make_address(name, ae);
    if (!ae) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), addr.to_string().c_str());
    } else {
      SSL_set_tlsext_host_name(h, name.c_str());
      SSL_set1_host(h, name.c_str());
    }
    tls_->set_verify_mode(ssl::verify_peer);
    bool to = false;
    auto [ec, n] = Run(d, &to, [this](auto done) {
      tls_->async_handshake(ssl::stream_base::client, [done](error_code e) { done(e, 0); });
    });
    (void)n;
    if (to) return Fail(net::TimeoutError(fmt::format("tls handshake {}: i/o timeout", what)));
    if (ec) {
      // A rejected certificate is reported with its own reason, such as an expired date, because
      // the handshake error alone is more general.
      long vr = SSL_get_verify_result(h);
      std::string why = vr != X509_V_OK ? X509_verify_cert_error_string(vr) : ec.message();
      return Fail(net::NetworkError(fmt::format("tls handshake {}: {}", what, why)));
    }
    return {};
  }

  Result<size_t> ReadSome(std::span<uint8_t> buf, net::Deadline d) override {
    if (closing_) return Fail(OpError("read", {}, false));
    if (buf.empty()) return size_t{0};
    bool to = false;
    auto [ec, n] = Run(d, &to, [this, buf](auto done) {
      if (tls_) {
        tls_->async_read_some(asio::buffer(buf.data(), buf.size()), done);
      } else {
        sock_.async_read_some(asio::buffer(buf.data(), buf.size()), done);
      }
    });
    // The error code decides, not the time-out flag: a read that completed just as the deadline
    // passed still delivers its bytes.
    if (ec) return Fail(OpError("read", ec, to));
    return n;
  }

  Result<> Write(std::span<const uint8_t> data, net::Deadline d) override {
    if (closing_) return Fail(OpError("write", {}, false));
    bool to = false;
    auto [ec, n] = Run(d, &to, [this, data](auto done) {
      if (tls_) {
        // Unlike the read, which returns whatever has arrived, async_write continues until all the
        // data is sent or an error occurs.
        asio::async_write(*tls_, asio::buffer(data.data(), data.size()), done);
      } else {
        asio::async_write(sock_, asio::buffer(data.data(), data.size()), done);
      }
    });
    (void)n;
    if (ec) return Fail(OpError("write", ec, to));
    return {};
  }

  Result<> Close() override {
    // The exchange lets one caller do the closing; later calls return at once. The flag is set
    // before the socket closes, so a call arriving meanwhile fails without starting an operation.
    if (closing_.exchange(true)) return {};
    open_ = false;
    std::promise<void> p;
    auto f = p.get_future();
    asio::post(io_, [this, &p] {
      error_code ec;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
      p.set_value();
    });
    f.wait();
    return {};
  }

  bool IsOpen() const override { return open_; }
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  // The order of the tests matters: a timed-out operation ends as aborted and would otherwise be
  // reported as a closed connection. A peer that drops TCP without the TLS closing message counts
  // as a plain end of stream.
  Error OpError(std::string_view op, error_code ec, bool timed_out) const {
    std::string prefix = fmt::format("{} tcp {}->{}", op, local_, remote_);
    if (timed_out) return net::TimeoutError(prefix + ": i/o timeout");
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return net::NetworkError(prefix + ": EOF");
    if (closing_ || ec == asio::error::operation_aborted || !ec) {
      return net::NetworkError(prefix + ": use of closed network connection");
    }
    return net::NetworkError(fmt::format("{}: {}", prefix, ec.message()));
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::socket sock_;
  std::shared_ptr<ssl::context> ctx_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> open_{false};
  std::string local_, remote_;
  std::jthread io_thread_;  // last: stops before the members it uses are destroyed
};

Result<std::shared_ptr<StreamConn>> Dial(std::string_view host, std::string_view port, net::Deadline d) {
  // Brackets are restored for messages, since the host comes without them: "::1" and "2404" show
  // as "[::1]:2404".
  std::string what = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                               : fmt::format("{}:{}", host, port);
  if (port.empty()) return Fail(net::NetworkError(fmt::format("dial tcp {}: missing port in address", what)));
  auto c = std::make_shared<StreamConn>();
  // Resolution runs on the caller's task against its own small context, bounded by the deadline.
  asio::io_context rio;
  tcp::resolver resolver(rio);
  error_code rec;
  tcp::resolver::results_type eps;
  // The handler writes to local variables, so every path below runs the context until the handler
  // has been called.
  resolver.async_resolve(std::string(host.empty() ? "localhost" : host), std::string(port),
                         [&](error_code e, tcp::resolver::results_type r) {
                           rec = e;
                           eps = std::move(r);
                         });
  if (d == net::kNoDeadline) {
    rio.run();
  } else if (rio.run_until(d) == 0 && !rio.stopped()) {
    resolver.cancel();
    rio.restart();
    rio.run();
    return Fail(net::TimeoutError(fmt::format("dial tcp {}: i/o timeout", what)));
  }
  if (rec) return Fail(net::NetworkError(fmt::format("dial tcp {}: lookup {}: {}", what, host, rec.message())));
  if (auto r = c->Connect(eps, what, d); !r) return Fail(r.error());
  return c;
}

}  // namespace

Result<std::shared_ptr<net::Conn>> DialTCP(std::string_view host, std::string_view port, net::Deadline d) {
  auto c = Dial(host, port, d);
  if (!c) return Fail(c.error());
  return std::shared_ptr<net::Conn>(*c);
}

Result<std::shared_ptr<net::Conn>> DialTLS(std::string_view host, std::string_view port, const TLSConfig* tls,
                                           net::Deadline d) {
  // All files are loaded before dialling, so a bad path or key fails without any network traffic.
  // The options leave TLS 1.2 and newer.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  // A CA file replaces the system's trust store instead of adding to it.
  if (tls && !tls->CAFile.empty()) {
    ctx->load_verify_file(tls->CAFile, ec);
    if (ec) return Fail(Error(fmt::format("load CA file {}: {}", tls->CAFile, ec.message())));
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return Fail(Error(fmt::format("load system trust store: {}", ec.message())));
  }
  // A certificate requires a key file as well, while a key file without a certificate is ignored.
  if (tls && !tls->CertFile.empty()) {
    ctx->use_certificate_chain_file(tls->CertFile, ec);
    if (ec) return Fail(Error(fmt::format("load certificate {}: {}", tls->CertFile, ec.message())));
    ctx->use_private_key_file(tls->KeyFile, ssl::context::pem, ec);
    if (ec) return Fail(Error(fmt::format("load key {}: {}", tls->KeyFile, ec.message())));
  }
  std::string name = tls && !tls->ServerName.empty() ? tls->ServerName : std::string(host);
  auto c = Dial(host, port, d);
  if (!c) return Fail(c.error());
  std::string what = fmt::format("{}:{}", host, port);
  // On failure the last reference to the connection goes away with c, and its destructor closes
  // the socket.
  if (auto r = (*c)->Handshake(std::move(ctx), name, what, d); !r) return Fail(r.error());
  return std::shared_ptr<net::Conn>(*c);
}

}  // namespace corvane::protocol::iec104::cs104
