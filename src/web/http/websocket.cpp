// The server's websocket (plain and TLS) on Beast. Every operation runs on the connection's
// executor; the blocking calls of the handler threads wait for their completion.
#include <chrono>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "web/http/server_internal.h"

namespace corvane::web::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Handler threads call the public methods; most go through Blocking, which posts the work to the
// executor and waits. The stream, both timers and the fields marked "executor only" are touched
// there and need no lock. Write and Ping hold write_mu_ until they complete, because Beast allows
// one write at a time and they share write_timer_. Read takes no lock, so only one thread may read
// at a time.
template <typename Stream>
class WsImpl final : public ServerWebSocket {
 public:
  WsImpl(Stream&& s, std::string remote, std::shared_ptr<WsCloser> closer)
      : ws_(std::move(s)),
        remote_(std::move(remote)),
        closer_(std::move(closer)),
        read_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()) {
    // Runs on the connection's executor (MakeWebsocket is called there).
    closer_->close = [this] { CloseNow(); };
    // Messages are limited to 1 MiB until SetReadLimit changes it; a longer one makes the read
    // fail.
    ws_.read_message_max(1u << 20);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    // Beast's own idle timeout is off, so after the handshake only the deadlines kept by the two
    // timers limit an operation.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // Beast calls this from within a read, so pongs are noticed only while a Read is running.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && pong_) pong_(std::string_view(payload.data(), payload.size()));
    });
  }

  // The stored closer captures this, so it is cleared on the executor, where it is also called,
  // before the object goes away. The wait keeps the local promise alive for the posted task; once
  // dead is set that task won't run, and the wait ends.
  ~WsImpl() override {
    if (closer_->dead) return;
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(ws_.get_executor(), [this, &done] {
      closer_->close = nullptr;
      CloseNow();
      done.set_value();
    });
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (closer_->dead) return;
    }
  }

  Result<> Handshake(const Request& r, const Headers& extra) override {
    // The upgrade request in Beast's form: only its header matters to the handshake.
    websocket::request_type req;
    try {
      req.method_string(r.method);
      req.target(r.target);
      req.version(r.version);
      // insert keeps repeated fields of the same name, where set would replace them.
      for (const auto& [name, value] : r.headers.All()) req.insert(name, value);
    } catch (const std::exception& e) {
      return Failf("websocket: {}", e.what());  // a field too large for Beast's header
    }
    Headers copy = extra;
    auto ec = Blocking([this, &req, copy](auto done) {
      // The stream stores the decorator and calls it when it builds the response, so the lambda
      // owns its copy of the headers.
      ws_.set_option(websocket::stream_base::decorator([copy](websocket::response_type& res) {
        for (const auto& [name, value] : copy.All()) {
          // The 101 reply has no body for these two to describe.
          if (EqualFold(name, "Content-Type") || EqualFold(name, "Content-Length")) continue;
          res.set(name, value);
        }
      }));
      // The server has already read the request from the wire, so it is passed in and Beast
      // doesn't read it again.
      ws_.async_accept(req, [done](beast::error_code e) { done(e); });
    });
    if (ec) return Failf("websocket: {}", ec.message());
    return {};
  }

  Result<std::string> Read(MessageType* type) override {
    std::string out;
    bool text = true;
    auto ec = Blocking([this, &out, &text](auto done) {
      // Armed before the read starts, so the deadline covers the whole wait for a message.
      ArmRead();
      ws_.async_read(rbuf_, [this, done, &out, &text](beast::error_code e, std::size_t) {
        reading_ = false;
        read_timer_.cancel();
        if (!e) {
          out = beast::buffers_to_string(rbuf_.data());
          text = ws_.got_text();
        }
        // Empties the buffer after success and failure alike; otherwise the next message would be
        // appended to this one.
        rbuf_.consume(rbuf_.size());
        done(e);
      });
    });
    if (ec) {
      // Checked first because the timer ends the read by closing the socket, and ec then holds
      // only the error that follows from that. The flag is never reset, as the connection is gone.
      if (read_expired_) return Fail("websocket: read deadline exceeded");
      Error e(fmt::format("websocket: {}", ec.message()));
      // The code lets callers tell a regular close by the peer from a broken connection.
      if (ec == websocket::error::closed) e.WithCode(std::string(kCodePeerClosed));
      return Fail(std::move(e));
    }
    if (type) *type = text ? MessageType::Text : MessageType::Binary;
    return out;
  }

  Result<> Write(std::string_view data, MessageType type) override {
    std::lock_guard lk(write_mu_);
    auto ec = Blocking([this, data, type](auto done) {
      ArmWrite();
      ws_.text(type == MessageType::Text);
      // The data isn't copied; the caller's memory stays valid because the caller waits in
      // Blocking.
      ws_.async_write(asio::buffer(data.data(), data.size()), [this, done](beast::error_code e, std::size_t) {
        write_timer_.cancel();
        done(e);
      });
    });
    if (ec) return Failf("websocket: {}", write_expired_ ? std::string("write deadline exceeded") : ec.message());
    return {};
  }

  Result<> Ping(std::string_view payload) override {
    std::lock_guard lk(write_mu_);
    std::string p(payload.substr(0, 125));  // a control frame carries at most 125 bytes
    // Success means the ping was sent. The answer arrives separately, through the pong handler.
    auto ec = Blocking([this, p](auto done) {
      ArmWrite();
      ws_.async_ping(websocket::ping_data(p.c_str()), [this, done](beast::error_code e) {
        write_timer_.cancel();
        done(e);
      });
    });
    if (ec) return Failf("websocket: {}", ec.message());
    return {};
  }

  void Close(uint16_t code, std::string_view reason) override {
    // Only tries the lock: when a Write or Ping is stuck, waiting for it could take forever. The
    // close frame is then left out and the socket is closed directly, which ends the stuck call
    // with an error.
    std::unique_lock lk(write_mu_, std::try_to_lock);
    if (lk.owns_lock() && !closer_->dead) {
      std::string r(reason.substr(0, 123));  // 125 bytes of a control frame less the 2-byte code
      write_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      (void)Blocking([this, code, r](auto done) {
        // After a finished closing handshake there is nothing left to send, so this counts as
        // success.
        if (!ws_.is_open()) {
          done(beast::error_code{});
          return;
        }
        ArmWrite();
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), r), [this, done](beast::error_code e) {
          write_timer_.cancel();
          done(e);
        });
      });
    }
    if (closer_->dead) return;
    (void)Blocking([this](auto done) {
      // Runs whether or not the handshake succeeded, so the socket is closed in either case.
      CloseNow();
      done(beast::error_code{});
    });
  }

  void SetReadLimit(std::size_t bytes) override {
    (void)Blocking([this, bytes](auto done) {
      ws_.read_message_max(bytes);
      done(beast::error_code{});
    });
  }

  // Doesn't wait for the executor. A Read already under way gets the new deadline at once, since
  // its timer is armed again.
  void SetReadDeadline(TimePoint t) override {
    asio::post(ws_.get_executor(), [this, t] {
      read_deadline_ = t;
      if (reading_) ArmRead();
    });
  }

  // Takes effect at the next ArmWrite; a write already running keeps the deadline it started with.
  void SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(deadline_mu_);
    write_deadline_ = t;
  }

  // The handler runs on the executor, so calling a blocking method of this socket from it would
  // wait for the executor it is holding up.
  void SetPongHandler(std::function<void(std::string_view)> fn) override {
    (void)Blocking([this, fn = std::move(fn)](auto done) mutable {
      pong_ = std::move(fn);
      done(beast::error_code{});
    });
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  // Posts init to the executor and waits for the completion it reports.
  template <typename Init>
  beast::error_code Blocking(Init init) {
    if (closer_->dead) return asio::error::operation_aborted;
    // Shared with the completion, which may still hold the promise after this call has given up.
    // init must report exactly once, because a second set_value throws.
    auto pr = std::make_shared<std::promise<beast::error_code>>();
    auto fut = pr->get_future();
    asio::post(ws_.get_executor(), [init = std::move(init), pr]() mutable {
      init([pr](beast::error_code ec) { pr->set_value(ec); });
    });
    // Wakes every 100 ms to look at dead, since a stopped executor would never complete the
    // future.
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (closer_->dead) return asio::error::operation_aborted;
    }
    return fut.get();
  }

  // On the executor: (re)arms the read deadline; when it passes the connection is closed.
  void ArmRead() {
    reading_ = true;
    // A cancelled wait ends with an error code and returns early, so the old deadline doesn't
    // close the connection. A default TimePoint means no deadline, and one already past fires at
    // once.
    read_timer_.cancel();
    if (read_deadline_ == TimePoint{}) return;
    read_timer_.expires_at(read_deadline_);
    read_timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      read_expired_ = true;
      CloseNow();
    });
  }

  void ArmWrite() {
    TimePoint d;
    {
      std::lock_guard lk(deadline_mu_);
      d = write_deadline_;
    }
    write_timer_.cancel();
    if (d == TimePoint{}) return;
    write_timer_.expires_at(d);
    write_timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      // Set before the socket is closed, so that the failing Write already sees the reason.
      write_expired_ = true;
      CloseNow();
    });
  }

  // Closes the TCP socket under any TLS layer, without a close frame. Pending operations then
  // complete with an error, which releases the handler threads waiting for them. Errors are
  // ignored and repeated calls do no harm. Must run on the executor.
  void CloseNow() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
    read_timer_.cancel();
    write_timer_.cancel();
  }

  // Declared before the timers, which take their executor from it during construction.
  websocket::stream<Stream> ws_;
  std::string remote_;
  std::shared_ptr<WsCloser> closer_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  beast::flat_buffer rbuf_;
  std::mutex write_mu_;
  // Separate from write_mu_, so that setting a deadline doesn't wait for a running Write.
  std::mutex deadline_mu_;
  TimePoint read_deadline_{};   // executor only
  TimePoint write_deadline_{};  // deadline_mu_
  bool reading_ = false;        // executor only
  // Atomic because the timers set them on the executor and handler threads read them.
  std::atomic<bool> read_expired_{false};
  std::atomic<bool> write_expired_{false};
  std::function<void(std::string_view)> pong_;  // executor only
};

}  // namespace

std::unique_ptr<ServerWebSocket> MakeWebsocket(PlainStream&& stream, std::string remote_addr,
                                               std::shared_ptr<WsCloser> closer) {
  return std::make_unique<WsImpl<PlainStream>>(std::move(stream), std::move(remote_addr), std::move(closer));
}

std::unique_ptr<ServerWebSocket> MakeWebsocket(TlsStream&& stream, std::string remote_addr,
                                               std::shared_ptr<WsCloser> closer) {
  return std::make_unique<WsImpl<TlsStream>>(std::move(stream), std::move(remote_addr), std::move(closer));
}

}  // namespace corvane::web::http::detail
