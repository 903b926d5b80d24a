// Secure channel (Part 4 5.5, Part 6 6.7) over one opc.tcp connection: OPN issue and renew with
// token lifetimes, sequence numbers, CLO, and service messages matched by request id. Every
// member runs on the channel's strand; public calls from elsewhere are dispatched there.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "opcua/secure/chunk.h"
#include "opcua/transport/connection.h"

namespace corvane::opcua::channel {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

struct ClientChannelOptions {
  secure::SecurityConfig security;  // remote_cert: the server certificate of the chosen endpoint
  secure::Limits limits;
  uint32_t requested_lifetime_ms = 600000;
  Millis timeout{10000};
  bool renew = true;  // renews the token at 75 % of its lifetime
};

class SecureChannel;
struct ChannelOps;
using RequestHandler = std::function<void(const std::shared_ptr<SecureChannel>&, uint32_t request_id, std::string message)>;

struct ServerChannelOptions {
  secure::Certificate certificate;
  secure::PrivateKey key;
  // Offered policy and mode pairs; a client's OPN must name one of them.
  std::vector<std::pair<const secure::SecurityPolicy*, ua::MessageSecurityMode>> security;
  secure::Limits limits;
  uint32_t min_lifetime_ms = 10000;
  uint32_t max_lifetime_ms = 3600000;
  Millis timeout{10000};
  // Checks a client's application certificate (null: every well-formed certificate is accepted).
  std::function<Result<>(const secure::Certificate&)> validate_client;
  RequestHandler on_request;
  std::function<void(const std::shared_ptr<SecureChannel>&)> on_closed;
};

class SecureChannel : public std::enable_shared_from_this<SecureChannel> {
 public:
  struct Private;
  SecureChannel(asio::any_io_executor strand, std::shared_ptr<transport::Connection> conn, bool server);
  ~SecureChannel();

  // Client: connect, HEL/ACK, OPN issue; strand must be a strand (or a one-thread executor).
  static asio::awaitable<Result<std::shared_ptr<SecureChannel>>> Open(asio::any_io_executor strand, std::string url,
                                                                      ClientChannelOptions o);
  // Client: one service message (encoding id and body) and its response message.
  asio::awaitable<Result<std::string>> Request(std::string message, Millis timeout);

  // Server: the whole life of an accepted connection (HEL/ACK, OPN, messages, CLO).
  static asio::awaitable<void> Serve(std::shared_ptr<transport::Connection> conn, asio::any_io_executor strand,
                                     ServerChannelOptions o, uint32_t channel_id);
  // Server: queues the response to a request (call on the strand).
  void Send(uint32_t request_id, std::string message);

  // Ends the channel: a client sends CLO first. Safe from any thread.
  void Close();
  bool IsOpen() const;
  // Called once on the strand when the channel has ended, with the reason.
  void SetOnClosed(std::function<void(const Error&)> f);

  const secure::SecurityConfig& Security() const;  // remote_cert is the peer's certificate
  uint32_t ChannelId() const;
  uint32_t TokenId() const;
  uint32_t RevisedLifetime() const;
  std::string Remote() const;
  asio::any_io_executor Executor() const;
  const secure::Limits& Limits() const;

 private:
  friend struct ChannelOps;
  std::unique_ptr<Private> p_;
};

}  // namespace corvane::opcua::channel
