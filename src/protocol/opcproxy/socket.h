// Plain TCP streams for the proxy connection: one task may block in Read while others Write
// (writes are serialised), and Shutdown from any task wakes a blocked reader.
#pragma once
#include <chrono>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::protocol::opcproxy {

// Error code of failures of the network itself (refused, reset, closed, timed out).
inline constexpr std::string_view kCodeNetwork = "opcproxy.network";
Error NetworkError(std::string text);
bool IsNetworkError(const Error& e);

class Stream {
 public:
  // Dials "host:port" ("[v6]:port" too); an empty host is "localhost".
  static Result<std::unique_ptr<Stream>> Dial(std::string_view address, std::chrono::milliseconds timeout);
  explicit Stream(int fd);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Up to buf.size() bytes; 0 at the peer's end of stream. Blocks until data, end or Shutdown.
  Result<size_t> Read(std::span<uint8_t> buf);
  // All bytes, or an error; gives up after the time-out.
  Result<> Write(std::span<const uint8_t> data, std::chrono::milliseconds timeout);
  // Ends both directions; a blocked Read returns. Safe from any task, more than once.
  void Shutdown();
  std::string PeerAddress() const { return peer_; }

 private:
  int fd_;
  std::mutex write_mu_;
  std::string peer_;
};

class Listener {
 public:
  // Listens on "host:port"; an empty host is every interface, port 0 a free port.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address);
  ~Listener();
  // The next connection; an error on a failed accept or after Close.
  Result<std::unique_ptr<Stream>> Accept();
  void Close();
  bool Closed() const;
  uint16_t Port() const { return port_; }

 private:
  Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
  std::atomic<bool> closed_{false};
};

// "host:port" split; IPv6 hosts in brackets.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

}  // namespace corvane::protocol::opcproxy
