// The RPC server of tarnbridge: one task accepts connections, one task serves each connection,
// and every call runs in a task of its own, so replies may overtake each other.
#pragma once
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/opcproxy/socket.h"
#include "tarnbridge/service.h"

namespace corvane::tarnbridge {

struct ServerOptions {
  std::string key;  // shared key; empty: every client is served
  // Calls of one connection running at once; a peer that sends more waits for one to end, so it
  // cannot start threads without bound.
  size_t max_calls = 256;
  // "client connected:<host>" for each accepted connection.
  std::function<void(const std::string& host)> on_connect;
  // A failed accept (the loop backs off and goes on).
  std::function<void(const std::string& error)> on_accept_error;
};

class RpcServer {
 public:
  RpcServer(OpcProxyService& service, ServerOptions options);
  ~RpcServer();

  // Accepts on the listener until Stop; returns then.
  void Serve(protocol::opcproxy::Listener& listener);
  // Ends Serve and every connection, waiting for their tasks.
  void Stop();

 private:
  struct Conn;
  void ServeConn(const std::shared_ptr<Conn>& c);
  void Reap();

  OpcProxyService& service_;
  ServerOptions options_;
  std::atomic<bool> stopping_{false};
  protocol::opcproxy::Listener* listener_ = nullptr;
  std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
};

}  // namespace corvane::tarnbridge
