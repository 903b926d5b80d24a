// A data logger's side of one loopback connection for the HJ 212 tests, and packets framed with
// the library's CRC.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/hj212/hj212.h"

namespace corvane::protocol::hj212::testing {

using namespace std::chrono_literals;

inline std::string Packet(std::string_view seg) {
  return fmt::format("##{:04d}{}{:04X}\r\n", seg.size(), seg, crcCheckout(seg));
}

// A data logger's side of one connection.
class Peer {
 public:
  explicit Peer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // The next line with its CR LF; none at the deadline or when the server closed.
  std::optional<std::string> Line(std::chrono::milliseconds t = 2s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!Fill(until)) return std::nullopt;
    }
  }
  // True when the server closes the connection within the time (lines received are dropped).
  bool ClosedWithin(std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (!closed_) {
      if (!Fill(until)) break;
    }
    return closed_;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point until) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

}  // namespace corvane::protocol::hj212::testing
