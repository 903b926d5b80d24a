// BACnet/IP over UDP: one socket per client, the client's own station address and the directed
// broadcast address of its IPv4 network, datagrams sent to and received from station addresses.
// Knows nothing of BVLC, NPDU or APDU.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/bacnet/btypes/btypes.h"
#include "util/error.h"

namespace corvane::protocol::bacnet::datalink {

inline constexpr uint16_t kDefaultPort = 47808;

// An IPv4 address with prefix length ("192.168.1.10/24") taken apart.
struct IPv4Network {
  std::array<uint8_t, 4> Host{};
  std::array<uint8_t, 4> Broadcast{};  // network address OR inverted mask
  int Prefix = 0;
};
Result<IPv4Network> ParseCIDR(std::string_view text);

// A station address: the IPv4 address (4 octets, or 16 holding an IPv4-mapped one) and the port.
btypes::Address IPPortToAddress(std::span<const uint8_t> ip, uint16_t port);

// The first IPv4 address with prefix length of the named interface.
Result<std::string> FindCIDRAddress(std::string_view interface_name);
// The address with prefix length of the interface that holds exactly this dotted-decimal IPv4 address.
Result<std::string> FindCIDRAddressByIP(std::string_view ip);

struct Received {
  btypes::Address From;
  size_t Size = 0;
};

class DataLink {
 public:
  virtual ~DataLink() = default;
  virtual Result<> Close() = 0;
  virtual btypes::Address GetBroadcastAddress() const = 0;
  virtual btypes::Address GetMyAddress() const = 0;
  // One datagram into `buffer` (a longer one is cut to its size), waiting at most `timeout`.
  virtual Result<Received> Receive(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
  virtual Result<size_t> Send(std::span<const uint8_t> data, const btypes::NPDU& npdu,
                              const btypes::Address& destination) = 0;
};

// `interface_text` is an interface name or an address with prefix length; port 0 means 47808.
Result<std::unique_ptr<DataLink>> NewUDPDataLink(std::string_view interface_text, uint16_t port);
Result<std::unique_ptr<DataLink>> NewUDPDataLinkFromIP(std::string_view ip, int prefix, uint16_t port);
Result<std::unique_ptr<DataLink>> NewUDPDataLinkFromIPV4(std::string_view ip, uint16_t port);

}  // namespace corvane::protocol::bacnet::datalink
