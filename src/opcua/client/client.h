// OPC UA client: discovery, sessions with anonymous, user-name and certificate identities, the
// attribute, view and subscription services, and reconnection that recreates subscriptions.
// Coroutine calls can be awaited from any executor; the ...Sync calls block a thread that does
// not run the io_context.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "opcua/secure/chunk.h"
#include "opcua/ua/services.h"

namespace corvane::opcua::client {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;

enum class ConnectionState { Closed, Connecting, Connected, Disconnected, Reconnecting };
std::string_view StateName(ConnectionState s);

struct Identity {
  ua::UserTokenType type = ua::UserTokenType::Anonymous;
  std::string user_name, password;
  secure::Certificate certificate;
  secure::PrivateKey key;
  static Identity Anonymous() { return {}; }
  static Identity UserName(std::string user, std::string password);
  static Identity X509(secure::Certificate cert, secure::PrivateKey key);
};

struct ClientOptions {
  std::string url;                     // where to connect (the endpoint's own URL may name another host)
  ua::EndpointDescription endpoint;    // the chosen endpoint: policy, mode, server certificate, tokens
  Identity identity;
  std::string application_uri = "urn:corvane:client";
  std::string application_name = "Corvane OPC UA Client";
  std::string product_uri = "urn:corvane";
  secure::Certificate certificate;     // application instance certificate (needed when secured)
  secure::PrivateKey key;
  std::string session_name = "Corvane";
  double session_timeout_ms = 20 * 60 * 1000;
  Millis request_timeout{10000};
  uint32_t channel_lifetime_ms = 600000;
  secure::Limits limits;
  bool auto_reconnect = true;
  Millis reconnect_interval{5000};
  // Warnings (a password that is sent without encryption).
  std::function<void(std::string_view)> warn;
};

// Ranks endpoints by security level (highest first) and takes the first that has the policy
// (short name or URI; empty: any) and the mode (none: any).
Result<ua::EndpointDescription> SelectEndpoint(const std::vector<ua::EndpointDescription>& endpoints,
                                               std::string_view policy, std::optional<ua::MessageSecurityMode> mode);

// Discovery over a None channel opened for the call.
asio::awaitable<Result<std::vector<ua::EndpointDescription>>> GetEndpoints(asio::any_io_executor ex, std::string url,
                                                                           Millis timeout = Millis(10000));
asio::awaitable<Result<std::vector<ua::ApplicationDescription>>> FindServers(asio::any_io_executor ex, std::string url,
                                                                             Millis timeout = Millis(10000));
Result<std::vector<ua::EndpointDescription>> GetEndpointsSync(asio::io_context& io, const std::string& url,
                                                              Millis timeout = Millis(10000));
Result<std::vector<ua::ApplicationDescription>> FindServersSync(asio::io_context& io, const std::string& url,
                                                                Millis timeout = Millis(10000));

// Decodes a response message: a ServiceFault or a bad service result becomes an error.
template <typename Resp>
Result<Resp> DecodeResponse(std::string_view message) {
  ua::Decoder d(message);
  ua::NodeId id;
  d.Read(id);
  if (!d.Ok()) return Fail(secure::UaError(ua::status::BadDecodingError, "response without a type id"));
  auto body = message.substr(d.Position());
  if (id == ua::NodeId(0, ua::ServiceFault::kBinaryId)) {
    auto f = ua::Decode<ua::ServiceFault>(body);
    uint32_t code = f ? f->response_header.service_result.code : ua::status::BadDecodingError;
    return Fail(secure::UaError(code, "service fault: " + ua::StatusCode(code).Name()));
  }
  if (id != ua::NodeId(0, Resp::kBinaryId)) return Fail(secure::UaError(ua::status::BadUnknownResponse, "unexpected response type"));
  auto r = ua::Decode<Resp>(body);
  if (!r) return Fail(secure::UaError(ua::status::BadDecodingError, r.error().What()));
  auto sr = r->response_header.service_result;
  if (sr.IsBad()) return Fail(secure::UaError(sr.code, "service result " + sr.Name()));
  return r;
}

struct SubscriptionSettings {
  double publishing_interval_ms = 1000;
  uint32_t lifetime_count = 60;
  uint32_t max_keep_alive_count = 10;
  uint32_t max_notifications_per_publish = 0;
  uint8_t priority = 0;
};

struct MonitoredItemRequest {
  ua::ReadValueId item;
  double sampling_interval_ms = -1;  // -1: the publishing interval
  uint32_t queue_size = 1;
  ua::MonitoringMode mode = ua::MonitoringMode::Reporting;
};

struct MonitoredItemResult {
  uint32_t client_handle = 0;  // ours, stable across reconnects
  ua::StatusCode status;
  double revised_sampling_interval_ms = 0;
};

// One data change or a subscription's status change (then status is set and value empty).
struct Notification {
  uint32_t subscription = 0;  // our handle
  uint32_t client_handle = 0;
  ua::NodeId node;
  ua::DataValue value;
  std::optional<ua::StatusCode> status_change;
};
using NotificationHandler = std::function<void(const Notification&)>;
// The notifications of one message at once: the data changes of one DataChangeNotification, or
// one status change.
using NotificationBatchHandler = std::function<void(std::vector<Notification>&&)>;

// A bounded, thread-safe queue that a notification handler can feed. Its capacity counts
// entries: a single notification, or one message's batch, so a large publish is kept or dropped
// whole. It counts the notifications it delivers and those it drops when full or closed.
class NotificationQueue {
 public:
  explicit NotificationQueue(size_t capacity) : cap_(capacity) {}
  void Push(const Notification& n);
  void PushBatch(std::vector<Notification>&& batch);
  // The next notification in arrival order; none after the timeout, or at once once closed.
  std::optional<Notification> Pop(Millis timeout);
  // Wakes a waiting Pop and refuses what comes later; what is queued is dropped.
  void Close();
  uint64_t Delivered() const;
  uint64_t Dropped() const;
  NotificationHandler Handler();
  NotificationBatchHandler BatchHandler();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Notification>> q_;
  size_t front_ = 0;  // next item of q_.front()
  size_t cap_;
  bool closed_ = false;
  uint64_t delivered_ = 0, dropped_ = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Impl;
  static std::shared_ptr<Client> Create(asio::io_context& io, ClientOptions o);
  explicit Client(std::unique_ptr<Impl> s);
  ~Client();

  asio::awaitable<Result<>> Connect();
  asio::awaitable<Result<std::vector<ua::DataValue>>> Read(std::vector<ua::ReadValueId> nodes, double max_age = 0,
                                                         ua::TimestampsToReturn ttr = ua::TimestampsToReturn::Both);
  asio::awaitable<Result<std::vector<ua::StatusCode>>> Write(std::vector<ua::WriteValue> nodes);
  asio::awaitable<Result<std::vector<ua::BrowseResult>>> Browse(std::vector<ua::BrowseDescription> nodes,
                                                              uint32_t max_references = 0);
  asio::awaitable<Result<std::vector<ua::BrowseResult>>> BrowseNext(std::vector<ua::ByteString> points, bool release);
  asio::awaitable<Result<std::vector<ua::BrowsePathResult>>> TranslateBrowsePaths(std::vector<ua::BrowsePath> paths);
  asio::awaitable<Result<std::vector<ua::NodeId>>> RegisterNodes(std::vector<ua::NodeId> nodes);
  asio::awaitable<Result<>> UnregisterNodes(std::vector<ua::NodeId> nodes);

  // Subscriptions are ours: their handles and item handles survive a reconnect.
  asio::awaitable<Result<uint32_t>> CreateSubscription(SubscriptionSettings s, NotificationHandler h);
  asio::awaitable<Result<uint32_t>> CreateSubscription(SubscriptionSettings s, NotificationBatchHandler h);
  asio::awaitable<Result<>> ModifySubscription(uint32_t subscription, SubscriptionSettings s);
  asio::awaitable<Result<>> DeleteSubscription(uint32_t subscription);
  asio::awaitable<Result<std::vector<MonitoredItemResult>>> AddMonitoredItems(uint32_t subscription,
                                                                             std::vector<MonitoredItemRequest> items);
  asio::awaitable<Result<>> RemoveMonitoredItems(uint32_t subscription, std::vector<uint32_t> client_handles);
  // Asks the server again for a notification message it has kept.
  asio::awaitable<Result<ua::NotificationMessage>> Republish(uint32_t subscription, uint32_t sequence);

  // Any service: the request header is filled in here.
  template <typename Resp, typename Req>
  asio::awaitable<Result<Resp>> Call(Req req) {
    // Kept out of the co_await expression: g++ 12 mishandles temporaries with captures there.
    auto shared = std::make_shared<Req>(std::move(req));
    std::function<std::string(const ua::RequestHeader&)> encode = [shared](const ua::RequestHeader& h) {
      shared->request_header = h;
      return secure::EncodeMessage(*shared);
    };
    auto raw = co_await RawCall(std::move(encode));
    if (!raw) co_return std::unexpected(raw.error());
    co_return DecodeResponse<Resp>(*raw);
  }
  asio::awaitable<Result<std::string>> RawCall(std::function<std::string(const ua::RequestHeader&)> encode);

  // Closes the session and the channel; no reconnect follows.
  asio::awaitable<void> Close();

  // Blocking forms for threads outside the io_context.
  Result<> ConnectSync();
  Result<std::vector<ua::DataValue>> ReadSync(std::vector<ua::ReadValueId> nodes, double max_age = 0,
                                              ua::TimestampsToReturn ttr = ua::TimestampsToReturn::Both);
  Result<std::vector<ua::StatusCode>> WriteSync(std::vector<ua::WriteValue> nodes);
  Result<std::vector<ua::BrowseResult>> BrowseSync(std::vector<ua::BrowseDescription> nodes, uint32_t max_references = 0);
  Result<std::vector<ua::BrowseResult>> BrowseNextSync(std::vector<ua::ByteString> points, bool release);
  Result<uint32_t> CreateSubscriptionSync(SubscriptionSettings s, NotificationHandler h);
  Result<uint32_t> CreateSubscriptionSync(SubscriptionSettings s, NotificationBatchHandler h);
  Result<std::vector<MonitoredItemResult>> AddMonitoredItemsSync(uint32_t subscription,
                                                                 std::vector<MonitoredItemRequest> items);
  Result<> DeleteSubscriptionSync(uint32_t subscription);
  void CloseSync();

  ConnectionState State() const;
  // The certificate the server's secure channel presented (empty over None), and the one the
  // session reported; a secured session is only made when both are the endpoint's certificate.
  secure::Certificate ServerCertificate() const;
  const ClientOptions& Options() const;
  // Reconnects since creation (test and diagnostics).
  uint64_t Reconnects() const;

 private:
  friend struct ClientOps;
  std::unique_ptr<Impl> s_;
};

}  // namespace corvane::opcua::client
