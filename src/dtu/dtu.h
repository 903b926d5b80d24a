// DTU connection server: modems connect over TCP, announce a fixed-length ID, and the serial-line
// collectors take the newest connection of their DTU from here.
//
// One task serves everything: it accepts, reads the IDs of the connections that have not sent
// theirs yet (at most max_pending of them; a new one closes the oldest), and watches the
// registered connections for the modem hanging up, which releases the registration. It never
// reads from or writes to a registered connection; the collectors do.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/link.h"

namespace corvane::dtu {

struct Options {
  bool enabled = false;  // the DTUServer table is present and enabled
  std::string host = "0.0.0.0";
  int port = 0;          // 0 or less: 9018
  int id_length = 0;     // 0 or less: 16
  std::chrono::milliseconds id_timeout = std::chrono::seconds(20);
  // Connections still waiting for their ID; at the bound the oldest of them is closed.
  std::size_t max_pending = 256;
};

class DTUServer : public net::DTUConnector {
 public:
  DTUServer() = default;
  ~DTUServer() override;

  // Serves in the calling task until Shutdown; returns at once when not enabled or already
  // running. A listen failure is returned as "listen error: <cause>".
  Result<> Run(const Options& opts);
  // Closes the listener, the pending and every registered connection, and waits until Run has
  // returned.
  void Shutdown();

  std::shared_ptr<net::Conn> GetConn(std::string_view id) override;
  void Close(std::string_view id, const std::shared_ptr<net::Conn>& conn) override;

  bool Running() const { return running_; }
  uint16_t Port() const { return port_; }  // bound port while running
  std::size_t Registered() const;
  std::size_t Pending() const { return pending_count_; }

  class Connection;

 private:
  struct Loop;
  void Wake();

  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<std::size_t> pending_count_{0};
  mutable std::mutex mu_;  // guards conns_, shut_, serving_, wake_fd_
  std::condition_variable ended_;
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> conns_;
  int wake_fd_ = -1;
  bool shut_ = false;
  bool serving_ = false;
};

// The process-wide server.
DTUServer& Default();

}  // namespace corvane::dtu
