// The HTTP/1.1 server (plain or TLS) that carries a Router. Reading and writing run as coroutines
// on an I/O context the owner supplies (the process's shared one); handlers run on worker
// threads, so a slow handler never holds up other connections.
//
// A request's chain runs on its header alone: the body is read from the wire when a handler first
// asks for it, so the login and role guards refuse a request before its body is read.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"
#include "web/http/router.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::web::http {

struct ServerOptions {
  std::string host;  // "" listens on every interface
  uint16_t port = 0;  // 0: a free port (see Server::Port)
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(200)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(90)};
  // Wait for the next request on a kept-alive connection; 0: read_timeout.
  std::chrono::milliseconds idle_timeout{0};
  // The whole request header, request line included; any single field may use all of it.
  // Larger headers are answered 431.
  std::size_t max_header_bytes = 1u << 20;
  // Open connections, and open connections of one client address (the peer's, not a forwarded
  // one). At either bound the longest-idle kept-alive connection in its scope is closed to make
  // room; when there is none, the new connection is closed at once.
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_ip = 128;
  std::size_t max_handler_threads = 4096;
  // TLS: certificate chain and key (PEM). With client_ca_file, a client certificate is optional,
  // but one that is presented must verify against those authorities.
  bool tls = false;
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;
};

class Server {
 public:
  // `io` must run (on one thread or more) while the server serves, and outlive it.
  Server(std::shared_ptr<const Router> router, ServerOptions opts, boost::asio::io_context& io);
  ~Server();  // shuts down (5 s) when still serving, then waits for the handler threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS files and binds the port. Errors name the file or the address.
  Result<> Listen();
  // The bound port (after Listen).
  uint16_t Port() const;
  // Starts accepting connections on the I/O context; returns at once.
  Result<> Start();
  // Stops accepting, lets open requests finish, closes idle connections and websockets, and
  // waits until every connection has ended, at most until the deadline ("context deadline
  // exceeded"; the connections left are then closed).
  Result<> Shutdown(std::chrono::steady_clock::time_point deadline);
  // Open connections (upgraded websockets while their handler runs included).
  std::size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::web::http
