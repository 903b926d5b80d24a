// OPC UA server: endpoints with the configured policies and modes, sessions with anonymous,
// user-name and X.509 tokens, the attribute, view and subscription services answered from an
// address space (sampling and publishing), and BadServiceUnsupported for every other service.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "opcua/secure/chunk.h"
#include "opcua/server/address_space.h"

namespace corvane::opcua::server {

namespace asio = boost::asio;

struct SecurityOption {
  const secure::SecurityPolicy* policy = &secure::PolicyNone();
  ua::MessageSecurityMode mode = ua::MessageSecurityMode::None;
};

struct ServerLimits {
  uint32_t max_connections = 200;
  uint32_t max_sessions = 100;
  uint32_t max_subscriptions_per_session = 50;
  uint32_t max_monitored_items = 200000;  // over all sessions
  uint32_t max_publish_requests = 10;     // queued per session
  uint32_t max_operations = 20000;        // nodes per Read, Write, Browse... request
  uint32_t max_continuation_points = 10;  // per session
  uint32_t max_references_per_node = 1000;
  uint32_t retransmission_queue = 20;     // notification messages kept per subscription for Republish
  double min_publishing_interval_ms = 50;
  double min_sampling_interval_ms = 50;
  double min_session_timeout_ms = 10000, max_session_timeout_ms = 3600000;
};

struct ServerOptions {
  std::string listen_host = "0.0.0.0";
  uint16_t port = 4840;
  // Endpoint URLs announced by GetEndpoints ("opc.tcp://%s:%d"); the first is the default.
  std::vector<std::string> endpoint_urls;
  std::string application_uri;  // empty: the certificate's URI, else "urn:corvane:server"
  std::string product_uri = "urn:corvane";
  std::string application_name = "Corvane";
  secure::Certificate certificate;
  secure::PrivateKey key;
  std::vector<SecurityOption> security;  // empty: None only
  std::vector<ua::UserTokenType> token_types = {ua::UserTokenType::Anonymous};
  // User-name check (compare secrets in constant time); X.509 user certificate check.
  std::function<bool(std::string_view user, std::string_view password)> check_user;
  std::function<bool(const secure::Certificate&)> check_user_certificate;
  // Application certificates of clients (null: every well-formed certificate is accepted).
  std::function<Result<>(const secure::Certificate&)> validate_client;
  secure::Limits transport;
  ServerLimits limits;
  std::chrono::milliseconds timeout{10000};
  // Warnings (a password received without encryption, refused logins).
  std::function<void(std::string_view)> warn;
};

class Server {
 public:
  struct Impl;
  // Starts listening on the caller's io_context.
  static Result<std::shared_ptr<Server>> Start(asio::io_context& io, ServerOptions o, std::shared_ptr<AddressSpace> space);
  explicit Server(std::shared_ptr<Impl> impl);
  ~Server();
  // Closes the listener, the sessions and the channels; waits up to the deadline for them to end.
  void Stop(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

  uint16_t Port() const;
  std::vector<ua::EndpointDescription> Endpoints() const;
  // Monitored items on this node are sampled at their next chance instead of their interval.
  void NotifyChanged(const ua::NodeId& node);
  void NotifyChanged(std::vector<ua::NodeId> nodes);
  size_t Sessions() const;
  size_t MonitoredItems() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::opcua::server
