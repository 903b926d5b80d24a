// opc.tcp transport (Part 6 7.1): HEL/ACK/ERR and whole-chunk reads and writes over TCP, each
// with a deadline and the negotiated size bounds. Asio stays in connection.cpp.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "opcua/secure/chunk.h"

namespace corvane::opcua::transport {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;

struct Hello {
  uint32_t protocol_version = 0;
  uint32_t receive_buffer = 0;
  uint32_t send_buffer = 0;
  uint32_t max_message = 0;
  uint32_t max_chunks = 0;
  std::string endpoint_url;
};

struct Acknowledge {
  uint32_t protocol_version = 0;
  uint32_t receive_buffer = 0;
  uint32_t send_buffer = 0;
  uint32_t max_message = 0;
  uint32_t max_chunks = 0;
};

inline constexpr uint32_t kMinBuffer = 8192;
inline constexpr size_t kMaxUrl = 4096;

std::string EncodeHello(const Hello& h);
Result<Hello> DecodeHello(std::string_view message);
std::string EncodeAck(const Acknowledge& a);
Result<Acknowledge> DecodeAck(std::string_view message);
std::string EncodeError(uint32_t status, std::string_view reason);
// The error an ERR message carries, as an error with its status.
Error DecodeError(std::string_view message);

// The server's answer to a HEL under its own limits, and the limits both sides then use.
Result<std::pair<Acknowledge, secure::Limits>> NegotiateServer(const Hello& h, const secure::Limits& own);
Result<secure::Limits> NegotiateClient(const Hello& sent, const Acknowledge& a, const secure::Limits& own);

struct Url {
  std::string host;
  uint16_t port = 4840;
  std::string path;
};
Result<Url> ParseUrl(std::string_view url);  // "opc.tcp://host:port/path"

class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // TCP connect, HEL, then ACK (or the server's ERR), all within the timeout.
  static asio::awaitable<Result<std::shared_ptr<Connection>>> Connect(asio::any_io_executor ex, std::string url,
                                                                      secure::Limits own, Millis timeout);
  // Server side of an accepted connection: reads the HEL and answers ACK (or ERR).
  asio::awaitable<Result<Hello>> AcceptHello(const secure::Limits& own, Millis timeout);

  // One whole message (header included), at most the negotiated receive buffer.
  asio::awaitable<Result<std::string>> Read(Millis timeout);
  asio::awaitable<Result<>> Write(std::string bytes, Millis timeout);
  // Closes the socket; pending reads and writes end with an error.
  void Close();
  bool IsOpen() const;

  const secure::Limits& Limits() const;
  std::string Remote() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  ~Listener();
  // Binds host:port (port 0 picks a free one); IPv4 and IPv6 addresses and host names.
  static Result<std::unique_ptr<Listener>> Listen(asio::any_io_executor ex, const std::string& host, uint16_t port);
  // The next connection, made on the given executor (a strand per connection).
  asio::awaitable<Result<std::shared_ptr<Connection>>> Accept(asio::any_io_executor conn_ex);
  uint16_t Port() const;
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::opcua::transport
