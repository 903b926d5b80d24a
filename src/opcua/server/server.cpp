/*
 * Serves OPC UA clients from an AddressSpace: it accepts connections, answers service requests and
 * publishes monitored values. A secure channel hands each decoded message to Dispatch, which picks
 * the service, and Handle decodes the request, checks its session and calls the handler, which
 * replies through Respond or Send. Sessions, subscriptions and items belong to one strand, so
 * handlers and Tick touch them without locks; other threads post to that strand. Tick, run by a
 * repeating timer, samples items into queues, moves them to their subscription and answers waiting
 * Publish requests. Start must build the endpoints before accepting, and Stop closes everything
 * and waits for the coroutines.
 */
#include "opcua/server/server.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "opcua/channel/secure_channel.h"

namespace corvane::opcua::server {

namespace st = ua::status;
using channel::SecureChannel;
using MSM = ua::MessageSecurityMode;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

namespace {

// Due times are looked at once per tick, so a sample or a publish can run about this much later
// than its interval says. A shorter tick gives finer timing at the price of more idle wakeups.
constexpr Millis kTick{25};

// Drops the fraction, so 99.9 becomes 99, and turns negative input into 0. NaN also becomes 0,
// because std::max keeps its first argument when the comparison is false; swapping the arguments
// would let NaN reach the integer cast.
Millis ToMillis(double ms) { return Millis(static_cast<int64_t>(std::max(0.0, ms))); }

// Ranks endpoints so that the policy outweighs the mode: Basic256Sha256 with Sign gives 4 * 10 =
// 40, above Aes128_Sha256_RsaOaep with SignAndEncrypt at 3 * 10 + 5 = 35. A policy that is not
// listed keeps strength 1 and gets 10 or 15, and None is 0, below them all. The largest result is
// 55, well inside a byte.
uint8_t SecurityLevel(const SecurityOption& s) {
  if (s.policy->none) return 0;
  uint8_t strength = 1;
  std::string_view n = s.policy->name;
  if (n == "Basic256") strength = 2;
  if (n == "Aes128_Sha256_RsaOaep") strength = 3;
  if (n == "Basic256Sha256") strength = 4;
  if (n == "Aes256_Sha256_RsaPss") strength = 5;
  return static_cast<uint8_t>(strength * 10 + (s.mode == MSM::SignAndEncrypt ? 5 : 0));
}

// These words become the first half of the policy ids that TokenPolicy builds. Clients send the id
// back and CheckIdentity compares it, so two token types must not share a word.
std::string_view TokenName(ua::UserTokenType t) {
  switch (t) {
    case ua::UserTokenType::Anonymous: return "anonymous";
    case ua::UserTokenType::UserName: return "username";
    case ua::UserTokenType::Certificate: return "certificate";
    default: return "issued";
  }
}

// Applies the timestamps a client asked for to a value read for it.
void Stamp(ua::DataValue& v, ua::TimestampsToReturn t, bool value_attribute) {
  using T = ua::TimestampsToReturn;
  // Timestamps describe a value, so other attributes such as a display name go out without them,
  // whatever the client asked for.
  if (!value_attribute) {
    v.source_timestamp.reset();
    v.server_timestamp.reset();
    return;
  }
  // The source time survives for Source and Both. The two tests are independent: Both passes this
  // one untouched and gets a server time below, while Neither is cleared here and again in the
  // else branch.
  if (t == T::Server || t == T::Neither) {
    v.source_timestamp.reset();
    v.source_picoseconds = 0;
  }
  // The server time is the moment of this answer, replacing whatever time the address space had
  // put in the value.
  if (t == T::Server || t == T::Both) {
    v.server_timestamp = ua::DateTime::Now();
  } else {
    v.server_timestamp.reset();
    v.server_picoseconds = 0;
  }
}

// Timestamps are left out on purpose: a source that stamps each read afresh would otherwise look
// changed at every sample and flood the client. A change of status alone does count as a change.
bool SameValue(const ua::DataValue& a, const ua::DataValue& b) { return a.status == b.status && a.value == b.value; }

// What is needed to answer a request later. The channel is held weakly, so a waiting Publish does
// not keep a closed connection alive and its answer is simply dropped. request_id ties the answer
// to the request on the channel, while request_handle is the client's own number, echoed in the
// response header.
struct Reply {
  std::weak_ptr<SecureChannel> channel;
  uint32_t request_id = 0;
  uint32_t request_handle = 0;
};

// A Publish request parked until a subscription has something to say. Tick answers it with
// BadTimeout once the deadline is reached.
struct PublishWait {
  Reply reply;
  Clock::time_point deadline;
};

// One monitored attribute. A value passes through two places: last holds the most recent reading
// as the address space gave it, for comparison, and queue holds stamped changes until Collect
// moves them to the subscription. An empty last means nothing was sampled yet, so the first
// reading is queued whatever it is.
struct Item {
  uint32_t id = 0;
  ua::ReadValueId what;
  uint32_t client_handle = 0;
  double sampling_ms = 0;
  uint32_t queue_size = 1;
  bool discard_oldest = true;
  ua::MonitoringMode mode = ua::MonitoringMode::Reporting;
  ua::TimestampsToReturn ttr = ua::TimestampsToReturn::Both;
  Clock::time_point next_sample{};
  std::optional<ua::DataValue> last;
  std::deque<ua::DataValue> queue;
};

// Publishing state shared by a group of items. Values wait in pending until a message takes them,
// and sent messages wait in retransmit until the client acknowledges them or the queue limit
// pushes them out. The two counters measure different silences: keep_alive_counter counts cycles
// with nothing to send, lifetime_counter counts cycles in which a message was due but no Publish
// request was waiting.
struct Subscription {
  uint32_t id = 0;
  std::string session;  // key of its session
  double interval_ms = 1000;
  uint32_t lifetime_count = 60, keep_alive_count = 10, max_per_publish = 0;
  bool enabled = true;
  uint8_t priority = 0;
  std::map<uint32_t, Item> items;
  Clock::time_point next_publish{};
  Clock::time_point next_sample{};  // the earliest item's next sample, so idle ticks skip the items
  uint32_t sequence = 0;  // last sent
  uint32_t keep_alive_counter = 0, lifetime_counter = 0;
  bool first_publish = true;
  std::deque<ua::MonitoredItemNotification> pending;
  std::deque<ua::NotificationMessage> retransmit;
  std::optional<ua::StatusCode> status_change;
};

// The part of a browse result that did not fit, with the page size of the first request, so that
// BrowseNext continues with the same size.
struct ContinuationPoint {
  std::vector<ua::ReferenceDescription> rest;
  uint32_t max = 0;
};

// A client's session, found by the text of its secret token. It is bound to one channel at a time,
// and ActivateSession can move it. subs holds ids only; the subscriptions live in Impl::subs, so
// both sides must be updated when one is removed. server_nonce is the value the client's next
// signature or encrypted password has to cover.
struct Session {
  std::string key;  // the authentication token's text
  ua::NodeId id, token;
  std::string name;
  bool activated = false;
  std::weak_ptr<SecureChannel> channel;
  secure::Certificate client_cert;
  std::string server_nonce;
  double timeout_ms = 0;
  Clock::time_point last_seen;
  std::set<uint32_t> subs;
  std::deque<PublishWait> publish;
  std::map<std::string, ContinuationPoint> points;
};

ua::ResponseHeader Header(uint32_t handle, uint32_t result = st::Good) {
  ua::ResponseHeader h;
  h.timestamp = ua::DateTime::Now();
  h.request_handle = handle;
  h.service_result = result;
  return h;
}

// A failed service call is answered with this message type instead of its own response, so the
// client learns the reason from the header's result.
std::string Fault(uint32_t handle, uint32_t code) {
  ua::ServiceFault f;
  f.response_header = Header(handle, code);
  return secure::EncodeMessage(f);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& i, ServerOptions opts, std::shared_ptr<AddressSpace> s)
      : io(i), strand(asio::make_strand(i)), o(std::move(opts)), space(std::move(s)), ticker(strand) {}

  asio::io_context& io;
  // The strand must stay declared before ticker, because members are initialized in declaration
  // order and the timer is built on it.
  asio::any_io_executor strand;
  ServerOptions o;
  std::shared_ptr<AddressSpace> space;
  std::unique_ptr<transport::Listener> listener;
  uint16_t port = 0;
  std::vector<ua::EndpointDescription> endpoints;
  ua::ApplicationDescription app;
  // Whether an endpoint with policy None is configured. When it is false, None channels are still
  // opened but Dispatch limits them to discovery.
  bool none_offered = false;
  asio::steady_timer ticker;

  // Strand state.
  bool stopping = false;
  // Channels that have sent at least one request, keyed by channel id, so that Stop can close
  // them. Expired entries are swept by Tick.
  std::map<uint32_t, std::weak_ptr<SecureChannel>> channels;
  // Every accepted connection, so that Stop can close those that never sent a request.
  std::vector<std::pair<std::weak_ptr<transport::Connection>, asio::any_io_executor>> conns;
  uint32_t next_channel = 1;
  std::map<std::string, Session> sessions;
  std::map<uint32_t, Subscription> subs;
  uint32_t next_sub = 1, next_item = 1;
  // Nodes written or reported as changed since the last tick. Being a set, it folds many
  // notifications for one node into a single early sample.
  std::unordered_set<ua::NodeId, ua::NodeIdHash> changed;

  // Changed on the strand but atomic, because Server::Sessions and Server::MonitoredItems read
  // them from the caller's thread.
  std::atomic<size_t> session_count{0}, item_count{0};
  std::mutex task_mu;
  std::condition_variable task_cv;
  // Number of running coroutines: the accept loop plus one per served connection. Stop waits for
  // it to reach zero, so each TaskStarted needs exactly one TaskEnded.
  int tasks = 0;
  // Atomic because the accept loop raises it while the end of a connection's coroutine, which runs
  // on another strand, lowers it.
  std::atomic<uint32_t> open_connections{0};

  void TaskStarted() {
    std::lock_guard l(task_mu);
    ++tasks;
  }
  void TaskEnded() {
    {
      std::lock_guard l(task_mu);
      --tasks;
    }
    // Notifying after the lock is released lets the woken thread take the mutex at once. The count
    // was already changed under the lock, so a waiter cannot miss it.
    task_cv.notify_all();
  }

  void Warn(std::string_view w) {
    if (o.warn) o.warn(w);
  }

  // ------------------------------------------------------------ endpoints

  void BuildEndpoints() {
    // The application URI comes from the options, else from the certificate, else from a fixed
    // default. Preferring the certificate to the default matters because clients commonly compare
    // the URI in the description with the one in the certificate.
    app.application_uri = o.application_uri;
    if (app.application_uri.empty()) app.application_uri = o.certificate.ApplicationUri();
    if (app.application_uri.empty()) app.application_uri = "urn:corvane:server";
    app.product_uri = o.product_uri;
    app.application_name = ua::LocalizedText("en", o.application_name);
    app.application_type = ua::ApplicationType::Server;
    app.discovery_urls = o.endpoint_urls;
    // The default is written back into the options, not kept local, because AcceptLoop reads the
    // same list when it configures each channel. It must also come before the none_offered loop,
    // which would otherwise find nothing.
    if (o.security.empty()) o.security.push_back({&secure::PolicyNone(), MSM::None});
    for (const auto& s : o.security) none_offered = none_offered || s.policy->none;
    // One endpoint for each pair of URL and security option: two URLs and three options give six
    // descriptions. The list is not changed after Start, which is why Server::Endpoints may copy
    // it from another thread.
    for (const auto& url : o.endpoint_urls) {
      for (const auto& s : o.security) {
        ua::EndpointDescription e;
        e.endpoint_url = url;
        e.server = app;
        if (!o.certificate.Empty()) e.server_certificate = ua::ByteString(o.certificate.Der());
        e.security_mode = s.policy->none ? MSM::None : s.mode;
        e.security_policy_uri = std::string(s.policy->uri);
        e.transport_profile_uri = ua::kTransportProfileBinary;
        e.security_level = SecurityLevel(s);
        for (auto t : o.token_types) e.user_identity_tokens.push_back(TokenPolicy(t, *s.policy));
        endpoints.push_back(std::move(e));
      }
    }
  }

  // The security of a token travels in its policy id ("username#Basic256Sha256").
  ua::UserTokenPolicy TokenPolicy(ua::UserTokenType t, const secure::SecurityPolicy& channel) const {
    ua::UserTokenPolicy p;
    p.token_type = t;
    // A token is normally protected by the channel's own policy. CheckIdentity calls this function
    // again with the same channel policy and compares the ids, so the choice must depend on
    // nothing that changes while the server runs.
    const secure::SecurityPolicy* tp = &channel;
    // Over None, passwords and certificate signatures still use the server key when there is one.
    if (channel.none && t != ua::UserTokenType::Anonymous && !o.certificate.Empty()) tp = secure::FindPolicy("Basic256Sha256");
    p.policy_id = std::string(TokenName(t)) + "#" + std::string(tp->name);
    // Left empty for anonymous tokens, which have nothing to protect; CheckIdentity takes an empty
    // URI to mean the channel's policy.
    if (t != ua::UserTokenType::Anonymous) p.security_policy_uri = std::string(tp->uri);
    return p;
  }

  // ------------------------------------------------------------ connections

  asio::awaitable<void> AcceptLoop() {
    // Holds the Impl for as long as the coroutine is suspended or running, even when the Server
    // that started it is gone.
    auto self = shared_from_this();
    while (!stopping) {
      // Each connection gets its own strand, so connections can do their cryptography and I/O in
      // parallel while requests meet on the server strand.
      auto conn_strand = asio::make_strand(io);
      auto c = co_await listener->Accept(conn_strand);
      if (!c) {
        if (stopping) break;
        asio::steady_timer t(strand, Millis(100));  // back off after an accept error
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Stop may have run while the coroutine was suspended in Accept, so the flag is tested again
      // before the new connection is registered; Stop has already walked conns and would not see
      // it.
      if (stopping) break;
      // Over the limit the connection is accepted and closed at once, before it gets a channel id
      // or a coroutine. Leaving it unaccepted would make the client wait in the listen backlog.
      if (open_connections >= o.limits.max_connections) {
        (*c)->Close();
        continue;
      }
      open_connections++;
      // Finished connections are swept here, so the list stays near the number of open ones
      // without the connections having to remove themselves.
      std::erase_if(conns, [](const auto& c) { return c.first.expired(); });
      conns.emplace_back(*c, conn_strand);
      uint32_t id = next_channel++;
      channel::ServerChannelOptions co;
      co.certificate = o.certificate;
      co.key = o.key;
      for (const auto& s : o.security) co.security.push_back({s.policy, s.policy->none ? MSM::None : s.mode});
      // A None channel is always accepted for discovery; sessions need an offered policy.
      if (!none_offered) co.security.push_back({&secure::PolicyNone(), MSM::None});
      co.limits = o.transport;
      co.timeout = o.timeout;
      co.validate_client = o.validate_client;
      // A weak pointer, so that a channel holding this callback does not own the server. A request
      // arriving after the Impl is gone is ignored.
      std::weak_ptr<Impl> w = self;
      co.on_request = [w](const std::shared_ptr<SecureChannel>& ch, uint32_t rid, std::string msg) {
        auto s = w.lock();
        if (!s) return;
        // The callback does nothing but post, because session and subscription state may be
        // touched only on the server strand. Registering the channel and dispatching happen in the
        // same posted step, so Stop sees the channel as soon as one of its requests has been
        // handled.
        asio::post(s->strand, [s, ch, rid, msg = std::move(msg)]() mutable {
          s->channels[s->ChannelKey(ch)] = ch;
          s->Dispatch(ch, rid, std::move(msg));
        });
      };
      // Counted before the coroutine is launched. Counting inside it would leave a moment in which
      // Stop sees no tasks although a connection is about to be served.
      TaskStarted();
      asio::co_spawn(conn_strand, SecureChannel::Serve(*c, conn_strand, std::move(co), id), [self](std::exception_ptr) {
        self->open_connections--;
        self->TaskEnded();
      });
    }
  }

  uint32_t ChannelKey(const std::shared_ptr<SecureChannel>& ch) { return ch->ChannelId(); }

  // Replies are posted to the channel's own executor, since the channel is not used from the
  // server strand directly. A channel that has gone away makes this a no-op, so callers need not
  // check whether the client is still there.
  void Send(const Reply& r, std::string message) {
    auto ch = r.channel.lock();
    if (!ch) return;
    asio::post(ch->Executor(), [ch, id = r.request_id, m = std::move(message)]() mutable { ch->Send(id, std::move(m)); });
  }

  template <typename Resp>
  void Respond(const Reply& r, Resp& resp) {
    // Fills in the time and the echoed handle but leaves service_result alone, so a handler can
    // send a full response with a bad result, as Publish does when the session has no
    // subscription.
    resp.response_header.timestamp = ua::DateTime::Now();
    resp.response_header.request_handle = r.request_handle;
    Send(r, secure::EncodeMessage(resp));
  }

  // ------------------------------------------------------------ dispatch

  void Dispatch(const std::shared_ptr<SecureChannel>& ch, uint32_t rid, std::string msg) {
    if (stopping) return;
    ua::Decoder d(msg);
    ua::NodeId type;
    d.Read(type);
    ua::RequestHeader header;
    // The position just after the type id. The header is decoded here to learn the handle for
    // error replies, and Handle decodes it again as part of the whole request, so the body must
    // start at the header.
    size_t body_at = d.Position();
    d.Read(header);
    Reply reply{ch, rid, header.request_handle};
    // The handle is reported as 0 because a message that failed to decode may not have yielded a
    // usable one. The type id must be a numeric id in namespace 0, as the cases below compare
    // nothing but its number.
    if (!d.Ok() || type.ns != 0 || type.type != ua::IdType::Numeric) return Send(reply, Fault(0, st::BadDecodingError));
    std::string_view body = std::string_view(msg).substr(body_at);
    // A None channel exists in this case just so that clients can discover the secured endpoints,
    // so other services are refused before their body is decoded.
    if (!none_offered && ChannelPolicy(ch).none && type.numeric != ua::GetEndpointsRequest::kBinaryId &&
        type.numeric != ua::FindServersRequest::kBinaryId)
      return Send(reply, Fault(header.request_handle, st::BadSecurityPolicyRejected));
    // The boolean passed on tells Handle whether to look up the session. ActivateSession passes
    // false although it names a session, because it may arrive on a new channel and Handle would
    // refuse it for not matching the old one; it does its own lookup.
    switch (type.numeric) {
      case ua::GetEndpointsRequest::kBinaryId: return Handle<ua::GetEndpointsRequest>(ch, reply, body, false, &Impl::GetEndpoints);
      case ua::FindServersRequest::kBinaryId: return Handle<ua::FindServersRequest>(ch, reply, body, false, &Impl::FindServers);
      case ua::CreateSessionRequest::kBinaryId: return Handle<ua::CreateSessionRequest>(ch, reply, body, false, &Impl::CreateSession);
      case ua::ActivateSessionRequest::kBinaryId: return Handle<ua::ActivateSessionRequest>(ch, reply, body, false, &Impl::ActivateSession);
      case ua::CloseSessionRequest::kBinaryId: return Handle<ua::CloseSessionRequest>(ch, reply, body, true, &Impl::CloseSession);
      case ua::ReadRequest::kBinaryId: return Handle<ua::ReadRequest>(ch, reply, body, true, &Impl::Read);
      case ua::WriteRequest::kBinaryId: return Handle<ua::WriteRequest>(ch, reply, body, true, &Impl::Write);
      case ua::BrowseRequest::kBinaryId: return Handle<ua::BrowseRequest>(ch, reply, body, true, &Impl::Browse);
      case ua::BrowseNextRequest::kBinaryId: return Handle<ua::BrowseNextRequest>(ch, reply, body, true, &Impl::BrowseNext);
      case ua::TranslateBrowsePathsToNodeIdsRequest::kBinaryId:
        return Handle<ua::TranslateBrowsePathsToNodeIdsRequest>(ch, reply, body, true, &Impl::Translate);
      case ua::RegisterNodesRequest::kBinaryId: return Handle<ua::RegisterNodesRequest>(ch, reply, body, true, &Impl::Register);
      case ua::UnregisterNodesRequest::kBinaryId: return Handle<ua::UnregisterNodesRequest>(ch, reply, body, true, &Impl::Unregister);
      case ua::CreateSubscriptionRequest::kBinaryId:
        return Handle<ua::CreateSubscriptionRequest>(ch, reply, body, true, &Impl::CreateSubscription);
      case ua::ModifySubscriptionRequest::kBinaryId:
        return Handle<ua::ModifySubscriptionRequest>(ch, reply, body, true, &Impl::ModifySubscription);
      case ua::SetPublishingModeRequest::kBinaryId:
        return Handle<ua::SetPublishingModeRequest>(ch, reply, body, true, &Impl::SetPublishingMode);
      case ua::DeleteSubscriptionsRequest::kBinaryId:
        return Handle<ua::DeleteSubscriptionsRequest>(ch, reply, body, true, &Impl::DeleteSubscriptions);
      case ua::CreateMonitoredItemsRequest::kBinaryId:
        return Handle<ua::CreateMonitoredItemsRequest>(ch, reply, body, true, &Impl::CreateItems);
      case ua::ModifyMonitoredItemsRequest::kBinaryId:
        return Handle<ua::ModifyMonitoredItemsRequest>(ch, reply, body, true, &Impl::ModifyItems);
      case ua::SetMonitoringModeRequest::kBinaryId:
        return Handle<ua::SetMonitoringModeRequest>(ch, reply, body, true, &Impl::SetMonitoringMode);
      case ua::DeleteMonitoredItemsRequest::kBinaryId:
        return Handle<ua::DeleteMonitoredItemsRequest>(ch, reply, body, true, &Impl::DeleteItems);
      case ua::PublishRequest::kBinaryId: return Handle<ua::PublishRequest>(ch, reply, body, true, &Impl::Publish);
      case ua::RepublishRequest::kBinaryId: return Handle<ua::RepublishRequest>(ch, reply, body, true, &Impl::Republish);
      default: return Send(reply, Fault(header.request_handle, st::BadServiceUnsupported));
    }
  }

  // Decodes a request, finds its session when it needs one, and runs its handler; the handler
  // answers itself (Publish answers later).
  template <typename Req>
  void Handle(const std::shared_ptr<SecureChannel>& ch, const Reply& reply, std::string_view body, bool needs_session,
              void (Impl::*fn)(const std::shared_ptr<SecureChannel>&, const Reply&, Req&, Session*)) {
    ua::DecodeLimits lim;
    // The floor of 1024 keeps a small operation limit from failing the decoding itself. With
    // max_operations at 100, a request with 500 nodes can still be decoded, and TooMany then
    // answers with the precise BadTooManyOperations.
    lim.max_array_length = std::max<uint32_t>(o.limits.max_operations, 1024);
    auto req = ua::Decode<Req>(body, lim);
    if (!req) return Send(reply, Fault(reply.request_handle, st::BadDecodingError));
    Session* s = nullptr;
    if (needs_session) {
      auto it = sessions.find(req->request_header.authentication_token.ToString());
      if (it == sessions.end()) return Send(reply, Fault(reply.request_handle, st::BadSessionIdInvalid));
      s = &it->second;
      // Knowing the token is not enough: the request must also come over the channel the session
      // is bound to, so a token used on another connection is refused.
      if (s->channel.lock() != ch) return Send(reply, Fault(reply.request_handle, st::BadSecureChannelIdInvalid));
      // Closing is allowed before activation, so that a client whose login failed can give the
      // session back instead of leaving it to time out.
      if (!s->activated && !std::is_same_v<Req, ua::CloseSessionRequest>)
        return Send(reply, Fault(reply.request_handle, st::BadSessionNotActivated));
      // Any session request, a Publish included, restarts the session timeout that Tick checks.
      // Requests refused above do not.
      s->last_seen = Clock::now();
    }
    (this->*fn)(ch, reply, *req, s);
  }

  // Returns true when it has already sent a fault; the caller must then return at once, or the
  // request would be answered twice. Exactly max_operations entries are still accepted.
  bool TooMany(const Reply& r, size_t n) {
    if (n == 0) {
      Send(r, Fault(r.request_handle, st::BadNothingToDo));
      return true;
    }
    if (n > o.limits.max_operations) {
      Send(r, Fault(r.request_handle, st::BadTooManyOperations));
      return true;
    }
    return false;
  }

  // ------------------------------------------------------------ discovery and sessions

  void GetEndpoints(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::GetEndpointsRequest&, Session*) {
    ua::GetEndpointsResponse resp;
    resp.endpoints = endpoints;
    Respond(r, resp);
  }

  void FindServers(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::FindServersRequest& req, Session*) {
    ua::FindServersResponse resp;
    // An empty filter matches any server. With a filter that does not name this server the answer
    // is still Good, with an empty list.
    bool match = req.server_uris.empty() ||
                 std::find(req.server_uris.begin(), req.server_uris.end(), app.application_uri) != req.server_uris.end();
    if (match) resp.servers.push_back(app);
    Respond(r, resp);
  }

  const secure::SecurityPolicy& ChannelPolicy(const std::shared_ptr<SecureChannel>& ch) { return *ch->Security().policy; }

  void CreateSession(const std::shared_ptr<SecureChannel>& ch, const Reply& r, ua::CreateSessionRequest& req, Session*) {
    const auto& pol = ChannelPolicy(ch);
    // Sessions that were created but never activated count towards the limit too, until they are
    // closed or time out.
    if (sessions.size() >= o.limits.max_sessions) return Send(r, Fault(r.request_handle, st::BadTooManySessions));
    secure::Certificate client_cert;
    if (!req.client_certificate.empty()) {
      auto c = secure::Certificate::FromDer(req.client_certificate);
      if (!c) return Send(r, Fault(r.request_handle, st::BadCertificateInvalid));
      client_cert = *c;
    }
    if (!pol.none) {
      // The session's certificate must be the one that secured the channel.
      if (client_cert.Empty() || !(client_cert == ch->Security().remote_cert))
        return Send(r, Fault(r.request_handle, st::BadCertificateInvalid));
      // The nonce becomes part of what the server signs below, so on a secured channel a short one
      // is refused instead of being signed.
      if (req.client_nonce.size() < 32) return Send(r, Fault(r.request_handle, st::BadNonceInvalid));
      // The URI the client claims must agree with its certificate. A certificate without a URI
      // passes, since there is nothing to compare.
      auto uri = client_cert.ApplicationUri();
      if (!uri.empty() && uri != req.client_description.application_uri)
        return Send(r, Fault(r.request_handle, st::BadCertificateUriInvalid));
    }
    Session s;
    s.id = ua::NodeId::FromGuid(1, RandomGuid());
    // The id is a public name, while the token is the secret that later requests present; it is 32
    // random bytes so it cannot be guessed.
    s.token = ua::NodeId::Opaque(0, secure::RandomBytes(32));
    s.key = s.token.ToString();
    s.name = req.session_name;
    s.channel = ch;
    s.client_cert = client_cert;
    s.server_nonce = secure::RandomBytes(32);
    s.timeout_ms = std::clamp(req.requested_session_timeout, o.limits.min_session_timeout_ms, o.limits.max_session_timeout_ms);
    s.last_seen = Clock::now();
    ua::CreateSessionResponse resp;
    resp.session_id = s.id;
    resp.authentication_token = s.token;
    resp.revised_session_timeout = s.timeout_ms;
    resp.server_nonce = ua::ByteString(s.server_nonce);
    if (!o.certificate.Empty()) resp.server_certificate = ua::ByteString(o.certificate.Der());
    resp.server_endpoints = endpoints;
    if (!pol.none) {
      // Signing the client's certificate together with its nonce proves that the server holds its
      // private key now. A failure returns before the session is stored, so nothing has to be
      // undone.
      auto sig = secure::RsaSign(o.key, client_cert.Der() + req.client_nonce, pol.asym_sign);
      if (!sig) return Send(r, Fault(r.request_handle, st::BadInternalError));
      resp.server_signature.algorithm = std::string(pol.asym_sign_uri);
      resp.server_signature.signature = ua::ByteString(*sig);
    }
    // The map key is copied first because s is moved into the map in the same call. The response
    // was filled from s before this point for the same reason.
    std::string key = s.key;
    sessions.emplace(key, std::move(s));
    session_count = sessions.size();
    Respond(r, resp);
  }

  static ua::Guid RandomGuid() {
    // The 16 random bytes are laid over the four fields of the GUID: 4, 2, 2 and 8 bytes. The
    // values are random, so their byte order does not matter.
    std::string b = secure::RandomBytes(16);
    ua::Guid g;
    std::memcpy(&g.data1, b.data(), 4);
    std::memcpy(&g.data2, b.data() + 4, 2);
    std::memcpy(&g.data3, b.data() + 6, 2);
    std::memcpy(g.data4.data(), b.data() + 8, 8);
    return g;
  }

  // Checks the identity token of an ActivateSession; Good or the status to refuse with.
  uint32_t CheckIdentity(const std::shared_ptr<SecureChannel>& ch, Session& s, const ua::ActivateSessionRequest& req) {
    const auto& eo = req.user_identity_token;
    std::string policy_id;
    ua::UserTokenType type;
    std::optional<ua::UserNameIdentityToken> user;
    std::optional<ua::X509IdentityToken> x509;
    // A missing token means an anonymous login. It still has to pass the token_types check below,
    // so leaving the token out does not get round a server that requires a login.
    if (eo.IsEmpty() || ua::Is<ua::AnonymousIdentityToken>(eo)) {
      type = ua::UserTokenType::Anonymous;
      if (!eo.IsEmpty()) {
        auto t = ua::Unpack<ua::AnonymousIdentityToken>(eo);
        if (!t) return st::BadIdentityTokenInvalid;
        policy_id = t->policy_id;
      }
    } else if (ua::Is<ua::UserNameIdentityToken>(eo)) {
      type = ua::UserTokenType::UserName;
      user = ua::Unpack<ua::UserNameIdentityToken>(eo).value_or(ua::UserNameIdentityToken{});
      policy_id = user->policy_id;
    } else if (ua::Is<ua::X509IdentityToken>(eo)) {
      type = ua::UserTokenType::Certificate;
      x509 = ua::Unpack<ua::X509IdentityToken>(eo).value_or(ua::X509IdentityToken{});
      policy_id = x509->policy_id;
    } else {
      return st::BadIdentityTokenInvalid;
    }
    if (std::find(o.token_types.begin(), o.token_types.end(), type) == o.token_types.end())
      return st::BadIdentityTokenRejected;
    // Builds the same policy that was advertised for this channel, so a client cannot name the id
    // of a policy from another endpoint.
    ua::UserTokenPolicy tp = TokenPolicy(type, ChannelPolicy(ch));
    // An empty policy id is accepted for anonymous tokens, which some clients leave out.
    if (!policy_id.empty() && policy_id != tp.policy_id) return st::BadIdentityTokenInvalid;
    const secure::SecurityPolicy* tpol = tp.security_policy_uri.empty() ? &ChannelPolicy(ch)
                                                                        : secure::FindPolicy(tp.security_policy_uri);
    switch (type) {
      case ua::UserTokenType::Anonymous: return st::Good;
      case ua::UserTokenType::UserName: {
        std::string password;
        // Without a policy the password arrives as plain bytes, so a token that names an
        // encryption algorithm contradicts the policy and is refused.
        if (tpol->none) {
          if (!user->encryption_algorithm.empty()) return st::BadIdentityTokenInvalid;
          password = user->password;
          Warn("OPC UA server: user-name password received without encryption (security policy None)");
        } else {
          if (user->encryption_algorithm != tpol->asym_encrypt_uri) return st::BadIdentityTokenInvalid;
          auto plain = secure::RsaDecrypt(o.key, user->password, tpol->asym_encrypt);
          // The decrypted block is a 4-byte length, the password and the server nonce. At least
          // the length must be there before it is read.
          if (!plain || plain->size() < 4) return st::BadIdentityTokenInvalid;
          uint32_t n = 0;
          // The length is little-endian and covers the password and the nonce. For a 6-byte
          // password and a 32-byte nonce it is 38, stored as 26 00 00 00 in hex, and the whole
          // block has 42 bytes. The inner cast to uint8_t stops a negative char from setting the
          // upper bits.
          for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>((*plain)[i])) << (8 * i);
          // The second test is what makes the following lines valid: with n below the nonce size,
          // the subtraction for the password length would wrap round. n equal to the nonce size is
          // allowed and means an empty password.
          if (n != plain->size() - 4 || n < s.server_nonce.size()) return st::BadIdentityTokenInvalid;
          // The nonce at the end binds the password to this session's last server nonce.
          if (plain->compare(plain->size() - s.server_nonce.size(), std::string::npos, s.server_nonce) != 0)
            return st::BadIdentityTokenInvalid;
          password = plain->substr(4, n - s.server_nonce.size());
        }
        // With no check_user callback configured, every user-name login is refused, so enabling
        // the token type alone lets nobody in. Wrong user and wrong password get the same status.
        if (!o.check_user || !o.check_user(user->user_name, password)) {
          Warn("OPC UA server: user-name login refused");
          return st::BadUserAccessDenied;
        }
        return st::Good;
      }
      case ua::UserTokenType::Certificate: {
        auto cert = secure::Certificate::FromDer(x509->certificate_data);
        if (!cert) return st::BadIdentityTokenInvalid;
        const secure::SecurityPolicy* sp = tpol->none ? secure::FindPolicy("Basic256Sha256") : tpol;
        // The user signs the server certificate and the current nonce, which proves possession of
        // the private key. Because the nonce is replaced after each attempt, a signature recorded
        // earlier does not verify again.
        if (req.user_token_signature.algorithm != sp->asym_sign_uri ||
            !secure::RsaVerify(*cert, o.certificate.Der() + s.server_nonce, req.user_token_signature.signature,
                               sp->asym_sign))
          return st::BadUserSignatureInvalid;
        // The signature shows just that the user owns the certificate; whether that certificate
        // may log in is up to the callback, and without one it is refused.
        if (!o.check_user_certificate || !o.check_user_certificate(*cert)) {
          Warn("OPC UA server: certificate login refused");
          return st::BadIdentityTokenRejected;
        }
        return st::Good;
      }
      default: return st::BadIdentityTokenInvalid;
    }
  }

  void ActivateSession(const std::shared_ptr<SecureChannel>& ch, const Reply& r, ua::ActivateSessionRequest& req, Session*) {
    auto it = sessions.find(req.request_header.authentication_token.ToString());
    if (it == sessions.end()) return Send(r, Fault(r.request_handle, st::BadSessionIdInvalid));
    Session& s = it->second;
    const auto& pol = ChannelPolicy(ch);
    // When the original channel has closed, this is null and differs from ch, so a client that
    // reconnects goes through the same certificate check as one that moves a live session.
    auto bound = s.channel.lock();
    if (bound != ch) {
      // Moving a session to another channel needs the same client certificate.
      if (!(ch->Security().remote_cert == s.client_cert)) return Send(r, Fault(r.request_handle, st::BadSecureChannelIdInvalid));
    }
    if (!pol.none) {
      // Verified with the certificate stored at CreateSession, not one from this request, over the
      // nonce the server sent last. This has to come before the nonce is replaced, as does
      // CheckIdentity, which uses the same nonce.
      if (req.client_signature.algorithm != pol.asym_sign_uri ||
          !secure::RsaVerify(s.client_cert, o.certificate.Der() + s.server_nonce, req.client_signature.signature,
                             pol.asym_sign))
        return Send(r, Fault(r.request_handle, st::BadApplicationSignatureInvalid));
    }
    uint32_t id = CheckIdentity(ch, s, req);
    if (id != st::Good) {
      s.server_nonce = secure::RandomBytes(32);
      return Send(r, Fault(r.request_handle, id));
    }
    // The session changes its channel only after the signature and the identity have been
    // accepted. A refused attempt therefore leaves an active session on its old channel with its
    // old activation state.
    s.channel = ch;
    s.activated = true;
    s.last_seen = Clock::now();
    s.server_nonce = secure::RandomBytes(32);
    ua::ActivateSessionResponse resp;
    resp.server_nonce = ua::ByteString(s.server_nonce);
    Respond(r, resp);
  }

  // Removes a session with its subscriptions and answers its parked Publish requests with the
  // given status, so the client is not left waiting. An unknown key does nothing. Pointers and
  // references to the session are invalid afterwards.
  void DropSession(const std::string& key, uint32_t status) {
    auto it = sessions.find(key);
    if (it == sessions.end()) return;
    // DropSubscription leaves the session's subs set alone, which is what makes it valid to call
    // while iterating over that set.
    for (uint32_t id : it->second.subs) DropSubscription(id);
    for (auto& w : it->second.publish) Send(w.reply, Fault(w.reply.request_handle, status));
    sessions.erase(it);
    session_count = sessions.size();
  }

  void CloseSession(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::CloseSessionRequest&, Session* s) {
    // DropSession destroys the session s points to, so the key is copied and s must not be used
    // below. Requests already dispatched run one after another on the strand, so no other handler
    // holds the pointer.
    std::string key = s->key;
    DropSession(key, st::BadSessionClosed);
    ua::CloseSessionResponse resp;
    Respond(r, resp);
  }

  // ------------------------------------------------------------ attributes and views

  void Read(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::ReadRequest& req, Session*) {
    if (TooMany(r, req.nodes_to_read.size())) return;
    if (req.max_age < 0) return Send(r, Fault(r.request_handle, st::BadMaxAgeInvalid));
    // The enum was decoded from the wire and can hold any number, so its range is checked before
    // Stamp relies on it.
    if (static_cast<int32_t>(req.timestamps_to_return) < 0 || static_cast<int32_t>(req.timestamps_to_return) > 3)
      return Send(r, Fault(r.request_handle, st::BadTimestampsToReturnInvalid));
    ua::ReadResponse resp;
    resp.results.reserve(req.nodes_to_read.size());
    // One result per requested node, in the same order. An unknown node or attribute fails in its
    // own status and does not stop the others.
    for (const auto& n : req.nodes_to_read) {
      auto v = space->Read(n);
      Stamp(v, req.timestamps_to_return, n.attribute_id == static_cast<uint32_t>(ua::AttributeId::Value));
      resp.results.push_back(std::move(v));
    }
    Respond(r, resp);
  }

  // The results of one Write request, which may complete after the handler returned (a write
  // router that reaches a device); the response goes out once every node has its result.
  struct PendingWrite {
    std::mutex mu;
    ua::WriteResponse resp;
    std::vector<ua::NodeId> nodes;
    size_t left = 0;
    bool handler_done = false;  // answered by the handler when everything completed inside it
  };

  // Starts one WriteAsync per node and answers when the last result is in. Completions may run
  // inside the call or later on any thread, so handler_done decides who answers. With three nodes
  // of which two complete at once, the handler leaves with left at 1 and the third completion
  // posts the answer; if all three complete at once, the handler answers itself.
  void Write(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::WriteRequest& req, Session*) {
    if (TooMany(r, req.nodes_to_write.size())) return;
    auto p = std::make_shared<PendingWrite>();
    size_t n = req.nodes_to_write.size();
    p->resp.results.resize(n);
    // The count is set to the full number before the first write starts. Counting up along the way
    // would let a write that completes inside the call reach zero while others are still to be
    // started.
    p->left = n;
    for (const auto& w : req.nodes_to_write) p->nodes.push_back(w.node_id);
    // A router may complete long after the server has stopped. The weak pointer keeps such a late
    // outcome from extending the server's life; p itself is kept alive by the completions.
    std::weak_ptr<Impl> weak = shared_from_this();
    for (size_t i = 0; i < n; ++i) {
      space->WriteAsync(req.nodes_to_write[i], [p, i, weak, r](ua::StatusCode code) {
        bool late;
        {
          std::lock_guard l(p->mu);
          // Each completion writes its own slot, so results keep the request's order however the
          // writes finish. The mutex orders these stores before the reading in FinishWrite.
          p->resp.results[i] = code;
          if (--p->left != 0) return;
          late = p->handler_done;
        }
        if (!late) return;  // the handler answers
        // The completion may be on a foreign thread, while FinishWrite touches changed, so it goes
        // through the strand.
        if (auto s = weak.lock()) asio::post(s->strand, [s, p, r] { s->FinishWrite(r, *p); });
      });
    }
    // Setting handler_done and reading left under one lock guarantees that exactly one side sees
    // the end. Without the lock both sides, or neither, could send the response.
    std::lock_guard l(p->mu);
    p->handler_done = true;
    if (p->left == 0) FinishWrite(r, *p);
  }

  // On the strand, with every result in.
  void FinishWrite(const Reply& r, PendingWrite& p) {
    // Nodes that were written well are marked so that the next tick samples their items early,
    // instead of waiting for the sampling interval. Failed writes changed nothing and are skipped.
    for (size_t i = 0; i < p.nodes.size(); ++i)
      if (p.resp.results[i].IsGood()) changed.insert(p.nodes[i]);
    Respond(r, p.resp);
  }

  ua::BrowseResult BrowseOne(Session& s, const ua::BrowseDescription& d, uint32_t max) {
    ua::BrowseResult res;
    std::vector<ua::ReferenceDescription> refs;
    res.status_code = space->Browse(d, refs);
    if (!res.status_code.IsGood()) return res;
    return Page(s, std::move(refs), max);
  }

  // Returns the first max references and parks the rest under a fresh continuation point. With 250
  // references and max 100, the calls return 100, 100 and 50, and the last one carries no
  // continuation point because the remainder fits.
  ua::BrowseResult Page(Session& s, std::vector<ua::ReferenceDescription> refs, uint32_t max) {
    ua::BrowseResult res;
    if (refs.size() <= max) {
      res.references = std::move(refs);
      return res;
    }
    // Out of points, the client gets no references at all for this node instead of a truncated
    // list it could mistake for the complete one.
    if (s.points.size() >= o.limits.max_continuation_points) {
      res.status_code = st::BadNoContinuationPoints;
      return res;
    }
    ContinuationPoint cp;
    cp.max = max;
    // The tail is moved out before resize cuts the vector; the other way round it would be
    // destroyed first.
    cp.rest.assign(std::make_move_iterator(refs.begin() + max), std::make_move_iterator(refs.end()));
    refs.resize(max);
    res.references = std::move(refs);
    // The point is a random key that is looked up in this session alone, so another session cannot
    // continue or release it.
    std::string key = secure::RandomBytes(16);
    res.continuation_point = ua::ByteString(key);
    s.points.emplace(key, std::move(cp));
    return res;
  }

  // Zero means the client sets no limit, which gives the server's cap. With a cap of 1000, a
  // request for 50 gives 50 and one for 5000 gives 1000.
  uint32_t MaxRefs(uint32_t requested) const {
    uint32_t cap = o.limits.max_references_per_node;
    return requested == 0 ? cap : std::min(requested, cap);
  }

  void Browse(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::BrowseRequest& req, Session* s) {
    if (TooMany(r, req.nodes_to_browse.size())) return;
    if (!req.view.view_id.IsNull()) return Send(r, Fault(r.request_handle, 0x806B0000u));  // BadViewIdUnknown: no views
    ua::BrowseResponse resp;
    uint32_t max = MaxRefs(req.requested_max_references_per_node);
    for (const auto& d : req.nodes_to_browse) resp.results.push_back(BrowseOne(*s, d, max));
    Respond(r, resp);
  }

  void BrowseNext(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::BrowseNextRequest& req, Session* s) {
    if (TooMany(r, req.continuation_points.size())) return;
    ua::BrowseNextResponse resp;
    for (const auto& key : req.continuation_points) {
      ua::BrowseResult res;
      auto it = s->points.find(key);
      if (it == s->points.end()) {
        res.status_code = st::BadContinuationPointInvalid;
      } else if (req.release_continuation_points) {
        s->points.erase(it);
      } else {
        // A point is good for one use: it is taken out before Page, which issues a new key for
        // what is left. Erasing first also frees its slot, so continuing cannot fail because the
        // session is at its limit of points.
        ContinuationPoint cp = std::move(it->second);
        s->points.erase(it);
        res = Page(*s, std::move(cp.rest), cp.max);
      }
      resp.results.push_back(std::move(res));
    }
    Respond(r, resp);
  }

  void Translate(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::TranslateBrowsePathsToNodeIdsRequest& req,
                 Session*) {
    if (TooMany(r, req.browse_paths.size())) return;
    ua::TranslateBrowsePathsToNodeIdsResponse resp;
    for (const auto& path : req.browse_paths) {
      ua::BrowsePathResult res;
      if (path.relative_path.elements.empty()) {
        res.status_code = st::BadNothingToDo;
        resp.results.push_back(res);
        continue;
      }
      if (!space->Exists(path.starting_node)) {
        res.status_code = st::BadNodeIdUnknown;
        resp.results.push_back(res);
        continue;
      }
      // Walks the path one element at a time, keeping the set of nodes reached so far. Several
      // children may share a browse name, so one step can turn one node into many, and the nodes
      // left after the last element are the targets.
      std::vector<ua::NodeId> current = {path.starting_node};
      for (const auto& el : path.relative_path.elements) {
        std::vector<ua::NodeId> next;
        for (const auto& n : current) {
          ua::BrowseDescription d;
          d.node_id = n;
          d.browse_direction = el.is_inverse ? ua::BrowseDirection::Inverse : ua::BrowseDirection::Forward;
          d.reference_type_id = el.reference_type_id;
          d.include_subtypes = el.include_subtypes;
          d.result_mask = static_cast<uint32_t>(ua::BrowseResultMask::BrowseName);
          std::vector<ua::ReferenceDescription> refs;
          // A node that cannot be browsed contributes nothing, while the other nodes of this step
          // may still lead to a match.
          if (!space->Browse(d, refs).IsGood()) continue;
          for (const auto& ref : refs)
            if (ref.browse_name == el.target_name && ref.node_id.IsLocal()) next.push_back(ref.node_id.node);
          if (next.size() > o.limits.max_references_per_node) break;
        }
        current = std::move(next);
        // Once no node matches, the remaining elements cannot bring any back, and the result is
        // BadNoMatch.
        if (current.empty()) break;
      }
      if (current.empty()) {
        res.status_code = st::BadNoMatch;
      } else {
        for (auto& n : current) res.targets.push_back({ua::ExpandedNodeId(n), 0xFFFFFFFFu});
      }
      resp.results.push_back(std::move(res));
    }
    Respond(r, resp);
  }

  void Register(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::RegisterNodesRequest& req, Session*) {
    if (TooMany(r, req.nodes_to_register.size())) return;
    ua::RegisterNodesResponse resp;
    resp.registered_node_ids = req.nodes_to_register;  // node ids are already cheap to look up here
    Respond(r, resp);
  }

  void Unregister(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::UnregisterNodesRequest& req, Session*) {
    if (TooMany(r, req.nodes_to_unregister.size())) return;
    // Register stores nothing, so there is nothing to release and any list within the limits is
    // answered with Good.
    ua::UnregisterNodesResponse resp;
    Respond(r, resp);
  }

  // ------------------------------------------------------------ subscriptions

  void Revise(Subscription& sub, double interval, uint32_t lifetime, uint32_t keep_alive, uint32_t max_per_publish) {
    // NaN must be replaced first, since clamp would pass it through and the interval arithmetic in
    // Tick would suffer. It becomes 0 and is then raised to the configured minimum. The upper
    // bound is one hour.
    sub.interval_ms = std::clamp(std::isnan(interval) ? 0 : interval, o.limits.min_publishing_interval_ms, 3600000.0);
    sub.keep_alive_count = std::clamp<uint32_t>(keep_alive, 1, 1000);
    // The lifetime is at least three keep-alive periods, so a client that misses one keep-alive is
    // not dropped. A request for keep-alive 10 and lifetime 5 is revised to 30, which is why the
    // keep-alive count has to be settled first.
    sub.lifetime_count = std::clamp<uint32_t>(lifetime, sub.keep_alive_count * 3, 100000);
    sub.max_per_publish = max_per_publish;
  }

  // Looks a subscription up on behalf of a session. One that belongs to another session gives null
  // just like an unknown id, so clients cannot touch or even detect each other's subscriptions.
  // The pointer stays valid until that subscription is erased.
  Subscription* Owned(Session* s, uint32_t id) {
    auto it = subs.find(id);
    if (it == subs.end() || it->second.session != s->key) return nullptr;
    return &it->second;
  }

  void CreateSubscription(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::CreateSubscriptionRequest& req, Session* s) {
    if (s->subs.size() >= o.limits.max_subscriptions_per_session)
      return Send(r, Fault(r.request_handle, st::BadTooManySubscriptions));
    Subscription sub;
    sub.id = next_sub++;
    sub.session = s->key;
    Revise(sub, req.requested_publishing_interval, req.requested_lifetime_count, req.requested_max_keep_alive_count,
           req.max_notifications_per_publish);
    sub.enabled = req.publishing_enabled;
    sub.priority = req.priority;
    // The first cycle comes one full interval after creation, which gives the client time to add
    // items and send its first Publish.
    sub.next_publish = Clock::now() + ToMillis(sub.interval_ms);
    s->subs.insert(sub.id);
    ua::CreateSubscriptionResponse resp;
    resp.subscription_id = sub.id;
    resp.revised_publishing_interval = sub.interval_ms;
    resp.revised_lifetime_count = sub.lifetime_count;
    resp.revised_max_keep_alive_count = sub.keep_alive_count;
    subs.emplace(sub.id, std::move(sub));
    Respond(r, resp);
  }

  void ModifySubscription(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::ModifySubscriptionRequest& req, Session* s) {
    auto* sub = Owned(s, req.subscription_id);
    if (!sub) return Send(r, Fault(r.request_handle, st::BadSubscriptionIdInvalid));
    // next_publish is left as it was, so the cycle already scheduled still runs at its old time
    // and the new interval applies from there on.
    Revise(*sub, req.requested_publishing_interval, req.requested_lifetime_count, req.requested_max_keep_alive_count,
           req.max_notifications_per_publish);
    sub->priority = req.priority;
    ua::ModifySubscriptionResponse resp;
    resp.revised_publishing_interval = sub->interval_ms;
    resp.revised_lifetime_count = sub->lifetime_count;
    resp.revised_max_keep_alive_count = sub->keep_alive_count;
    Respond(r, resp);
  }

  void SetPublishingMode(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::SetPublishingModeRequest& req, Session* s) {
    if (TooMany(r, req.subscription_ids.size())) return;
    ua::SetPublishingModeResponse resp;
    for (uint32_t id : req.subscription_ids) {
      auto* sub = Owned(s, id);
      if (sub) sub->enabled = req.publishing_enabled;
      resp.results.push_back(sub ? st::Good : st::BadSubscriptionIdInvalid);
    }
    Respond(r, resp);
  }

  // Erases the subscription with its items and takes them off the server-wide count. The id stays
  // in the owning session's subs set, which the caller must clean up unless the session is going
  // away too.
  void DropSubscription(uint32_t id) {
    auto it = subs.find(id);
    if (it == subs.end()) return;
    item_count -= it->second.items.size();
    subs.erase(it);
  }

  void DeleteSubscriptions(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::DeleteSubscriptionsRequest& req, Session* s) {
    if (TooMany(r, req.subscription_ids.size())) return;
    ua::DeleteSubscriptionsResponse resp;
    // An id listed twice is deleted the first time and reported as invalid the second time,
    // because each entry is looked up afresh.
    for (uint32_t id : req.subscription_ids) {
      bool mine = Owned(s, id) != nullptr;
      if (mine) {
        DropSubscription(id);
        s->subs.erase(id);
      }
      resp.results.push_back(mine ? st::Good : st::BadSubscriptionIdInvalid);
    }
    if (s->subs.empty()) {
      // Nothing left to publish for: queued Publish requests are answered now.
      for (auto& w : s->publish) Send(w.reply, Fault(w.reply.request_handle, st::BadNoSubscription));
      s->publish.clear();
    }
    Respond(r, resp);
  }

  // Shared by creating and modifying items. The filter is checked before anything is stored, so a
  // refusal leaves the item's parameters as they were. A negative or NaN sampling interval means
  // the subscription's publishing interval, and a queue size of 0 becomes 1. The revised values
  // are read back from the item for the response.
  uint32_t ApplyParameters(Item& item, const Subscription& sub, const ua::MonitoringParameters& p) {
    if (!p.filter.IsEmpty() && !(p.filter.type_id == ua::NodeId(0, 724)))  // DataChangeFilter only
      return st::BadMonitoredItemFilterUnsupported;
    item.client_handle = p.client_handle;
    double si = p.sampling_interval < 0 || std::isnan(p.sampling_interval) ? sub.interval_ms : p.sampling_interval;
    item.sampling_ms = std::clamp(si, o.limits.min_sampling_interval_ms, 3600000.0);
    item.queue_size = std::clamp<uint32_t>(p.queue_size, 1, 1000);
    item.discard_oldest = p.discard_oldest;
    return st::Good;
  }

  void CreateItems(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::CreateMonitoredItemsRequest& req, Session* s) {
    auto* sub = Owned(s, req.subscription_id);
    if (!sub) return Send(r, Fault(r.request_handle, st::BadSubscriptionIdInvalid));
    if (TooMany(r, req.items_to_create.size())) return;
    if (static_cast<int32_t>(req.timestamps_to_return) < 0 || static_cast<int32_t>(req.timestamps_to_return) > 3)
      return Send(r, Fault(r.request_handle, st::BadTimestampsToReturnInvalid));
    ua::CreateMonitoredItemsResponse resp;
    auto now = Clock::now();
    for (const auto& c : req.items_to_create) {
      ua::MonitoredItemCreateResult res;
      // The limit counts items of all subscriptions together and is tested for each entry, so a
      // request can be partly granted: with two places left, three valid entries give two items
      // and one BadTooManyMonitoredItems.
      if (item_count >= o.limits.max_monitored_items) {
        res.status_code = st::BadTooManyMonitoredItems;
        resp.results.push_back(res);
        continue;
      }
      // A trial read finds entries that can never deliver. Just these four statuses refuse the
      // item; another bad status, such as a device that is offline for now, is accepted and will
      // be reported to the client as the item's value.
      auto probe = space->Read(c.item_to_monitor);
      if (probe.status == ua::StatusCode(st::BadNodeIdUnknown) || probe.status == ua::StatusCode(st::BadAttributeIdInvalid) ||
          probe.status == ua::StatusCode(st::BadIndexRangeInvalid) || probe.status == ua::StatusCode(st::BadNotReadable)) {
        res.status_code = probe.status;
        resp.results.push_back(res);
        continue;
      }
      Item item;
      item.id = next_item++;
      item.what = c.item_to_monitor;
      item.mode = c.monitoring_mode;
      item.ttr = req.timestamps_to_return;
      if (auto code = ApplyParameters(item, *sub, c.requested_parameters); code != st::Good) {
        res.status_code = code;
        resp.results.push_back(res);
        continue;
      }
      item.next_sample = now;  // the first sample reports the current value
      // The subscription's own due time must be pulled forward as well. Tick looks at the items
      // only when that time has come, so without this line the new item would wait for its older
      // neighbours.
      sub->next_sample = now;
      res.monitored_item_id = item.id;
      res.revised_sampling_interval = item.sampling_ms;
      res.revised_queue_size = item.queue_size;
      sub->items.emplace(item.id, std::move(item));
      item_count++;
      resp.results.push_back(res);
    }
    Respond(r, resp);
  }

  void ModifyItems(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::ModifyMonitoredItemsRequest& req, Session* s) {
    auto* sub = Owned(s, req.subscription_id);
    if (!sub) return Send(r, Fault(r.request_handle, st::BadSubscriptionIdInvalid));
    if (TooMany(r, req.items_to_modify.size())) return;
    ua::ModifyMonitoredItemsResponse resp;
    for (const auto& m : req.items_to_modify) {
      ua::MonitoredItemModifyResult res;
      auto it = sub->items.find(m.monitored_item_id);
      if (it == sub->items.end()) {
        res.status_code = st::BadMonitoredItemIdInvalid;
      } else {
        res.status_code = ApplyParameters(it->second, *sub, m.requested_parameters);
        it->second.ttr = req.timestamps_to_return;
        it->second.next_sample = Clock::now();  // the new interval counts from now
        // May move the subscription's due time earlier than needed for the other items. That is
        // harmless, as Tick checks each item's own time and then computes the minimum again.
        sub->next_sample = it->second.next_sample;
        res.revised_sampling_interval = it->second.sampling_ms;
        res.revised_queue_size = it->second.queue_size;
      }
      resp.results.push_back(res);
    }
    Respond(r, resp);
  }

  void SetMonitoringMode(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::SetMonitoringModeRequest& req, Session* s) {
    auto* sub = Owned(s, req.subscription_id);
    if (!sub) return Send(r, Fault(r.request_handle, st::BadSubscriptionIdInvalid));
    if (TooMany(r, req.monitored_item_ids.size())) return;
    ua::SetMonitoringModeResponse resp;
    for (uint32_t id : req.monitored_item_ids) {
      auto it = sub->items.find(id);
      if (it != sub->items.end()) {
        it->second.mode = req.monitoring_mode;
        // Sampling soon after the change lets an item that was disabled catch up at the next tick
        // instead of after its full interval.
        it->second.next_sample = Clock::now();
        sub->next_sample = it->second.next_sample;
      }
      resp.results.push_back(it == sub->items.end() ? st::BadMonitoredItemIdInvalid : st::Good);
    }
    Respond(r, resp);
  }

  void DeleteItems(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::DeleteMonitoredItemsRequest& req, Session* s) {
    auto* sub = Owned(s, req.subscription_id);
    if (!sub) return Send(r, Fault(r.request_handle, st::BadSubscriptionIdInvalid));
    if (TooMany(r, req.monitored_item_ids.size())) return;
    ua::DeleteMonitoredItemsResponse resp;
    for (uint32_t id : req.monitored_item_ids) {
      bool had = sub->items.erase(id) != 0;
      // Counted only when something was erased, so a repeated or unknown id in the list cannot
      // push the shared count too low.
      if (had) item_count--;
      resp.results.push_back(had ? st::Good : st::BadMonitoredItemIdInvalid);
    }
    Respond(r, resp);
  }

  void Publish(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::PublishRequest& req, Session* s) {
    std::vector<ua::StatusCode> results;
    for (const auto& ack : req.subscription_acknowledgements) {
      auto* sub = Owned(s, ack.subscription_id);
      if (!sub) {
        results.push_back(st::BadSubscriptionIdInvalid);
        continue;
      }
      // An acknowledgement names one message the client has received, which then no longer needs
      // to be kept for Republish. Acknowledging it twice gives BadSequenceNumberUnknown the second
      // time.
      auto& q = sub->retransmit;
      auto it = std::find_if(q.begin(), q.end(), [&](const auto& m) { return m.sequence_number == ack.sequence_number; });
      if (it == q.end()) {
        results.push_back(st::BadSequenceNumberUnknown);
      } else {
        q.erase(it);
        results.push_back(st::Good);
      }
    }
    if (s->subs.empty()) {
      // Sent as a full response with a bad result, not as a fault, so the results of the
      // acknowledgements still reach the client.
      ua::PublishResponse resp;
      resp.response_header.service_result = st::BadNoSubscription;
      resp.results = std::move(results);
      return Respond(r, resp);
    }
    // When the queue is full the oldest request gives way to the new one. The client gets an
    // answer for it at once, and the queue never grows past its limit.
    if (s->publish.size() >= o.limits.max_publish_requests) {
      auto old = s->publish.front();
      s->publish.pop_front();
      Send(old.reply, Fault(old.reply.request_handle, st::BadTooManyPublishRequests));
    }
    uint32_t hint = req.request_header.timeout_hint;
    // A hint of 0 means the client set no timeout, and the request may then wait up to an hour.
    s->publish.push_back({r, Clock::now() + (hint ? Millis(hint) : Millis(3600000))});
    acks_[s->key] = std::move(results);
    // Subscriptions that were waiting for a request answer right away.
    for (uint32_t id : s->subs) {
      auto it = subs.find(id);
      if (it != subs.end() && (!it->second.pending.empty() || it->second.status_change)) PublishNow(*s, it->second);
    }
  }
  std::map<std::string, std::vector<ua::StatusCode>> acks_;  // results of the last Publish's acknowledgements

  void Republish(const std::shared_ptr<SecureChannel>&, const Reply& r, ua::RepublishRequest& req, Session* s) {
    auto* sub = Owned(s, req.subscription_id);
    if (!sub) return Send(r, Fault(r.request_handle, st::BadSubscriptionIdInvalid));
    // Resending does not remove the message: it stays available until it is acknowledged or pushed
    // out by newer ones.
    for (const auto& m : sub->retransmit) {
      if (m.sequence_number == req.retransmit_sequence_number) {
        ua::RepublishResponse resp;
        resp.notification_message = m;
        return Respond(r, resp);
      }
    }
    Send(r, Fault(r.request_handle, st::BadMessageNotAvailable));
  }

  // ------------------------------------------------------------ sampling and publishing

  void Sample(Subscription& sub, Item& item, Clock::time_point now) {
    // The next time is set before any of the returns below, so a disabled or unchanged item is
    // rescheduled too and does not come due on every tick.
    item.next_sample = now + ToMillis(item.sampling_ms);
    if (item.mode == ua::MonitoringMode::Disabled) return;
    auto v = space->Read(item.what);
    if (item.last && SameValue(*item.last, v)) return;
    // Kept before Stamp edits v and before v is moved into the queue, so the comparison works on
    // what the address space returned.
    item.last = v;
    Stamp(v, item.ttr, item.what.attribute_id == static_cast<uint32_t>(ua::AttributeId::Value));
    // On overflow either the oldest or the newest entry gives way. For a queue of three holding 1,
    // 2, 3 and a new 4, discarding the oldest leaves 2, 3, 4, and otherwise the last entry is
    // replaced, leaving 1, 2, 4. In both cases the latest value is kept.
    if (item.queue.size() >= item.queue_size) {
      if (item.discard_oldest) {
        item.queue.pop_front();
      } else {
        item.queue.back() = std::move(v);
        return;
      }
    }
    item.queue.push_back(std::move(v));
    (void)sub;
  }

  // Moves the queued changes of reporting items into pending, item by item in id order and oldest
  // first within an item. Items in sampling mode keep their values queued, so switching one to
  // reporting later delivers what it has gathered.
  void Collect(Subscription& sub) {
    for (auto& [id, item] : sub.items) {
      if (item.mode != ua::MonitoringMode::Reporting) continue;
      while (!item.queue.empty()) {
        sub.pending.push_back({item.client_handle, std::move(item.queue.front())});
        item.queue.pop_front();
      }
    }
    // A client that stopped publishing cannot make the server hold everything.
    constexpr size_t kMaxPending = 500000;
    while (sub.pending.size() > kMaxPending) sub.pending.pop_front();
  }

  // Sends a notification message (or status change) when a Publish request waits.
  bool PublishNow(Session& s, Subscription& sub) {
    // False means that nothing was sent and no state changed, so the caller can count the missed
    // cycle and the values stay pending.
    if (s.publish.empty()) return false;
    auto w = s.publish.front();
    s.publish.pop_front();
    ua::PublishResponse resp;
    resp.subscription_id = sub.id;
    resp.results = std::move(acks_[s.key]);
    acks_.erase(s.key);
    auto& m = resp.notification_message;
    m.publish_time = ua::DateTime::Now();
    if (sub.status_change) {
      m.sequence_number = ++sub.sequence;
      m.notification_data.push_back(ua::Pack(ua::StatusChangeNotification{*sub.status_change, {}}));
      sub.status_change.reset();
    } else if (!sub.pending.empty()) {
      ua::DataChangeNotification dc;
      // A limit of 0 means no limit. With 250 values pending and a limit of 100, this message
      // takes 100 and sets more_notifications; the remaining 150 go out with later Publish
      // requests or cycles.
      size_t n = sub.max_per_publish ? std::min<size_t>(sub.max_per_publish, sub.pending.size()) : sub.pending.size();
      dc.monitored_items.assign(std::make_move_iterator(sub.pending.begin()), std::make_move_iterator(sub.pending.begin() + n));
      sub.pending.erase(sub.pending.begin(), sub.pending.begin() + n);
      resp.more_notifications = !sub.pending.empty();
      m.sequence_number = ++sub.sequence;
      m.notification_data.push_back(ua::Pack(dc));
    } else {
      // After message 7 a keep-alive announces 8, and the next message with data is 8 as well.
      // This tells the client whether it missed one, so a keep-alive must not advance the counter.
      m.sequence_number = sub.sequence + 1;  // keep-alive: the next number, not consumed
    }
    if (!m.notification_data.empty()) {
      // Keep-alives carry no data and are not kept. The limit is applied before the list of
      // available numbers is built, so the client is not offered a message that was just
      // discarded.
      sub.retransmit.push_back(m);
      while (sub.retransmit.size() > o.limits.retransmission_queue) sub.retransmit.pop_front();
    }
    for (const auto& k : sub.retransmit) resp.available_sequence_numbers.push_back(k.sequence_number);
    // An answer that could be sent proves the client is still asking, so both silence counters
    // start over, whichever kind of message it was.
    sub.keep_alive_counter = 0;
    sub.lifetime_counter = 0;
    Respond(w.reply, resp);
    return true;
  }

  void PublishCycle(Session& s, Subscription& sub) {
    Collect(sub);
    bool has_data = sub.enabled && (!sub.pending.empty() || sub.status_change);
    // The first cycle sends a message even without data, so the client soon learns that the
    // subscription works. If no request is waiting, first_publish stays set and the next cycle
    // tries again.
    if (has_data || sub.first_publish) {
      if (PublishNow(s, sub)) {
        sub.first_publish = false;
        return;
      }
      sub.lifetime_counter++;
    } else {
      // The counter is not reset when nobody is waiting, so each further silent cycle also counts
      // as missed. With keep-alive 10 and lifetime 60, an idle subscription whose client has gone
      // quiet first misses in cycle 10 and passes 60 in cycle 70, when Tick removes it.
      if (++sub.keep_alive_counter >= sub.keep_alive_count) {
        if (PublishNow(s, sub)) return;
        sub.lifetime_counter++;
      }
    }
  }

  void Tick() {
    auto now = Clock::now();
    // Items on nodes that changed are sampled now.
    if (!changed.empty()) {
      for (auto& [id, sub] : subs)
        for (auto& [iid, item] : sub.items)
          if (changed.count(item.what.node_id)) {
            item.next_sample = now;
            sub.next_sample = now;
          }
      changed.clear();
    }
    // Ids are collected and removed after the loop, because erasing from subs here would
    // invalidate the iteration.
    std::vector<uint32_t> expired;
    for (auto& [id, sub] : subs) {
      // Sampling comes before publishing in the same pass, so a change found now can leave in this
      // tick's message instead of one interval later.
      if (sub.next_sample <= now) {
        // Recomputed as the minimum over the items. A subscription without items keeps the maximum
        // and is skipped until CreateItems pulls the time back.
        sub.next_sample = Clock::time_point::max();
        for (auto& [iid, item] : sub.items) {
          if (item.next_sample <= now) Sample(sub, item, now);
          sub.next_sample = std::min(sub.next_sample, item.next_sample);
        }
      }
      if (sub.next_publish <= now) {
        // Advancing from the planned time and not from now keeps the rhythm free of drift: due at
        // 1000 and handled at 1020, the next cycle is at 2000. If that is already past, after a
        // long stall, the schedule restarts from now instead of firing a burst of late cycles.
        sub.next_publish += ToMillis(sub.interval_ms);
        if (sub.next_publish < now) sub.next_publish = now + ToMillis(sub.interval_ms);
        auto sit = sessions.find(sub.session);
        if (sit == sessions.end()) {
          expired.push_back(id);
          continue;
        }
        PublishCycle(sit->second, sub);
        if (sub.lifetime_counter > sub.lifetime_count) expired.push_back(id);
      }
    }
    for (uint32_t id : expired) {
      auto it = subs.find(id);
      if (it == subs.end()) continue;
      // The session may be gone already; if it exists it must forget the id, or its subs set would
      // still claim a subscription and count it against the limit.
      if (auto sit = sessions.find(it->second.session); sit != sessions.end()) sit->second.subs.erase(id);
      DropSubscription(id);
    }
    // Publish requests past their timeout hint, sessions past their timeout, closed channels.
    std::vector<std::string> dead;
    for (auto& [key, s] : sessions) {
      while (!s.publish.empty() && s.publish.front().deadline <= now) {
        Send(s.publish.front().reply, Fault(s.publish.front().reply.request_handle, st::BadTimeout));
        s.publish.pop_front();
      }
      if (now - s.last_seen > ToMillis(s.timeout_ms)) dead.push_back(key);
    }
    // Done after the loop for the same reason as above: DropSession erases from the map being
    // walked.
    for (const auto& k : dead) DropSession(k, st::BadSessionClosed);
    for (auto it = channels.begin(); it != channels.end();) it = it->second.expired() ? channels.erase(it) : std::next(it);
  }

  void StartTicker() {
    ticker.expires_after(kTick);
    // The timer runs on the strand, so Tick never overlaps a handler. It is armed again after Tick
    // returns, so a slow tick delays the next one instead of piling up. The weak pointer keeps the
    // timer from holding the server alive, and a cancelled timer ends the chain.
    ticker.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      auto s = w.lock();
      if (ec || !s || s->stopping) return;
      s->Tick();
      s->StartTicker();
    });
  }
};

// ------------------------------------------------------------ public

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stop waits for the coroutines, so destroying a running server can block for up to the default
// deadline.
Server::~Server() { Stop(); }

// Checks the options, binds the port and launches the accept loop and the ticker; errors are
// returned before anything runs in the background. The io_context must be run by the caller for
// the server to do any work, and it has to outlive the server because the Impl keeps a reference
// to it.
Result<std::shared_ptr<Server>> Server::Start(asio::io_context& io, ServerOptions o, std::shared_ptr<AddressSpace> space) {
  if (!space) return Fail("OPC UA server without an address space");
  for (const auto& s : o.security) {
    if (!s.policy) return Fail("OPC UA server: security option without a policy");
    // The key must belong to the certificate: clients verify signatures and encrypt passwords with
    // the certificate, so a mismatched pair would fail at each connection instead of once here.
    if (!s.policy->none && (o.certificate.Empty() || o.key.Empty() || !o.key.Matches(o.certificate)))
      return Fail("OPC UA server: secured endpoints need a certificate and its private key");
  }
  auto impl = std::make_shared<Impl>(io, std::move(o), std::move(space));
  auto l = transport::Listener::Listen(impl->strand, impl->o.listen_host, impl->o.port);
  if (!l) return Fail(l.error());
  impl->listener = std::move(*l);
  // Taken from the listener, which knows the port actually bound. The default URL is built from
  // it, so listening has to come before BuildEndpoints.
  impl->port = impl->listener->Port();
  if (impl->o.endpoint_urls.empty()) impl->o.endpoint_urls = {"opc.tcp://localhost:" + std::to_string(impl->port)};
  impl->BuildEndpoints();
  // Counted before the launch, so that a Stop right after Start waits for the accept loop.
  impl->TaskStarted();
  asio::co_spawn(impl->strand, impl->AcceptLoop(), [impl](std::exception_ptr) { impl->TaskEnded(); });
  // Posted because the timer belongs to the strand and this function runs on the caller's thread.
  asio::post(impl->strand, [impl] { impl->StartTicker(); });
  return std::make_shared<Server>(impl);
}

// Posts the shutdown to the strand and then blocks until the coroutines have ended or the deadline
// passes. It must not be called from the only thread that runs the io_context, since that thread
// would then be waiting for work it has to do itself. A second call returns at once.
void Server::Stop(std::chrono::milliseconds deadline) {
  if (!impl_) return;
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    if (impl->stopping) return;
    impl->stopping = true;
    impl->ticker.cancel();
    impl->listener->Close();
    // The keys are copied first because DropSession erases from sessions. Sessions go before
    // channels, so that the BadShutdown answers to waiting Publish requests are queued before the
    // channels are told to close.
    std::vector<std::string> keys;
    for (auto& [k, s] : impl->sessions) keys.push_back(k);
    for (const auto& k : keys) impl->DropSession(k, st::BadShutdown);
    for (auto& [id, w] : impl->channels)
      if (auto ch = w.lock()) ch->Close();
    impl->channels.clear();
    // Each connection is closed on its own strand, where its coroutine works with it, and not from
    // the server strand.
    for (auto& [w, ex] : impl->conns)
      if (auto c = w.lock()) asio::post(ex, [c] { c->Close(); });
    impl->conns.clear();
  });
  // Channels that never sent a request are closed by their own read deadline; wait for the rest.
  std::unique_lock l(impl->task_mu);
  // The predicate is checked before waiting, so a count that is already zero does not block. After
  // a timeout the remaining coroutines still hold their own reference to the Impl, so releasing it
  // below does not pull it from under them.
  impl->task_cv.wait_for(l, deadline, [&] { return impl->tasks == 0; });
  impl_.reset();
}

// After Stop the Impl is released, and this and the next three accessors return zero or an empty
// list.
uint16_t Server::Port() const { return impl_ ? impl_->port : 0; }
std::vector<ua::EndpointDescription> Server::Endpoints() const { return impl_ ? impl_->endpoints : std::vector<ua::EndpointDescription>{}; }
size_t Server::Sessions() const { return impl_ ? impl_->session_count.load() : 0; }
size_t Server::MonitoredItems() const { return impl_ ? impl_->item_count.load() : 0; }

// Can be called from a thread outside the strand, since it only posts. Items on the node are
// sampled at the next tick, and a client is notified only if that reading differs from the last
// one.
void Server::NotifyChanged(const ua::NodeId& node) {
  if (!impl_) return;
  asio::post(impl_->strand, [impl = impl_, node] { impl->changed.insert(node); });
}

void Server::NotifyChanged(std::vector<ua::NodeId> nodes) {
  if (!impl_ || nodes.empty()) return;
  // One post carries the whole batch, which is cheaper than a post per node, and the nodes enter
  // the set together, so one tick handles them all.
  asio::post(impl_->strand, [impl = impl_, nodes = std::move(nodes)]() mutable {
    for (auto& n : nodes) impl->changed.insert(std::move(n));
  });
}

}  // namespace corvane::opcua::server
