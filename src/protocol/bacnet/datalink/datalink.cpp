/*
 * Opens and runs the UDP socket of one BACnet/IP station. The three public factories differ only
 * in how they come to an IPv4 address with prefix length; MakeLink then binds the socket and
 * derives the station's own and broadcast addresses from that text. Receive and Send convert
 * between socket addresses and six-octet station addresses. Shutting down has two stages: Close
 * sets a flag that ends a waiting Receive, and the destructor gives the descriptor back.
 */
#include "protocol/bacnet/datalink/datalink.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane::protocol::bacnet::datalink {

using btypes::Address;

namespace {

// Reads errno, so it must run before another call can overwrite it.
Error Errno(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

int PrefixOf(const sockaddr* mask) {
  if (!mask || mask->sa_family != AF_INET) return -1;
  const uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  return __builtin_popcount(m);
}

// The cast is unchecked: the caller must have seen AF_INET in the address first.
std::string Dotted(const sockaddr* a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  return buf;
}

class UDPDataLink final : public DataLink {
 public:
  UDPDataLink(int fd, Address mine, Address broadcast)
      : fd_(fd), my_address_(std::move(mine)), broadcast_address_(std::move(broadcast)) {}
  // No Receive or Send may still be running here, because the kernel can hand the freed descriptor
  // number to another file.
  ~UDPDataLink() override {
    (void)Close();
    ::close(fd_);
  }

  Result<> Close() override {
    // Only the first call shuts the socket down; later ones, such as the destructor's, succeed
    // without effect.
    if (closed_.exchange(true)) return {};
    // Wakes a receiver; the descriptor itself is released with the link.
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  Address GetBroadcastAddress() const override { return broadcast_address_; }
  Address GetMyAddress() const override { return my_address_; }

  Result<Received> Receive(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) override {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that signals, empty slices and skipped datagrams do not lengthen the total
    // wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (closed_) return Fail("use of closed data link");
      // The cast truncates, so less than a millisecond left counts as timed out, and a zero
      // timeout fails without polling.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail("receive timed out");
      // Short slices, so that Close ends a wait promptly.
      pollfd p{fd_, POLLIN, 0};
      // With 250 ms left this waits 100, 100 and then at most 50 ms, looking at closed_ between
      // the slices.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Errno("poll"));
      }
      // The top of the loop decides whether this was a close, the deadline or just the end of a
      // slice.
      if (n == 0 || closed_) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      // MSG_DONTWAIT matters because a datagram reported by poll may be gone by now, and a
      // blocking read would then outlast the deadline.
      const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return std::unexpected(Errno("recvfrom"));
      }
      if (from.sin_family != AF_INET) continue;  // station addresses are IPv4 only
      Received r;
      // MSG_TRUNC reports the full datagram length: 2000 octets arriving in a 1500-octet buffer
      // give got = 2000 but Size = 1500.
      r.Size = std::min(static_cast<size_t>(got), buffer.size());
      r.From = IPPortToAddress(std::span(reinterpret_cast<const uint8_t*>(&from.sin_addr), 4), ntohs(from.sin_port));
      return r;
    }
  }

  // The NPDU argument is unused; data must already hold the complete encoded datagram.
  Result<size_t> Send(std::span<const uint8_t> data, const btypes::NPDU&, const Address& destination) override {
    auto ep = destination.UDPAddr();
    if (!ep) return std::unexpected(ep.error());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ep->Port);
    std::memcpy(&to.sin_addr, ep->IP.data(), 4);
    const ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n < 0) return std::unexpected(Errno("sendto"));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  const Address my_address_;
  const Address broadcast_address_;
};

Result<std::unique_ptr<DataLink>> MakeLink(std::string_view cidr, uint16_t port) {
  auto net = ParseCIDR(cidr);
  if (!net) return std::unexpected(net.error());
  // Replaced before bind, where port 0 would make the kernel pick an arbitrary one.
  if (port == 0) port = kDefaultPort;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Errno("socket"));
  // Without this option the kernel refuses to send to a broadcast address.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  // Bound to the wildcard address, since on Linux a socket bound to the host's own address does
  // not get broadcasts.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    // Built before close, which may change errno.
    auto e = Errno(fmt::format("listen udp :{}", port));
    ::close(fd);
    return std::unexpected(e);
  }
  // Broadcasts go to the default port even when the station itself uses another: a link on 47809
  // still broadcasts to 47808.
  return std::unique_ptr<DataLink>(new UDPDataLink(fd, IPPortToAddress(net->Host, port),
                                                   IPPortToAddress(net->Broadcast, kDefaultPort)));
}

}  // namespace

Result<IPv4Network> ParseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  const std::string ip(text.substr(0, slash));
  int prefix = -1;
  if (slash != std::string_view::npos) {
    const std::string p(text.substr(slash + 1));
    // Three digits at most keep stoi in range. Any other text leaves -1, and a number such as 999
    // fails the range check below.
    if (!p.empty() && p.size() <= 3 && p.find_first_not_of("0123456789") == std::string::npos) prefix = std::stoi(p);
  }
  in6_addr v6{};
  if (slash != std::string_view::npos && ::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    return Failf("only IPv4 networks carry BACnet/IP here: {}", text);
  }
  in_addr v4{};
  if (prefix < 0 || prefix > 32 || ::inet_pton(AF_INET, ip.c_str(), &v4) != 1) {
    return Failf("invalid CIDR address: {}", text);
  }
  IPv4Network n;
  n.Prefix = prefix;
  std::memcpy(n.Host.data(), &v4, 4);
  // Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  const uint32_t host = ntohl(v4.s_addr);
  const uint32_t bcast = (host & mask) | ~mask;
  for (int i = 0; i < 4; ++i) n.Broadcast[i] = static_cast<uint8_t>(bcast >> (24 - 8 * i));
  return n;
}

Address IPPortToAddress(std::span<const uint8_t> ip, uint16_t port) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  Address a;
  if (ip.size() == 4) {
    a.Mac.assign(ip.begin(), ip.end());
  } else if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) {
    a.Mac.assign(ip.begin() + 12, ip.end());
  } else {
    a.Mac.assign(4, 0);
  }
  a.Mac.push_back(static_cast<uint8_t>(port >> 8));
  a.Mac.push_back(static_cast<uint8_t>(port));
  a.MacLen = 6;
  return a;
}

Result<std::string> FindCIDRAddress(std::string_view interface_name) {
  const std::string name(interface_name);
  // Checked first, so that an unknown name is not reported as an interface without addresses.
  if (::if_nametoindex(name.c_str()) == 0) return Failf("route ip+net: no such network interface {}", name);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(Errno("getifaddrs"));
  bool any = false;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs can list an interface entry without an address.
    if (!i->ifa_addr || name != i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) any = true;
    if (!found && i->ifa_addr->sa_family == AF_INET && PrefixOf(i->ifa_netmask) >= 0) {
      found = fmt::format("{}/{}", Dotted(i->ifa_addr), PrefixOf(i->ifa_netmask));
    }
  }
  ::freeifaddrs(list);
  if (found) return *found;
  if (!any) return Failf("interface {} has no addresses", name);
  return Failf("no valid broadcasting address was found on interface {}", name);
}

// Compares text, so only the form inet_ntop prints can match. A failing getifaddrs ends in the
// same error as no match.
Result<std::string> FindCIDRAddressByIP(std::string_view ip) {
  ifaddrs* list = nullptr;
  std::optional<std::string> found;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || PrefixOf(i->ifa_netmask) < 0) continue;
      if (Dotted(i->ifa_addr) == ip) found = fmt::format("{}/{}", ip, PrefixOf(i->ifa_netmask));
    }
    ::freeifaddrs(list);
  }
  if (found) return *found;
  return Failf("no valid broadcasting address was found by ip {}", ip);
}

Result<std::unique_ptr<DataLink>> NewUDPDataLink(std::string_view interface_text, uint16_t port) {
  std::string cidr(interface_text);
  // A slash marks an address with prefix length; anything else is looked up as an interface name.
  if (cidr.find('/') == std::string::npos) {
    auto found = FindCIDRAddress(cidr);
    if (!found) return std::unexpected(found.error());
    cidr = *found;
  }
  return MakeLink(cidr, port);
}

Result<std::unique_ptr<DataLink>> NewUDPDataLinkFromIP(std::string_view ip, int prefix, uint16_t port) {
  return MakeLink(fmt::format("{}/{}", ip, prefix), port);
}

Result<std::unique_ptr<DataLink>> NewUDPDataLinkFromIPV4(std::string_view ip, uint16_t port) {
  auto found = FindCIDRAddressByIP(ip);
  if (!found) return std::unexpected(found.error());
  return MakeLink(*found, port);
}

}  // namespace corvane::protocol::bacnet::datalink
