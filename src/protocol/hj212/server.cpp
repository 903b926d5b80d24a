/*
 * Runs a listening socket and its connections as Boost.Asio coroutines on the one io_context that
 * Serve drives, so session state needs no locks. The accept loop turns each connection into a
 * Session, whose reader cuts the stream into lines and takes each through verify, decode and a
 * dispatch on the command code. A time request starts a coroutine of its own, which sends a packet
 * and sleeps until the reader puts the answers into its Pending. Stop may come from another task,
 * so it posts the closing to the io_context; a session leaves the server's map once its reader has
 * ended.
 */
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/link.h"
#include "protocol/hj212/hj212.h"
#include "util/time.h"

namespace corvane::protocol::hj212 {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
// Errors come back as values instead of exceptions, so a cancelled operation resumes its coroutine
// and the checks there decide how it ends.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// The size of one read, not a limit on a line: longer lines gather in the reader's `data`.
constexpr size_t kReadBuffer = 4096;
// A line with its line end may hold this many bytes.
constexpr size_t kMaxLine = 64 * 1024;
constexpr std::string_view kClosed = "use of closed network connection";

// IPv6 addresses get brackets to keep the port apart, as in "[::1]:9000".
std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// An exception_ptr has no text of its own, so it is rethrown and caught here. It must not be null;
// the completion handlers test it first.
std::string FaultText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

std::string_view Trimmed(std::string_view packet) {
  while (!packet.empty() && (packet.back() == '\n' || packet.back() == '\r')) packet.remove_suffix(1);
  return packet;
}

// What the sessions of one server share.
struct Context {
  LineLogger logger;
  std::function<bool()> tracing;
  // Not owned. With null, uploads are still acknowledged when asked but go nowhere.
  ClientHandler* handler = nullptr;
  SessionOptions opts;

  // Callers with a costly argument, such as masked text, ask this first: logf skips the
  // formatting, but its arguments are evaluated before it runs.
  bool Logging() const { return logger && (!tracing || tracing()); }
  template <typename... A>
  void logf(fmt::format_string<A...> f, A&&... a) const {
    if (Logging()) logger(fmt::format(f, std::forward<A>(a)...));
  }
};

// One connection. Its coroutines interleave only at co_await, so code after one must test closed_
// again. Shared ownership keeps the object alive while a coroutine runs, even after the server's
// map has let it go.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using OnEnd = std::function<void(Session*)>;

  // The executors come from sock_, not from the moved-from parameter, which works because sock_ is
  // declared before the members that use it.
  Session(tcp::socket sock, std::shared_ptr<const Context> ctx, OnEnd on_end)
      : sock_(std::move(sock)),
        ctx_(std::move(ctx)),
        on_end_(std::move(on_end)),
        idle_(sock_.get_executor()),
        write_deadline_(sock_.get_executor()),
        write_lock_(sock_.get_executor(), 1) {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    // Kept as text because a closed socket can no longer name its peer.
    if (!ec) remote_ = EndpointText(ep);
  }

  // Starts the reading and, with a positive idle time-out, the idle timer.
  void Start() {
    // Needs an owning shared_ptr to exist already, so this cannot be done in the constructor.
    auto self = shared_from_this();
    auto ex = sock_.get_executor();
    if (ctx_->opts.IdleTimeout > std::chrono::milliseconds::zero()) {
      idle_armed_ = true;
      // Set before the watcher starts: on a timer without an expiry the first wait would end at
      // once and pass for an idle close.
      idle_.expires_after(ctx_->opts.IdleTimeout);
      asio::co_spawn(ex, watchIdle(), [self](std::exception_ptr e) {
        if (e) self->ctx_->logf("idle timer fault: {}", FaultText(e));
      });
    }
    asio::co_spawn(ex, scan(), [self](std::exception_ptr e) {
      if (e) self->ctx_->logf("session fault: {}", FaultText(e));
      // Runs however the reading ended. Close wakes the requests still waiting, on_end_ drops the
      // server's share, and `self` keeps the object valid until this handler returns.
      self->Close();
      if (self->on_end_) self->on_end_(self.get());
    });
  }

  // Closes the connection and ends every wait of the session.
  void Close() {
    if (closed_) return;
    // Set before anything is cancelled, because the woken coroutines tell a close from a time-out
    // by this flag.
    closed_ = true;
    idle_armed_ = false;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    idle_.cancel();
    write_deadline_.cancel();
    // cancel fails the writers already queued, close those that come later.
    write_lock_.cancel();
    write_lock_.close();
    for (auto& [qn, p] : correl_) p->signal.cancel();
  }

 private:
  // A pending request: its one-place answer slots and the timer its waits sleep on.
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : signal(ex) {}
    std::optional<std::string> QnRtn;
    std::optional<std::string> ExeRtn;
    asio::steady_timer signal;
  };
  using Slot = std::optional<std::string> Pending::*;

  awaitable<void> scan() {
    auto self = shared_from_this();
    std::array<char, kReadBuffer> buf;
    std::string data;
    std::string error;
    while (true) {
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf), kTuple);
      if (ec) {
        if (ec == asio::error::eof) {
          // The peer may end the stream without a last line end; what is left still counts as a
          // line.
          if (!data.empty()) co_await handleLine(DropCR(data));
        } else {
          error = closed_ ? std::string(kClosed) : ec.message();
        }
        break;
      }
      data.append(buf.data(), n);
      size_t start = 0;
      bool too_long = false;
      while (!closed_) {
        const size_t lf = data.find('\n', start);
        if (lf == std::string::npos) break;
        // The count includes the LF: 65535 characters and their LF make 65536 and pass, one more
        // does not.
        if (lf - start + 1 > kMaxLine) {
          too_long = true;
          break;
        }
        // The reading alone changes `data`, so the view stays valid while the line is handled.
        co_await handleLine(DropCR(std::string_view(data).substr(start, lf - start)));
        start = lf + 1;
      }
      // Handled lines are removed once per read; the start of an unfinished line stays for the
      // next one.
      data.erase(0, start);
      // 65536 bytes without an LF would come to at least 65537 with it, so the line is given up
      // before it ends.
      if (too_long || data.size() >= kMaxLine) {
        error = "token too long";
        break;
      }
      if (closed_) {
        error = std::string(kClosed);
        break;
      }
    }
    if (!error.empty()) ctx_->logf("scan new line error: {}", error);
  }

  static std::string_view DropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  awaitable<void> handleLine(std::string_view line) {
    // Any line restarts the idle time, even one that fails its check below. Moving the expiry
    // cancels the watcher's wait, and it sleeps again until the new one.
    if (idle_armed_) idle_.expires_after(ctx_->opts.IdleTimeout);
    if (ctx_->Logging()) ctx_->logf("recv {}", MaskPassword(line));
    if (auto v = verify(line); !v) {
      ctx_->logf("verify error: {}", v.error().What());
      co_return;
    }
    auto p = decode(line);
    if (!p) {
      ctx_->logf("decode error: {}", p.error().What());
      co_return;
    }
    Result<> r;
    // A fault in one packet, for example thrown by the upload handler, becomes a logged error, so
    // the reading goes on.
    try {
      r = co_await handleResponse(*p);
    } catch (...) {
      r = Failf("fault while handling {}: {}", p->CN, FaultText(std::current_exception()));
    }
    if (!r) ctx_->logf("response error: {}", r.error().What());
  }

  awaitable<Result<>> handleResponse(const ProtocolDataUnit& p) {
    Result<> result;
    // The acknowledgement goes out before the packet is acted on. If it fails, the error is kept
    // and the dispatch still runs, so an upload reaches the handler either way.
    if (p.Flag & 1) result = co_await sendAck(p);
    std::shared_ptr<Pending> pending;
    // Answers are matched by QN; 9011 and 9012 without a pending request are ignored below.
    if (auto it = correl_.find(p.QN); it != correl_.end()) pending = it->second;
    if (p.CN == "1013") {
      // The reply waits for its answers beside the reading: they arrive through it.
      if (requests_ >= ctx_->opts.MaxPending) co_return Failf("too many pending requests: {}", requests_);
      // Given back in the completion handler, which also runs after an exception. With MaxPending
      // 8, a ninth time request is refused while eight still wait.
      ++requests_;
      auto self = shared_from_this();
      // DateAdjust takes its texts by value, since `p` lives in the frame of handleLine and is
      // gone while the request still waits.
      asio::co_spawn(sock_.get_executor(), DateAdjust(p.ST, p.MN, p.PW), [self](std::exception_ptr e, Result<> r) {
        --self->requests_;
        if (e) r = Fail(FaultText(e));
        if (!r) self->ctx_->logf("response error: {}", r.error().What());
      });
    } else if (p.CN == "2011" || p.CN == "2021") {
      // Called inside the reading, on the thread that all sessions share, so everything waits
      // until the handler returns.
      if (ctx_->handler) ctx_->handler->OnDataUpload(p);
    } else if (p.CN == "9011" && pending) {
      auto m = p.CP.ToMap();
      auto it = m.find("QnRtn");
      if (it == m.end()) co_return Fail("invalid response: QnRtn code not found");
      deliver(*pending, &Pending::QnRtn, std::move(it->second));
    } else if (p.CN == "9012" && pending) {
      auto m = p.CP.ToMap();
      auto it = m.find("ExeRtn");
      if (it == m.end()) co_return Fail("invalid response: ExeRtn code not found");
      deliver(*pending, &Pending::ExeRtn, std::move(it->second));
    }
    co_return result;
  }

  // A value for a slot that still holds an unread one is dropped.
  static void deliver(Pending& p, Slot slot, std::string value) {
    if (p.*slot) return;
    p.*slot = std::move(value);
    // Wakes await if it sleeps. Otherwise nothing is lost, since await looks at the slot before it
    // sleeps.
    p.signal.cancel();
  }

  awaitable<Result<>> sendAck(const ProtocolDataUnit& p) {
    ProtocolDataUnit ack;
    ack.QN = p.QN;
    ack.ST = "91";
    ack.CN = "9014";
    ack.PW = p.PW;
    ack.MN = p.MN;
    // Both values have bit 0 clear, so the acknowledgement does not ask for one in turn.
    ack.Flag = ctx_->opts.Version == "2017" ? 4 : 0;
    const std::string packet = encode(ack);
    if (ctx_->Logging()) ctx_->logf("send {}", MaskPassword(Trimmed(packet)));
    co_return co_await write(packet);
  }

  awaitable<Result<>> DateAdjust(std::string st, std::string mn, std::string pw) {
    ProtocolDataUnit p;
    p.CN = "1012";
    p.ST = std::move(st);
    p.MN = std::move(mn);
    p.PW = std::move(pw);
    p.Flag = ctx_->opts.Version == "2017" ? 5 : 1;
    p.CP.Groups.push_back({{"SystemTime", Time::Now().Format("%Y%m%d%H%M%S")}});
    co_return co_await sendRequest(std::move(p));
  }

  // A request number from the clock (14 digits and the milliseconds), unique among the
  // pending requests.
  std::string NewQN() const {
    Time t = Time::Now();
    std::string qn = t.Format("%Y%m%d%H%M%S%L");
    // Steps on by 1 ms while the number is taken: if one ending in 123 is pending, 124 is tried
    // next.
    while (correl_.contains(qn)) {
      t = t.Add(std::chrono::milliseconds(1));
      qn = t.Format("%Y%m%d%H%M%S%L");
    }
    return qn;
  }

  // Sends the packet, then waits for a QnRtn and an ExeRtn of "1". With Retry 3 and Timeout 10 s a
  // silent logger gets the packet five times, first and after each of four waits; a fifth wait
  // then ends in "timeout", after about 50 s.
  awaitable<Result<>> sendRequest(ProtocolDataUnit p) {
    auto self = shared_from_this();
    p.QN = NewQN();
    const std::string packet = encode(p);
    const std::string trace = ctx_->Logging() ? MaskPassword(Trimmed(packet)) : std::string();
    ctx_->logf("send {}", trace);
    if (auto r = co_await write(packet); !r) co_return r;

    auto pending = std::make_shared<Pending>(sock_.get_executor());
    correl_.insert_or_assign(p.QN, pending);
    struct Forget {
      Session* s;
      std::string qn;
      // Takes the request out of correl_ on every way out, early errors included. `self` is
      // declared earlier and so destroyed later, which keeps the session valid here.
      ~Forget() { s->correl_.erase(qn); }
    } forget{this, p.QN};

    if (p.Flag & 1) {
      for (int attempt = 0; attempt <= ctx_->opts.Retry; ++attempt) {
        auto v = co_await await(*pending, &Pending::QnRtn);
        // await returns none for a time-out and for a close alike, so this is tested before a
        // resend.
        if (closed_) co_return Fail(std::string(kClosed));
        if (v) {
          if (*v != "1") co_return Failf("QnRtn Error {}", *v);
          break;
        }
        ctx_->logf("send {}", trace);
        if (auto r = co_await write(packet); !r) co_return r;
      }
    }
    // Reached also when no QnRtn came: an ExeRtn of "1" alone makes the request succeed. One that
    // arrived during the first stage is still in its slot and is taken at once.
    auto v = co_await await(*pending, &Pending::ExeRtn);
    if (closed_) co_return Fail(std::string(kClosed));
    if (!v) co_return Fail("timeout");
    if (*v != "1") co_return Failf("ExeRtn Error {}", *v);
    co_return Result<>{};
  }

  // Takes the slot's value, waiting up to Timeout for it; none on time-out or close.
  awaitable<std::optional<std::string>> await(Pending& p, Slot slot) {
    // Fixed once, so an early wake, such as an ExeRtn arriving while QnRtn is awaited, does not
    // prolong the wait.
    const auto deadline = Clock::now() + ctx_->opts.Timeout;
    while (true) {
      if (p.*slot) {
        // A moved-from optional still counts as holding a value; without the reset, deliver would
        // drop the next answer.
        std::optional<std::string> v = std::move(p.*slot);
        (p.*slot).reset();
        co_return v;
      }
      if (closed_ || Clock::now() >= deadline) co_return std::nullopt;
      // Woken early by a delivery to either slot, or by the close.
      p.signal.expires_at(deadline);
      co_await p.signal.async_wait(kTuple);
    }
  }

  // One packet at a time, each within Timeout; a write past it closes the session (a partial
  // packet would corrupt the stream).
  awaitable<Result<>> write(const std::string& packet) {
    auto self = shared_from_this();
    if (closed_) co_return Fail(fmt::format("write tcp {}: {}", remote_, kClosed));
    // Completes at once when the place is free, else when the writer before gives it back. Close
    // may end the wait, hence the second test of closed_.
    auto [lock_ec] = co_await write_lock_.async_send(error_code{}, kTuple);
    if (lock_ec || closed_) co_return Fail(fmt::format("write tcp {}: {}", remote_, kClosed));
    // An expired timer whose handler is already queued can no longer be cancelled. The number
    // tells that handler that its write is over, so it does not close the session during the next
    // one.
    const uint64_t gen = ++write_gen_;
    if (ctx_->opts.Timeout > std::chrono::milliseconds::zero()) {
      write_deadline_.expires_after(ctx_->opts.Timeout);
      write_deadline_.async_wait([weak = weak_from_this(), gen](error_code ec) {
        auto s = weak.lock();
        if (ec || !s || s->write_gen_ != gen || s->closed_) return;
        s->ctx_->logf("write tcp {}: i/o timeout", s->remote_);
        s->Close();
      });
    }
    // The buffer only refers to the text, so the caller must keep `packet` until this returns.
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(packet), kTuple);
    ++write_gen_;
    write_deadline_.cancel();
    // Lets the next queued writer in; after a close the channel is shut and its waiters are
    // cancelled.
    if (!closed_) write_lock_.try_receive([](error_code) {});
    if (ec) co_return Fail(fmt::format("write tcp {}: {}", remote_, closed_ ? std::string(kClosed) : ec.message()));
    co_return Result<>{};
  }

  awaitable<void> watchIdle() {
    auto self = shared_from_this();
    while (idle_armed_ && !closed_) {
      co_await idle_.async_wait(kTuple);
      if (!idle_armed_ || closed_) co_return;
      // A received line moves the expiry (and wakes this wait); only a real expiry closes.
      if (idle_.expiry() <= Clock::now()) {
        closeIdle();
        co_return;
      }
    }
  }

  void closeIdle() {
    idle_armed_ = false;
    ctx_->logf("closing connection due to idle timeout: {}", net::DurationText(ctx_->opts.IdleTimeout));
    Close();
  }

  tcp::socket sock_;
  std::shared_ptr<const Context> ctx_;
  OnEnd on_end_;
  std::string remote_;
  asio::steady_timer idle_;
  bool idle_armed_ = false;
  asio::steady_timer write_deadline_;
  uint64_t write_gen_ = 0;
  // The write lock: one place, taken by a send and given back by a receive.
  asio::experimental::channel<void(error_code)> write_lock_;
  // Pending requests by QN: entered and removed by sendRequest, looked up by handleResponse, woken
  // by Close.
  std::map<std::string, std::shared_ptr<Pending>> correl_;
  size_t requests_ = 0;
  bool closed_ = false;
};

}  // namespace

// The state behind Server. Serve and the posted closing hold shares of it, so it outlives a Server
// destroyed while serving.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer pause{io};
  std::shared_ptr<Context> ctx;
  std::string ip;
  int port = 0;
  size_t max_sessions = 64;

  std::mutex mu;  // serving, stopped
  bool serving = false;
  bool stopped = false;
  std::atomic<bool> running{false};
  // Mirrors sessions.size() for Sessions(), which other tasks may call while the map belongs to
  // the serving task.
  std::atomic<size_t> count{0};
  std::map<Session*, std::shared_ptr<Session>> sessions;  // the serving task only

  awaitable<void> accept() {
    auto self = shared_from_this();
    std::chrono::milliseconds backoff{0};
    while (true) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      // Tested before `ec`, because closing the acceptor also completes the accept with an error,
      // and that must end the loop instead of being retried.
      if (!running || !acceptor.is_open()) co_return;
      if (ec) {
        // Accept errors (out of descriptors, say) pause the accepting, longer each time.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        // The pauses run 5, 10, 20 ms and so on to 640, then stay at 1000; a successful accept
        // starts over.
        ctx->logf("accept error: {}; retrying in {}", ec.message(), net::DurationText(backoff));
        pause.expires_after(backoff);
        // CloseAll cancels this wait, so Stop need not sit out the pause.
        co_await pause.async_wait(kTuple);
        if (!running) co_return;
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      if (sessions.size() >= max_sessions) {
        error_code ignored;
        auto ep = sock.remote_endpoint(ignored);
        ctx->logf("too many sessions ({}): connection from {} closed", max_sessions, EndpointText(ep));
        sock.close(ignored);
        continue;
      }
      // Weak, because Impl owns the session through the map and the session owns this callback; a
      // strong pointer would form a cycle.
      std::weak_ptr<Impl> weak = self;
      auto s = std::make_shared<Session>(std::move(sock), ctx, [weak](Session* ended) {
        if (auto impl = weak.lock()) {
          impl->sessions.erase(ended);
          impl->count = impl->sessions.size();
        }
      });
      sessions.emplace(s.get(), s);
      count = sessions.size();
      s->Start();
    }
  }

  // In the serving task.
  void CloseAll() {
    error_code ec;
    acceptor.close(ec);
    pause.cancel();
    // The copy holds each session while it is closed. The map itself is cleared by the callbacks
    // as the readers end.
    auto open = sessions;
    for (auto& [p, s] : open) s->Close();
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::shared_ptr<Server>> Server::NewServer(std::string_view ip, int port, ClientHandler* handler,
                                                  ServerOptions options) {
  const std::string address = fmt::format("{}:{}", ip, port);
  auto impl = std::make_shared<Impl>();
  if (port < 0 || port > 65535) return Failf("listen tcp {}: invalid port", address);
  error_code ec;
  // Text that is no literal address sets `ec` and is looked up as a host name; the first result is
  // used.
  asio::ip::address addr = ip.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(ip, ec);
  if (ec) {
    tcp::resolver resolver(impl->io);
    auto res = resolver.resolve(std::string(ip), std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || res.empty()) return Fail(net::NetworkError(fmt::format("listen tcp {}: lookup {}: {}", address, ip, ec.message())));
    addr = res.begin()->endpoint().address();
  }
  const tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  // Each step runs only while `ec` is clear, so the message gives the first failure. reuse_address
  // has to be set before bind to have an effect on it.
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(net::NetworkError(fmt::format("listen tcp {}: {}", address, ec.message())));
  // Asked of the socket, since the system replaces port 0 by one it picks.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->ip = std::string(ip);
  impl->max_sessions = options.MaxSessions;
  auto ctx = std::make_shared<Context>();
  ctx->logger = std::move(options.Logger);
  ctx->tracing = std::move(options.Tracing);
  ctx->handler = handler;
  ctx->opts = std::move(options.Session);
  impl->ctx = std::move(ctx);
  return std::make_shared<Server>(std::move(impl));
}

Result<> Server::Serve() {
  auto impl = impl_;
  {
    std::lock_guard lk(impl->mu);
    // A second call during serving returns at once too, without an error.
    if (impl->stopped || impl->serving) return {};
    impl->serving = true;
    impl->running = true;
  }
  // After an exception here the sessions would keep io.run busy with no listener; closing them
  // lets Serve return.
  asio::co_spawn(impl->io, impl->accept(), [impl](std::exception_ptr e) {
    if (!e) return;
    impl->ctx->logf("accept fault: {}", FaultText(e));
    impl->CloseAll();
  });
  // Returns once the listener and every session are closed.
  impl->io.run();
  std::lock_guard lk(impl->mu);
  impl->serving = false;
  impl->running = false;
  return {};
}

void Server::Stop() {
  auto impl = impl_;
  std::lock_guard lk(impl->mu);
  if (impl->stopped) return;
  impl->stopped = true;
  impl->running = false;
  // Nobody runs the io_context, so a posted closing would not be carried out; the acceptor is
  // closed right here. Holding mu keeps Serve from starting in between.
  if (!impl->serving) {
    error_code ec;
    impl->acceptor.close(ec);
    return;
  }
  // Sockets and map belong to the serving task, so the closing is handed to it and Stop returns
  // without waiting.
  asio::post(impl->io, [impl] { impl->CloseAll(); });
}

bool Server::Running() const { return impl_->running; }
const std::string& Server::IP() const { return impl_->ip; }
int Server::Port() const { return impl_->port; }
size_t Server::Sessions() const { return impl_->count; }

}  // namespace corvane::protocol::hj212
