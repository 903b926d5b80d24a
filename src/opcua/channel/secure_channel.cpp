/*
 * Runs an OPC UA secure channel over a transport connection, for the client and the server end. An
 * OPN exchange settles the policy, nonces and first token; then ReadLoop decodes chunks, assembles
 * messages and hands them to a waiting Request or to the server's on_request callback. Outgoing
 * chunks go through one queue drained by WriteLoop, except the client's first OPN, which is
 * written directly. Loops, timers and callers share the Private state without a lock, so whatever
 * touches it must run on the strand. An established channel ends through Shutdown, which takes
 * effect once.
 */
#include "opcua/channel/secure_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::opcua::channel {

namespace st = ua::status;
using secure::StatusOf;
using secure::UaError;
using MSM = ua::MessageSecurityMode;

namespace {

// Completion errors come back as values, so a cancelled timer wait resumes normally instead of
// throwing. The wake-ups in WriteLoop and Request depend on that.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// This is 86,400,000 ms, one day: a client that receives nothing for that long gives up its
// channel.
constexpr Millis kClientIdle{24 * 3600 * 1000};

struct Token {
  uint32_t id = 0;
  secure::SymmetricKeys send, recv;
  SteadyClock::time_point created;
  uint32_t lifetime_ms = 0;
  // The lifetime is widened before the multiplication, which could overflow 32 bits. A lifetime of
  // 3,600,000 ms is accepted until 4,500,000 ms after creation.
  bool Expired(SteadyClock::time_point now) const {
    // Messages are accepted for a quarter of the lifetime past its end (Part 4 5.5.2).
    return now > created + Millis(static_cast<int64_t>(lifetime_ms) * 5 / 4);
  }
};

// A request waiting for its reply. The timer is both time-out and wake-up signal: whoever settles
// the request stores result first and then cancels the timer, so an empty result after the wait
// means that time ran out.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<Result<std::string>> result;
};

// The type id that starts a service message, and the rest.
Result<std::pair<uint32_t, std::string_view>> SplitMessage(std::string_view m) {
  ua::Decoder d(m);
  ua::NodeId id;
  d.Read(id);
  if (!d.Ok() || id.ns != 0 || id.type != ua::IdType::Numeric)
    return Fail(UaError(st::BadDecodingError, "message without a numeric type id"));
  // The second half is a view into m, so the caller must keep the message alive while using it.
  return std::pair{id.numeric, m.substr(d.Position())};
}

// Turns a service fault into an error carrying the peer's status code, so callers see either the
// expected type or a failure. A fault that cannot itself be decoded is reported as
// BadDecodingError.
template <typename T>
Result<T> DecodeAs(std::string_view m) {
  auto s = SplitMessage(m);
  if (!s) return Fail(s.error());
  if (s->first == ua::ServiceFault::kBinaryId) {
    auto f = ua::Decode<ua::ServiceFault>(s->second);
    uint32_t code = f ? f->response_header.service_result.code : st::BadDecodingError;
    return Fail(UaError(code, "service fault " + ua::StatusCode(code).Name()));
  }
  if (s->first != T::kBinaryId) return Fail(UaError(st::BadUnknownResponse, "unexpected message type"));
  auto v = ua::Decode<T>(s->second);
  if (!v) return Fail(UaError(st::BadDecodingError, v.error().What()));
  return v;
}

// Reads the policy URI of an OPN chunk before its security is known.
std::string PeekPolicy(std::string_view raw) {
  // The URI follows 12 bytes of header: message type and chunk flag (4), size (4) and channel id
  // (4). The string limit bounds what an unverified length field can make the decoder read.
  if (raw.size() < 12) return {};
  ua::DecodeLimits lim;
  lim.max_string_length = 256;
  ua::Decoder d(raw.substr(12), lim);
  std::string uri;
  d.Read(uri);
  return d.Ok() ? uri : std::string();
}

}  // namespace

struct SecureChannel::Private {
  Private(asio::any_io_executor ex, std::shared_ptr<transport::Connection> c, bool srv)
      : strand(ex), conn(std::move(c)), server(srv), wake(ex), renew_timer(ex), assembler(secure::Limits{}) {}

  asio::any_io_executor strand;
  std::shared_ptr<transport::Connection> conn;
  bool server;
  secure::ChunkCodec codec;
  secure::Limits limits;
  Millis timeout{10000};
  bool open = false;
  // Makes Shutdown leave the connection open while chunks are queued; WriteLoop closes it after
  // the last one.
  bool close_after_flush = false;
  // Set by the first Shutdown; once present, further calls to Shutdown and FailWithError do
  // nothing.
  std::optional<Error> closed_reason;
  std::function<void(const Error&)> on_closed;

  // Tokens: the one we send with, and every one we still accept.
  Token current;
  std::vector<Token> accepted;
  std::optional<Token> issued_unused;  // server: renewed, switched to once the client uses it
  uint32_t next_token = 0;

  // Writing: chunks in wire order.
  std::deque<std::string> queue;
  asio::steady_timer wake;
  bool writer_running = false;

  // Client
  ClientChannelOptions copt;
  std::map<uint32_t, std::shared_ptr<Pending>> pending;
  uint32_t next_request_id = 1;
  // Kept from OpnRequest until the response arrives, because the keys are derived from both
  // nonces.
  std::string client_nonce;
  asio::steady_timer renew_timer;
  // Request id of the renewal in flight; an OPN response that does not match it ends the channel.
  std::optional<uint32_t> renew_request;

  // Server
  ServerChannelOptions sopt;
  secure::Assembler assembler;
};

SecureChannel::SecureChannel(asio::any_io_executor strand, std::shared_ptr<transport::Connection> conn, bool server)
    : p_(std::make_unique<Private>(strand, std::move(conn), server)) {}

// ReadLoop and WriteLoop hold shared references, so this runs only after both are gone. It also
// closes the connection when Open fails halfway.
SecureChannel::~SecureChannel() {
  if (p_->conn) p_->conn->Close();
}

bool SecureChannel::IsOpen() const { return p_->open; }
const secure::SecurityConfig& SecureChannel::Security() const { return p_->codec.sec; }
uint32_t SecureChannel::ChannelId() const { return p_->codec.channel_id; }
uint32_t SecureChannel::TokenId() const { return p_->current.id; }
uint32_t SecureChannel::RevisedLifetime() const { return p_->current.lifetime_ms; }
std::string SecureChannel::Remote() const { return p_->conn ? p_->conn->Remote() : std::string(); }
asio::any_io_executor SecureChannel::Executor() const { return p_->strand; }
const secure::Limits& SecureChannel::Limits() const { return p_->limits; }
void SecureChannel::SetOnClosed(std::function<void(const Error&)> f) { p_->on_closed = std::move(f); }

namespace {

// Free functions over the private state keep the coroutines' captures explicit.
using Self = std::shared_ptr<SecureChannel>;

}  // namespace

// ---------------------------------------------------------------- shared machinery

struct ChannelOps {
  static SecureChannel::Private& P(const Self& s) { return *s->p_; }

  // Ends the channel for one reason, which each waiting request receives as its error. Later calls
  // return at once, so the first reason wins and the callbacks run a single time.
  static void Shutdown(const Self& s, const Error& why) {
    auto& p = P(s);
    if (p.closed_reason) return;
    p.closed_reason = why;
    p.open = false;
    for (auto& [id, pend] : p.pending) {
      pend->result = Result<std::string>(std::unexpected(why));
      // Cancelling only schedules the waiting coroutine and does not resume it here, so Request
      // cannot erase from the map during this loop. Request holds its own reference to the entry,
      // which therefore survives the clear below.
      pend->timer.cancel();
    }
    p.pending.clear();
    p.renew_timer.cancel();
    // With a flush pending the connection stays open and WriteLoop closes it once the queue is
    // empty; otherwise unsent chunks are dropped.
    if (!p.close_after_flush || p.queue.empty()) {
      p.queue.clear();
      p.conn->Close();
    }
    p.wake.cancel();
    if (p.on_closed) {
      auto f = std::move(p.on_closed);
      f(why);
    }
    if (p.server && p.sopt.on_closed) {
      auto f = std::move(p.sopt.on_closed);
      f(s);
    }
  }

  // Appends chunks and makes sure a writer will see them, by starting one or waking the idle one.
  // An empty list is useful too: after a shutdown it gets the queue flushed and the connection
  // closed.
  static void Enqueue(const Self& s, std::vector<std::string> chunks) {
    auto& p = P(s);
    for (auto& c : chunks) p.queue.push_back(std::move(c));
    if (!p.writer_running) {
      p.writer_running = true;
      asio::co_spawn(p.strand, WriteLoop(s), [s](std::exception_ptr e) {
        P(s).writer_running = false;
        if (e) Shutdown(s, UaError(st::BadInternalError, "channel writer failed"));
      });
    } else {
      // If the writer is in the middle of a write, no wait is cancelled, but it looks at the queue
      // again before it sleeps.
      p.wake.cancel();
    }
  }

  // The single writer: one chunk is written at a time, so chunks reach the wire in queue order.
  static asio::awaitable<void> WriteLoop(Self s) {
    auto& p = P(s);
    for (;;) {
      if (p.queue.empty()) {
        if (p.close_after_flush || p.closed_reason) {
          p.conn->Close();
          break;
        }
        // The wait has no deadline of its own; Enqueue or Shutdown ends it by cancelling the
        // timer. Nothing suspends between the empty check and the wait, so no wake-up is lost on
        // the strand.
        p.wake.expires_at(SteadyClock::time_point::max());
        co_await p.wake.async_wait(kTuple);
        continue;
      }
      // The chunk leaves the queue before the write suspends, because Shutdown may clear the queue
      // in the meantime.
      std::string bytes = std::move(p.queue.front());
      p.queue.pop_front();
      auto r = co_await p.conn->Write(std::move(bytes), p.timeout);
      if (!r) {
        p.queue.clear();
        Shutdown(s, r.error());
        break;
      }
    }
  }

  // Sends an ERR and ends the channel once it is written (server side).
  static void FailWithError(const Self& s, const Error& e) {
    auto& p = P(s);
    if (p.closed_reason) return;
    // The ERR must be queued before Shutdown, which would find an empty queue and close the
    // connection at once. It goes behind responses already waiting, and the final Enqueue gets all
    // of them written.
    p.queue.push_back(transport::EncodeError(StatusOf(e), e.Message()));
    p.close_after_flush = true;
    Shutdown(s, e);
    Enqueue(s, {});
  }

  // Encodes with the current token's send keys. Callers queue the chunks without suspending in
  // between, so that the wire order is the encoding order.
  static Result<std::vector<std::string>> EncodeMsg(const Self& s, std::string_view type, uint32_t request_id,
                                                    std::string_view message) {
    auto& p = P(s);
    return p.codec.EncodeSymmetric(type, p.current.id, p.current.send, request_id, message, p.limits);
  }

  // Finds the token named by a chunk, and on the server also completes a renewal. With token 1
  // current and 2 issued, the first chunk naming 2 makes it current and moves 1 to accepted, where
  // late chunks still find it. The pointer refers to channel state, so use it before that state
  // changes.
  static const Token* FindToken(SecureChannel::Private& p, uint32_t id) {
    auto now = SteadyClock::now();
    if (p.current.id == id && !p.current.Expired(now)) return &p.current;
    if (p.issued_unused && p.issued_unused->id == id) {
      // The client has moved to the renewed token: send with it from now on.
      p.accepted.push_back(p.current);
      p.current = *p.issued_unused;
      p.issued_unused.reset();
      return &p.current;
    }
    for (const auto& t : p.accepted)
      if (t.id == id && !t.Expired(now)) return &t;
    return nullptr;
  }

  // Reads until the channel ends; dispatches service messages.
  static asio::awaitable<void> ReadLoop(Self s) {
    auto& p = P(s);
    while (p.open) {
      // The server waits as long as the token could still be accepted, plus one time-out: a
      // lifetime of 60,000 ms and a time-out of 10,000 ms give 85,000 ms.
      Millis idle = p.server ? Millis(static_cast<int64_t>(p.current.lifetime_ms) * 5 / 4) + p.timeout : kClientIdle;
      auto m = co_await p.conn->Read(idle);
      // The channel may have been shut down during the read; whatever arrived is then dropped.
      if (!p.open) break;
      if (!m) {
        Shutdown(s, m.error());
        break;
      }
      // A view into m, which lives in this coroutine's frame and so outlasts the awaited
      // ServerOpn.
      std::string_view raw = *m;
      if (raw.starts_with("ERR")) {
        Shutdown(s, transport::DecodeError(raw));
        break;
      }
      if (raw.starts_with("OPN")) {
        auto r = p.server ? co_await ServerOpn(s, raw, false) : ClientRenewed(s, raw);
        if (!r) {
          if (p.server) {
            FailWithError(s, r.error());
          } else {
            Shutdown(s, r.error());
          }
          break;
        }
        continue;
      }
      auto h = secure::PeekHeader(raw);
      if (!h) {
        p.server ? FailWithError(s, h.error()) : Shutdown(s, h.error());
        break;
      }
      if (h->channel_id != p.codec.channel_id) {
        auto e = UaError(st::BadTcpSecureChannelUnknown, "message for another secure channel");
        p.server ? FailWithError(s, e) : Shutdown(s, e);
        break;
      }
      // The keys come from the token the chunk names, not simply the current one, since chunks
      // sent before a renewal can arrive after it.
      const Token* t = FindToken(p, h->token_id);
      if (!t) {
        auto e = UaError(st::BadSecureChannelTokenUnknown, "security token unknown or expired");
        p.server ? FailWithError(s, e) : Shutdown(s, e);
        break;
      }
      auto c = p.codec.DecodeSymmetric(raw, t->recv);
      if (c) {
        // The sequence number is checked only after decoding has succeeded, so a chunk that fails
        // to decode does not reach CheckSequence.
        if (auto q = p.codec.CheckSequence(c->sequence); !q) c = std::unexpected(q.error());
      }
      if (!c) {
        p.server ? FailWithError(s, c.error()) : Shutdown(s, c.error());
        break;
      }
      if (c->type == "CLO") {
        Shutdown(s, UaError(st::BadSecureChannelClosed, "peer closed the secure channel"));
        break;
      }
      // Copied now because the chunk is moved into the assembler next, and the id is still needed
      // to find the request.
      uint32_t request_id = c->request_id;
      auto whole = p.assembler.Add(std::move(*c));
      if (!whole) {
        if (p.server) {
          // A message over the limits is refused whole; the channel stays usable.
          if (StatusOf(whole.error()) == st::BadTcpMessageTooLarge) {
            FailWithError(s, whole.error());
            break;
          }
          continue;
        }
        // On the client a failed assembly ends only the request it belongs to. An id that is no
        // longer pending, for example after a time-out, is ignored.
        if (auto it = p.pending.find(request_id); it != p.pending.end()) {
          it->second->result = Result<std::string>(std::unexpected(whole.error()));
          it->second->timer.cancel();
        }
        continue;
      }
      // No error but no message either: more chunks must follow.
      if (!*whole) continue;
      if (p.server) {
        if (p.sopt.on_request) p.sopt.on_request(s, request_id, std::move(**whole));
      } else if (auto it = p.pending.find(request_id); it != p.pending.end()) {
        it->second->result = std::move(**whole);
        it->second->timer.cancel();
      }
    }
  }

  // The coroutine holds a reference to the channel, so dropping the caller's handle does not end
  // it; it lives at least until ReadLoop returns.
  static void StartReader(const Self& s) {
    auto& p = P(s);
    asio::co_spawn(p.strand, ReadLoop(s), [s](std::exception_ptr e) {
      if (e) Shutdown(s, UaError(st::BadInternalError, "channel reader failed"));
    });
  }

  // ---------------------------------------------------------------- client side

  static ua::OpenSecureChannelRequest OpnRequest(SecureChannel::Private& p, ua::SecurityTokenRequestType type) {
    ua::OpenSecureChannelRequest req;
    req.request_header.timestamp = ua::DateTime::Now();
    req.request_header.request_handle = p.next_request_id;
    req.request_header.timeout_hint = static_cast<uint32_t>(p.timeout.count());
    req.request_type = type;
    req.security_mode = p.codec.sec.Secured() ? p.codec.sec.mode : MSM::None;
    // Each OPN gets a fresh nonce, so a renewed token has new keys. This overwrites the previous
    // nonce, which the current token no longer needs.
    p.client_nonce = p.codec.sec.Secured() ? secure::RandomBytes(p.codec.sec.policy->nonce_length) : std::string();
    req.client_nonce = ua::ByteString(p.client_nonce);
    req.requested_lifetime = p.copt.requested_lifetime_ms;
    return req;
  }

  // Installs the token from an issue or renew response. Checks come first, so a refused response
  // leaves the present token and keys in place.
  static Result<> ApplyOpnResponse(SecureChannel::Private& p, const ua::OpenSecureChannelResponse& r) {
    const auto& pol = *p.codec.sec.policy;
    if (pol.none) {
      if (r.security_token.token_id == 0) return Fail(UaError(st::BadSecureChannelTokenUnknown, "no security token"));
    } else if (r.server_nonce.size() != pol.nonce_length) {
      return Fail(UaError(st::BadNonceInvalid, "server nonce of the wrong length"));
    }
    Token t;
    t.id = r.security_token.token_id;
    t.lifetime_ms = r.security_token.revised_lifetime;
    t.created = SteadyClock::now();
    if (!pol.none) {
      // The argument order mirrors the server's: what the client sends with is derived exactly as
      // what the server receives with, and the other way round.
      t.send = secure::DeriveKeys(pol, r.server_nonce, p.client_nonce);
      t.recv = secure::DeriveKeys(pol, p.client_nonce, r.server_nonce);
    }
    // An id of 0 means there is no earlier token yet. The two latest old tokens are kept: when
    // token 4 arrives, 1 is dropped and 2 and 3 remain.
    if (p.current.id) p.accepted.push_back(p.current);
    while (p.accepted.size() > 2) p.accepted.erase(p.accepted.begin());
    p.current = t;
    p.codec.channel_id = r.security_token.channel_id;
    return {};
  }

  // Handles an OPN that arrives on an open client channel. It must answer the renewal in flight;
  // success installs the token and schedules the next renewal, so renewals form a chain. The
  // caller shuts the channel down on failure.
  static Result<> ClientRenewed(const Self& s, std::string_view raw) {
    auto& p = P(s);
    auto c = p.codec.DecodeOpn(raw);
    if (!c) return Fail(c.error());
    if (auto q = p.codec.CheckSequence(c->sequence); !q) return q;
    if (!p.renew_request || c->request_id != *p.renew_request)
      return Fail(UaError(st::BadUnknownResponse, "unexpected OPN response"));
    p.renew_request.reset();
    auto r = DecodeAs<ua::OpenSecureChannelResponse>(c->body);
    if (!r) return Fail(r.error());
    if (auto a = ApplyOpnResponse(p, *r); !a) return a;
    ScheduleRenew(s);
    return {};
  }

  static void ScheduleRenew(const Self& s) {
    auto& p = P(s);
    if (!p.copt.renew || !p.open || p.current.lifetime_ms == 0) return;
    // Renewal starts at three quarters of the lifetime: 3,600,000 ms gives 2,700,000 ms, leaving a
    // quarter for the exchange before the token's nominal end.
    p.renew_timer.expires_after(Millis(static_cast<int64_t>(p.current.lifetime_ms) * 3 / 4));
    // A weak reference, so a waiting timer does not keep the channel alive. Shutdown cancels the
    // timer, which shows up here as ec.
    p.renew_timer.async_wait([w = std::weak_ptr<SecureChannel>(s)](boost::system::error_code ec) {
      auto s = w.lock();
      if (ec || !s || !P(s).open) return;
      auto& p = P(s);
      uint32_t id = p.next_request_id++;
      auto req = OpnRequest(p, ua::SecurityTokenRequestType::Renew);
      auto chunk = p.codec.EncodeOpn(id, secure::EncodeMessage(req));
      if (!chunk) {
        Shutdown(s, chunk.error());
        return;
      }
      p.renew_request = id;
      Enqueue(s, {std::move(*chunk)});
    });
  }

  // Connects and performs the first OPN exchange in line, before any reader or writer exists, so
  // it may use the connection directly. On an early return the last reference to the channel goes
  // away, and with it the connection.
  static asio::awaitable<Result<Self>> Open(asio::any_io_executor strand, std::string url, ClientChannelOptions o) {
    auto conn = co_await transport::Connection::Connect(strand, url, o.limits, o.timeout);
    if (!conn) co_return Fail(conn.error());
    auto s = std::make_shared<SecureChannel>(strand, *conn, false);
    auto& p = P(s);
    p.copt = o;
    p.timeout = o.timeout;
    p.limits = (*conn)->Limits();
    p.assembler = secure::Assembler(p.limits);
    p.codec.sec = o.security;
    if (!p.codec.sec.Secured()) {
      // Nothing is presented over None; the remote certificate reflects what the channel proved.
      p.codec.sec.mode = MSM::None;
      p.codec.sec.remote_cert = {};
    }
    uint32_t id = p.next_request_id++;
    auto req = OpnRequest(p, ua::SecurityTokenRequestType::Issue);
    auto chunk = p.codec.EncodeOpn(id, secure::EncodeMessage(req));
    if (!chunk) co_return Fail(chunk.error());
    auto w = co_await p.conn->Write(std::move(*chunk), o.timeout);
    if (!w) co_return Fail(w.error());
    auto m = co_await p.conn->Read(o.timeout);
    if (!m) co_return Fail(m.error());
    if (m->starts_with("ERR")) co_return Fail(transport::DecodeError(*m));
    auto c = p.codec.DecodeOpn(*m);
    if (!c) co_return Fail(c.error());
    if (auto q = p.codec.CheckSequence(c->sequence); !q) co_return Fail(q.error());
    if (c->request_id != id) co_return Fail(UaError(st::BadUnknownResponse, "OPN response to another request"));
    auto r = DecodeAs<ua::OpenSecureChannelResponse>(c->body);
    if (!r) co_return Fail(r.error());
    if (auto a = ApplyOpnResponse(p, *r); !a) co_return Fail(a.error());
    // Must precede the next two calls: ReadLoop runs only while open is set, and ScheduleRenew
    // returns at once without it.
    p.open = true;
    StartReader(s);
    ScheduleRenew(s);
    co_return s;
  }

  // Sends one message and suspends until ReadLoop delivers the reply, Shutdown fails it or the
  // time-out passes. Several requests can be in flight, told apart by request id.
  static asio::awaitable<Result<std::string>> Request(Self s, std::string message, Millis timeout) {
    auto& p = P(s);
    if (!p.open) co_return Fail(p.closed_reason ? *p.closed_reason : UaError(st::BadSecureChannelClosed, "secure channel closed"));
    uint32_t id = p.next_request_id++;
    // Skips 0 when the counter wraps: after 4,294,967,295 the next id is 1.
    if (p.next_request_id == 0) p.next_request_id = 1;
    auto chunks = EncodeMsg(s, "MSG", id, message);
    if (!chunks) co_return Fail(chunks.error());
    auto pend = std::make_shared<Pending>(p.strand);
    // Registered before the chunks are queued, so a reply or a shutdown can find the entry.
    p.pending[id] = pend;
    Enqueue(s, std::move(*chunks));
    pend->timer.expires_after(timeout);
    co_await pend->timer.async_wait(kTuple);
    p.pending.erase(id);
    // A stored result wins even if the timer expired at the same moment.
    if (pend->result) co_return std::move(*pend->result);
    co_return Fail(UaError(st::BadTimeout, "request timed out"));
  }

  // ---------------------------------------------------------------- server side

  static asio::awaitable<Result<>> ServerOpn(Self s, std::string_view raw, bool first) {
    auto& p = P(s);
    const auto& o = p.sopt;
    // The first OPN picks the policy, and it must be in the codec together with the certificate
    // and key before DecodeOpn can process the chunk. Renewals skip this and keep the policy
    // already set.
    if (first) {
      const secure::SecurityPolicy* pol = secure::FindPolicy(PeekPolicy(raw));
      bool offered = false;
      // Policies are compared by address, so entries in o.security must hold the same pointers
      // that FindPolicy returns.
      for (const auto& [op, mode] : o.security) offered = offered || op == pol;
      if (!pol || !offered) co_return Fail(UaError(st::BadSecurityPolicyRejected, "security policy not offered"));
      p.codec.sec.policy = pol;
      if (!pol->none) {
        p.codec.sec.local_cert = o.certificate;
        p.codec.sec.local_key = o.key;
      }
    }
    auto c = p.codec.DecodeOpn(raw);
    if (!c) co_return Fail(c.error());
    if (auto q = p.codec.CheckSequence(c->sequence); !q) co_return Fail(q.error());
    if (first && !p.codec.sec.policy->none && o.validate_client) {
      // Runs after DecodeOpn, as nothing earlier here sets remote_cert. An error with only the
      // general BadUnexpectedError status is reported as BadCertificateUntrusted; a more specific
      // status is passed on.
      if (auto v = o.validate_client(p.codec.sec.remote_cert); !v)
        co_return Fail(UaError(StatusOf(v.error()) == st::BadUnexpectedError ? st::BadCertificateUntrusted
                                                                             : StatusOf(v.error()),
                               v.error().What()));
    }
    auto req = DecodeAs<ua::OpenSecureChannelRequest>(c->body);
    if (!req) co_return Fail(req.error());
    const auto& pol = *p.codec.sec.policy;
    // Under the None policy the client's requested mode is ignored.
    MSM mode = pol.none ? MSM::None : req->security_mode;
    if (first) {
      if (req->request_type != ua::SecurityTokenRequestType::Issue)
        co_return Fail(UaError(st::BadRequestTypeInvalid, "first OPN must issue a token"));
      bool offered = false;
      for (const auto& [op, m] : o.security) offered = offered || (op == &pol && (pol.none || m == mode));
      if (!offered || (!pol.none && mode == MSM::None))
        co_return Fail(UaError(st::BadSecurityModeRejected, "security mode not offered"));
      p.codec.sec.mode = mode;
    } else {
      if (req->request_type != ua::SecurityTokenRequestType::Renew)
        co_return Fail(UaError(st::BadRequestTypeInvalid, "an open channel can only renew its token"));
      if (!pol.none && mode != p.codec.sec.mode)
        co_return Fail(UaError(st::BadSecurityModeRejected, "security mode changed on renew"));
    }
    if (!pol.none && req->client_nonce.size() != pol.nonce_length)
      co_return Fail(UaError(st::BadNonceInvalid, "client nonce of the wrong length"));
    Token t;
    // The first id is 1, which leaves 0 for "no token".
    t.id = ++p.next_token;
    t.created = SteadyClock::now();
    // A request of 0 means the longest lifetime. With limits of 10 s and 1 h, for example, 0 gives
    // 1 h and 5 s gives 10 s.
    t.lifetime_ms = std::clamp(req->requested_lifetime ? req->requested_lifetime : o.max_lifetime_ms,
                               o.min_lifetime_ms, o.max_lifetime_ms);
    std::string server_nonce = pol.none ? std::string() : secure::RandomBytes(pol.nonce_length);
    if (!pol.none) {
      t.send = secure::DeriveKeys(pol, req->client_nonce, server_nonce);
      t.recv = secure::DeriveKeys(pol, server_nonce, req->client_nonce);
    }
    ua::OpenSecureChannelResponse resp;
    resp.response_header.timestamp = ua::DateTime::Now();
    resp.response_header.request_handle = req->request_header.request_handle;
    resp.security_token.channel_id = p.codec.channel_id;
    resp.security_token.token_id = t.id;
    resp.security_token.created_at = ua::DateTime::Now();
    resp.security_token.revised_lifetime = t.lifetime_ms;
    resp.server_nonce = ua::ByteString(server_nonce);
    auto chunk = p.codec.EncodeOpn(c->request_id, secure::EncodeMessage(resp));
    if (!chunk) co_return Fail(chunk.error());
    if (first) {
      p.current = t;
    } else {
      // Old tokens stay accepted until they expire; at most a few are kept.
      if (p.issued_unused) p.accepted.push_back(*p.issued_unused);
      // The server keeps sending with the old token until FindToken sees the client use this one,
      // since the client cannot decode with the new keys before it has the response.
      p.issued_unused = t;
      while (p.accepted.size() > 2) p.accepted.erase(p.accepted.begin());
    }
    Enqueue(s, {std::move(*chunk)});
    co_return Result<>{};
  }

  // Runs a server channel from the hello to its end; the caller awaits it for the whole lifetime.
  // If the hello or the first read fails, it returns without sending an ERR.
  static asio::awaitable<void> Serve(std::shared_ptr<transport::Connection> conn, asio::any_io_executor strand,
                                     ServerChannelOptions o, uint32_t channel_id) {
    auto s = std::make_shared<SecureChannel>(strand, conn, true);
    auto& p = P(s);
    p.timeout = o.timeout;
    p.codec.channel_id = channel_id;
    auto hello = co_await conn->AcceptHello(o.limits, o.timeout);
    if (!hello) co_return;
    p.limits = conn->Limits();
    p.assembler = secure::Assembler(p.limits);
    // The options are moved only after the hello has used o.limits; ServerOpn and ReadLoop read
    // them from sopt.
    p.sopt = std::move(o);
    auto m = co_await conn->Read(p.timeout);
    if (!m) co_return;
    if (!m->starts_with("OPN")) {
      FailWithError(s, UaError(st::BadTcpMessageTypeInvalid, "expected OPN"));
    } else if (auto r = co_await ServerOpn(s, *m, true); !r) {
      FailWithError(s, r.error());
    } else {
      p.open = true;
      co_await ReadLoop(s);
    }
    // Let queued responses and an ERR reach the wire before the channel ends.
    while (p.writer_running) {
      // Looks every 5 ms whether the writer is done. It does finish, because the channel has been
      // shut down by now and WriteLoop stops once its queue is empty.
      asio::steady_timer t(p.strand, Millis(5));
      co_await t.async_wait(kTuple);
    }
    Shutdown(s, p.closed_reason ? *p.closed_reason : UaError(st::BadSecureChannelClosed, "channel ended"));
  }
};

asio::awaitable<Result<std::shared_ptr<SecureChannel>>> SecureChannel::Open(asio::any_io_executor strand, std::string url,
                                                                            ClientChannelOptions o) {
  co_return co_await ChannelOps::Open(strand, std::move(url), std::move(o));
}

asio::awaitable<Result<std::string>> SecureChannel::Request(std::string message, Millis timeout) {
  co_return co_await ChannelOps::Request(shared_from_this(), std::move(message), timeout);
}

asio::awaitable<void> SecureChannel::Serve(std::shared_ptr<transport::Connection> conn, asio::any_io_executor strand,
                                           ServerChannelOptions o, uint32_t channel_id) {
  co_await ChannelOps::Serve(std::move(conn), strand, std::move(o), channel_id);
}

// Sends a response under the id of its request, and does nothing once the channel is closed.
// Unlike Close it does not switch to the strand, so it must be called there.
void SecureChannel::Send(uint32_t request_id, std::string message) {
  auto s = shared_from_this();
  if (!p_->open) return;
  auto chunks = ChannelOps::EncodeMsg(s, "MSG", request_id, message);
  if (!chunks) {
    // A response too large for the client's limits becomes a fault the client can read.
    if (secure::StatusOf(chunks.error()) == st::BadRequestTooLarge) {
      ua::ServiceFault f;
      f.response_header.timestamp = ua::DateTime::Now();
      f.response_header.service_result = st::BadResponseTooLarge;
      chunks = ChannelOps::EncodeMsg(s, "MSG", request_id, secure::EncodeMessage(f));
    }
    if (!chunks) return ChannelOps::FailWithError(s, chunks.error());
  }
  ChannelOps::Enqueue(s, std::move(*chunks));
}

// Can be called off the strand: the work is dispatched to it, with a shared reference that keeps
// the channel alive until then. Closing again does nothing.
void SecureChannel::Close() {
  asio::dispatch(p_->strand, [s = shared_from_this()] {
    auto& p = *s->p_;
    if (!p.open) return;
    if (!p.server) {
      ua::CloseSecureChannelRequest req;
      req.request_header.timestamp = ua::DateTime::Now();
      // A client announces the end with a CLO, queued before Shutdown so that it is flushed. If
      // encoding fails, the channel closes without it.
      auto chunks = ChannelOps::EncodeMsg(s, "CLO", p.next_request_id++, secure::EncodeMessage(req));
      if (chunks) {
        for (auto& c : *chunks) p.queue.push_back(std::move(c));
      }
    }
    p.close_after_flush = true;
    ChannelOps::Shutdown(s, UaError(st::BadSecureChannelClosed, "secure channel closed"));
    ChannelOps::Enqueue(s, {});
  });
}

}  // namespace corvane::opcua::channel
