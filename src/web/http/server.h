// The HTTP/1.1 server (plain or TLS) that carries a Router. Reading and writing run on the
// server's own I/O task; handlers run on worker threads, so a slow handler never holds up other
// connections.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"
#include "web/http/router.h"

namespace corvane::web::http {

struct ServerOptions {
  std::string host;  // "" listens on every interface
  uint16_t port = 0;  // 0: a free port (see Server::Port)
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(200)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(90)};
  // Wait for the next request on a kept-alive connection; 0: read_timeout.
  std::chrono::milliseconds idle_timeout{0};
  std::size_t max_header_bytes = 1u << 20;
  std::size_t max_connections = 1024;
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
  Server(std::shared_ptr<const Router> router, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS files and binds the port. Errors name the file or the address.
  Result<> Listen();
  // The bound port (after Listen).
  uint16_t Port() const;
  // Serves until Shutdown; returns an error only for a failure other than the shutdown.
  Result<> Serve();
  // Stops accepting, lets open requests finish, closes idle connections and websockets, and
  // waits until Serve has ended, at most until the deadline ("context deadline exceeded").
  Result<> Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::web::http
