/*
 * Implements an OPC UA client: it opens a secure channel, creates and activates a session on it,
 * sends service calls, and runs subscriptions that survive a lost connection. Public coroutines
 * hop onto the client's strand, where the ClientOps functions work on the shared Impl state; calls
 * pass through Call and Raw, which stamp the request header and use the current channel. Publish
 * loops fetch notifications, fill sequence gaps and pass batches to the subscription's handler,
 * which may be a NotificationQueue feeding another thread. When the channel ends, a reconnect loop
 * opens a new session and makes the subscriptions again under the same local handles. The Sync
 * calls block on a future, so another thread has to be running the io_context.
 */
#include "opcua/client/client.h"

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "opcua/channel/secure_channel.h"

namespace corvane::opcua::client {

namespace st = ua::status;
using secure::StatusOf;
using secure::UaError;
using MSM = ua::MessageSecurityMode;

namespace {
// Makes an awaited operation return its error code as a value instead of throwing, so cancelling a
// timer simply resumes the coroutine waiting on it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kPublishers = 2;  // Publish requests kept at the server
}  // namespace

// The final return covers a value outside the enumerators. The views point at string literals, so
// they stay valid for the whole program.
std::string_view StateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::Closed: return "closed";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Reconnecting: return "reconnecting";
  }
  return "unknown";
}

// The type set here decides which branch IdentityToken takes and which of the endpoint's token
// policies it looks for; the other fields of the identity are read only in the matching branch.
Identity Identity::UserName(std::string user, std::string password) {
  Identity i;
  i.type = ua::UserTokenType::UserName;
  i.user_name = std::move(user);
  i.password = std::move(password);
  return i;
}

Identity Identity::X509(secure::Certificate cert, secure::PrivateKey key) {
  Identity i;
  i.type = ua::UserTokenType::Certificate;
  i.certificate = std::move(cert);
  i.key = std::move(key);
  return i;
}

// Picks the endpoint with the highest security_level among those matching the optional policy and
// mode; an empty policy or an unset mode matches anything. The result is a copy, so it does not
// depend on the list passed in.
Result<ua::EndpointDescription> SelectEndpoint(const std::vector<ua::EndpointDescription>& endpoints,
                                               std::string_view policy, std::optional<MSM> mode) {
  if (endpoints.empty()) return Fail("server has no endpoints");
  std::vector<const ua::EndpointDescription*> ranked;
  for (const auto& e : endpoints) ranked.push_back(&e);
  // The stable sort keeps the server's order between equal levels: with levels 1, 3, 3 the second
  // entry is tried first, then the third, then the first.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](auto* a, auto* b) { return a->security_level > b->security_level; });
  std::string uri;
  if (!policy.empty()) {
    // A policy may be given by a name FindPolicy knows or as a full URI. Text it does not know is
    // compared with the endpoint URIs as it stands, so it can still match an endpoint.
    const auto* p = secure::FindPolicy(policy);
    uri = p ? std::string(p->uri) : std::string(policy);
  }
  for (const auto* e : ranked) {
    if (!uri.empty() && e->security_policy_uri != uri) continue;
    if (mode && e->security_mode != *mode) continue;
    return *e;
  }
  return Fail("no endpoint with security policy " + std::string(policy.empty() ? "any" : policy) + " and mode " +
              (mode ? std::to_string(static_cast<int>(*mode)) : std::string("any")));
}

// ------------------------------------------------------------ notification queue

void NotificationQueue::Push(const Notification& n) { PushBatch(std::vector<Notification>{n}); }

// Takes the batch whole or drops it whole. cap_ limits the number of queued batches, not of
// notifications, while both counters count notifications: a batch of 50 uses one place and adds 50
// to delivered_ or dropped_. It does not wait for room, so a slow consumer cannot hold up the
// caller.
void NotificationQueue::PushBatch(std::vector<Notification>&& batch) {
  // Pop reads an element of the front batch without checking its size, so an empty batch must not
  // enter the queue.
  if (batch.empty()) return;
  {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= cap_) {
      dropped_ += batch.size();
      return;
    }
    delivered_ += batch.size();
    q_.push_back(std::move(batch));
  }
  // Notifying after the lock is released lets the woken thread take the mutex without waiting for
  // this one.
  cv_.notify_one();
}

// Returns one notification at a time from the batches, waiting up to the timeout. An empty result
// means either that the time ran out or that the queue was closed.
std::optional<Notification> NotificationQueue::Pop(Millis timeout) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, timeout, [&] { return !q_.empty() || closed_; }) || closed_) return std::nullopt;
  auto& front = q_.front();
  // front_ is the position of the next unread element in the first batch. For a batch of 3 it goes
  // 0, 1, 2; on reaching 3 the batch is removed and front_ starts again at 0 for the next one.
  Notification n = std::move(front[front_++]);
  if (front_ == front.size()) {
    q_.pop_front();
    front_ = 0;
  }
  return n;
}

// Ends the queue for good: waiting Pop calls return empty, unread notifications are counted as
// dropped, and later pushes are dropped too. A second call changes nothing.
void NotificationQueue::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    // Only the first batch can be partly read. With front_ at 2, a first batch of 5 and a second
    // of 4, this adds 3 + 4 = 7.
    for (size_t i = 0; i < q_.size(); ++i) dropped_ += q_[i].size() - (i == 0 ? front_ : 0);
    q_.clear();
    front_ = 0;
  }
  cv_.notify_all();
}

// Counts notifications accepted into the queue, not those popped. Ones that Close discards are
// therefore counted both here and in Dropped.
uint64_t NotificationQueue::Delivered() const {
  std::lock_guard l(mu_);
  return delivered_;
}

uint64_t NotificationQueue::Dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}

// The returned function holds a plain pointer to the queue, so the queue must outlive the
// subscription that calls it. The same goes for BatchHandler.
NotificationHandler NotificationQueue::Handler() {
  return [this](const Notification& n) { Push(n); };
}

NotificationBatchHandler NotificationQueue::BatchHandler() {
  return [this](std::vector<Notification>&& b) { PushBatch(std::move(b)); };
}

// ------------------------------------------------------------ discovery

namespace {

// Opens a short-lived channel for one request that needs no session, and closes it again. The
// header is filled in by hand because there is no client state to take a token or a request handle
// from.
template <typename Resp, typename Req>
asio::awaitable<Result<Resp>> Discover(asio::any_io_executor ex, std::string url, Req req, Millis timeout) {
  // A channel needs a strand of its own executor, so Open and Request are both spawned on this one
  // whatever executor the caller runs on.
  auto strand = asio::make_strand(ex);
  channel::ClientChannelOptions o;
  o.timeout = timeout;
  // The channel carries a single request, so renewing its token would serve no purpose.
  o.renew = false;
  auto ch = co_await asio::co_spawn(strand, channel::SecureChannel::Open(strand, url, o), asio::use_awaitable);
  if (!ch) co_return std::unexpected(ch.error());
  req.request_header.timestamp = ua::DateTime::Now();
  req.request_header.request_handle = 1;
  req.request_header.timeout_hint = static_cast<uint32_t>(timeout.count());
  auto raw = co_await asio::co_spawn(strand, (*ch)->Request(secure::EncodeMessage(req), timeout), asio::use_awaitable);
  (*ch)->Close();
  // The response is looked at only after Close, so the channel is closed whether the request
  // succeeded or failed.
  if (!raw) co_return std::unexpected(raw.error());
  co_return DecodeResponse<Resp>(*raw);
}

}  // namespace

asio::awaitable<Result<std::vector<ua::EndpointDescription>>> GetEndpoints(asio::any_io_executor ex, std::string url,
                                                                           Millis timeout) {
  ua::GetEndpointsRequest req;
  req.endpoint_url = url;
  auto r = co_await Discover<ua::GetEndpointsResponse>(ex, url, req, timeout);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->endpoints);
}

asio::awaitable<Result<std::vector<ua::ApplicationDescription>>> FindServers(asio::any_io_executor ex, std::string url,
                                                                             Millis timeout) {
  ua::FindServersRequest req;
  req.endpoint_url = url;
  auto r = co_await Discover<ua::FindServersResponse>(ex, url, req, timeout);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->servers);
}

// Blocks until the coroutine is done. Some other thread must be running io, otherwise nothing
// drives the coroutine and get() does not return.
Result<std::vector<ua::EndpointDescription>> GetEndpointsSync(asio::io_context& io, const std::string& url, Millis timeout) {
  return asio::co_spawn(io, GetEndpoints(io.get_executor(), url, timeout), asio::use_future).get();
}

Result<std::vector<ua::ApplicationDescription>> FindServersSync(asio::io_context& io, const std::string& url,
                                                                Millis timeout) {
  return asio::co_spawn(io, FindServers(io.get_executor(), url, timeout), asio::use_future).get();
}

// ------------------------------------------------------------ client state

struct Client::Impl {
  // The timer is built on the strand, so strand has to stay declared before reconnect_timer:
  // members are initialised in order of declaration.
  Impl(asio::io_context& i, ClientOptions opts)
      : io(i), strand(asio::make_strand(i)), o(std::move(opts)), reconnect_timer(strand) {}
  asio::io_context& io;
  // Serialises the work on this state. Fields that are neither atomic nor guarded by mu must only
  // be touched from here, and may have changed after any co_await.
  asio::any_io_executor strand;
  ClientOptions o;
  // Policy of the current endpoint, set by OpenSession. IdentityToken falls back to it when a user
  // token policy names no security policy of its own.
  const secure::SecurityPolicy* policy = &secure::PolicyNone();
  std::shared_ptr<channel::SecureChannel> ch;
  ua::NodeId session_id, auth_token;
  // Certificate that the client signs together with server_nonce, both for the session and for a
  // certificate identity.
  ua::ByteString session_server_certificate;
  // Latest nonce from the server, replaced by the CreateSession and ActivateSession responses.
  // Signatures and encrypted passwords must be built from the current value.
  std::string server_nonce;
  uint32_t handle = 0;
  // Written on the strand but atomic, so State can read it from any thread.
  std::atomic<ConnectionState> state{ConnectionState::Closed};
  // Set by Close and cleared by Connect. It tells the reconnect and publish loops to stop, and
  // marks a channel's end as intended.
  bool closing = false;
  // Allows automatic reconnecting only after a first success, so a failing first Connect reports
  // its error and starts no background loop.
  bool connected_once = false;
  // Keeps a second loop from starting when a channel opened by the running reconnect loop ends as
  // well.
  bool reconnect_running = false;
  std::atomic<uint64_t> reconnects{0};
  mutable std::mutex mu;  // guards presented (read from other threads)
  secure::Certificate presented;
  asio::steady_timer reconnect_timer;

  struct Item {
    MonitoredItemRequest req;
    // The server's id for the item, or 0 when the server refused it. A refused item keeps its
    // request and is tried again on the next reconnect.
    uint32_t server_id = 0;
  };
  struct Sub {
    SubscriptionSettings settings;
    NotificationBatchHandler handler;
    // Id in the current session; it is replaced after a reconnect, while the map key, which
    // callers hold, stays the same.
    uint32_t server_id = 0;
    // Highest sequence number handled so far. 0 means none yet, which switches off the gap check
    // for the first message.
    uint32_t last_sequence = 0;
    std::map<uint32_t, Item> items;  // by client handle
  };
  std::map<uint32_t, Sub> subs;  // by our handle
  // Item handles come from one counter for the whole client, so they are unique across
  // subscriptions and not just within one.
  uint32_t next_sub = 1, next_item = 1;
  // Acknowledgements waiting for the next Publish request. The publish loops share the list, so
  // whichever sends first carries them all.
  std::vector<ua::SubscriptionAcknowledgement> acks;
  // Number of publish loops running, raised before a loop is spawned and lowered when it
  // completes.
  int publishers = 0;
};

Client::Client(std::unique_ptr<Impl> s) : s_(std::move(s)) {}
Client::~Client() = default;

// The client must be owned by a shared_ptr from the start, because the public calls use
// shared_from_this to keep it alive while they run.
std::shared_ptr<Client> Client::Create(asio::io_context& io, ClientOptions o) {
  return std::make_shared<Client>(std::make_unique<Impl>(io, std::move(o)));
}

ConnectionState Client::State() const { return s_->state.load(); }
const ClientOptions& Client::Options() const { return s_->o; }
uint64_t Client::Reconnects() const { return s_->reconnects.load(); }
secure::Certificate Client::ServerCertificate() const {
  std::lock_guard l(s_->mu);
  return s_->presented;
}

// The client's operations, meant to run on the strand. The coroutines take Self by value, so the
// client stays alive while they are suspended even if the caller drops its own reference.
struct ClientOps {
  using Self = std::shared_ptr<Client>;
  using St = Client::Impl;
  static St& S(const Self& c) { return *c->s_; }

  // The token is null until a session has been created, as CreateSession requires. Handles are
  // counted up before use, so the first request carries 1.
  static ua::RequestHeader Header(St& s) {
    ua::RequestHeader h;
    h.authentication_token = s.auth_token;
    h.timestamp = ua::DateTime::Now();
    h.request_handle = ++s.handle;
    h.timeout_hint = static_cast<uint32_t>(s.o.request_timeout.count());
    return h;
  }

  // The one path by which session and service requests reach the channel. Encoding is left to a
  // callback because the header, with its token and handle, is known only here on the strand.
  static asio::awaitable<Result<std::string>> Raw(Self c, std::function<std::string(const ua::RequestHeader&)> encode,
                                                  Millis timeout) {
    auto& s = S(c);
    if (!s.ch || !s.ch->IsOpen()) co_return Fail(UaError(st::BadNotConnected, "not connected"));
    auto h = Header(s);
    // Replaces the default hint from Header, so the server is told the same timeout that the
    // channel waits for.
    h.timeout_hint = static_cast<uint32_t>(timeout.count());
    // The local reference keeps this channel alive through the wait, even if a reconnect puts
    // another one in s.ch meanwhile.
    auto ch = s.ch;
    std::string message = encode(h);
    co_return co_await ch->Request(std::move(message), timeout);
  }

  template <typename Resp, typename Req>
  static asio::awaitable<Result<Resp>> Call(Self c, Req req, Millis timeout) {
    // Capturing req by reference works because it lives in this coroutine's frame, which is
    // suspended until Raw has finished.
    std::function<std::string(const ua::RequestHeader&)> encode = [&req](const ua::RequestHeader& h) {
      req.request_header = h;
      return secure::EncodeMessage(req);
    };
    auto raw = co_await Raw(c, std::move(encode), timeout);
    if (!raw) co_return std::unexpected(raw.error());
    co_return DecodeResponse<Resp>(*raw);
  }

  template <typename Resp, typename Req>
  static asio::awaitable<Result<Resp>> Call(Self c, Req req) {
    co_return co_await Call<Resp>(c, std::move(req), S(c).o.request_timeout);
  }

  // ---- session

  static Result<ua::ExtensionObject> IdentityToken(St& s, ua::SignatureData& token_signature) {
    // Builds the user token for ActivateSession from the first token policy of the endpoint with
    // the identity's type. It reads s.server_nonce and s.session_server_certificate, so it must
    // run after the CreateSession response has been stored. token_signature is filled in only for
    // a certificate identity.
    const auto& id = s.o.identity;
    const ua::UserTokenPolicy* tp = nullptr;
    for (const auto& t : s.o.endpoint.user_identity_tokens)
      if (t.token_type == id.type) {
        tp = &t;
        break;
      }
    if (!tp) return Fail(UaError(st::BadIdentityTokenInvalid, "the endpoint offers no token of this identity type"));
    const secure::SecurityPolicy* tpol = tp->security_policy_uri.empty() ? s.policy : secure::FindPolicy(tp->security_policy_uri);
    if (!tpol) return Fail(UaError(st::BadSecurityPolicyRejected, "unknown user token policy " + tp->security_policy_uri));
    switch (id.type) {
      case ua::UserTokenType::Anonymous: return ua::Pack(ua::AnonymousIdentityToken{tp->policy_id});
      case ua::UserTokenType::UserName: {
        ua::UserNameIdentityToken t;
        t.policy_id = tp->policy_id;
        t.user_name = id.user_name;
        if (tpol->none) {
          if (s.o.warn) s.o.warn("OPC UA client: user-name password sent without encryption (security policy None)");
          t.password = ua::ByteString(id.password);
        } else {
          auto cert = secure::Certificate::FromDer(s.o.endpoint.server_certificate);
          if (!cert) return Fail(UaError(st::BadCertificateInvalid, "no server certificate to encrypt the password"));
          std::string plain;
          // The text to encrypt is a 4-byte little-endian length, the password and the server
          // nonce, where the length covers the last two. A password of 8 bytes and a nonce of 32
          // give 40, written as 28 00 00 00 in hex. The nonce ties the encrypted password to this
          // session.
          uint32_t n = static_cast<uint32_t>(id.password.size() + s.server_nonce.size());
          for (int i = 0; i < 4; ++i) plain += static_cast<char>(n >> (8 * i));
          plain += id.password;
          plain += s.server_nonce;
          auto enc = secure::RsaEncrypt(*cert, plain, tpol->asym_encrypt);
          if (!enc) return Fail(enc.error());
          t.password = ua::ByteString(*enc);
          t.encryption_algorithm = std::string(tpol->asym_encrypt_uri);
        }
        return ua::Pack(t);
      }
      case ua::UserTokenType::Certificate: {
        if (id.certificate.Empty() || id.key.Empty())
          return Fail(UaError(st::BadIdentityTokenInvalid, "certificate identity without certificate and key"));
        // Over None the token is still signed, with the common SHA-256 algorithm.
        const secure::SecurityPolicy* sp = tpol->none ? secure::FindPolicy("Basic256Sha256") : tpol;
        // Signing the server certificate and its latest nonce proves that the user holds the
        // private key, and the nonce keeps the signature from being valid for another session.
        auto sig = secure::RsaSign(id.key, s.session_server_certificate + s.server_nonce, sp->asym_sign);
        if (!sig) return Fail(sig.error());
        token_signature.algorithm = std::string(sp->asym_sign_uri);
        token_signature.signature = ua::ByteString(*sig);
        return ua::Pack(ua::X509IdentityToken{tp->policy_id, ua::ByteString(id.certificate.Der())});
      }
      default: return Fail(UaError(st::BadIdentityTokenInvalid, "unsupported identity type"));
    }
  }

  // Brings up a complete session in a fixed order: channel, CreateSession, check of the server's
  // signature, ActivateSession. Connect and ReconnectLoop both use it; it leaves s.state to them,
  // and makes no subscriptions.
  static asio::awaitable<Result<>> OpenSession(Self c) {
    auto& s = S(c);
    const auto* pol = secure::FindPolicy(s.o.endpoint.security_policy_uri);
    if (!pol) co_return Fail(UaError(st::BadSecurityPolicyRejected, "unknown policy " + s.o.endpoint.security_policy_uri));
    s.policy = pol;
    channel::ClientChannelOptions co;
    co.security.policy = pol;
    // Policy None allows no other mode, so the mode listed for the endpoint is used only with a
    // real policy.
    co.security.mode = pol->none ? MSM::None : s.o.endpoint.security_mode;
    co.limits = s.o.limits;
    co.timeout = s.o.request_timeout;
    co.requested_lifetime_ms = s.o.channel_lifetime_ms;
    if (!pol->none) {
      auto server = secure::Certificate::FromDer(s.o.endpoint.server_certificate);
      if (!server) co_return Fail(UaError(st::BadCertificateInvalid, "endpoint without a valid server certificate"));
      // Both are needed with a secured policy: the certificate is sent to the server, and the key
      // signs for the client.
      if (s.o.certificate.Empty() || s.o.key.Empty())
        co_return Fail(UaError(st::BadSecurityChecksFailed, "a secured endpoint needs a client certificate and key"));
      co.security.remote_cert = *server;
      co.security.local_cert = s.o.certificate;
      co.security.local_key = s.o.key;
    }
    auto ch = co_await channel::SecureChannel::Open(s.strand, s.o.url, co);
    if (!ch) co_return std::unexpected(ch.error());
    // Stored before CreateSession is sent, because Raw takes the channel from here.
    s.ch = *ch;
    // On a reconnect the old session's token is still set; CreateSession has to go out with a null
    // one.
    s.auth_token = ua::NodeId();
    {
      std::lock_guard l(s.mu);
      s.presented = s.ch->Security().remote_cert;
    }
    // The callback is held by the channel, which the client owns, so it takes a weak reference in
    // order not to keep the client alive. mine tells OnChannelClosed which channel has ended.
    std::weak_ptr<Client> w = c;
    auto mine = s.ch;
    s.ch->SetOnClosed([w, mine](const Error& why) {
      if (auto c = w.lock()) OnChannelClosed(c, mine, why);
    });

    ua::CreateSessionRequest cs;
    cs.client_description.application_uri = s.o.application_uri;
    cs.client_description.product_uri = s.o.product_uri;
    cs.client_description.application_name = ua::LocalizedText("en", s.o.application_name);
    cs.client_description.application_type = ua::ApplicationType::Client;
    cs.endpoint_url = s.o.endpoint.endpoint_url.empty() ? s.o.url : s.o.endpoint.endpoint_url;
    cs.session_name = s.o.session_name;
    // The server has to sign this nonce along with the client certificate, so a signature recorded
    // from an earlier session does not pass the check below.
    std::string client_nonce = secure::RandomBytes(32);
    cs.client_nonce = ua::ByteString(client_nonce);
    if (!s.o.certificate.Empty()) cs.client_certificate = ua::ByteString(s.o.certificate.Der());
    cs.requested_session_timeout = s.o.session_timeout_ms;
    auto created = co_await Call<ua::CreateSessionResponse>(c, cs);
    if (!created) {
      s.ch->Close();
      co_return std::unexpected(created.error());
    }
    if (!pol->none) {
      auto sc = secure::Certificate::FromDer(created->server_certificate);
      // The session must come from the same server that the channel was secured with; a different
      // or unreadable certificate ends the attempt.
      if (!sc || !(*sc == s.ch->Security().remote_cert)) {
        s.ch->Close();
        co_return Fail(UaError(st::BadCertificateInvalid, "session certificate differs from the secure channel's"));
      }
      // The server signs the client's certificate followed by the client's nonce, which proves
      // that it holds the key of its certificate. The order of the two parts must match on both
      // sides.
      if (!secure::RsaVerify(*sc, s.o.certificate.Der() + client_nonce, created->server_signature.signature,
                             pol->asym_sign)) {
        s.ch->Close();
        co_return Fail(UaError(st::BadApplicationSignatureInvalid, "server signature invalid"));
      }
    }
    // Kept only after the checks have passed. From here on Header sends the new token, which
    // ActivateSession needs in order to name the session.
    s.session_id = created->session_id;
    s.auth_token = created->authentication_token;
    s.server_nonce = created->server_nonce;
    // A server may leave the certificate out of its response; the one from the endpoint
    // description then takes its place in the signatures.
    s.session_server_certificate = created->server_certificate.empty() ? s.o.endpoint.server_certificate
                                                                       : created->server_certificate;

    ua::ActivateSessionRequest as;
    if (!pol->none) {
      // The client's counterpart to the server's signature: the server certificate followed by the
      // nonce just received.
      auto sig = secure::RsaSign(s.o.key, s.session_server_certificate + s.server_nonce, pol->asym_sign);
      if (!sig) co_return std::unexpected(sig.error());
      as.client_signature.algorithm = std::string(pol->asym_sign_uri);
      as.client_signature.signature = ua::ByteString(*sig);
    }
    as.locale_ids = {"en"};
    auto token = IdentityToken(s, as.user_token_signature);
    if (!token) {
      s.ch->Close();
      co_return std::unexpected(token.error());
    }
    as.user_identity_token = std::move(*token);
    auto activated = co_await Call<ua::ActivateSessionResponse>(c, as);
    if (!activated) {
      s.ch->Close();
      co_return std::unexpected(activated.error());
    }
    s.server_nonce = activated->server_nonce;
    co_return Result<>{};
  }

  // Runs when a channel has ended, and decides between a wanted close, a loss to recover from, and
  // an event to ignore.
  static void OnChannelClosed(const Self& c, const std::shared_ptr<channel::SecureChannel>& which, const Error&) {
    auto& s = S(c);
    // A channel that has since been replaced may report its end late; it must not disturb the
    // state of the new one.
    if (s.ch != which) return;
    if (s.closing) {
      s.state = ConnectionState::Closed;
      return;
    }
    // While connecting or reconnecting, the state is left alone, because the coroutine doing that
    // work sets it from its own result.
    if (s.state == ConnectionState::Connected) s.state = ConnectionState::Disconnected;
    if (s.connected_once && s.o.auto_reconnect && !s.reconnect_running) {
      s.reconnect_running = true;
      // The completion handler clears the flag as well, so a loop that ends with an exception does
      // not block later reconnects.
      asio::co_spawn(s.strand, ReconnectLoop(c), [c](std::exception_ptr) { S(c).reconnect_running = false; });
    }
  }

  // Retries without a limit until a session and its subscriptions stand again or the client is
  // closed. It waits the interval before each attempt, including the first.
  static asio::awaitable<void> ReconnectLoop(Self c) {
    auto& s = S(c);
    while (!s.closing) {
      s.state = ConnectionState::Disconnected;
      s.reconnect_timer.expires_after(s.o.reconnect_interval);
      co_await s.reconnect_timer.async_wait(kTuple);
      // Close cancels the timer, so the wait can end early; the flag tells that apart from a
      // normal expiry.
      if (s.closing) break;
      s.state = ConnectionState::Reconnecting;
      auto r = co_await OpenSession(c);
      // The attempt counts as successful only if the subscriptions are back too. Otherwise the
      // whole session is dropped and built anew.
      if (r) r = co_await Recreate(c);
      // Close may have run while the session was being opened, so the flag is checked again before
      // the state becomes Connected.
      if (s.closing) break;
      if (r) {
        s.state = ConnectionState::Connected;
        s.reconnects++;
        StartPublishers(c);
        break;
      }
      // Ends a half-built session, for example one whose subscriptions could not be made, so the
      // next round starts with a fresh channel.
      if (s.ch) s.ch->Close();
    }
    s.reconnect_running = false;
    if (s.closing) s.state = ConnectionState::Closed;
  }

  // Makes the subscriptions and their items again on a new session; the handles stay ours.
  static asio::awaitable<Result<>> Recreate(Self c) {
    auto& s = S(c);
    // Waiting acknowledgements name subscription ids and sequence numbers of the old session,
    // which mean nothing in the new one.
    s.acks.clear();
    for (auto& [handle, sub] : s.subs) {
      auto id = co_await CreateOnServer(c, sub.settings);
      if (!id) co_return std::unexpected(id.error());
      sub.server_id = *id;
      // Numbering starts afresh in the new subscription; keeping the old value would make the gap
      // check compare unrelated numbers.
      sub.last_sequence = 0;
      // CreateItems writes to sub.items, so it is given a separate copy of the requests. The
      // client handles are passed on unchanged, which keeps the caller's handles valid.
      std::vector<std::pair<uint32_t, MonitoredItemRequest>> items;
      for (auto& [ch, item] : sub.items) items.emplace_back(ch, item.req);
      auto r = co_await CreateItems(c, sub, items);
      if (!r) co_return std::unexpected(r.error());
    }
    co_return Result<>{};
  }

  static asio::awaitable<Result<>> Connect(Self c) {
    auto& s = S(c);
    // Calling it while connected succeeds at once and leaves the session as it is.
    if (s.state == ConnectionState::Connected) co_return Result<>{};
    s.closing = false;
    s.state = ConnectionState::Connecting;
    auto r = co_await OpenSession(c);
    if (!r) {
      // A client that was connected before reports Disconnected after a failed attempt, one that
      // never was reports Closed.
      s.state = s.connected_once ? ConnectionState::Disconnected : ConnectionState::Closed;
      co_return r;
    }
    s.state = ConnectionState::Connected;
    s.connected_once = true;
    // Has to follow the state change, as StartPublishers starts nothing unless the state is
    // Connected.
    StartPublishers(c);
    co_return Result<>{};
  }

  static asio::awaitable<void> Close(Self c) {
    auto& s = S(c);
    // Set before anything else, so that the channel's end below is taken as intended and starts no
    // reconnect.
    s.closing = true;
    // Wakes a reconnect loop that is waiting out its interval, so it can see the flag and finish.
    s.reconnect_timer.cancel();
    if (s.ch && s.ch->IsOpen()) {
      // Telling the server is a courtesy: the result is ignored and the wait is at most 3 seconds,
      // or less if request_timeout is shorter, so an unresponsive server cannot hold up closing
      // for long.
      ua::CloseSessionRequest req;
      req.delete_subscriptions = true;
      (void)co_await Call<ua::CloseSessionResponse>(c, req, std::min(s.o.request_timeout, Millis(3000)));
      s.ch->Close();
    }
    // The subscriptions are forgotten here, so a later Connect on the same client starts with
    // none.
    s.subs.clear();
    s.state = ConnectionState::Closed;
  }

  // ---- subscriptions

  static asio::awaitable<Result<uint32_t>> CreateOnServer(Self c, const SubscriptionSettings& set) {
    // Shared by CreateSubscription and Recreate. It returns only the server's id and records
    // nothing; tying the id to a local handle is up to the caller.
    ua::CreateSubscriptionRequest req;
    req.requested_publishing_interval = set.publishing_interval_ms;
    req.requested_lifetime_count = set.lifetime_count;
    req.requested_max_keep_alive_count = set.max_keep_alive_count;
    req.max_notifications_per_publish = set.max_notifications_per_publish;
    req.priority = set.priority;
    req.publishing_enabled = true;
    auto r = co_await Call<ua::CreateSubscriptionResponse>(c, req);
    if (!r) co_return std::unexpected(r.error());
    co_return r->subscription_id;
  }

  static asio::awaitable<Result<std::vector<MonitoredItemResult>>> CreateItems(
      Self c, St::Sub& sub, const std::vector<std::pair<uint32_t, MonitoredItemRequest>>& items) {
    std::vector<MonitoredItemResult> out;
    // Large sets go in batches so one request stays well inside the message limits.
    constexpr size_t kBatch = 1000;
    // For 2500 items this sends requests for 0 to 999, 1000 to 1999 and 2000 to 2499. An empty
    // list sends no request and returns an empty result.
    for (size_t off = 0; off < items.size(); off += kBatch) {
      ua::CreateMonitoredItemsRequest req;
      req.subscription_id = sub.server_id;
      req.timestamps_to_return = ua::TimestampsToReturn::Both;
      size_t end = std::min(items.size(), off + kBatch);
      for (size_t i = off; i < end; ++i) {
        const auto& [handle, r] = items[i];
        ua::MonitoredItemCreateRequest m;
        m.item_to_monitor = r.item;
        m.monitoring_mode = r.mode;
        // The server puts this handle in its notifications, and Dispatch uses it to find the
        // item's node id.
        m.requested_parameters.client_handle = handle;
        m.requested_parameters.sampling_interval = r.sampling_interval_ms;
        m.requested_parameters.queue_size = r.queue_size;
        req.items_to_create.push_back(std::move(m));
      }
      auto resp = co_await Call<ua::CreateMonitoredItemsResponse>(c, req);
      if (!resp) co_return std::unexpected(resp.error());
      // Results carry no handle and are matched to the items by position, so a differing count
      // would assign them wrongly.
      if (resp->results.size() != end - off) co_return Fail(UaError(st::BadUnknownResponse, "result count differs"));
      for (size_t i = off; i < end; ++i) {
        const auto& res = resp->results[i - off];
        // Adds a new item, or updates the existing entry when Recreate passes a handle already in
        // use. Refused items are recorded too, and their status goes back to the caller in the
        // result.
        auto& item = sub.items[items[i].first];
        item.req = items[i].second;
        item.server_id = res.status_code.IsGood() ? res.monitored_item_id : 0;
        out.push_back({items[i].first, res.status_code, res.revised_sampling_interval});
      }
    }
    co_return out;
  }

  // Tops the publish loops up to kPublishers. It does nothing without subscriptions or outside the
  // Connected state, so callers must add the subscription or set the state first. With more than
  // one loop, a request can wait at the server while another response is being handled.
  static void StartPublishers(const Self& c) {
    auto& s = S(c);
    while (s.publishers < kPublishers && !s.subs.empty() && s.state == ConnectionState::Connected) {
      s.publishers++;
      // The loop is tied to the present channel and ends once s.ch is a different one.
      asio::co_spawn(s.strand, PublishLoop(c, s.ch), [c](std::exception_ptr) { S(c).publishers--; });
    }
  }

  // Turns one notification message into handler calls: a batch for each data change part, and a
  // batch of one for a status change. Parts of other types, or that fail to decode, are skipped.
  // The handler runs on the strand, so while it works the client's other operations wait.
  static void Dispatch(const Self& c, St::Sub& sub, uint32_t handle, const ua::NotificationMessage& m) {
    for (const auto& eo : m.notification_data) {
      if (ua::Is<ua::DataChangeNotification>(eo)) {
        auto d = ua::Unpack<ua::DataChangeNotification>(eo);
        if (!d) continue;
        std::vector<Notification> batch;
        batch.reserve(d->monitored_items.size());
        for (auto& mi : d->monitored_items) {
          Notification& n = batch.emplace_back();
          n.subscription = handle;
          n.client_handle = mi.client_handle;
          // The item may have been removed while the notification was under way; the value is then
          // still delivered, with the node left at its default.
          if (auto it = sub.items.find(mi.client_handle); it != sub.items.end()) n.node = it->second.req.item.node_id;
          n.value = std::move(mi.value);
        }
        if (sub.handler) sub.handler(std::move(batch));
      } else if (ua::Is<ua::StatusChangeNotification>(eo)) {
        auto d = ua::Unpack<ua::StatusChangeNotification>(eo);
        if (!d) continue;
        std::vector<Notification> batch(1);
        batch[0].subscription = handle;
        batch[0].status_change = d->status;
        if (sub.handler) sub.handler(std::move(batch));
      }
    }
    (void)c;
  }

  // Keeps one Publish request at the server at a time and handles its response. It ends when the
  // client closes, the channel ends or is replaced, or the last subscription is gone.
  static asio::awaitable<void> PublishLoop(Self c, std::shared_ptr<channel::SecureChannel> ch) {
    auto& s = S(c);
    while (!s.closing && s.ch == ch && ch->IsOpen() && !s.subs.empty()) {
      // The server may hold a Publish request until a keep-alive is due, so the wait must exceed
      // the longest such period. With an interval of 1000 ms and a keep-alive count of 10 the
      // period is 10 s, and 20 s are added to request_timeout. A count of 0 is taken as 1.
      double longest = 0;
      for (const auto& [h, sub] : s.subs)
        longest = std::max(longest, sub.settings.publishing_interval_ms * std::max<uint32_t>(1, sub.settings.max_keep_alive_count));
      Millis timeout = s.o.request_timeout + Millis(static_cast<int64_t>(longest * 2));
      ua::PublishRequest req;
      req.subscription_acknowledgements = std::move(s.acks);
      // A moved-from vector is valid but its content is unspecified; clearing it makes sure that
      // no acknowledgement is sent twice.
      s.acks.clear();
      auto r = co_await Call<ua::PublishResponse>(c, req, timeout);
      if (!r) {
        uint32_t code = StatusOf(r.error());
        // A timeout alone does not mean the connection is lost; the loop condition checks the
        // channel before the next request.
        if (code == st::BadTimeout) continue;
        // Both answers come back at once, so the pause prevents a tight loop of requests. With too
        // many requests at the server this loop then ends, which leaves fewer outstanding; without
        // a subscription it tries again.
        if (code == st::BadNoSubscription || code == st::BadTooManyPublishRequests) {
          asio::steady_timer t(s.strand, Millis(200));
          co_await t.async_wait(kTuple);
          if (code == st::BadTooManyPublishRequests) break;
          continue;
        }
        break;  // the channel is gone; a reconnect starts new loops
      }
      St::Sub* sub = nullptr;
      uint32_t handle = 0;
      // Publish responses name the server's id, so the local subscription is found by searching. A
      // response for one already deleted here finds nothing and is dropped.
      for (auto& [h, x] : s.subs)
        if (x.server_id == r->subscription_id) {
          sub = &x;
          handle = h;
        }
      if (!sub) continue;
      const auto& msg = r->notification_message;
      if (msg.notification_data.empty()) continue;  // keep-alive: nothing to acknowledge
      // A gap in the sequence: ask for the messages in between while the server keeps them.
      if (sub->last_sequence && msg.sequence_number > sub->last_sequence + 1 &&
          msg.sequence_number - sub->last_sequence < 100) {
        // With 5 as the last number and 8 arriving, messages 6 and 7 are asked for and delivered
        // before 8. A gap is filled only if the numbers differ by less than 100, which bounds the
        // extra requests at 98.
        for (uint32_t seq = sub->last_sequence + 1; seq < msg.sequence_number; ++seq) {
          ua::RepublishRequest rp;
          rp.subscription_id = sub->server_id;
          rp.retransmit_sequence_number = seq;
          auto again = co_await Call<ua::RepublishResponse>(c, rp);
          // If the server no longer has a message, the rest of the gap is given up and the current
          // message is still delivered.
          if (!again) break;
          if (s.subs.count(handle)) Dispatch(c, s.subs[handle], handle, again->notification_message);
          s.acks.push_back({sub->server_id, seq});
        }
        // The subscription may have been deleted while the calls were waiting, so it is looked up
        // again instead of using the old pointer.
        if (!s.subs.count(handle)) continue;
        sub = &s.subs[handle];
      }
      // The other publish loop may already have moved this further, so a lower number must not set
      // it back.
      sub->last_sequence = std::max(sub->last_sequence, msg.sequence_number);
      s.acks.push_back({sub->server_id, msg.sequence_number});
      Dispatch(c, *sub, handle, msg);
    }
  }

  template <typename T>
  static Result<T> Block(const Self& c, asio::awaitable<Result<T>> a) {
    return asio::co_spawn(S(c).strand, std::move(a), asio::use_future).get();
  }
};

// ------------------------------------------------------------ public calls

asio::awaitable<Result<>> Client::Connect() {
  co_return co_await asio::co_spawn(s_->strand, ClientOps::Connect(shared_from_this()), asio::use_awaitable);
}

// Runs Raw for a caller-supplied encoder, which is called on the strand and only if a channel is
// open. The response comes back undecoded.
asio::awaitable<Result<std::string>> Client::RawCall(std::function<std::string(const ua::RequestHeader&)> encode) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(s_->strand, ClientOps::Raw(self, std::move(encode), s_->o.request_timeout),
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::vector<ua::DataValue>>> Client::Read(std::vector<ua::ReadValueId> nodes, double max_age,
                                                                ua::TimestampsToReturn ttr) {
  ua::ReadRequest req;
  req.max_age = max_age;
  req.timestamps_to_return = ttr;
  // The count is taken before the vector is moved away. Results correspond to the nodes by
  // position, so a response of another length is refused; Write does the same.
  size_t n = nodes.size();
  req.nodes_to_read = std::move(nodes);
  auto r = co_await Call<ua::ReadResponse>(std::move(req));
  if (!r) co_return std::unexpected(r.error());
  if (r->results.size() != n) co_return Fail(UaError(st::BadUnknownResponse, "read result count differs"));
  co_return std::move(r->results);
}

asio::awaitable<Result<std::vector<ua::StatusCode>>> Client::Write(std::vector<ua::WriteValue> nodes) {
  ua::WriteRequest req;
  size_t n = nodes.size();
  req.nodes_to_write = std::move(nodes);
  auto r = co_await Call<ua::WriteResponse>(std::move(req));
  if (!r) co_return std::unexpected(r.error());
  if (r->results.size() != n) co_return Fail(UaError(st::BadUnknownResponse, "write result count differs"));
  co_return std::move(r->results);
}

// A result that carries a continuation point is incomplete; passing the point to BrowseNext
// fetches the remaining references.
asio::awaitable<Result<std::vector<ua::BrowseResult>>> Client::Browse(std::vector<ua::BrowseDescription> nodes,
                                                                     uint32_t max_references) {
  ua::BrowseRequest req;
  req.requested_max_references_per_node = max_references;
  req.nodes_to_browse = std::move(nodes);
  auto r = co_await Call<ua::BrowseResponse>(std::move(req));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->results);
}

// With release set, the server frees the continuation points instead of returning more references,
// for a caller that stops early.
asio::awaitable<Result<std::vector<ua::BrowseResult>>> Client::BrowseNext(std::vector<ua::ByteString> points, bool release) {
  ua::BrowseNextRequest req;
  req.release_continuation_points = release;
  req.continuation_points = std::move(points);
  auto r = co_await Call<ua::BrowseNextResponse>(std::move(req));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->results);
}

asio::awaitable<Result<std::vector<ua::BrowsePathResult>>> Client::TranslateBrowsePaths(std::vector<ua::BrowsePath> paths) {
  ua::TranslateBrowsePathsToNodeIdsRequest req;
  req.browse_paths = std::move(paths);
  auto r = co_await Call<ua::TranslateBrowsePathsToNodeIdsResponse>(std::move(req));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->results);
}

// The returned ids belong to the session. A reconnect restores only subscriptions and their items,
// so after one the nodes have to be registered again.
asio::awaitable<Result<std::vector<ua::NodeId>>> Client::RegisterNodes(std::vector<ua::NodeId> nodes) {
  ua::RegisterNodesRequest req;
  req.nodes_to_register = std::move(nodes);
  auto r = co_await Call<ua::RegisterNodesResponse>(std::move(req));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->registered_node_ids);
}

asio::awaitable<Result<>> Client::UnregisterNodes(std::vector<ua::NodeId> nodes) {
  ua::UnregisterNodesRequest req;
  req.nodes_to_unregister = std::move(nodes);
  auto r = co_await Call<ua::UnregisterNodesResponse>(std::move(req));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<>{};
}

namespace {

// Runs a coroutine lambda on the strand and resumes the caller on its own executor. The lambda's
// body reads its captures from the lambda object, so f is taken by value and stays in this frame
// until the work is done.
template <typename F>
auto OnStrand(asio::any_io_executor strand, F f) -> decltype(f()) {
  auto work = f();
  co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<uint32_t>> Client::CreateSubscription(SubscriptionSettings set, NotificationHandler h) {
  NotificationBatchHandler each;
  // Wraps the handler so that it is called once per notification in the batch. Without a handler
  // the wrapper stays empty as well, and Dispatch checks for that before calling.
  if (h) each = [h = std::move(h)](std::vector<Notification>&& batch) {
    for (const auto& n : batch) h(n);
  };
  co_return co_await CreateSubscription(set, std::move(each));
}

asio::awaitable<Result<uint32_t>> Client::CreateSubscription(SubscriptionSettings set, NotificationBatchHandler h) {
  auto c = shared_from_this();
  auto fn = [c, set, h = std::move(h)]() -> asio::awaitable<Result<uint32_t>> {
    auto& s = ClientOps::S(c);
    auto id = co_await ClientOps::CreateOnServer(c, set);
    if (!id) co_return std::unexpected(id.error());
    // A handle is given out only once the server has accepted the subscription. There is no
    // co_await between here and the end, so the entry is complete before a publish loop can see
    // it.
    uint32_t handle = s.next_sub++;
    auto& sub = s.subs[handle];
    sub.settings = set;
    sub.handler = h;
    sub.server_id = *id;
    ClientOps::StartPublishers(c);
    co_return handle;
  };
  co_return co_await OnStrand(s_->strand, std::move(fn));
}

asio::awaitable<Result<>> Client::ModifySubscription(uint32_t subscription, SubscriptionSettings set) {
  auto c = shared_from_this();
  auto fn = [c, subscription, set]() -> asio::awaitable<Result<>> {
    auto& s = ClientOps::S(c);
    auto it = s.subs.find(subscription);
    if (it == s.subs.end()) co_return Fail(UaError(st::BadSubscriptionIdInvalid, "unknown subscription"));
    ua::ModifySubscriptionRequest req;
    req.subscription_id = it->second.server_id;
    req.requested_publishing_interval = set.publishing_interval_ms;
    req.requested_lifetime_count = set.lifetime_count;
    req.requested_max_keep_alive_count = set.max_keep_alive_count;
    req.max_notifications_per_publish = set.max_notifications_per_publish;
    req.priority = set.priority;
    auto r = co_await ClientOps::Call<ua::ModifySubscriptionResponse>(c, req);
    if (!r) co_return std::unexpected(r.error());
    // The settings are stored only after the server has agreed, so that Recreate later asks for
    // what was in force. The entry is searched again because it may have been deleted during the
    // call.
    if (auto it2 = s.subs.find(subscription); it2 != s.subs.end()) it2->second.settings = set;
    co_return Result<>{};
  };
  co_return co_await OnStrand(s_->strand, std::move(fn));
}

asio::awaitable<Result<>> Client::DeleteSubscription(uint32_t subscription) {
  auto c = shared_from_this();
  auto fn = [c, subscription]() -> asio::awaitable<Result<>> {
    auto& s = ClientOps::S(c);
    auto it = s.subs.find(subscription);
    if (it == s.subs.end()) co_return Fail(UaError(st::BadSubscriptionIdInvalid, "unknown subscription"));
    ua::DeleteSubscriptionsRequest req;
    req.subscription_ids = {it->second.server_id};
    // Removed before the server is told, and after its id has been copied: notifications that
    // arrive meanwhile are dropped and a reconnect does not bring the subscription back. It stays
    // removed even if the call fails.
    s.subs.erase(it);
    auto r = co_await ClientOps::Call<ua::DeleteSubscriptionsResponse>(c, req);
    if (!r) co_return std::unexpected(r.error());
    // The service can succeed as a whole while the single id in it was refused, so its own status
    // is checked as well.
    if (!r->results.empty() && r->results[0].IsBad())
      co_return Fail(UaError(r->results[0].code, "delete subscription: " + r->results[0].Name()));
    co_return Result<>{};
  };
  co_return co_await OnStrand(s_->strand, std::move(fn));
}

asio::awaitable<Result<std::vector<MonitoredItemResult>>> Client::AddMonitoredItems(uint32_t subscription,
                                                                                   std::vector<MonitoredItemRequest> items) {
  auto c = shared_from_this();
  auto fn = [c, subscription, items = std::move(items)]() -> asio::awaitable<Result<std::vector<MonitoredItemResult>>> {
        auto& s = ClientOps::S(c);
        auto it = s.subs.find(subscription);
        if (it == s.subs.end()) co_return Fail(UaError(st::BadSubscriptionIdInvalid, "unknown subscription"));
        std::vector<std::pair<uint32_t, MonitoredItemRequest>> with_handles;
        // Handles follow the order of the input: if the first call adds 3 items they get 1, 2 and
        // 3, and the next call starts at 4, even for another subscription.
        for (const auto& i : items) with_handles.emplace_back(s.next_item++, i);
        co_return co_await ClientOps::CreateItems(c, it->second, with_handles);
      };
  co_return co_await OnStrand(s_->strand, std::move(fn));
}

asio::awaitable<Result<>> Client::RemoveMonitoredItems(uint32_t subscription, std::vector<uint32_t> handles) {
  auto c = shared_from_this();
  auto fn = [c, subscription, handles]() -> asio::awaitable<Result<>> {
    auto& s = ClientOps::S(c);
    auto it = s.subs.find(subscription);
    if (it == s.subs.end()) co_return Fail(UaError(st::BadSubscriptionIdInvalid, "unknown subscription"));
    ua::DeleteMonitoredItemsRequest req;
    req.subscription_id = it->second.server_id;
    for (uint32_t h : handles) {
      auto i = it->second.items.find(h);
      // Unknown handles are ignored, and so is the second mention of a repeated one, since the
      // first has already erased the entry.
      if (i == it->second.items.end()) continue;
      // An item the server refused has no id there and is only removed locally. If that leaves no
      // ids, no request is sent.
      if (i->second.server_id) req.monitored_item_ids.push_back(i->second.server_id);
      it->second.items.erase(i);
    }
    if (req.monitored_item_ids.empty()) co_return Result<>{};
    auto r = co_await ClientOps::Call<ua::DeleteMonitoredItemsResponse>(c, req);
    if (!r) co_return std::unexpected(r.error());
    co_return Result<>{};
  };
  co_return co_await OnStrand(s_->strand, std::move(fn));
}

// Hands the message to the caller only: the subscription's handler is not called, nothing is
// acknowledged, and the sequence tracking stays as it was.
asio::awaitable<Result<ua::NotificationMessage>> Client::Republish(uint32_t subscription, uint32_t sequence) {
  auto c = shared_from_this();
  auto fn = [c, subscription, sequence]() -> asio::awaitable<Result<ua::NotificationMessage>> {
    auto& s = ClientOps::S(c);
    auto it = s.subs.find(subscription);
    if (it == s.subs.end()) co_return Fail(UaError(st::BadSubscriptionIdInvalid, "unknown subscription"));
    ua::RepublishRequest req;
    req.subscription_id = it->second.server_id;
    req.retransmit_sequence_number = sequence;
    auto r = co_await ClientOps::Call<ua::RepublishResponse>(c, req);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(r->notification_message);
  };
  co_return co_await OnStrand(s_->strand, std::move(fn));
}

asio::awaitable<void> Client::Close() {
  co_await asio::co_spawn(s_->strand, ClientOps::Close(shared_from_this()), asio::use_awaitable);
}

// The Sync calls build the coroutine of the same name here, but it starts running only when Block
// spawns it on the strand. What Block says about threads holds for them all.
Result<> Client::ConnectSync() { return ClientOps::Block(shared_from_this(), Connect()); }
Result<std::vector<ua::DataValue>> Client::ReadSync(std::vector<ua::ReadValueId> nodes, double max_age,
                                                   ua::TimestampsToReturn ttr) {
  return ClientOps::Block(shared_from_this(), Read(std::move(nodes), max_age, ttr));
}
Result<std::vector<ua::StatusCode>> Client::WriteSync(std::vector<ua::WriteValue> nodes) {
  return ClientOps::Block(shared_from_this(), Write(std::move(nodes)));
}
Result<std::vector<ua::BrowseResult>> Client::BrowseSync(std::vector<ua::BrowseDescription> nodes, uint32_t max_refs) {
  return ClientOps::Block(shared_from_this(), Browse(std::move(nodes), max_refs));
}
Result<std::vector<ua::BrowseResult>> Client::BrowseNextSync(std::vector<ua::ByteString> points, bool release) {
  return ClientOps::Block(shared_from_this(), BrowseNext(std::move(points), release));
}
// The type of h picks the matching CreateSubscription overload; either way the handler is later
// called on the strand, not on the thread blocked here.
Result<uint32_t> Client::CreateSubscriptionSync(SubscriptionSettings set, NotificationHandler h) {
  return ClientOps::Block(shared_from_this(), CreateSubscription(set, std::move(h)));
}
Result<uint32_t> Client::CreateSubscriptionSync(SubscriptionSettings set, NotificationBatchHandler h) {
  return ClientOps::Block(shared_from_this(), CreateSubscription(set, std::move(h)));
}
Result<std::vector<MonitoredItemResult>> Client::AddMonitoredItemsSync(uint32_t subscription,
                                                                      std::vector<MonitoredItemRequest> items) {
  return ClientOps::Block(shared_from_this(), AddMonitoredItems(subscription, std::move(items)));
}
Result<> Client::DeleteSubscriptionSync(uint32_t subscription) {
  return ClientOps::Block(shared_from_this(), DeleteSubscription(subscription));
}
// Close yields no Result, which Block expects, so it is spawned directly; the rule against calling
// it on the strand is the same.
void Client::CloseSync() { asio::co_spawn(s_->strand, Close(), asio::use_future).get(); }

}  // namespace corvane::opcua::client
