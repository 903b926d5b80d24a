// A tarnbridge service with the simulated layer behind an RPC server on a free loopback port,
// in this process; its console lines are kept for the tests.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/opcproxy/client.h"
#include "protocol/opcproxy/socket.h"
#include "tarnbridge/server.h"
#include "tarnbridge/service.h"
#include "tarnbridge/sim_access.h"

namespace corvane::tarnbridge::testing {

// Runs a complete proxy service inside the test process, so tests can reach it by loopback address
// or inspect its state directly. The constructor builds the service, opens the listener and serves
// on a background thread. If listening fails it returns early, so Listening() must be checked
// before the address is used. Console output arrives through Keep, under the same mutex that
// Console() takes to copy it.
class ProxyServer {
 public:
  explicit ProxyServer(std::string key = {}, int port = 0, size_t max_calls = 256) {
    service_ = std::make_unique<OpcProxyService>(NewSimulatedAccess({}), tarnbridge::Console{[this](const std::string& s) { Keep(s); },
                                                                               [this](const std::string& s) { Keep(s); }});
    auto l = protocol::opcproxy::Listener::Listen("127.0.0.1:" + std::to_string(port));
    if (!l) return;
    listener_ = std::move(*l);
    ServerOptions o;
    o.key = std::move(key);
    o.max_calls = max_calls;
    server_ = std::make_unique<RpcServer>(*service_, std::move(o));
    task_ = std::jthread([this] { server_->Serve(*listener_); });
  }
  ~ProxyServer() { Stop(); }
  // The thread is joined before the server and listener are released, because Serve uses both. A
  // second call finds nothing left to stop, so the destructor may follow an explicit Stop.
  void Stop() {
    if (server_) server_->Stop();
    if (task_.joinable()) task_.join();
    server_.reset();
    listener_.reset();
  }
  bool Listening() const { return listener_ != nullptr; }
  int Port() const { return listener_ ? listener_->Port() : 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  OpcProxyService& Service() { return *service_; }
  std::string Console() {
    std::lock_guard lk(mu_);
    return console_;
  }

 private:
  void Keep(const std::string& s) {
    std::lock_guard lk(mu_);
    console_ += s;
    if (console_.empty() || console_.back() != '\n') console_ += '\n';
  }
  std::unique_ptr<OpcProxyService> service_;
  std::unique_ptr<protocol::opcproxy::Listener> listener_;
  std::unique_ptr<RpcServer> server_;
  std::jthread task_;
  std::mutex mu_;
  std::string console_;
};

}  // namespace corvane::tarnbridge::testing
