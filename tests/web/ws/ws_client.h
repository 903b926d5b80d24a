// A small websocket client of RFC 6455 on a blocking loopback socket: the upgrade request,
// masked client frames of any length, server frames with 7-, 16- and 64-bit lengths, automatic
// pongs (optional) and close frames.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::web::testing {

class WsClient {
 public:
  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
    bool fin = true;
  };

  // rcvbuf > 0 shrinks the socket's receive buffer (a client that reads slowly fills it soon).
  explicit WsClient(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~WsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends the upgrade request; returns the reply head (status line and headers).
  std::string Upgrade(const std::string& query) {
    std::string req = "GET /ws/msg/v1" + query +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    SendRaw(req);
    std::string head;
    char c;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!ReadExact(&c, 1, deadline)) break;
      head += c;
    }
    if (!head.starts_with("HTTP/1.1 101")) {
      // The rest of a refusal (its body) is left for Rest().
    }
    return head;
  }

  // Whatever arrives until the peer closes or the time passes.
  std::string Rest(std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
    std::string out;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int ms = Remaining(deadline);
      if (ms <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  bool SendText(std::string_view payload) { return SendFrame(0x1, payload); }

  bool SendFrame(uint8_t opcode, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    const size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n <= 0xffff) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
    }
    const char mask[4] = {0x37, 0x5a, 0x0c, 0x71};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return SendRaw(f);
  }

  // The next data message (fragments joined); pings are answered (when auto_pong) and counted.
  // nullopt on a close frame, a closed socket or the time-out (closed() tells which).
  std::optional<Frame> Next(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::optional<Frame> partial;
    for (;;) {
      auto f = ReadFrame(deadline);
      if (!f) return std::nullopt;
      if (f->opcode == 0x0 || (f->opcode <= 0x2 && !f->fin)) {
        if (!partial) {
          partial = Frame{f->opcode, {}};
        }
        partial->payload += f->payload;
        if (!f->fin) continue;
        partial->fin = true;
        return partial;
      }
      if (f->opcode == 0x9) {
        ++pings;
        if (auto_pong) SendFrame(0xA, f->payload);
        continue;
      }
      if (f->opcode == 0xA) continue;
      if (f->opcode == 0x8) {
        closed_ = true;
        close_payload = f->payload;
        return std::nullopt;
      }
      return f;
    }
  }

  bool ok() const { return connected_; }
  bool closed() const { return closed_; }
  bool auto_pong = true;
  int pings = 0;
  std::string close_payload;

  // Bytes as they are (frames made by hand, or none at all).
  bool SendRaw(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  static int Remaining(std::chrono::steady_clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
  }

  bool ReadExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
      int ms = Remaining(deadline);
      if (ms <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      ssize_t k = ::recv(fd_, out, n, 0);
      if (k <= 0) {
        closed_ = true;
        return false;
      }
      out += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  std::optional<Frame> ReadFrame(std::chrono::steady_clock::time_point deadline) {
    unsigned char h[2];
    if (!ReadExact(reinterpret_cast<char*>(h), 2, deadline)) return std::nullopt;
    Frame f;
    f.opcode = h[0] & 0x0f;
    f.fin = (h[0] & 0x80) != 0;
    uint64_t len = h[1] & 0x7f;
    if (h[1] & 0x80) return std::nullopt;  // a server never masks
    if (len == 126) {
      unsigned char e[2];
      if (!ReadExact(reinterpret_cast<char*>(e), 2, deadline)) return std::nullopt;
      len = static_cast<uint64_t>(e[0]) << 8 | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (!ReadExact(reinterpret_cast<char*>(e), 8, deadline)) return std::nullopt;
      len = 0;
      for (unsigned char b : e) len = len << 8 | b;
    }
    if (len > (64u << 20)) return std::nullopt;
    f.payload.resize(len);
    if (len && !ReadExact(f.payload.data(), len, deadline)) return std::nullopt;
    return f;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace corvane::web::testing
