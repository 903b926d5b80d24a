// DTU connection server: modems connect over TCP, announce a fixed-length ID, and the serial-line
// collectors take the newest connection of their DTU from here.
#pragma once
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/link.h"
#include "net/tcp.h"

namespace corvane::dtu {

struct Options {
  bool enabled = false;  // the DTUServer table is present and enabled
  std::string host = "0.0.0.0";
  int port = 0;          // 0 or less: 9018
  int id_length = 0;     // 0 or less: 16
  std::chrono::milliseconds id_timeout = std::chrono::seconds(20);
};

class DTUServer : public net::DTUConnector {
 public:
  DTUServer() = default;
  ~DTUServer() override;

  // Serves until the listener is closed; returns at once when not enabled or already running.
  // A listen failure is returned as "listen error: <cause>".
  Result<> Run(const Options& opts);
  // Closes the listener and every registered connection, and joins the handlers.
  void Shutdown();

  std::shared_ptr<net::Conn> GetConn(std::string_view id) override;
  void Close(std::string_view id, const std::shared_ptr<net::Conn>& conn) override;

  bool Running() const { return running_; }
  uint16_t Port() const { return port_; }  // bound port while running

 private:
  struct Handler {
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<net::TcpConn> conn;  // closed by Shutdown so a pending ID read ends
    std::jthread thread;
  };
  void Handle(std::shared_ptr<net::TcpConn> conn, size_t id_len, std::chrono::milliseconds timeout);

  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
  std::mutex mu_;  // guards conns_, handlers_, listener_
  std::map<std::string, std::shared_ptr<net::Conn>, std::less<>> conns_;
  std::list<Handler> handlers_;
  std::unique_ptr<net::TcpListener> listener_;
  bool shut_ = false;
};

// The process-wide server.
DTUServer& Default();

}  // namespace corvane::dtu
