#include "web/http/server.h"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "log/log.h"
#include "web/http/raw.h"
#include "web/http/reply.h"
#include "web/http/server_internal.h"
#include "web/http/handler_threads.h"

namespace corvane::web::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace detail {
namespace {

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

beast::error_code NoMemory() { return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory); }

// Parses one request straight into our Request. Beast's own header container cannot hold a field
// of 64 KiB or more (it throws from inside the read); here a field may fill the whole header
// limit. No callback throws: a failure becomes the parse error.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request req;
  bool expect_continue = false;
  bool discard = false;  // body bytes are dropped (a body no handler asked for)

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    try {
      req.method.assign(View(method));
      req.target.assign(View(target));
      req.version = static_cast<unsigned>(version);
    } catch (...) {
      ec = NoMemory();
    }
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    try {
      req.headers.Add(View(name), View(value));
    } catch (...) {
      ec = NoMemory();
      return;
    }
    if (f == bhttp::field::expect && beast::iequals(value, "100-continue")) expect_continue = true;
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    // The declared length is already within the route's bound.
    if (!length || discard) return;
    try {
      req.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 8u << 20)));
    } catch (...) {
      ec = NoMemory();
    }
  }
  std::size_t on_body_impl(beast::string_view s, beast::error_code& ec) override { return Append(s, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, beast::error_code& ec) override {
    return Append(s, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t Append(beast::string_view s, beast::error_code& ec) {
    if (discard) return s.size();
    try {
      req.body.append(s.data(), s.size());
    } catch (...) {
      ec = NoMemory();
      return 0;
    }
    return s.size();
  }
};

// A connection's peer in memory: reads deliver the given bytes and then end of stream, writes
// are collected. Time-outs do not apply.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;
  struct Socket {
    void shutdown(asio::socket_base::shutdown_type, beast::error_code&) {}
  };

  MemoryStream(executor_type ex, std::string_view in, std::string* out) : ex_(std::move(ex)), in_(in), out_(out) {}

  executor_type get_executor() const { return ex_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          beast::error_code ec;
          std::size_t n = 0;
          if (in_.empty()) {
            ec = asio::error::eof;
          } else {
            n = asio::buffer_copy(b, asio::buffer(in_.data(), in_.size()));
            in_.remove_prefix(n);
          }
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, bufs);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            asio::const_buffer cb(*it);
            out_->append(static_cast<const char*>(cb.data()), cb.size());
            n += cb.size();
          }
          asio::post(ex_, [h = std::move(handler), n]() mutable { std::move(h)(beast::error_code{}, n); });
        },
        token, bufs);
  }

  // What the connection calls on a socket's lowest layer.
  void expires_at(Clock::time_point) {}
  void expires_after(Clock::duration) {}
  void expires_never() {}
  void cancel() {}
  void close() {}
  Socket& socket() { return sock_; }

 private:
  executor_type ex_;
  std::string_view in_;
  std::string* out_;
  Socket sock_;
};

// Read failures that mean the client went away or was too slow: no reply is written.
bool Gone(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated ||
         ec == bhttp::error::partial_message || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

// What a connection needs of the server it belongs to.
struct Host {
  Host(std::shared_ptr<const Router> r, ServerOptions opts)
      : router(std::move(r)), o(std::move(opts)), workers(o.max_handler_threads) {
    if (o.idle_timeout.count() <= 0) o.idle_timeout = o.read_timeout;
    if (o.max_connections_per_ip == 0) o.max_connections_per_ip = o.max_connections;
  }
  virtual ~Host() = default;
  // The connection's task has ended.
  virtual void Ended(uint64_t) {}

  // Runs fn on a handler thread; the awaiting coroutine resumes on `ex` afterwards. The I/O
  // context counts the job as outstanding work until then. (A plain function returning the
  // awaitable: no coroutine frame holds fn.)
  asio::awaitable<void> InWorker(asio::any_io_executor ex, std::function<void()> fn) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, ex](auto handler, std::function<void()> job) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          asio::any_io_executor work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
          workers.Submit([ex, job = std::move(job), h, work = std::move(work)]() mutable {
            try {
              job();
            } catch (...) {
              // RunGuarded catches everything; this only keeps the connection from waiting forever.
            }
            job = nullptr;
            asio::post(ex, [h]() mutable { std::move(*h)(); });
            work = asio::any_io_executor();
          });
        },
        asio::use_awaitable, std::move(fn));
  }

  std::shared_ptr<const Router> router;
  ServerOptions o;
  HandlerThreads workers;
  std::atomic<bool> shutting{false};
};

// One open connection, as the registry sees it.
class ConnBase {
 public:
  enum class Phase : uint8_t { Waiting, Idle, Busy, Evicted };
  virtual ~ConnBase() = default;
  // Shutdown: idle connections close at once, busy ones after their reply.
  virtual void Drain() = 0;
  virtual void ForceClose() = 0;
  // The server has given up on the connection: blocked handler calls return.
  virtual void MarkDead() = 0;
  // Closes a connection that TryEvict took.
  virtual void Evict() = 0;

  // An idle kept-alive connection becomes evicted (false when it is not idle).
  bool TryEvict() {
    Phase p = Phase::Idle;
    return phase_.compare_exchange_strong(p, Phase::Evicted);
  }
  // When idle between requests: since when (steady clock ticks).
  bool IdleSince(Clock::rep& since) const {
    if (phase_.load() != Phase::Idle) return false;
    since = idle_since_.load();
    return true;
  }

 protected:
  // Waiting for the first byte of a request: the first one (not evictable) or a later one.
  void Await(bool later) {
    idle_since_ = Clock::now().time_since_epoch().count();
    phase_ = later ? Phase::Idle : Phase::Waiting;
  }
  // A request is arriving; false when the connection was evicted first.
  bool Wake() {
    Phase p = phase_.load();
    while (p != Phase::Evicted) {
      if (phase_.compare_exchange_weak(p, Phase::Busy)) return true;
    }
    return false;
  }

 private:
  std::atomic<Phase> phase_{Phase::Waiting};
  std::atomic<Clock::rep> idle_since_{0};
};

template <typename Stream>
class Conn final : public ConnBase,
                   public Upgrader,
                   public BodySource,
                   public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(std::shared_ptr<Host> host, Stream stream, std::string remote, bool tls)
      : host_(std::move(host)),
        stream_(std::move(stream)),
        ex_(beast::get_lowest_layer(stream_).get_executor()),
        remote_(std::move(remote)),
        tls_(tls) {}

  void SetId(uint64_t id) { id_ = id; }

  void Drain() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      self->draining_ = true;
      if (self->closer_->close) {
        self->closer_->close();
      } else if (self->idle_) {
        self->Lowest().cancel();
      }
    });
  }
  void ForceClose() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      self->draining_ = true;
      if (self->closer_->close) {
        self->closer_->close();
      } else if (!self->upgraded_) {
        beast::error_code ec;
        self->Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        self->Lowest().cancel();
      }
    });
  }
  void Evict() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      if (self->idle_) self->Lowest().cancel();
    });
  }
  void MarkDead() override { closer_->dead = true; }

  // Called on the handler thread while the connection waits for the handler.
  Result<std::unique_ptr<WebSocket>> Upgrade(Context& c) override {
    if constexpr (std::is_same_v<Stream, MemoryStream>) {
      (void)c;
      return Fail("websocket: the connection cannot be upgraded");
    } else {
      if (upgraded_.load() || c.BodyPending()) return Fail("websocket: connection cannot be upgraded");
      auto made = std::make_shared<std::promise<std::unique_ptr<detail::ServerWebSocket>>>();
      auto fut = made->get_future();
      asio::post(ex_, [self = this->shared_from_this(), made] {
        self->upgraded_ = true;
        self->Lowest().expires_never();
        made->set_value(detail::MakeWebsocket(std::move(self->stream_), self->remote_, self->closer_));
      });
      while (fut.wait_for(100ms) != std::future_status::ready) {
        if (closer_->dead) return Fail("websocket: server closed");
      }
      auto ws = fut.get();
      if (auto r = ws->Handshake(c.Req(), c.ResponseHeaders()); !r) return std::unexpected(r.error());
      return std::unique_ptr<WebSocket>(std::move(ws));
    }
  }

  // Called on the handler thread (Context::Body) while the connection waits for the handler.
  int Load(std::string& into) override {
    if (closer_->dead) return -1;
    auto done = std::make_shared<std::promise<int>>();
    auto fut = done->get_future();
    auto self = this->shared_from_this();
    asio::co_spawn(ex_, ReadBody(), [self, done](std::exception_ptr ep, bool ok) {
      if (ep) {
        self->body_ = Body::Failed;
        self->body_status_ = 400;
      }
      done->set_value(!ep && ok ? 0 : self->body_status_ > 0 ? self->body_status_ : -1);
    });
    while (fut.wait_for(100ms) != std::future_status::ready) {
      if (closer_->dead) return -1;
    }
    int r = fut.get();
    if (r == 0) into = std::move(parser_->req.body);
    return r;
  }

  // The parameter keeps the connection alive from the moment the coroutine is made (it may
  // start later, on the connection's strand).
  asio::awaitable<void> Run(std::shared_ptr<Conn> self) {
    (void)self;
    try {
      co_await Serve();
    } catch (const std::exception& e) {
      log::Module("web").Debug("connection {} ended: {}", remote_, e.what());
    } catch (...) {
      log::Module("web").Debug("connection {} ended by a fault", remote_);
    }
    if (!upgraded_) {
      if (linger_) {
        try {
          co_await Linger();
        } catch (...) {
        }
      }
      beast::error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      Lowest().close();
    }
    host_->Ended(id_);
  }

 private:
  static constexpr bool kTls = std::is_same_v<Stream, detail::TlsStream>;
  static constexpr std::size_t kReadChunk = 4096;
  // A body that no handler read is skipped when it is this small; else the connection closes.
  static constexpr std::uint64_t kSkipBodyBytes = 64u << 10;
  static constexpr auto kLingerTime = 1s;
  static constexpr std::size_t kLingerBytes = 1u << 20;
  enum class Body : uint8_t { None, Pending, Read, Failed };

  auto& Lowest() { return beast::get_lowest_layer(stream_); }

  asio::awaitable<void> Serve() {
    const auto& o = host_->o;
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
    while (!host_->shutting.load()) {
      bool more = co_await ServeOne(first);
      first = false;
      if (!more) break;
    }
  }

  // One request and its reply; false ends the connection. (Kept out of the loop above: the
  // per-request state lives in this frame only.)
  asio::awaitable<bool> ServeOne(bool first) {
    const auto& o = host_->o;
    auto start = Clock::now();
    if (buf_.size() == 0) {
      // Wait for the first byte of the (next) request: the header time-out for the first
      // request of the connection, the idle time-out for the later ones.
      Await(!first);
      idle_ = true;
      Lowest().expires_after(first ? o.read_header_timeout : o.idle_timeout);
      auto rd = co_await stream_.async_read_some(buf_.prepare(kReadChunk), asio::as_tuple(asio::use_awaitable));
      idle_ = false;
      if (std::get<0>(rd) || draining_) co_return false;
      buf_.commit(std::get<1>(rd));
      if (!first) start = Clock::now();
    }
    if (!Wake()) co_return false;  // closed to make room while idle
    parser_ = std::make_unique<detail::RequestParser>();
    auto& p = *parser_;
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.max_header_bytes, UINT32_MAX)));
    p.body_limit(boost::none);  // the route's bound is applied once the header is known
    Lowest().expires_at(start + o.read_header_timeout);
    auto rh = co_await bhttp::async_read_header(stream_, buf_, p, asio::as_tuple(asio::use_awaitable));
    beast::error_code ec = std::get<0>(rh);
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == NoMemory()) {
        co_await WriteText(ErrorReply(431), Clock::now() + o.write_timeout);
      } else if (!Gone(ec)) {
        co_await WriteText(ErrorReply(400), Clock::now() + o.write_timeout);
      }
      co_return false;
    }
    auto header_done = Clock::now();
    const unsigned version = p.req.version;
    if (version != 10 && version != 11) {
      co_await WriteText(ErrorReply(505), header_done + o.write_timeout);
      co_return false;
    }
    std::size_t limit = host_->router->BodyLimitFor(p.req.method, p.req.target);
    if (auto cl = p.content_length(); cl && *cl > limit) {
      co_await WriteText(ErrorReply(413), header_done + o.write_timeout);
      co_return false;
    }
    p.body_limit(limit);
    const bool keep = p.keep_alive();
    const bool head = p.req.method == "HEAD";
    body_ = p.is_done() ? Body::None : Body::Pending;
    body_status_ = 0;
    body_deadline_ = start + o.read_timeout;
    // The chain runs on the header; the body stays on the wire until a handler reads it.
    Request req;
    req.method = std::move(p.req.method);
    req.target = std::move(p.req.target);
    req.version = version;
    req.headers = std::move(p.req.headers);
    if (body_ == Body::None) req.body = std::move(p.req.body);
    req.remote_addr = remote_;
    req.tls = tls_;
    auto ctx = std::make_shared<Context>(std::move(req));
    ctx->SetUpgrader(this);
    if (body_ == Body::Pending) ctx->SetBodySource(this);
    Lowest().expires_never();
    std::function<void()> job = [ctx, router = host_->router] { detail::RunGuarded(*router, *ctx); };
    co_await host_->InWorker(ex_, std::move(job));
    if (upgraded_) co_return false;  // the websocket owns the stream now
    if (body_ == Body::Failed) {
      // Too large or malformed: the request's own error instead of whatever the chain made of it.
      if (body_status_ != 0) co_await WriteText(ErrorReply(body_status_), header_done + o.write_timeout);
      co_return false;
    }
    bool keep_open = keep && !draining_ && !host_->shutting.load();
    if (body_ == Body::Pending) {
      keep_open = keep_open && co_await SkipBody();
      linger_ = !keep_open;
    }
    std::string head_bytes, body_bytes;
    detail::SerializeReply(*ctx, version, head, keep_open, head_bytes, body_bytes);
    ctx.reset();
    parser_.reset();
    if (!co_await Write(head_bytes, body_bytes, header_done + o.write_timeout)) co_return false;
    co_return keep_open;
  }

  // The body a handler asked for (on the connection's executor).
  asio::awaitable<bool> ReadBody() {
    const auto& o = host_->o;
    auto& p = *parser_;
    if (p.expect_continue && p.req.version == 11) {
      // Only now: a request the guards refused never gets the client to send its body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Lowest().expires_after(o.write_timeout);
      auto wr = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                           asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(wr)) {
        body_ = Body::Failed;
        co_return false;
      }
    }
    Lowest().expires_at(body_deadline_);
    auto rb = co_await bhttp::async_read(stream_, buf_, p, asio::as_tuple(asio::use_awaitable));
    Lowest().expires_never();
    beast::error_code ec = std::get<0>(rb);
    if (ec) {
      body_ = Body::Failed;
      body_status_ = ec == bhttp::error::body_limit ? 413 : Gone(ec) ? 0 : 400;
      co_return false;
    }
    body_ = Body::Read;
    co_return true;
  }

  // A small body nobody read is read past, so the connection can serve the next request.
  asio::awaitable<bool> SkipBody() {
    auto& p = *parser_;
    auto remaining = p.content_length_remaining();
    // A client that waits for "100 Continue" would never send it; chunked bodies have no bound.
    if (p.expect_continue || !remaining || *remaining > kSkipBodyBytes) co_return false;
    p.discard = true;
    Lowest().expires_at(body_deadline_);
    auto rb = co_await bhttp::async_read(stream_, buf_, p, asio::as_tuple(asio::use_awaitable));
    Lowest().expires_never();
    co_return !std::get<0>(rb);
  }

  asio::awaitable<bool> Write(const std::string& head, const std::string& body, Clock::time_point deadline) {
    Lowest().expires_at(deadline);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    auto wr = co_await asio::async_write(stream_, bufs, asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(wr);
  }

  // An error reply; the connection then closes.
  asio::awaitable<void> WriteText(std::string text, Clock::time_point deadline) {
    linger_ = true;
    co_await Write(text, std::string(), deadline);
  }

  // Closing with request bytes still unread would reset the connection, and the client could lose
  // the reply it was just sent: stop sending, then read and drop what still arrives, bounded.
  asio::awaitable<void> Linger() {
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    Lowest().expires_after(kLingerTime);
    std::size_t total = 0;
    while (total < kLingerBytes && !draining_) {
      buf_.consume(buf_.size());
      auto rd = co_await stream_.async_read_some(buf_.prepare(16u << 10), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(rd)) break;
      total += std::get<1>(rd);
    }
    Lowest().expires_never();
  }

  std::shared_ptr<Host> host_;
  Stream stream_;
  asio::any_io_executor ex_;  // the connection's strand; stays valid after the upgrade moves stream_
  uint64_t id_ = 0;
  std::string remote_;
  bool tls_;
  beast::flat_buffer buf_;
  std::unique_ptr<detail::RequestParser> parser_;
  // The body of the request in progress: set on the connection's executor; the handler thread
  // reads it only after Load's completion, the connection only after the handler's.
  Body body_ = Body::None;
  int body_status_ = 0;
  Clock::time_point body_deadline_{};
  bool idle_ = false;
  bool draining_ = false;
  bool linger_ = false;
  std::atomic<bool> upgraded_{false};
  std::shared_ptr<detail::WsCloser> closer_ = std::make_shared<detail::WsCloser>();
};

}  // namespace detail

namespace {

std::string IpText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string Endpoint(const tcp::endpoint& ep) {
  std::string ip = IpText(ep.address());
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(ep.port());
  return ip + ":" + std::to_string(ep.port());
}

}  // namespace

struct Server::Impl : detail::Host, std::enable_shared_from_this<Server::Impl> {
  struct Entry {
    std::weak_ptr<detail::ConnBase> conn;
    std::string ip;
    bool counted = true;  // false once evicted: its place is already free
  };

  Impl(std::shared_ptr<const Router> r, ServerOptions opts, asio::io_context& ctx)
      : Host(std::move(r), std::move(opts)), io(ctx), strand(asio::make_strand(ctx)), acceptor(strand) {}

  void Ended(uint64_t id) override {
    std::lock_guard lk(mu);
    if (auto it = conns.find(id); it != conns.end()) {
      if (it->second.counted) Uncount(it->second);
      conns.erase(it);
    }
    cv.notify_all();
  }

  void Uncount(Entry& e) {
    e.counted = false;
    --live;
    if (auto it = per_ip.find(e.ip); it != per_ip.end() && --it->second == 0) per_ip.erase(it);
  }

  // Closes the longest-idle kept-alive connection (of one address, or of all); false when none.
  bool EvictLocked(const std::string* ip) {
    for (std::size_t tries = 0; tries <= conns.size(); ++tries) {
      Entry* best = nullptr;
      std::shared_ptr<detail::ConnBase> best_conn;
      Clock::rep best_since = std::numeric_limits<Clock::rep>::max();
      for (auto& [id, e] : conns) {
        if (!e.counted || (ip && e.ip != *ip)) continue;
        auto c = e.conn.lock();
        Clock::rep since;
        if (!c || !c->IdleSince(since) || since >= best_since) continue;
        best = &e;
        best_conn = std::move(c);
        best_since = since;
      }
      if (!best) return false;
      if (!best_conn->TryEvict()) continue;  // a request arrived meanwhile: look again
      Uncount(*best);
      best_conn->Evict();
      return true;
    }
    return false;
  }

  std::vector<std::shared_ptr<detail::ConnBase>> Snapshot() {
    std::lock_guard lk(mu);
    std::vector<std::shared_ptr<detail::ConnBase>> out;
    for (auto& [id, e] : conns) {
      if (auto c = e.conn.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  asio::awaitable<void> AcceptLoop(std::shared_ptr<Impl> self);
  void Accepted(tcp::socket sock);

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> ssl;
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Entry> conns;
  std::unordered_map<std::string, std::size_t> per_ip;
  std::size_t live = 0;  // counted entries
  uint64_t next_id = 0;
  bool started = false;
  bool acceptor_closed = false;
};

asio::awaitable<void> Server::Impl::AcceptLoop(std::shared_ptr<Impl> self) {
  (void)self;
  while (!shutting.load()) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (shutting.load() || ec == asio::error::operation_aborted) co_return;
      log::Module("web").WithError(Error(ec.message())).Warn("accept error");
      auto t = std::make_unique<asio::steady_timer>(strand, 100ms);
      co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    Accepted(std::move(sock));
  }
}

void Server::Impl::Accepted(tcp::socket sock) {
  beast::error_code ep_ec;
  auto remote_ep = sock.remote_endpoint(ep_ec);
  std::string remote = ep_ec ? std::string("unknown:0") : Endpoint(remote_ep);
  std::string ip = ep_ec ? std::string("unknown") : IpText(remote_ep.address());
  auto self = shared_from_this();
  std::shared_ptr<detail::ConnBase> base;
  std::function<void(uint64_t)> run;
  auto ex = sock.get_executor();
  if (ssl) {
    auto c = std::make_shared<detail::Conn<detail::TlsStream>>(
        self, detail::TlsStream(beast::tcp_stream(std::move(sock)), *ssl), remote, true);
    base = c;
    run = [c, ex](uint64_t id) {
      c->SetId(id);
      asio::co_spawn(ex, c->Run(c), asio::detached);
    };
  } else {
    auto c = std::make_shared<detail::Conn<detail::PlainStream>>(self, detail::PlainStream(std::move(sock)), remote, false);
    base = c;
    run = [c, ex](uint64_t id) {
      c->SetId(id);
      asio::co_spawn(ex, c->Run(c), asio::detached);
    };
  }
  uint64_t id;
  {
    std::lock_guard lk(mu);
    auto it = per_ip.find(ip);
    bool room = !shutting.load();
    if (room && it != per_ip.end() && it->second >= o.max_connections_per_ip) room = EvictLocked(&ip);
    if (room && live >= o.max_connections) room = EvictLocked(nullptr);
    if (!room) {
      log::Module("web").Debug("connection from {} refused: connection limit", remote);
      return;  // dropping the connection closes its socket
    }
    id = ++next_id;
    conns[id] = Entry{base, ip, true};
    ++live;
    ++per_ip[ip];
  }
  run(id);
}

Server::Server(std::shared_ptr<const Router> router, ServerOptions opts, asio::io_context& io)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(opts), io)) {}

Server::~Server() {
  if (!impl_) return;
  bool serving;
  {
    std::lock_guard lk(impl_->mu);
    serving = impl_->started && !impl_->acceptor_closed;
  }
  if (serving) (void)Shutdown(Clock::now() + 5s);
  impl_->shutting = true;
  impl_->workers.Join();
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

std::size_t Server::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

Result<> Server::Start() {
  auto impl = impl_;
  {
    std::lock_guard lk(impl->mu);
    if (impl->started) return Fail("http: server already serving");
    if (impl->shutting.load() || !impl->acceptor.is_open()) return Fail("http: Server closed");
    impl->started = true;
  }
  asio::co_spawn(impl->strand, impl->AcceptLoop(impl), asio::detached);
  return {};
}

Result<> Server::Shutdown(Clock::time_point deadline) {
  auto impl = impl_;
  impl->shutting = true;
  bool started;
  {
    std::lock_guard lk(impl->mu);
    started = impl->started;
  }
  if (!started) {
    // Nothing runs on the I/O context yet: close here.
    beast::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard lk(impl->mu);
    impl->acceptor_closed = true;
    return {};
  }
  asio::post(impl->strand, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (auto& c : impl->Snapshot()) c->Drain();
    std::lock_guard lk(impl->mu);
    impl->acceptor_closed = true;
    impl->cv.notify_all();
  });
  std::unique_lock lk(impl->mu);
  bool drained = impl->cv.wait_until(lk, deadline, [&] { return impl->acceptor_closed && impl->conns.empty(); });
  lk.unlock();
  if (drained) return {};
  // Past the deadline: close what is left; blocked handler calls give up.
  for (auto& c : impl->Snapshot()) {
    c->ForceClose();
    c->MarkDead();
  }
  return Fail("context deadline exceeded");
}

std::string ServeRaw(const Router& router, std::string_view bytes, const ServerOptions& opts,
                     std::string_view remote_addr) {
  asio::io_context io(1);
  std::string out;
  // The caller's router outlives the call.
  auto host = std::make_shared<detail::Host>(std::shared_ptr<const Router>(&router, [](const Router*) {}), opts);
  auto conn = std::make_shared<detail::Conn<detail::MemoryStream>>(
      host, detail::MemoryStream(io.get_executor(), bytes, &out), std::string(remote_addr), false);
  asio::co_spawn(io, conn->Run(conn), asio::detached);
  conn.reset();
  io.run();
  host->workers.Join();
  return out;
}

}  // namespace corvane::web::http
