#include "web/http/server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log/log.h"
#include "web/http/server_internal.h"
#include "web/http/worker_pool.h"

namespace corvane::web::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string Endpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// One open connection, as the registry sees it.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Shutdown: idle connections close at once, busy ones after their reply.
  virtual void Drain() = 0;
  virtual void ForceClose() = 0;
  // The I/O task has stopped: blocked websocket calls give up.
  virtual void MarkDead() = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<const Router> router;
  ServerOptions o;
  asio::io_context ioc{1};
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  WorkerPool workers;
  std::atomic<bool> shutting{false};
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<ConnBase>> conns;
  uint64_t next_id = 0;
  bool serving = false;
  bool served = false;

  Impl(std::shared_ptr<const Router> r, ServerOptions opts)
      : router(std::move(r)), o(std::move(opts)), workers(o.max_handler_threads) {
    if (o.idle_timeout.count() <= 0) o.idle_timeout = o.read_timeout;
  }

  void Add(uint64_t id, std::weak_ptr<ConnBase> c) {
    std::lock_guard lk(mu);
    conns[id] = std::move(c);
  }
  void Remove(uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
    cv.notify_all();
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return conns.size();
  }
  std::vector<std::shared_ptr<ConnBase>> Snapshot() {
    std::lock_guard lk(mu);
    std::vector<std::shared_ptr<ConnBase>> out;
    for (auto& [id, w] : conns) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  // Runs fn on a handler thread; the awaiting coroutine resumes on its own executor afterwards.
  // (A plain function returning the awaitable: no coroutine frame holds fn.)
  asio::awaitable<void> InWorker(asio::any_io_executor ex, std::function<void()> fn) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, ex](auto handler, std::function<void()> job) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          workers.Submit([ex, job = std::move(job), h]() mutable {
            job();
            job = nullptr;
            asio::post(ex, [h]() mutable { std::move(*h)(); });
          });
        },
        asio::use_awaitable, std::move(fn));
  }

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Backoff();
  void Accepted(tcp::socket sock);
};

template <typename Stream>
class Conn : public ConnBase, public Upgrader, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, Stream stream, uint64_t id, std::string remote)
      : srv_(std::move(srv)), stream_(std::move(stream)), id_(id), remote_(std::move(remote)) {}

  void Drain() override {
    asio::post(beast::get_lowest_layer(stream_).get_executor(), [self = this->shared_from_this()] {
      self->draining_ = true;
      if (self->closer_->close) {
        self->closer_->close();
      } else if (self->idle_) {
        beast::get_lowest_layer(self->stream_).cancel();
      }
    });
  }
  void ForceClose() override {
    asio::post(beast::get_lowest_layer(stream_).get_executor(), [self = this->shared_from_this()] {
      self->draining_ = true;
      if (self->closer_->close) {
        self->closer_->close();
      } else if (!self->upgraded_) {
        beast::error_code ec;
        beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(self->stream_).cancel();
      }
    });
  }

  // Called on the handler thread while Serve waits for the handler.
  Result<std::unique_ptr<WebSocket>> Upgrade(Context& c) override {
    if (upgraded_.load() || !req_) return Fail("websocket: connection already upgraded");
    std::promise<std::unique_ptr<detail::ServerWebSocket>> made;
    auto fut = made.get_future();
    asio::post(Lowest().get_executor(), [this, &made] {
      upgraded_ = true;
      Lowest().expires_never();
      made.set_value(detail::MakeWebsocket(std::move(stream_), remote_, closer_));
    });
    auto ws = fut.get();
    if (auto r = ws->Handshake(*req_, c.ResponseHeaders()); !r) return std::unexpected(r.error());
    return std::unique_ptr<WebSocket>(std::move(ws));
  }
  void MarkDead() override { closer_->dead = true; }

  asio::awaitable<void> Run() {
    auto self = this->shared_from_this();
    try {
      co_await Serve();
    } catch (const std::exception& e) {
      log::Module("web").Debug("connection {} ended: {}", remote_, e.what());
    }
    if (!upgraded_) {
      beast::error_code ec;
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(stream_).close();
    }
    srv_->Remove(id_);
  }

 private:
  static constexpr bool kTls = std::is_same_v<Stream, detail::TlsStream>;

  auto& Lowest() { return beast::get_lowest_layer(stream_); }

  asio::awaitable<bool> WriteReply(detail::BeastResponse& res, Clock::time_point deadline) {
    Lowest().expires_at(deadline);
    auto wr = co_await bhttp::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(wr);
  }

  asio::awaitable<void> Serve() {
    const auto& o = srv_->o;
    if constexpr (kTls) {
      idle_ = true;
      Lowest().expires_after(o.read_header_timeout);
      auto hs = co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      idle_ = false;
      beast::error_code ec = std::get<0>(hs);
      if (ec || draining_) {
        if (ec) log::Module("web").Debug("TLS handshake error from {}: {}", remote_, ec.message());
        co_return;
      }
    }
    bool first = true;
    while (!srv_->shutting.load()) {
      bool more = co_await ServeOne(first);
      first = false;
      if (!more) break;
    }
  }

  // One request and its reply; false ends the connection. (Kept out of the loop above: the
  // per-request state lives in this frame only.)
  asio::awaitable<bool> ServeOne(bool first) {
    const auto& o = srv_->o;
    auto start = Clock::now();
    if (buf_.size() == 0) {
      // Wait for the first byte of the (next) request: the header time-out for the first
      // request of the connection, the idle time-out for the later ones.
      idle_ = true;
      Lowest().expires_after(first ? o.read_header_timeout : o.idle_timeout);
      auto rd = co_await stream_.async_read_some(buf_.prepare(4096), asio::as_tuple(asio::use_awaitable));
      idle_ = false;
      if (std::get<0>(rd) || draining_) co_return false;
      buf_.commit(std::get<1>(rd));
      if (!first) start = Clock::now();
    }
    auto parser = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
    auto& p = *parser;
    p.header_limit(static_cast<std::uint32_t>(o.max_header_bytes));
    p.body_limit(boost::none);  // the route's bound is applied once the header is known
    Lowest().expires_at(start + o.read_header_timeout);
    auto rh = co_await bhttp::async_read_header(stream_, buf_, p, asio::as_tuple(asio::use_awaitable));
    beast::error_code ec = std::get<0>(rh);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await WriteError(431, Clock::now() + o.write_timeout);
      } else if (ec != beast::error::timeout && ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::operation_aborted && ec != asio::ssl::error::stream_truncated &&
                 ec != bhttp::error::partial_message) {
        co_await WriteError(400, Clock::now() + o.write_timeout);
      }
      co_return false;
    }
    auto header_done = Clock::now();
    auto& hdr = p.get();
    if (hdr.version() != 10 && hdr.version() != 11) {
      co_await WriteError(505, header_done + o.write_timeout);
      co_return false;
    }
    std::size_t limit = srv_->router->BodyLimitFor(std::string(hdr.method_string()), std::string(hdr.target()));
    p.body_limit(limit);
    if (auto cl = p.content_length(); cl && *cl > limit) {
      co_await WriteError(413, header_done + o.write_timeout);
      co_return false;
    }
    if (!p.is_done() && beast::iequals(hdr[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_unique<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, hdr.version());
      Lowest().expires_at(header_done + o.write_timeout);
      auto wr = co_await bhttp::async_write(stream_, *cont, asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(wr)) co_return false;
    }
    if (!p.is_done()) {
      Lowest().expires_at(start + o.read_timeout);
      auto rb = co_await bhttp::async_read(stream_, buf_, p, asio::as_tuple(asio::use_awaitable));
      ec = std::get<0>(rb);
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          co_await WriteError(413, header_done + o.write_timeout);
        } else if (ec != beast::error::timeout && ec != asio::error::eof && ec != bhttp::error::end_of_stream &&
                   ec != asio::error::operation_aborted && ec != bhttp::error::partial_message) {
          co_await WriteError(400, header_done + o.write_timeout);
        }
        co_return false;
      }
    }
    auto write_deadline = header_done + o.write_timeout;
    req_.emplace(p.release());
    parser.reset();
    bool keep = req_->keep_alive();
    unsigned version = req_->version();
    bool head = req_->method() == bhttp::verb::head;
    // The handler gets a copy of the request; the original stays for a websocket upgrade.
    auto ctx = std::make_shared<Context>(detail::FromBeast(detail::BeastRequest(*req_), remote_, kTls));
    ctx->SetUpgrader(this);
    Lowest().expires_never();
    std::function<void()> job = [ctx, router = srv_->router] { detail::RunGuarded(*router, *ctx); };
    co_await srv_->InWorker(Lowest().get_executor(), std::move(job));
    if (upgraded_) co_return false;  // the websocket owns the stream now
    req_.reset();
    bool keep_open = keep && !draining_ && !srv_->shutting.load();
    auto res = std::make_unique<detail::BeastResponse>(detail::ToBeast(*ctx, version, head, keep_open));
    ctx.reset();
    if (!co_await WriteReply(*res, write_deadline)) co_return false;
    co_return keep_open;
  }

  asio::awaitable<void> WriteError(int status, Clock::time_point deadline) {
    auto res = std::make_unique<detail::BeastResponse>(detail::ErrorReply(status, 11));
    co_await WriteReply(*res, deadline);
  }

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  uint64_t id_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<detail::BeastRequest> req_;
  bool idle_ = false;
  bool draining_ = false;
  std::atomic<bool> upgraded_{false};
  std::shared_ptr<detail::WsCloser> closer_ = std::make_shared<detail::WsCloser>();
};

asio::awaitable<void> Server::Impl::AcceptLoop() {
  auto self = shared_from_this();
  while (!shutting.load()) {
    auto acc = co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
    beast::error_code ec = std::get<0>(acc);
    if (ec) {
      if (shutting.load() || ec == asio::error::operation_aborted) co_return;
      log::Module("web").WithError(Error(ec.message())).Warn("accept error");
      co_await Backoff();
      continue;
    }
    Accepted(std::move(std::get<1>(acc)));
  }
}

asio::awaitable<void> Server::Impl::Backoff() {
  auto t = std::make_unique<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
  co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
}

void Server::Impl::Accepted(tcp::socket sock) {
  if (Count() >= o.max_connections) {
    beast::error_code ignore;
    sock.close(ignore);
    return;
  }
  beast::error_code ep_ec;
  auto remote_ep = sock.remote_endpoint(ep_ec);
  std::string remote = ep_ec ? std::string("unknown:0") : Endpoint(remote_ep);
  uint64_t id;
  {
    std::lock_guard lk(mu);
    id = ++next_id;
  }
  auto ex = sock.get_executor();
  auto self = shared_from_this();
  if (ssl) {
    auto c = std::make_shared<Conn<detail::TlsStream>>(self, detail::TlsStream(beast::tcp_stream(std::move(sock)), *ssl),
                                                       id, remote);
    Add(id, c);
    asio::co_spawn(ex, c->Run(), asio::detached);
  } else {
    auto c = std::make_shared<Conn<detail::PlainStream>>(self, detail::PlainStream(std::move(sock)), id, remote);
    Add(id, c);
    asio::co_spawn(ex, c->Run(), asio::detached);
  }
}

Server::Server(std::shared_ptr<const Router> router, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(opts))) {}

Server::~Server() {
  if (impl_) {
    impl_->shutting = true;
    bool serving;
    {
      std::lock_guard lk(impl_->mu);
      serving = impl_->serving && !impl_->served;
    }
    if (serving) (void)Shutdown(Clock::now() + std::chrono::seconds(5));
    impl_->workers.Join();
  }
}

Result<> Server::Listen() {
  auto& o = impl_->o;
  if (o.tls) {
    try {
      asio::ssl::context ctx(asio::ssl::context::tls_server);
      ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                      asio::ssl::context::single_dh_use);
      beast::error_code ec;
      ctx.use_certificate_chain_file(o.cert_file, ec);
      if (ec) return Failf("open {}: {}", o.cert_file, ec.message());
      ctx.use_private_key_file(o.key_file, asio::ssl::context::pem, ec);
      if (ec) return Failf("open {}: {}", o.key_file, ec.message());
      if (!o.client_ca_file.empty()) {
        ctx.load_verify_file(o.client_ca_file, ec);
        if (ec) return Failf("read {}: {}", o.client_ca_file, ec.message());
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.client_ca_file.c_str())) {
          SSL_CTX_set_client_CA_list(ctx.native_handle(), names);
        }
        // A client certificate is optional, but one that is presented must verify.
        ctx.set_verify_mode(asio::ssl::verify_peer);
      } else {
        ctx.set_verify_mode(asio::ssl::verify_none);
      }
      impl_->ssl.emplace(std::move(ctx));
    } catch (const std::exception& e) {
      return Failf("tls: {}", e.what());
    }
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (o.host.empty()) {
    ep = tcp::endpoint(tcp::v6(), o.port);
  } else {
    auto addr = asio::ip::make_address(o.host, ec);
    if (ec) return Failf("listen tcp {}:{}: {}", o.host, o.port, ec.message());
    ep = tcp::endpoint(addr, o.port);
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && o.host.empty()) {
    // No IPv6: listen on every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), o.port);
    ec = {};
    acc.open(ep.protocol(), ec);
  }
  if (ec) return Failf("listen tcp :{}: {}", o.port, ec.message());
  if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return Failf("listen tcp {}:{}: bind: {}", o.host, o.port, ec.message());
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp {}:{}: {}", o.host, o.port, ec.message());
  impl_->port = acc.local_endpoint().port();
  return {};
}

uint16_t Server::Port() const { return impl_->port; }

Result<> Server::Serve() {
  auto impl = impl_;
  bool shut_before = false;
  {
    std::lock_guard lk(impl->mu);
    if (impl->serving) return Fail("http: server already serving");
    impl->serving = true;
    // Shut down before serving began: Shutdown may have seen nobody serving and returned, so
    // nothing would ever release the I/O task.
    shut_before = impl->shutting.load();
    if (shut_before) {
      impl->served = true;
      impl->cv.notify_all();
    }
  }
  if (shut_before) {
    // Run what Shutdown posted (closing the acceptor); the handlers hold the server's state.
    impl->ioc.restart();
    impl->ioc.poll();
    return Fail("http: Server closed");
  }
  if (!impl->acceptor.is_open()) {
    std::lock_guard lk(impl->mu);
    impl->served = true;
    impl->cv.notify_all();
    return Fail("http: Server closed");
  }
  impl->work.emplace(impl->ioc.get_executor());
  asio::co_spawn(impl->ioc, impl->AcceptLoop(), asio::detached);
  Result<> result;
  try {
    impl->ioc.run();
  } catch (const std::exception& e) {
    result = Failf("http: {}", e.what());
  }
  impl->workers.Join();
  {
    std::lock_guard lk(impl->mu);
    impl->served = true;
  }
  impl->cv.notify_all();
  return result;
}

Result<> Server::Shutdown(Clock::time_point deadline) {
  auto impl = impl_;
  impl->shutting = true;
  asio::post(impl->ioc, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (auto& c : impl->Snapshot()) c->Drain();
  });
  std::unique_lock lk(impl->mu);
  bool drained = impl->cv.wait_until(lk, deadline, [&] { return impl->conns.empty() || !impl->serving; });
  if (!impl->serving) return {};
  lk.unlock();
  if (!drained) {
    for (auto& c : impl->Snapshot()) c->ForceClose();
  }
  asio::post(impl->ioc, [impl] { impl->work.reset(); });
  lk.lock();
  bool ended = impl->cv.wait_until(lk, deadline, [&] { return impl->served; });
  if (!drained || !ended) {
    lk.unlock();
    // Past the deadline: stop the I/O task so that Serve returns.
    for (auto& c : impl->Snapshot()) c->MarkDead();
    impl->ioc.stop();
    return Fail("context deadline exceeded");
  }
  return {};
}

}  // namespace corvane::web::http
