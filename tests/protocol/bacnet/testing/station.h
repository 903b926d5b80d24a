// A scripted station for client and collector tests: a UDP socket on 127.0.0.1 that sees our
// datagrams and sends back what a test writes, from its own port.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::protocol::bacnet::testing {

class Station {
 public:
  Station() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Station() { ::close(fd_); }
  uint16_t port() const { return port_; }

  // The next datagram within the time limit (its sender in `from`), or none.
  std::optional<std::vector<uint8_t>> Next(std::chrono::milliseconds limit, sockaddr_in* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::vector<uint8_t> b(2000);
    sockaddr_in f{};
    socklen_t len = sizeof f;
    const ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    if (from) *from = f;
    return b;
  }
  void SendTo(const sockaddr_in& to, const std::vector<uint8_t>& b) {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The invoke ID of a confirmed request datagram (BVLC 4, NPDU 2 without addresses, then 00 05 id).
inline uint8_t InvokeOf(const std::vector<uint8_t>& d) { return d.size() > 8 ? d[8] : 0; }
// The service choice of a confirmed request datagram.
inline uint8_t ServiceOf(const std::vector<uint8_t>& d) { return d.size() > 9 ? d[9] : 0; }

// An Original-Unicast datagram (NPDU without addresses) holding the given APDU octets.
inline std::vector<uint8_t> Answer(const std::vector<uint8_t>& apdu) {
  std::vector<uint8_t> out = {0x81, 0x0A, 0, 0, 0x01, 0x00};
  out.insert(out.end(), apdu.begin(), apdu.end());
  out[2] = static_cast<uint8_t>(out.size() >> 8);
  out[3] = static_cast<uint8_t>(out.size());
  return out;
}

}  // namespace corvane::protocol::bacnet::testing
